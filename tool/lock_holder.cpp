#include "lock_holder.hpp"

#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#endif
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__linux__)
namespace {

// One pass over /proc/locks for a flock of the file whose " MAJ:MIN:INO "
// is `device`: the holder's process id, or -1 for none seen (or no /proc).
// With `own_pid` only that process's lock counts.
long flock_holder_seen(const char* device, long own_pid) {
  std::FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr)
    return -1;
  long found = -1;
  char line[256];
  while (found < 0 && std::fgets(line, sizeof line, locks) != nullptr) {
    const std::string text = line;
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF", the holder's id
    // just before the file's; a waiter's line has "->".
    const std::string::size_type at = text.find(device);
    if (text.find("->") != std::string::npos || text.find(" FLOCK ") == std::string::npos ||
        at == std::string::npos || at == 0)
      continue;
    const std::string::size_type begin = text.rfind(' ', at - 1) + 1;
    char* end = nullptr;
    const long pid = std::strtol(text.c_str() + begin, &end, 10);
    if (end != text.c_str() + at || pid <= 0)
      continue;
    if (own_pid < 0 || pid == own_pid)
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
  char device[64];
  (void)std::snprintf(device, sizeof device, " %02x:%02x:%llu ", major(status.st_dev),
                      minor(status.st_dev), static_cast<unsigned long long>(status.st_ino));
  long found = -1;
  if (!flock_holders_told())
    return found;
  for (int pass = 0; pass < passes && found < 0; ++pass)
    found = flock_holder_seen(device, own_pid);
  return found;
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
  char path[64];
  (void)std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  std::FILE* info = std::fopen(path, "re");
  if (info == nullptr)
    return false;
  bool listed = false;
  char line[256];
  while (!listed && std::fgets(line, sizeof line, info) != nullptr)
    listed = std::strncmp(line, "lock:", 5) == 0 && std::strstr(line, " FLOCK ") != nullptr;
  (void)std::fclose(info);
  return listed;
}

bool user_of_process(long pid, long& user) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  std::FILE* status = std::fopen(path.c_str(), "re");
  if (status == nullptr)
    return false;
  bool found = false;
  char line[256];
  while (!found && std::fgets(line, sizeof line, status) != nullptr) {
    // "Uid:\treal\teffective\tsaved\tfile-system"
    unsigned long ids[4];
    found = std::sscanf(line, "Uid: %lu %lu %lu %lu", &ids[0], &ids[1], &ids[2], &ids[3]) == 4;
    if (found)
      user = static_cast<long>(ids[3]);
  }
  (void)std::fclose(status);
  return found;
}

#else

long flock_holder(int, int, long) {
  return -1;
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

bool user_of_process(long, long&) {
  return false;
}

#endif
