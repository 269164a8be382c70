#include "temporary_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/random.h>
#endif
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

namespace {

// Every signal whose default action ends the process and that others may
// send, but the two that prepare_signals ignores (SIGPIPE and SIGXFSZ, whose
// write then fails with its status instead). Left at their default are the
// faults of the tool's own code (SIGSEGV, SIGBUS, SIGFPE, SIGILL): their core
// must show the state that faulted, untouched, a sanitizer reports them
// through handlers of its own, and the next run sweeps what they leave. On
// macOS and the BSDs SIGIO and SIGPWR do not end a process, so only Linux
// names them here.
constexpr int fixed_termination_signals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGTRAP,   SIGABRT, SIGUSR1, SIGUSR2,
    SIGALRM,   SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,
#if defined(SIGEMT)
    SIGEMT,
#endif
#if defined(__linux__)
    SIGIO,     SIGPWR,
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
#endif
};

// The real-time signals end a process too; their range is known only when
// the program runs (the C library keeps the first few for itself).
template <typename each_function>
void for_each_termination_signal(each_function each) {
  for (const int signal_number : fixed_termination_signals)
    each(signal_number);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
    each(signal_number);
#endif
}

// The temporaries that exist, for the termination handler, which may not
// allocate: each name is copied into a fixed slot, beside the descriptor of
// its directory, before its file is created. Slots change only while the
// termination signals are blocked, so the handler never meets a slot
// half-written, nor a file that no slot names.
struct live_temporary {
  volatile std::sig_atomic_t in_use;
  int directory_fd;
  char name[256];
};
live_temporary live_temporaries[4];

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  for_each_termination_signal([&](int signal_number) { sigaddset(&set, signal_number); });
  return set;
}

// Holds the termination signals back for its lifetime; one that arrives
// meanwhile is handled when the block ends.
struct termination_blocked {
  sigset_t previous;
  termination_blocked() {
    const sigset_t set = termination_set();
    sigprocmask(SIG_BLOCK, &set, &previous);
  }
  ~termination_blocked() { sigprocmask(SIG_SETMASK, &previous, nullptr); }
  termination_blocked(const termination_blocked&) = delete;
  termination_blocked& operator=(const termination_blocked&) = delete;
};

// The database's lock file, once this process has named it: removed by
// the handler too, before the death that lets go of its lock, but only
// while its name still holds that very file, which may by then be another
// run's.
struct named_lock_file {
  volatile std::sig_atomic_t in_use;
  int directory_fd;
  const char* name;
  dev_t device;
  ino_t inode;
};
named_lock_file live_lock_file;

// Async-signal-safe: fstatat and unlinkat only. A call that fails for
// another reason than the name being gone is made again, a few times: the
// lock file left would outlive the run.
void remove_if_still_named(int directory_fd, const char* name, dev_t device, ino_t inode) {
  constexpr int tries = 5;
  for (int attempt = 0; attempt < tries; ++attempt) {
    struct stat named;
    if (::fstatat(directory_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR)
        return;
      continue;
    }
    if (named.st_dev != device || named.st_ino != inode)
      return;  // another run's by now
    if (::unlinkat(directory_fd, name, 0) == 0 || errno == ENOENT)
      return;
  }
}

// Async-signal-safe: fstatat, unlinkat, sigaction, sigprocmask, raise and
// _exit only.
void remove_temporaries_and_die(int signal_number) {
  for (const live_temporary& temporary : live_temporaries)
    if (temporary.in_use != 0)
      ::unlinkat(temporary.directory_fd, temporary.name, 0);
  if (live_lock_file.in_use != 0)
    remove_if_still_named(live_lock_file.directory_fd, live_lock_file.name, live_lock_file.device,
                          live_lock_file.inode);
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal_number, &default_action, nullptr);
  // Unblocked, the re-raised signal is delivered before raise returns, so
  // the parent sees the process die by it.
  sigset_t this_signal;
  sigemptyset(&this_signal);
  sigaddset(&this_signal, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &this_signal, nullptr);
  (void)::raise(signal_number);
  // Still here: the kernel drops a signal at its default action aimed at a
  // PID namespace's first process. Returning would let the run carry on.
  ::_exit(128 + signal_number);
}

// Call with the termination signals blocked. Returns -1 when every slot is
// taken or the name is too long to keep, and the temporary must not be made.
int claim_live_slot(int directory_fd, const std::string& name) {
  for (int slot = 0; slot < static_cast<int>(std::size(live_temporaries)); ++slot) {
    live_temporary& temporary = live_temporaries[slot];
    if (temporary.in_use == 0 && name.size() < sizeof temporary.name) {
      std::memcpy(temporary.name, name.c_str(), name.size() + 1);
      temporary.directory_fd = directory_fd;
      temporary.in_use = 1;
      return slot;
    }
  }
  return -1;
}

