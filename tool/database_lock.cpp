#include "database_lock.hpp"

#include "lock_holder.hpp"
#include "message_template.hpp"
#include "record_access.hpp"
#include "temporary_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/statfs.h>
#else
#include <sys/mount.h>
#include <sys/param.h>
#endif
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

const char* const lock_file_name = ".voverodedaz-lock";
const char* const lock_file_record = "voverodedaz-lock";

namespace {

// A run that hangs without a word looks like a broken one; one that names
// who it waits for can be mended.
constexpr const char* lock_wait_line = "Waiting for another run to finish with '{path}'";
constexpr const char* lock_holder_wait_line =
    "Waiting for process {pid} ({command}) to finish with '{path}'";

// Asked of a lock file about to be waited for or judged dead: the kernel
// hands /proc/locks out a page at a time, and a line can slip past a read
// while others take and drop their locks.
constexpr int holder_passes = 64;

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

// Whether the file open at `fd` is the one `name` names in `directory_fd`.
bool still_named(int directory_fd, int fd) {
  struct stat opened;
  struct stat named;
  return ::fstat(fd, &opened) == 0 &&
         ::fstatat(directory_fd, lock_file_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Removes the lock file if its name still holds the file open at `fd`;
// one already gone is no failure.
bool remove_if_still_named(int directory_fd, int fd) {
  if (!still_named(directory_fd, fd))
    return true;
  return ::unlinkat(directory_fd, lock_file_name, 0) == 0 || errno == ENOENT;
}

// Gives the lock file, made by this run and not yet named, the directory's
// group where this run may give it (a member of it, in a user namespace
// that maps it), then read and write for the directory's writers alone,
// those its ACL names among them. A file system that keeps no owners or
// modes gives what it gives.
bool give_lock_access(int fd, int directory_fd, const std::string& directory_path) {
  struct stat directory;
  struct stat made;
  if (::fstat(directory_fd, &directory) != 0 || ::fstat(fd, &made) != 0)
    return false;
  if (made.st_gid != directory.st_gid &&
      !retrying([&] { return ::fchown(fd, static_cast<uid_t>(-1), directory.st_gid); }) &&
      errno != EPERM && errno != EINVAL && !kept_by_none(errno))
    return false;
  return give_writers_access(fd, directory_fd, directory_path) || kept_by_none(errno);
}

// Names the whole file open at `fd`, made unnamed or as the temporary
// `made_as`, as the lock file; false with EEXIST where another run named
// its own first.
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
// can (O_TMPFILE), so a run killed while making it leaves nothing; else a
// temporary of the lock file's own, which the termination handler removes
// and the sweep clears after a kill.
unique_fd make_unnamed(int directory_fd, temporary_file& made_as) {
#if defined(__linux__) && defined(O_TMPFILE)
  unique_fd fd(open_retrying(directory_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (fd.valid() || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
    return fd;
#endif
  if (!create_temporary(made_as, directory_fd, lock_file_record))
    return unique_fd();
  // Its own descriptor goes with the temporary's name; this one keeps the
  // lock that the temporary took for its life.
  return unique_fd(::fcntl(made_as.fd.get(), F_DUPFD_CLOEXEC, 0));
}

enum class turn { locked, again, unlockable, failed };

// Whether the file system has no modes of its own, every file's being the
// mount's (FAT, exFAT, NTFS): a lock file open to all there says nothing of
// who opened it.
bool masks_fix_modes(int fd) {
#if defined(__linux__)
  constexpr long fat_magic = 0x4d44;
  constexpr long exfat_magic = 0x2011BAB0;
  constexpr long ntfs_magic = 0x5346544e;
  struct statfs system;
  if (::fstatfs(fd, &system) != 0)
    return false;
  const long type = static_cast<long>(system.f_type);
  return type == fat_magic || type == exfat_magic || type == ntfs_magic;
#elif defined(__APPLE__) || defined(__FreeBSD__)
  struct statfs system;
  if (::fstatfs(fd, &system) != 0)
    return false;
  const std::string type = system.f_fstypename;
  return type == "msdos" || type == "msdosfs" || type == "exfat" || type == "ntfs";
#else
  (void)fd;
  return false;
#endif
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

// One try at the lock, with what the tries so far have learnt.
struct attempt {
  database_lock& lock;
  const std::string& shown_path;
  std::string shown_lock;
  bool granted = false;  // the file system has granted a lock, or a holder is known
  bool said = false;     // the waiting line is out

  turn fail(cause_kind kind, int error) {
    lock.cause = {kind, shown_lock, error};
    return turn::failed;
  }

  // A lock call that failed: before any lock was granted, the file system
  // refuses locks and the run goes on without; after, it fails.
  turn refused_lock() {
    if (!granted)
      return turn::unlockable;
    return fail(cause_kind::lock_wait_failed, errno);
  }

  void say_wait(int fd) {
    if (said)
      return;
    said = true;
    std::string line = filled_line(lock_wait_line, {{"{path}", shown_path}});
    const long holder = flock_holder(fd, holder_passes);
    const std::string command = holder > 0 ? command_of(holder) : "";
    if (!command.empty())
      line = filled_line(lock_holder_wait_line, {{"{pid}", std::to_string(holder)},
                                                 {"{command}", shown_bytes(command)},
                                                 {"{path}", shown_path}});
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  }

  turn make_own();
  turn name_at_its_name(const struct stat& directory);
  turn hold(unique_fd fd, bool removable);
  turn judge_held(unique_fd fd);
  turn judge_unopenable();
};

// Makes this run's own lock file whole, its group and access given and its
// lock taken before it bears its name, so no run ever meets a half-made one
// or one another could hold first.
turn attempt::make_own() {
  const int directory_fd = lock.directory_fd;
  temporary_file made_as;
  unique_fd fd = make_unnamed(directory_fd, made_as);
  if (!fd.valid()) {
    // Where this runner may not make files here, its records fail in their
    // turn, with the cause that is theirs.
    if (errno == EACCES || errno == EPERM || errno == EROFS)
      return turn::unlockable;
    return fail(cause_kind::lock_unmakeable, errno);
  }
  if (!give_lock_access(fd.get(), directory_fd, shown_path))
    return fail(cause_kind::lock_unmakeable, errno);
  if (!take(fd.get(), LOCK_EX | LOCK_NB))
    return refused_lock();
  granted = true;
  lock.shared = seen_by_other_views(fd.get());
  struct stat made;
  if (::fstat(fd.get(), &made) != 0)
    return fail(cause_kind::lock_unmakeable, errno);
  // Registered before it is named: until then the handler finds another
  // file or none at the name, and leaves it.
  if (lock.shared)
    remove_at_termination(directory_fd, lock_file_name, made.st_dev, made.st_ino);
  lock.named = lock.shared;
  if (link_into_place(directory_fd, fd.get(), made_as.name)) {
    lock.file = std::move(fd);
    return turn::locked;
  }
  const int error = errno;
  if (lock.named)
    remove_named_lock_file();
  lock.named = false;
  if (error == EEXIST)
    return turn::again;  // another run named its own first
  if (error == EACCES || error == EROFS)
    return turn::unlockable;
  struct stat directory;
  if (::fstat(directory_fd, &directory) != 0)
    return fail(cause_kind::lock_unmakeable, errno);
  return name_at_its_name(directory);
}

// Where the file system has no hard links (FAT, exFAT), the lock file is
// made at its name, with its final mode from the start, and locked once it
// is there: a run that met it meanwhile took it for a killed run's, so this
// one checks that it still bears the name once it has the lock.
turn attempt::name_at_its_name(const struct stat& directory) {
  const int directory_fd = lock.directory_fd;
  const std::optional<replacement_access> access =
      writers_access(directory.st_mode, "", {directory.st_uid, directory.st_gid},
                     {::geteuid(), directory.st_gid}, false);
  unique_fd fd(open_retrying(directory_fd, lock_file_name,
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             static_cast<mode_t>(access ? access->mode : 0600u)));
  if (!fd.valid()) {
    if (errno == EEXIST)
      return turn::again;
    if (errno == EACCES || errno == EPERM || errno == EROFS)
      return turn::unlockable;
    return fail(cause_kind::lock_unmakeable, errno);
  }
  if (!take(fd.get(), LOCK_EX | LOCK_NB))
    return errno == EWOULDBLOCK ? turn::again : refused_lock();
  struct stat made;
  if (!still_named(directory_fd, fd.get()) || ::fstat(fd.get(), &made) != 0)
    return turn::again;
  if (lock.shared)
    remove_at_termination(directory_fd, lock_file_name, made.st_dev, made.st_ino);
  lock.named = lock.shared;
  lock.file = std::move(fd);
  return turn::locked;
}

// This run has the lock of a lock file it did not make, still named: a
// killed run's, a copy's, or any file put there. Nobody holds it, so it is
// removed, unchanged, and the run starts over with its own; where it cannot
// be removed (a sticky directory, a read-only mount) it serves as it is,
// and stays.
turn attempt::hold(unique_fd fd, bool removable) {
  const int directory_fd = lock.directory_fd;
  if (!still_named(directory_fd, fd.get()))
    return turn::again;  // its holder removed it as it let go
  lock.shared = seen_by_other_views(fd.get());
  if (removable && lock.shared && ::unlinkat(directory_fd, lock_file_name, 0) == 0)
    return turn::again;
  lock.file = std::move(fd);
  return turn::locked;
}

// Whether someone the directory refuses writing may open the lock file
// open at `fd` (a chmod -R o+rX widened it) and so hold it: where the file
// system's masks give every file one mode, that says nothing of who may.
bool open_to_outsiders(int fd, int directory_fd, const std::string& directory_path) {
  return !masks_fix_modes(fd) && opens_to_non_writers(fd, directory_fd, directory_path);
}

// Whether the holder of the lock of the file open at `fd` is shown to be no
// writer of the directory, by its identity (a group's member who keeps a
// leftover she may not remove, in a sticky directory, is a writer), or is
// gone: a run never hands its lock on, so a lock whose taker has died was
// passed to another process, which is no run. Where nothing shows who
// holds it (a holder in another PID namespace), it is waited for as a
// writer would be.
bool held_by_an_outsider(int fd, int directory_fd, const std::string& directory_path) {
  // Asked at every look: a few passes each, as an outsider's hold stays.
  constexpr int passes_a_look = 4;
  const long holder = flock_holder(fd, passes_a_look);
  if (holder <= 0)
    return false;
  process_identity who;
  bool gone = false;
  if (!identity_of_process(holder, who, gone))
    return gone;
  return !may_write_directory(who, directory_fd, directory_path).value_or(true);
}

// Another process holds the lock of the file open at `fd`: the run waits
// for it, and then starts over, as its holder removed it as it let go, or
// died and left it. Only the directory's writers can queue for a lock file
// as made, so its lock passes from writer to writer, and the wait blocks.
// One open to outsiders could pass to a reader who queued for it, long
// after its name is gone: the run looks again every so often instead, and
// does not wait for an outsider's hold.
turn attempt::judge_held(unique_fd fd) {
  granted = true;
  const int directory_fd = lock.directory_fd;
  if (!open_to_outsiders(fd.get(), directory_fd, shown_path)) {
    say_wait(fd.get());
    if (!take(fd.get(), LOCK_EX))
      return fail(cause_kind::lock_wait_failed, errno);
    return turn::again;
  }
  constexpr long poll_nanoseconds = 100L * 1000 * 1000;
  for (;;) {
    if (!still_named(directory_fd, fd.get()))
      return turn::again;
    if (held_by_an_outsider(fd.get(), directory_fd, shown_path) &&
        remove_if_still_named(directory_fd, fd.get()))
      return turn::again;
    if (take(fd.get(), LOCK_EX | LOCK_NB))
      return turn::again;
    if (errno != EWOULDBLOCK)
      return fail(cause_kind::lock_wait_failed, errno);
    say_wait(fd.get());
    const timespec pause{0, poll_nanoseconds};
    (void)::nanosleep(&pause, nullptr);
  }
}

// A lock file this runner may not open (one made before it was given write
// to the database) is judged by what the kernel tells of its locks: held,
// the run waits until its name is gone; not held, it is a killed run's, and
// goes.
turn attempt::judge_unopenable() {
  const int error = errno;
  const int directory_fd = lock.directory_fd;
#if defined(__linux__) && defined(O_PATH)
  unique_fd named(open_retrying(directory_fd, lock_file_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat status;
  if (!named.valid())
    return errno == ENOENT ? turn::again : fail(cause_kind::lock_unopenable, error);
  if (::fstat(named.get(), &status) != 0 || !S_ISREG(status.st_mode))
    return fail(cause_kind::lock_not_a_file, 0);
  if (every_flock_told()) {
    if (!flock_listed(named.get(), holder_passes)) {
      if (remove_if_still_named(directory_fd, named.get()))
        return turn::again;
      return fail(cause_kind::lock_unremovable, errno);
    }
    granted = true;
    say_wait(named.get());
    // Its holder removes it as it lets go; one that dies leaves it unheld,
    // which the next look tells.
    constexpr long poll_nanoseconds = 100L * 1000 * 1000;
    constexpr int polls_between_looks = 10;
    for (int poll = 1; still_named(directory_fd, named.get()); ++poll) {
      const timespec pause{0, poll_nanoseconds};
      (void)::nanosleep(&pause, nullptr);
      if (poll % polls_between_looks == 0 && !flock_listed(named.get(), holder_passes))
        break;
    }
    return turn::again;
  }
#endif
  (void)directory_fd;
  return fail(cause_kind::lock_unjudged, error);
}

turn try_once(attempt& a) {
  const int directory_fd = a.lock.directory_fd;
  // Any access will do for a lock; whom it lets hold one is judged below.
  constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  unique_fd fd(open_retrying(directory_fd, lock_file_name, O_RDONLY | flags));
  if (!fd.valid() && errno == EACCES)
    fd = unique_fd(open_retrying(directory_fd, lock_file_name, O_WRONLY | flags));
  if (!fd.valid()) {
    if (errno == ENOENT)
      return a.make_own();
    if (errno == EACCES)
      return a.judge_unopenable();
    // A link (O_NOFOLLOW), and a socket or a device with nothing behind it,
    // are refused at the open.
    const bool not_a_file = errno == ELOOP || errno == EISDIR || errno == ENXIO;
    return a.fail(not_a_file ? cause_kind::lock_not_a_file : cause_kind::lock_unopenable, errno);
  }
  struct stat status;
  if (::fstat(fd.get(), &status) != 0)
    return a.fail(cause_kind::lock_unopenable, errno);
  if (!S_ISREG(status.st_mode))
    return a.fail(cause_kind::lock_not_a_file, 0);
  if (take(fd.get(), LOCK_EX | LOCK_NB)) {
    a.granted = true;
    return a.hold(std::move(fd), true);
  }
  if (errno != EWOULDBLOCK)
    return a.refused_lock();
  return a.judge_held(std::move(fd));
}

}  // namespace

database_lock::~database_lock() {
  release_database_lock(*this);
}

void release_database_lock(database_lock& lock) {
  if (lock.named)
    remove_named_lock_file();
  lock.named = false;
  lock.file.reset();
  lock.directory_fd = -1;
}

void rebind_database_lock(database_lock& lock, int directory_fd) {
  lock.directory_fd = directory_fd;
  if (lock.named)
    move_lock_file_directory(directory_fd);
}

lock_outcome lock_database(database_lock& lock, int directory_fd, const std::string& shown_path) {
  release_database_lock(lock);
  lock.shared = true;
  lock.cause = {};
  attempt a{lock, shown_path, shown_path + "/" + lock_file_name};
  lock.directory_fd = directory_fd;
  // There a lock file could be made but never removed again; no record can
  // be replaced there either, and the first fails in its turn.
  if (append_only_or_immutable(directory_fd))
    return lock_outcome::unlockable;
  // Each new try follows another run's progress: a holder gone, a leftover
  // removed, a name taken first.
  for (;;) {
    switch (try_once(a)) {
      case turn::locked: return lock_outcome::locked;
      case turn::unlockable: lock.shared = true; return lock_outcome::unlockable;
      case turn::failed: return lock_outcome::failed;
      case turn::again: break;
    }
  }
}
