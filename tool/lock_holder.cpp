#include "lock_holder.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#endif
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__linux__)
namespace {

// Reads the decimal number after the blanks at `at`, and moves past it;
// false where none is there.
bool number_at(const char*& at, long& value) {
  while (*at == ' ' || *at == '\t')
    ++at;
  char* end = nullptr;
  errno = 0;
  value = std::strtol(at, &end, 10);
  if (end == at || errno != 0)
    return false;
  at = end;
  return true;
}

// Whether `at` is at `wanted`, stepping past it if so.
bool passed(const char*& at, char wanted) {
  if (*at != wanted)
    return false;
  ++at;
  return true;
}

// The first line of the file `path` that starts with `prefix`, without
// it; empty where there is none.
std::string line_starting(const std::string& path, const char* prefix) {
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr)
    return "";
  std::string found;
  const std::size_t length = std::strlen(prefix);
  char line[512];
  while (found.empty() && std::fgets(line, sizeof line, file) != nullptr)
    if (std::strncmp(line, prefix, length) == 0)
      found = line + length;
  (void)std::fclose(file);
  return found;
}

// Whether the fdinfo file at `path` lists a flock held through its
// descriptor, of the file named by `key` (" MAJ:MIN:INO "), or of any with
// an empty one.
bool flock_listed(const std::string& path, const std::string& key) {
  std::FILE* info = std::fopen(path.c_str(), "re");
  if (info == nullptr)
    return false;
  bool listed = false;
  char line[256];
  while (!listed && std::fgets(line, sizeof line, info) != nullptr)
    listed = std::strncmp(line, "lock:", 5) == 0 && std::strstr(line, " FLOCK ") != nullptr &&
             std::strstr(line, key.c_str()) != nullptr;
  (void)std::fclose(info);
  return listed;
}

// The device of the file system's superblock for the mount that the
// descriptor `fd` was opened through: mountinfo's third field, "MAJ:MIN",
// for the mount id that fdinfo gives. False where either cannot be read.
bool mount_device(int fd, unsigned& major_number, unsigned& minor_number) {
  const std::string mount_id = line_starting("/proc/self/fdinfo/" + std::to_string(fd), "mnt_id:");
  char* end = nullptr;
  const long id = std::strtol(mount_id.c_str(), &end, 10);
  if (end == mount_id.c_str() || id < 0)
    return false;
  std::FILE* mounts = std::fopen("/proc/self/mountinfo", "re");
  if (mounts == nullptr)
    return false;
  bool found = false;
  bool at_line_start = true;  // a line longer than the buffer comes in pieces
  char line[4096];
  while (!found && std::fgets(line, sizeof line, mounts) != nullptr) {
    // "36 35 98:0 /mnt1 ...": the mount's id, its parent's, MAJ:MIN.
    const char* at = line;
    long line_id = -1;
    long parent_id = -1;
    long line_major = -1;
    long line_minor = -1;
    found = at_line_start && number_at(at, line_id) && number_at(at, parent_id) &&
            number_at(at, line_major) && passed(at, ':') && number_at(at, line_minor) &&
            line_id == id && line_major >= 0 && line_minor >= 0;
    at_line_start = std::strchr(line, '\n') != nullptr;
    if (found) {
      major_number = static_cast<unsigned>(line_major);
      minor_number = static_cast<unsigned>(line_minor);
    }
  }
  (void)std::fclose(mounts);
  return found;
}

// How /proc/locks names the file open at `fd`, " MAJ:MIN:INO ": the
// superblock's device, as the kernel lists locks by it, where st_dev may be
// a device of the file system's own (a btrfs subvolume's). `repeats` is set
// where the two differ: one superblock then holds several devices' files,
// whose inode numbers may be the same.
struct lock_key {
  std::string text;
  bool repeats = false;
};

lock_key key_of(int fd, const struct stat& status) {
  unsigned major_number = major(status.st_dev);
  unsigned minor_number = minor(status.st_dev);
  lock_key key;
  if (mount_device(fd, major_number, minor_number))
    key.repeats = makedev(major_number, minor_number) != status.st_dev;
  char text[64];
  (void)std::snprintf(text, sizeof text, " %02x:%02x:%llu ", major_number, minor_number,
                      static_cast<unsigned long long>(status.st_ino));
  key.text = text;
  return key;
}

// Whether the process `pid` holds a flock through a descriptor of its own
// that is the file `status` describes: its fdinfo lists the lock by `key`,
// and the file behind it has our device and inode. Another user's process
// cannot be looked into, and then counts as not confirmed.
bool holds_through_own_descriptor(long pid, const lock_key& key, const struct stat& status) {
  const std::string process = "/proc/" + std::to_string(pid);
  DIR* descriptors = ::opendir((process + "/fd").c_str());
  if (descriptors == nullptr)
    return false;
  bool held = false;
  // One thread, one listing: readdir is safe here, and readdir_r is deprecated.
  // cppcheck-suppress readdirCalled
  for (const dirent* entry; !held && (entry = ::readdir(descriptors)) != nullptr;) {
    const std::string name = entry->d_name;
    struct stat file;
    std::string info = process;
    info.append("/fdinfo/").append(name);
    std::string link = process;
    link.append("/fd/").append(name);
    held = name[0] != '.' && flock_listed(info, key.text) && ::stat(link.c_str(), &file) == 0 &&
           file.st_dev == status.st_dev && file.st_ino == status.st_ino;
  }
  ::closedir(descriptors);
  return held;
}

