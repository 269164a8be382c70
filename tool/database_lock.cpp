#include "database_lock.hpp"

#include "lock_holder.hpp"
#include "message_template.hpp"
#include "record_access.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/statfs.h>
#endif
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

const char* const lock_file_name = ".voverodedaz-lock";

namespace {

// A run that hangs without a word looks like a broken one; one that names
// who it waits for can be mended.
constexpr const char* lock_wait_line = "Waiting for another run to finish with '{path}'";
#if defined(__linux__)
// Where /proc/locks tells who holds the lock.
constexpr const char* lock_holder_wait_line =
    "Waiting for process {pid} ({command}) to finish with '{path}'";
#endif

bool take(int fd, int operation) {
  while (::flock(fd, operation) != 0)
    if (errno != EINTR)
      return false;
  return true;
}

int open_retrying(int directory_fd, const char* name, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::openat(directory_fd, name, flags, mode);
    if (fd >= 0 || errno != EINTR)
      return fd;
  }
}

// Read and write, so that only those who may write the database can open
// it, and so lock it. Never through a link, and never held up by a FIFO
// planted at the name (only the database's writers could plant one).
constexpr int lock_open_flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The lock file's access: its owner's, and the directory's write bits for
// group and others as read and write, nothing for those who may only read.
mode_t lock_mode_for(const struct stat& directory) {
  mode_t mode = S_IRUSR | S_IWUSR;
  if ((directory.st_mode & S_IWGRP) != 0)
    mode |= S_IRGRP | S_IWGRP;
  if ((directory.st_mode & S_IWOTH) != 0)
    mode |= S_IROTH | S_IWOTH;
  return mode;
}

template <typename call>
bool retrying(call made) {
  while (made() != 0)
    if (errno != EINTR)
      return false;
  return true;
}

// A file system that keeps no owners or modes (FAT) refuses to be given
// them, and shows one for every file.
bool kept_by_none(int error) {
  return error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

// Gives the file open at `fd` the directory's group, where it has not got
// it already, then read and write for the directory's writers alone, those
// its ACL names among them. A file system that keeps no owners or modes
// gives what it gives.
bool give_lock_access(int fd, const struct stat& directory, int directory_fd,
                      const std::string& directory_path) {
  struct stat made;
  if (::fstat(fd, &made) != 0)
    return false;
  if (made.st_gid != directory.st_gid &&
      !retrying([&] { return ::fchown(fd, static_cast<uid_t>(-1), directory.st_gid); }) &&
      !kept_by_none(errno))
    return false;
  return give_writers_access(fd, directory_fd, directory_path) || kept_by_none(errno);
}

// Names the whole file open at `fd`, made unnamed or under `made_as`, as the
// lock file; false with EEXIST where another run named its own first.
bool link_into_place(int directory_fd, int fd, const std::string& made_as) {
  if (!made_as.empty())
    return ::linkat(directory_fd, made_as.c_str(), directory_fd, lock_file_name, 0) == 0;
#if defined(__linux__)
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, by_descriptor.c_str(), directory_fd, lock_file_name, AT_SYMLINK_FOLLOW) ==
      0)
    return true;
  if (errno != ENOENT)
    return false;
  // Without /proc; this needs CAP_DAC_READ_SEARCH.
  return ::linkat(fd, "", directory_fd, lock_file_name, AT_EMPTY_PATH) == 0;
#else
  (void)fd;
  errno = ENOTSUP;
  return false;
#endif
}