void release_live_slot(int& slot) {
  if (slot >= 0)
    live_temporaries[slot].in_use = 0;
  slot = -1;
}

constexpr std::string_view temp_marker = ".tmp";
constexpr std::size_t random_bytes_in_name = 8;  // shown as twice as many hex digits

// Never a foreseeable stand-in: where no random bytes can be had, no
// temporary is made, and the record fails with the reason.
#if defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__) || \
    defined(__DragonFly__)
// arc4random_buf needs no descriptor and cannot fail.
bool random_bytes(unsigned char* bytes, std::size_t count) {
  ::arc4random_buf(bytes, count);
  return true;
}
#else
// Reads random bytes from the kernel's device, where it has no getrandom(2),
// or a seccomp filter refuses it. Only a character device will do: a file
// put at its name could make the names foreseeable.
bool read_urandom(unsigned char* bytes, std::size_t count) {
  unique_fd device(::open("/dev/urandom", O_RDONLY | O_NOCTTY | O_CLOEXEC));
  struct stat status;
  if (!device.valid() || ::fstat(device.get(), &status) != 0)
    return false;
  if (!S_ISCHR(status.st_mode)) {
    errno = ENODEV;
    return false;
  }
  while (count > 0) {
    const ssize_t got = ::read(device.get(), bytes, count);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0) {
      if (got == 0)
        errno = EIO;  // a random device never ends
      return false;
    }
    bytes += got;
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

bool random_bytes(unsigned char* bytes, std::size_t count) {
#if defined(__linux__)
  for (;;) {
    // A request this small is answered whole once the kernel's pool is
    // ready; a short answer is asked again.
    const ssize_t got = ::getrandom(bytes, count, 0);
    if (got == static_cast<ssize_t>(count))
      return true;
    if (got >= 0 || errno == EINTR)
      continue;
    if (errno != ENOSYS && errno != EPERM)
      return false;
    break;
  }
#endif
  return read_urandom(bytes, count);
}
#endif

// The temporary's name begins with "." so that the walk of the application
// tree, which skips hidden names, never lists it even when it lies inside the
// walked tree. Its random part keeps runs apart, and keeps anyone who may
// write the directory from planting what stands at the name before it is
// made: a process id, which repeats (1 in every container), would not.
bool temp_name(std::string_view record, std::string& name) {
  unsigned char bytes[random_bytes_in_name];
  if (!random_bytes(bytes, sizeof bytes))
    return false;
  constexpr char hex_digits[] = "0123456789abcdef";
  name = "." + std::string(record) + std::string(temp_marker);
  for (const unsigned char byte : bytes) {
    name += hex_digits[byte >> 4];
    name += hex_digits[byte & 0xf];
  }
  return true;
}

// Skips a run of ASCII digits at the front of `text`; false if there is none.
bool skip_digits(std::string_view& text) {
  std::string_view::size_type count = 0;
  while (count < text.size() && text[count] >= '0' && text[count] <= '9')
    ++count;
  text.remove_prefix(count);
  return count > 0;
}

// Exactly as temp_name draws it: lower-case hex digits, two a byte.
bool is_random_part(std::string_view text) {
  return text.size() == 2 * random_bytes_in_name &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

void remove_temporaries_on_termination() {
  struct sigaction action = {};
  action.sa_handler = remove_temporaries_and_die;
  action.sa_mask = termination_set();
  for_each_termination_signal([&](int signal_number) {
    struct sigaction previous = {};
    // A signal that cannot be had (one an emulator keeps for itself) is
    // refused here, and can never arrive.
    if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
      ::sigaction(signal_number, &action, nullptr);
  });
}

void remove_at_termination(int directory_fd, const char* name, dev_t device, ino_t inode) {
  const termination_blocked blocked;
  live_lock_file.directory_fd = directory_fd;
  live_lock_file.name = name;
  live_lock_file.device = device;
  live_lock_file.inode = inode;
  live_lock_file.in_use = 1;
}

void move_lock_file_directory(int directory_fd) {
  const termination_blocked blocked;
  live_lock_file.directory_fd = directory_fd;
}

void remove_named_lock_file() {
  const termination_blocked blocked;
  if (live_lock_file.in_use == 0)
    return;
  remove_if_still_named(live_lock_file.directory_fd, live_lock_file.name, live_lock_file.device,
                        live_lock_file.inode);
  live_lock_file.in_use = 0;
}

temporary_file::~temporary_file() {
  discard_temporary(*this);
}

namespace {

// A temporary is locked by its run for its whole life, so that the sweep of
// another run, which removes only what it can lock, never takes a live one,
// even from a run that could not take the database lock. Where the file
// system has no locks the temporary goes unlocked, and the sweep, unable to
// lock it either, spares it. Held already, it is in another's hands (a
// sweep about to remove it): false, and it is not this run's. The lock is
// never waited for, so a termination signal is never held back for long.
bool lock_for_life(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
      return true;
    if (errno != EINTR)
      return errno != EWOULDBLOCK;
  }
}

}  // namespace

// statx answers through a handle opened only for searching, where the ioctl
// cannot; flags that cannot be read at all (another file system) count as
// not set, leaving the call they would refuse to tell.
bool append_only_or_immutable(int fd) {
#if defined(__linux__)
#if defined(STATX_ATTR_APPEND) && defined(STATX_ATTR_IMMUTABLE)
  constexpr std::uint64_t refusing = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
  struct statx status;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &status) == 0 &&
      (status.stx_attributes_mask & refusing) == refusing)
    return (status.stx_attributes & refusing) != 0;