// One pass over /proc/locks for a flock of the file named by `key`: the
// holder's process id, or -1 for none seen (or no /proc). With `own_pid`
// only that process's lock counts. Where the key may name more than one
// file, a holder counts only once confirmed through its own descriptors.
long flock_holder_seen(const lock_key& key, const struct stat& status, long own_pid,
                       bool confirmed = true) {
  std::FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr)
    return -1;
  long found = -1;
  char line[256];
  while (found < 0 && std::fgets(line, sizeof line, locks) != nullptr) {
    const std::string text = line;
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF", the holder's id
    // just before the file's; a waiter's line has "->".
    const std::string::size_type at = text.find(key.text);
    if (text.find("->") != std::string::npos || text.find(" FLOCK ") == std::string::npos ||
        at == std::string::npos || at == 0)
      continue;
    const std::string::size_type begin = text.rfind(' ', at - 1) + 1;
    char* end = nullptr;
    const long pid = std::strtol(text.c_str() + begin, &end, 10);
    // A holder outside this process's PID namespace shows as 0: held all the
    // same, though by nobody named here.
    if (end != text.c_str() + at || pid < 0 || (pid == 0 && confirmed) ||
        (own_pid >= 0 && pid != own_pid))
      continue;
    if (!confirmed || !key.repeats || holds_through_own_descriptor(pid, key, status))
      found = pid;
  }
  (void)std::fclose(locks);
  return found;
}

}  // namespace

long flock_holder(int fd, int passes, long own_pid) {
  struct stat status;
  if (::fstat(fd, &status) != 0)
    return -1;
  long found = -1;
  if (!flock_holders_told())
    return found;
  const lock_key key = key_of(fd, status);
  for (int pass = 0; pass < passes && found < 0; ++pass)
    found = flock_holder_seen(key, status, own_pid);
  return found;
}

bool flock_listed(int fd, int passes) {
  struct stat status;
  if (::fstat(fd, &status) != 0 || !flock_holders_told())
    return true;
  const lock_key key = key_of(fd, status);
  for (int pass = 0; pass < passes; ++pass)
    if (flock_holder_seen(key, status, -1, false) >= 0)
      return true;
  return false;
}

bool every_flock_told() {
  // The first PID namespace's inode number is fixed in the kernel
  // (PROC_PID_INIT_INO); the /proc of any other shows only its own.
  constexpr const char* first_namespace = "pid:[4026531836]";
  char link[64] = {};
  const ssize_t length = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
  return flock_holders_told() && length > 0 &&
         std::string(link, static_cast<std::size_t>(length)) == first_namespace;
}

bool flock_holders_told() {
  return ::access("/proc/locks", R_OK) == 0;
}

std::string command_of(long pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  std::FILE* comm = std::fopen(path.c_str(), "re");
  if (comm == nullptr)
    return "";
  char name[64] = {};
  const bool read = std::fgets(name, sizeof name, comm) != nullptr;
  (void)std::fclose(comm);
  std::string command = read ? name : "";
  if (!command.empty() && command.back() == '\n')
    command.pop_back();
  return command;
}

// One short read of this descriptor's lines, where /proc/locks is the whole
// machine's, read a page at a time, and can skip a line while other
// processes take and drop their locks.
bool flock_in_fdinfo(int fd) {
  return flock_listed("/proc/self/fdinfo/" + std::to_string(fd), "");
}

bool identity_of_process(long pid, process_identity& who, bool& gone) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  std::FILE* status = std::fopen(path.c_str(), "re");
  gone = status == nullptr && errno == ENOENT;
  if (status == nullptr)
    return false;
  bool user = false;
  bool group = false;
  who.groups.clear();
  char line[4096];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    // "Uid:\treal\teffective\tsaved\tfile-system", and so "Gid:";
    // "Groups:\tG1 G2 ...".
    const bool is_user = std::strncmp(line, "Uid:", 4) == 0;
    const bool is_group = std::strncmp(line, "Gid:", 4) == 0;
    const char* at = line + (is_user || is_group ? 4 : 7);
    long ids[4] = {};
    if ((is_user || is_group) && number_at(at, ids[0]) && number_at(at, ids[1]) &&
        number_at(at, ids[2]) && number_at(at, ids[3])) {
      (is_user ? who.user : who.group) = static_cast<unsigned>(ids[3]);
      (is_user ? user : group) = true;
    } else if (std::strncmp(line, "Groups:", 7) == 0) {
      for (long id = 0; number_at(at, id);)
        who.groups.push_back(static_cast<unsigned>(id));
    }
  }
  (void)std::fclose(status);
  return user && group;
}

#else

long flock_holder(int, int, long) {
  return -1;
}

bool flock_listed(int, int) {
  return true;
}

bool every_flock_told() {
  return false;
}

bool flock_holders_told() {
  return false;
}

std::string command_of(long) {
  return "";
}

bool flock_in_fdinfo(int) {
  return false;
}

bool identity_of_process(long, process_identity&, bool& gone) {
  gone = false;
  return false;
}

#endif