// A file for the lock, not yet named as it: unnamed where the file system
// can (O_TMPFILE), so a run killed while making it leaves nothing; else under
// a name of this process's own, `made_as`, which a kill may leave behind.
unique_fd make_unnamed(int directory_fd, std::string& made_as) {
#if defined(__linux__) && defined(O_TMPFILE)
  unique_fd fd(open_retrying(directory_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (fd.valid() || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
    return fd;
#endif
  made_as = std::string(lock_file_name) + "." + std::to_string(::getpid());
  (void)::unlinkat(directory_fd, made_as.c_str(), 0);  // an earlier process's of this id
  return unique_fd(open_retrying(directory_fd, made_as.c_str(),
                                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                 S_IRUSR | S_IWUSR));
}

enum class made { yes, already_there, refused, failed };

// Where a file system has no hard links (FAT, exFAT), the lock file is made
// at its name, with its final mode from the start; one whose access is
// refused leaves nothing half-made behind.
bool make_at_its_name(int directory_fd, const struct stat& directory,
                      const std::string& directory_path) {
  unique_fd fd(open_retrying(directory_fd, lock_file_name,
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             lock_mode_for(directory)));
  if (!fd.valid())
    return false;
  if (give_lock_access(fd.get(), directory, directory_fd, directory_path))
    return true;
  const int error = errno;
  (void)::unlinkat(directory_fd, lock_file_name, 0);
  errno = error;
  return false;
}

// Makes the lock file whole, its group and mode given before it bears its
// name, so no run ever opens a half-made one.
made make_lock_file(int directory_fd, const std::string& directory_path, failure_cause& cause,
                    const std::string& shown) {
  struct stat directory;
  std::string made_as;
  unique_fd fd;
  if (::fstat(directory_fd, &directory) == 0)
    fd = make_unnamed(directory_fd, made_as);
  const bool given =
      fd.valid() && give_lock_access(fd.get(), directory, directory_fd, directory_path);
  bool named = given && link_into_place(directory_fd, fd.get(), made_as);
  int error = errno;
  if (!made_as.empty())
    (void)::unlinkat(directory_fd, made_as.c_str(), 0);
  if (given && !named && error != EEXIST && error != EACCES && error != EROFS) {
    named = make_at_its_name(directory_fd, directory, directory_path);
    error = errno;
  }
  if (named)
    return made::yes;
  if (error == EEXIST)
    return made::already_there;
  // Where this runner may not make files here, its records fail in their
  // turn, with the cause that is theirs.
  if (error == EACCES || error == EPERM || error == EROFS)
    return made::refused;
  cause = {cause_kind::lock_unmakeable, shown, error};
  return made::failed;
}

// A lock file whose group or other class may open it where that class may
// not write the directory (a keeper's chmod 664, a lock file made before its
// directory was closed to others) would let a reader make every run wait:
// its owner gives it the writers' access again. Where that cannot be done
// the run goes on with it as it is.
void narrow_to_writers(int fd, int directory_fd, const std::string& directory_path,
                       const struct stat& lock_file) {
  struct stat directory;
  if (lock_file.st_uid != ::geteuid() || ::fstat(directory_fd, &directory) != 0)
    return;
  const bool group_too_wide =
      (lock_file.st_mode & (S_IRGRP | S_IWGRP)) != 0 && (directory.st_mode & S_IWGRP) == 0;
  const bool others_too_wide =
      (lock_file.st_mode & (S_IROTH | S_IWOTH)) != 0 && (directory.st_mode & S_IWOTH) == 0;
  if (group_too_wide || others_too_wide)
    (void)give_lock_access(fd, directory, directory_fd, directory_path);
}

// Opens the lock file, making it where it is missing; a run that makes it at
// the same moment as another opens the other's. `refused` where it is
// missing and this runner may not make it.
unique_fd open_lock_file(int directory_fd, const std::string& directory_path, failure_cause& cause,
                         const std::string& shown, bool& refused) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    unique_fd fd(open_retrying(directory_fd, lock_file_name, lock_open_flags));
    if (!fd.valid() && errno == ENOENT) {
      const made outcome = make_lock_file(directory_fd, directory_path, cause, shown);
      refused = outcome == made::refused;
      if (outcome == made::failed || refused)
        return unique_fd();
      fd = unique_fd(open_retrying(directory_fd, lock_file_name, lock_open_flags));
      if (!fd.valid() && errno == ENOENT)
        continue;  // removed at once by another: once more
    }
    if (!fd.valid()) {
      // A link (O_NOFOLLOW), a directory (O_RDWR), and a socket or a device
      // with nothing behind it are refused at the open.
      const bool not_a_file = errno == ELOOP || errno == EISDIR || errno == ENXIO;
      cause = {not_a_file ? cause_kind::lock_not_a_file : cause_kind::lock_unopenable, shown,
               errno};
      return unique_fd();
    }
    struct stat status;
    if (::fstat(fd.get(), &status) != 0) {
      cause = {cause_kind::lock_unopenable, shown, errno};
      return unique_fd();
    }
    if (!S_ISREG(status.st_mode)) {
      cause = {cause_kind::lock_not_a_file, shown};
      return unique_fd();
    }
    narrow_to_writers(fd.get(), directory_fd, directory_path, status);
    return fd;
  }
  cause = {cause_kind::lock_unopenable, shown, ENOENT};
  return unique_fd();
}

void say_wait(int fd, const std::string& shown_path) {
  std::string line = filled_line(lock_wait_line, {{"{path}", shown_path}});
#if defined(__linux__)
  // Asked only of a run that is about to wait, which can spare the reads.
  constexpr int holder_passes = 64;
  const long holder = flock_holder(fd, holder_passes);
  const std::string command = holder > 0 ? command_of(holder) : "";
  if (!command.empty())
    line = filled_line(lock_holder_wait_line, {{"{pid}", std::to_string(holder)},
                                               {"{command}", shown_bytes(command)},
                                               {"{path}", shown_path}});
#else
  (void)fd;
#endif
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

// FUSE without lock forwarding keeps a flock in the kernel's own table, as
// for a local file, where this descriptor's fdinfo and /proc/locks list it;
// a forwarded one goes to the file system, which takes it on the files
// beneath, and is listed in neither. Anything else is the kernel's lock on
// the file itself, which every view of it shares.
bool seen_by_other_views(int fd) {
#if defined(__linux__)
  constexpr long fuse_magic = 0x65735546;
  struct statfs system;
  if (::fstatfs(fd, &system) != 0 || static_cast<long>(system.f_type) != fuse_magic)
    return true;
  if (flock_in_fdinfo(fd))
    return false;
  // Only for a kernel whose fdinfo lists no locks: a few passes, as every
  // run through a forwarding view comes here.
  constexpr int own_lock_passes = 8;
  return flock_holder(fd, own_lock_passes, static_cast<long>(::getpid())) < 0 &&
         flock_holders_told();
#else
  (void)fd;
  return true;
#endif
}

}  // namespace

lock_outcome lock_database(database_lock& lock, int directory_fd, const std::string& shown_path) {
  lock.file.reset();
  lock.shared = true;
  lock.cause = {};
  const std::string shown_lock = shown_path + "/" + lock_file_name;
  bool refused = false;
  unique_fd fd = open_lock_file(directory_fd, shown_path, lock.cause, shown_lock, refused);
  if (!fd.valid())
    return refused ? lock_outcome::unlockable : lock_outcome::failed;
  if (!take(fd.get(), LOCK_EX | LOCK_NB)) {
    if (errno != EWOULDBLOCK)
      return lock_outcome::unlockable;
    say_wait(fd.get(), shown_path);
    if (!take(fd.get(), LOCK_EX))
      return lock_outcome::unlockable;
  }
  lock.shared = seen_by_other_views(fd.get());
  lock.file = std::move(fd);
  return lock_outcome::locked;
}