#endif
  int flags = 0;
  return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
         (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
#elif defined(UF_APPEND) && defined(SF_APPEND) && defined(UF_IMMUTABLE) && defined(SF_IMMUTABLE)
  struct stat status;
  return ::fstat(fd, &status) == 0 &&
         (status.st_flags & (UF_APPEND | SF_APPEND | UF_IMMUTABLE | SF_IMMUTABLE)) != 0;
#else
  (void)fd;
  return false;
#endif
}

namespace {

enum class naming { same_file, other_or_none, unknown };

// Whether `name` in `directory_fd` still leads to the file open at `fd`: a
// sweep may have removed it between its creation and its lock.
naming still_named(int directory_fd, const char* name, int fd) {
  struct stat opened;
  struct stat named;
  if (::fstat(fd, &opened) != 0)
    return naming::unknown;
  if (::fstatat(directory_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? naming::other_or_none : naming::unknown;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino ? naming::same_file
                                                                        : naming::other_or_none;
}

}  // namespace

bool create_temporary(temporary_file& temporary, int directory_fd, std::string_view record) {
  temporary.directory_fd = directory_fd;
  // An append-only or immutable directory lets a file be made in it but
  // never renamed or removed again, so a temporary made there would stay for
  // good.
  if (append_only_or_immutable(directory_fd)) {
    errno = EPERM;
    return false;
  }
  // O_EXCL with O_NOFOLLOW: a link or file standing at the temporary's name
  // is never written through; another name is drawn instead. Drawn from 64
  // random bits, a name is taken by chance alone, or lost to a sweep that
  // met the new file before its lock, so a few draws are plenty. Private
  // until it is complete: its final mode is given just before it becomes
  // the record.
  int error = EEXIST;  // what every name taken would say
  for (unsigned attempt = 0; attempt < 8; ++attempt) {
    if (!temp_name(record, temporary.name)) {
      error = errno;
      break;
    }
    const termination_blocked blocked;
    temporary.live_slot = claim_live_slot(directory_fd, temporary.name);
    if (temporary.live_slot < 0) {
      error = ENAMETOOLONG;
      break;
    }
    temporary.fd = unique_fd(::openat(directory_fd, temporary.name.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (temporary.fd.valid()) {
      const naming named =
          lock_for_life(temporary.fd.get())
              ? still_named(directory_fd, temporary.name.c_str(), temporary.fd.get())
              : naming::other_or_none;
      if (named == naming::same_file)
        return true;
      error = errno;
      temporary.fd.reset();  // nothing written through yet
      // Unknown: most likely still this run's file, on a file system in
      // trouble, and no temporary to trust.
      if (named == naming::unknown)
        ::unlinkat(directory_fd, temporary.name.c_str(), 0);
      release_live_slot(temporary.live_slot);
      if (named == naming::unknown)
        break;
      // Taken by a sweep before it was locked: what bears the name now, if
      // anything, is not this run's to remove.
      continue;
    }
    // Not made, so not this run's to remove: the handler must forget it.
    error = errno;
    release_live_slot(temporary.live_slot);
    if (error != EEXIST)
      break;
  }
  temporary.name.clear();
  errno = error;
  return false;
}

int close_keeping_lock(temporary_file& temporary) {
  temporary.lock_fd = unique_fd(::dup(temporary.fd.get()));
  // Checked: the record was written through this descriptor, and some file
  // systems report a failed write only at its close.
  return temporary.fd.close();
}

bool replace_with_temporary(temporary_file& temporary, std::string_view record) {
  const termination_blocked blocked;
  if (::renameat(temporary.directory_fd, temporary.name.c_str(), temporary.directory_fd,
                 std::string(record).c_str()) != 0) {
    const int error = errno;
    discard_temporary(temporary);
    errno = error;
    return false;
  }
  release_live_slot(temporary.live_slot);
  temporary.name.clear();
  temporary.lock_fd.reset();  // nothing read or written through it
  return true;
}

void discard_temporary(temporary_file& temporary) {
  temporary.fd.reset();  // what was written through it is thrown away
  {
    const termination_blocked blocked;
    if (!temporary.name.empty())
      ::unlinkat(temporary.directory_fd, temporary.name.c_str(), 0);
    release_live_slot(temporary.live_slot);
    temporary.name.clear();
  }
  temporary.lock_fd.reset();
}

// The random form, and the process id with its counter that earlier
// versions used, whose leftovers may still lie about.
bool is_temporary_name(std::string_view name, std::string_view record) {
  if (name.size() < 1 + record.size() + temp_marker.size() || name[0] != '.' ||
      name.substr(1, record.size()) != record ||
      name.substr(1 + record.size(), temp_marker.size()) != temp_marker)
    return false;
  std::string_view rest = name.substr(1 + record.size() + temp_marker.size());
  if (is_random_part(rest))
    return true;
  if (!skip_digits(rest))
    return false;
  if (rest.empty())
    return true;
  if (rest[0] != '-')
    return false;
  rest.remove_prefix(1);
  return skip_digits(rest) && rest.empty();
}

namespace {

#if defined(__linux__) && defined(F_SETLEASE) && defined(F_SETSIG)
// A write lease is granted only while no other open file description of the
// file exists, in any process, through any mount: a run behind a FUSE view
// that keeps its locks to itself still has the file open here, through the
// view's daemon. Only the file's owner, or a holder of CAP_LEASE, may take
// one. The kernel makes the taker the owner of the lease-break signal; an
// opener meanwhile would send it SIGIO, which ends a run, so the break is
// sent as SIGURG, which is ignored unless caught, and nothing here catches it.
bool nobody_else_has_open(int fd) {
  return ::fcntl(fd, F_SETSIG, SIGURG) == 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
}

void let_others_open(int fd) {
  (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
}
#else
// BSD and macOS have no leases, nor any other way to learn whether others
// have a file open: the lock alone judges there, as it always did, and a run
// behind a view that keeps its locks to itself may lose its temporary.
bool nobody_else_has_open(int) {
  return true;
}

void let_others_open(int) {}
#endif

// Removes the leftover `name` if it is a regular file that no live run holds
// locked or open. Nothing else is ever opened (opening a device may rewind a
// tape or arm a watchdog), and the file is checked to be the one asked about
// when it is opened and still the one locked when it goes. What cannot be
// proved dead stays: a lease refused for any reason (another has it open,
// another user's file, a file system without leases) leaves it there.
void remove_if_unlocked(int directory_fd, const char* name) {
  struct stat named;
  if (::fstatat(directory_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode))
    return;
  // A run killed after giving a write-only record's mode (0220, say) to its
  // temporary leaves one that its owner may open only for writing; the
  // lock and the removal need no more. O_NONBLOCK also keeps another
  // sweep's lease from holding this one.
  constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  unique_fd fd(::openat(directory_fd, name, O_RDONLY | flags));
  if (!fd.valid() && errno == EACCES)
    fd = unique_fd(::openat(directory_fd, name, O_WRONLY | flags));
  if (!fd.valid())
    return;
  struct stat opened;
  if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != named.st_dev ||
      opened.st_ino != named.st_ino || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 ||
      !nobody_else_has_open(fd.get()))
    return;
  // Held for an instant: an opener meanwhile waits only until it is let go.
  if (still_named(directory_fd, name, fd.get()) == naming::same_file)
    ::unlinkat(directory_fd, name, 0);
  let_others_open(fd.get());
}

}  // namespace

void remove_leftover_temporaries(int directory_fd, const std::vector<std::string_view>& records) {
  if (append_only_or_immutable(directory_fd))
    return;  // nothing could be removed
  unique_fd listing_fd(::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing_fd.valid())
    return;
  DIR* listing = ::fdopendir(listing_fd.get());
  if (listing == nullptr)
    return;
  listing_fd.release();  // the listing's own now, closed with it
  // One thread, one listing: readdir is safe here, and readdir_r is deprecated.
  // cppcheck-suppress readdirCalled
  while (const dirent* entry = ::readdir(listing)) {
    bool leftover = false;
    for (const std::string_view record : records)
      leftover = leftover || is_temporary_name(entry->d_name, record);
    if (leftover)
      remove_if_unlocked(directory_fd, entry->d_name);
  }
  ::closedir(listing);
}
