#include "record_file.hpp"

#include "message_template.hpp"
#include "record_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>

namespace {

// Large enough that a record of a few thousand lines costs a handful of
// write calls, small enough to stay in cache.
constexpr std::string::size_type write_chunk = std::string::size_type{64} * 1024;

bool write_all(int fd, const char* data, std::string::size_type size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data += written;
    size -= static_cast<std::string::size_type>(written);
  }
  return true;
}

void note(failure_cause& cause, cause_kind kind, const std::string& path, int error = 0) {
  cause = {kind, path, error};
}

record_outcome failure(record_status status, cause_kind kind, const std::string& path, int error) {
  return {status, {kind, path, error}};
}

bool fsync_retrying(int fd) {
  while (::fsync(fd) != 0)
    if (errno != EINTR)
      return false;
  return true;
}

#if defined(__APPLE__)
// On macOS fsync hands the data to the drive but leaves it in the drive's
// write cache, where a power cut loses it; F_FULLFSYNC flushes that cache
// too (Apple's fsync(2); SQLite, LMDB and PostgreSQL do the same). A file
// system that cannot (some network and FUSE ones) refuses it, and fsync is
// then the most there is.
bool full_sync(int fd) {
  while (::fcntl(fd, F_FULLFSYNC) != 0) {
    if (errno == ENOTSUP || errno == EINVAL || errno == ENOTTY)
      return fsync_retrying(fd);
    if (errno != EINTR)
      return false;
  }
  return true;
}
#endif

// Only the data and what is needed to read it back: the rename that follows
// is what publishes the record.
bool sync_data(int fd) {
#if defined(__APPLE__)
  return full_sync(fd);
#else
  while (::fdatasync(fd) != 0)
    if (errno != EINTR)
      return false;
  return true;
#endif
}

// How long to wait before asking again for a record under a lease, where
// the kernel cannot be left to wait, and how long to ask: twice the kernel's
// default lease-break-time, by which a holder that gives its lease back has
// long done so, while one that takes a new one at once after each break
// would keep the run waiting for ever.
constexpr timespec lease_poll = {0, 10L * 1000 * 1000};
constexpr long lease_give_up_seconds = 90;

// A run that waits without a word looks like a broken one.
constexpr const char* lease_wait_line =
    "Waiting for another process to give up its lease on '{path}'";

void say_lease_wait(const std::string& shown_path) {
  const std::string line = filled_line(lease_wait_line, {{"{path}", shown_path}});
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

// What opening an earlier record met, beyond its errno: the record could
// not be examined, or a lease outlasted the wait for it.
struct earlier_opening {
  bool unexamined = false;
  bool lease_outlasted = false;
};

// Asks again at each lease_poll until the open no longer would block, for
// lease_give_up_seconds at most; then -1 with EWOULDBLOCK and
// `lease_outlasted` set.
int open_polling(int directory_fd, const std::string& name, const std::string& shown_path,
                 bool& lease_outlasted) {
  bool said = false;
  timespec started{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &started);
  for (;;) {
    const int fd = ::openat(directory_fd, name.c_str(),
                            O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 || (errno != EWOULDBLOCK && errno != EAGAIN && errno != EINTR))
      return fd;
    if (errno == EINTR)
      continue;
    if (!said)
      say_lease_wait(shown_path);
    said = true;
    timespec now{};
    if (::clock_gettime(CLOCK_MONOTONIC, &now) == 0 &&
        now.tv_sec - started.tv_sec >= lease_give_up_seconds) {
      lease_outlasted = true;
      errno = EWOULDBLOCK;
      return -1;
    }
    (void)::nanosleep(&lease_poll, nullptr);
  }
}

#if defined(__linux__) && defined(O_PATH)
int open_retrying(const char* path, int flags) {
  for (;;) {
    const int fd = ::open(path, flags);
    if (fd >= 0 || errno != EINTR)
      return fd;
  }
}
#endif

// Opens the regular file `name` for writing as an in-place open would,
// waiting out a lease as the kernel waits it out for such an open. It is
// first held by a handle that opens nothing (O_PATH) and known to be a
// regular file, then opened again through /proc/self/fd: the same inode,
// whatever stands at the name by then, so a FIFO slipped in cannot hold the
// run, and the open may block in the kernel, which lets a lease holder that
// retakes its lease at once after each break starve nobody. Returns -1 with
// errno ENOENT when the name is gone or no longer a regular file.
int open_for_writing(int directory_fd, const std::string& name, const std::string& shown_path,
                     earlier_opening& opening) {
#if defined(__linux__) && defined(O_PATH)
  unique_fd held(::openat(directory_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!held.valid())
    return -1;
  struct stat status;
  if (::fstat(held.get(), &status) != 0) {
    opening.unexamined = true;
    return -1;
  }
  if (!S_ISREG(status.st_mode)) {
    errno = ENOENT;  // swapped meanwhile: not a record to keep
    return -1;
  }
  const std::string reopened = "/proc/self/fd/" + std::to_string(held.get());
  int fd = open_retrying(reopened.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) {
    say_lease_wait(shown_path);
    fd = open_retrying(reopened.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  }
  if (fd >= 0 || errno != ENOENT)
    return fd;
#endif
  // Without /proc, or off Linux, the name is asked again, polling.
  return open_polling(directory_fd, name, shown_path, opening.lease_outlasted);
}

// Whether the refusal of `name` comes of its append-only or immutable flag,
// which the write's EPERM alone does not tell from others. The flags are
// asked through a descriptor opened for reading where the record may be
// read, which the ioctl answers, and else through one that opens nothing,
// which only statx answers.
bool flagged(int directory_fd, const std::string& name) {
  struct stat status;
  if (::fstatat(directory_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(status.st_mode))
    return false;
  unique_fd fd(::openat(directory_fd, name.c_str(),
                        O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
#if defined(O_PATH)
  if (!fd.valid())
    fd = unique_fd(::openat(directory_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
#endif
  return fd.valid() && append_only_or_immutable(fd.get());
}

// Replacing by rename needs only the directory's write permission, so it
// would walk past a record its owner write-protected (or made immutable or
// append-only, or that a program is running from). Writing in place would
// have been refused there, and so is the run: a regular file at the
// record's name must open for writing. It is not truncated, and a link or
// anything else standing there is never opened. The descriptor is kept: the
// record's access is read from it when the new record replaces it.
//
// A read lease (Samba's oplocks, NFS delegations) makes the open wait until
// its holder gives it back, as an in-place open would; the kernel bounds
// that wait (/proc/sys/fs/lease-break-time), and the run says that it waits.
//
// A record that cannot be examined is no new record: it would lose its
// access, so the run stops there, as for one that may not be written.
bool open_earlier_record(unique_fd& earlier, int directory_fd, const std::string& name,
                         const std::string& shown_path, earlier_opening& opening) {
  struct stat status;
  if (::fstatat(directory_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    opening.unexamined = !leaves_out(property::earlier_record, errno);
    return !opening.unexamined;
  }
  if (!S_ISREG(status.st_mode))
    return true;
  earlier = unique_fd(open_for_writing(directory_fd, name, shown_path, opening));
  if (!earlier.valid())
    return !opening.unexamined && leaves_out(property::earlier_record, errno);  // gone meanwhile
  if (::fstat(earlier.get(), &status) != 0) {
    opening.unexamined = true;
    earlier.reset();
    return false;
  }
  if (!S_ISREG(status.st_mode))
    earlier.reset();  // swapped meanwhile: not a record to keep
  return true;
}

// Opens the directory `name` inside the one open at `parent_fd` (AT_FDCWD
// for the working directory). Without `follow`, a link there is refused.
// Sets `readable` to whether the descriptor can list, lock and sync.
int open_directory_at(int parent_fd, const std::string& name, bool follow, bool& readable) {
  const int flags = O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | flags);
  readable = fd >= 0;
#if defined(O_PATH)
  if (fd < 0 && errno == EACCES)
    fd = ::openat(parent_fd, name.c_str(), O_PATH | flags);
#elif defined(O_SEARCH)
  if (fd < 0 && errno == EACCES)
    fd = ::openat(parent_fd, name.c_str(), O_SEARCH | flags);
#endif
  return fd;
}

bool sync_directory(int fd) {
#if defined(__APPLE__)
  return full_sync(fd);
#else
  return fsync_retrying(fd);
#endif
}

// Makes the entries of the directory open at `fd` durable. One that may
// only be searched answers no fsync: `beside`, a readable descriptor on its
// file system (-1 for none), then serves syncfs, which writes out the whole
// file system, that directory's entries among them. Where neither can be
// had, false with ENOTSUP: the sync is not done, and is not said to be.
bool sync_entries(int fd, bool readable, int beside) {
  if (readable)
    return sync_directory(fd);
#if defined(__linux__)
  struct stat directory;
  struct stat other;
  if (beside >= 0 && ::fstat(fd, &directory) == 0 && ::fstat(beside, &other) == 0 &&
      directory.st_dev == other.st_dev) {
    while (::syncfs(beside) != 0)
      if (errno != EINTR)
        return false;
    return true;
  }
#else
  (void)fd;
  (void)beside;
#endif
  errno = ENOTSUP;
  return false;
}

// Whether `path` is a symbolic link whose target does not exist; `target`
// is then what it leads to.
bool dangling_link(const std::string& path, std::string& target) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
    return false;
  target.assign(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 255) + 1, '\0');
  const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
  if (length < 0)
    return false;
  target.resize(static_cast<std::size_t>(length));
  return ::stat(path.c_str(), &status) != 0 && errno == ENOENT;
}

// Whether `name` in the directory open at `parent_fd` is a symbolic link:
// an open that refuses links says so only as ELOOP or ENOTDIR, as it says of
// other things too.
bool is_link(int parent_fd, const std::string& name) {
  struct stat status;
  return ::fstatat(parent_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(status.st_mode);
}

// Why the directory `name`, inside the one open at `parent_fd`, and `path`
// from the working directory, could not be opened, after a mkdir of it that
// failed with `make_error` (0 for none).
void note_unopenable(failure_cause& cause, int parent_fd, const std::string& name,
                     const std::string& path, bool create, int make_error) {
  const int error = errno;
  if ((error == ELOOP || error == EMLINK || error == ENOTDIR) && is_link(parent_fd, name))
    note(cause, cause_kind::link_on_path, path);
  else if (error == ENOENT && create && make_error != 0)
    note(cause, cause_kind::directory_unmakeable, path, make_error);
  else if (error == ENOENT)
    note(cause, cause_kind::directory_missing, path);
  else if (error == ENOTDIR)
    note(cause, cause_kind::not_a_directory, path);
  else
    note(cause, cause_kind::directory_unopenable, path, error);
}

// The link `name` in the directory open at `parent_fd` as it stands now:
// its owner and what it holds, both read from one inode, so that a link
// swapped in between cannot lend another's target the first one's owner.
// Off Linux the name is asked twice, and a link changed between is refused.
bool read_link(int parent_fd, const std::string& name, uid_t& owner, std::string& target) {
  struct stat status;
#if defined(__linux__) && defined(O_PATH)
  const unique_fd link(::openat(parent_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!link.valid() || ::fstat(link.get(), &status) != 0)
    return false;
  const int from = link.get();
  const char* const at = "";
#else
  if (::fstatat(parent_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  const int from = parent_fd;
  const char* const at = name.c_str();
#endif
  if (!S_ISLNK(status.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  target.assign(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 255) + 1, '\0');
  const ssize_t length = ::readlinkat(from, at, target.data(), target.size());
  if (length < 0)
    return false;
  target.resize(static_cast<std::size_t>(length));
  owner = status.st_uid;
#if !(defined(__linux__) && defined(O_PATH))
  struct stat again;
  if (::fstatat(parent_fd, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
      again.st_ino != status.st_ino || again.st_dev != status.st_dev) {
    errno = ELOOP;
    return false;
  }
#endif
  return true;
}

// Who could have put something at a name on the way into the tree: the
// owners of the directories passed so far, from the working directory on,
// where each may be written by its owner alone; anyone at all once one may
// be written by others (its group or other class may write, which a named
// entry of its ACL shows there too).
struct planters {
  bool anyone = false;
  std::vector<uid_t> owners;
  void pass(const struct stat& directory) {
    anyone = anyone || (directory.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    owners.push_back(directory.st_uid);
  }
};

// Linux follows a link in a sticky, world-writable directory only where its
// owner is the follower or the directory's (fs.protected_symlinks): whoever
// else owns it could have sent the run anywhere anyway. Here the link's
// owner must own every directory on the way to it, so that nobody but her
// could have planted anything there: a member of a shared tree who owns
// only `Apps`, inside root's staging root, still chose where it leads, and
// root's run must not write another tree's records for her.
bool trusted_owner(uid_t owner, const planters& before) {
  if (owner == ::geteuid() || owner == 0)
    return true;
  return !before.anyone &&
         std::all_of(before.owners.begin(), before.owners.end(),
                     [&](uid_t directory_owner) { return directory_owner == owner; });
}

// Opens the directory the link `name` leads to, where its owner is
// trusted; `shown` is the link's path, for the cause.
unique_fd follow_trusted_link(int parent_fd, const std::string& name, const std::string& shown,
                              const planters& before, bool& readable, failure_cause& cause) {
  uid_t owner = 0;
  std::string target;
  if (!read_link(parent_fd, name, owner, target)) {
    note(cause, cause_kind::directory_unopenable, shown, errno);
    return unique_fd();
  }
  if (!trusted_owner(owner, before)) {
    cause = failure_cause(cause_kind::link_untrusted, shown).with("{target}", target);
    return unique_fd();
  }
  // A relative target is relative to the link's directory, as the kernel
  // reads it.
  unique_fd fd(open_directory_at(parent_fd, target, true, readable));
  if (!fd.valid())
    note_unopenable(cause, parent_fd, name, shown, false, 0);
  return fd;
}

bool note_identity(std::vector<held_identity>& identities, int fd) {
  struct stat status;
  if (::fstat(fd, &status) != 0)
    return false;
  identities.push_back({status.st_dev, status.st_ino});
  return true;
}

// Walks `components` (joined by "/") down from `start_fd`, which stays open
// and is the directory `start_path`, refusing a link at every step and, with
// `create`, making what is missing just before it is opened. A directory
// that gains an entry is synced, so the entry is as durable as the records
// below it will be; one that cannot be read cannot be synced and is left as
// it is. Returns the last directory's descriptor, or none with `cause` set.
unique_fd open_components(int start_fd, const std::string& start_path,
                          const std::string& components, bool create, bool& readable,
                          std::vector<held_identity>& identities, failure_cause& cause) {
  unique_fd reached;  // the deepest directory opened so far
  int fd = start_fd;
  std::string path = start_path;
  std::string::size_type begin = 0;
  while (begin <= components.size()) {
    std::string::size_type end = components.find('/', begin);
    if (end == std::string::npos)
      end = components.size();
    const std::string name = components.substr(begin, end - begin);
    const std::string parent_path = path;
    path += "/" + name;
    int make_error = 0;
    bool made = false;
    if (create && ::mkdirat(fd, name.c_str(), 0777) == 0)
      made = true;
    else if (create && errno != EEXIST)  // an existing directory is what is hoped for
      make_error = errno;
    const bool parent_readable = readable;
    unique_fd next(open_directory_at(fd, name, false, readable));
    if (!next.valid()) {
      note_unopenable(cause, fd, name, path, create, make_error);
      return unique_fd();
    }
    // The new entry is made durable in its parent, through the directory
    // itself where the parent may only be searched.
    if (made && !sync_entries(fd, parent_readable, readable ? next.get() : -1)) {
      note(cause, cause_kind::directory_unsyncable, parent_path, errno);
      return unique_fd();
    }
    if (!note_identity(identities, next.get())) {
      note(cause, cause_kind::directory_unopenable, path, errno);
      return unique_fd();
    }
    reached = std::move(next);
    fd = reached.get();
    begin = end + 1;
  }
  return reached;
}

}  // namespace

bool open_input(input_file& input, const std::string& path) {
  input.path = path;
  input.fd = unique_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input.fd.valid() && errno == ENOENT) {
    // The ",fff" name is tried next, and a cause names it.
    input.path = path + ",fff";
    input.fd = unique_fd(::open(input.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input.fd.valid() && errno == ENOENT) {
      // Neither is there: a link at the plain name that leads nowhere is
      // what to mend.
      std::string target;
      input.path = path;
      input.cause =
          dangling_link(path, target)
              ? failure_cause(cause_kind::link_leads_nowhere, path).with("{target}", target)
              : failure_cause(cause_kind::input_unopenable, path, ENOENT);
      return false;
    }
  }
  if (!input.fd.valid()) {
    note(input.cause, cause_kind::input_unopenable, input.path, errno);
    return false;
  }
  // A directory opens for reading, and fails only at its first read, after
  // the run has made and locked what it needs: it is found here instead.
  struct stat status;
  if (::fstat(input.fd.get(), &status) != 0) {
    note(input.cause, cause_kind::input_unreadable, input.path, errno);
    input.fd.reset();
    return false;
  }
  if (S_ISDIR(status.st_mode)) {
    note(input.cause, cause_kind::input_is_directory, input.path);
    input.fd.reset();
    return false;
  }
  return true;
}

long read_input(input_file& input, char* buffer, unsigned long size) {
  for (;;) {
    const ssize_t got = ::read(input.fd.get(), buffer, size);
    if (got < 0 && errno != EINTR)
      note(input.cause, cause_kind::input_unreadable, input.path, errno);
    if (got >= 0 || errno != EINTR)
      return static_cast<long>(got);
  }
}

bool open_tree_start(record_directory& opened, const std::string& path) {
  opened.path = path;
  opened.identities.clear();
  unique_fd reached;
  int fd = AT_FDCWD;
  std::string::size_type begin = 0;
  planters before;
  struct stat directory;
  if (::stat(".", &directory) != 0) {
    note(opened.cause, cause_kind::directory_unopenable, ".", errno);
    return false;
  }
  if (!path.empty() && path[0] == '/') {
    reached = unique_fd(open_directory_at(AT_FDCWD, "/", false, opened.readable));
    if (!reached.valid()) {
      note(opened.cause, cause_kind::directory_unopenable, "/", errno);
      return false;
    }
    fd = reached.get();
    begin = 1;
    if (::fstat(fd, &directory) != 0) {
      note(opened.cause, cause_kind::directory_unopenable, "/", errno);
      return false;
    }
  }
  before.pass(directory);
  while (begin <= path.size()) {
    std::string::size_type end = path.find('/', begin);
    if (end == std::string::npos)
      end = path.size();
    const std::string name = path.substr(begin, end - begin);
    const std::string shown = path.substr(0, end);
    unique_fd next(open_directory_at(fd, name, false, opened.readable));
    if (!next.valid() && (errno == ELOOP || errno == EMLINK || errno == ENOTDIR) &&
        is_link(fd, name))
      next = follow_trusted_link(fd, name, shown, before, opened.readable, opened.cause);
    else if (!next.valid())
      note_unopenable(opened.cause, fd, name, shown, false, 0);
    if (!next.valid())
      return false;
    if (!note_identity(opened.identities, next.get()) || ::fstat(next.get(), &directory) != 0) {
      note(opened.cause, cause_kind::directory_unopenable, shown, errno);
      return false;
    }
    before.pass(directory);
    reached = std::move(next);
    fd = reached.get();
    begin = end + 1;
  }
  opened.fd = std::move(reached);
  return true;
}

namespace {

bool open_below(record_directory& opened, const record_directory& start, const std::string& below,
                bool create) {
  opened.path = start.path + "/" + below;
  opened.readable = start.readable;
  opened.identities = start.identities;
  opened.fd = open_components(start.fd.get(), start.path, below, create, opened.readable,
                              opened.identities, opened.cause);
  return opened.fd.valid();
}

}  // namespace

bool open_record_directory(record_directory& opened, const record_directory& start,
                           const std::string& below) {
  return open_below(opened, start, below, false);
}

bool same_directories(const record_directory& held, const record_directory& again) {
  return held.identities == again.identities;
}

bool make_record_directory(record_directory& opened, const record_directory& parent,
                           const std::string& below) {
  return open_below(opened, parent, below, true);
}

bool sync_record_directory(const record_directory& directory, const record_directory& beside) {
  return sync_entries(directory.fd.get(), directory.readable,
                      beside.readable ? beside.fd.get() : -1);
}

record_output::record_output(const record_directory& directory, const std::string& name)
    : directory_(directory), name_(name), path_(directory.path + "/" + name) {}

record_outcome open_record(record_output& output) {
  const int directory_fd = output.directory_.fd.get();
  earlier_opening opening;
  if (!open_earlier_record(output.earlier_, directory_fd, output.name_, output.path_, opening)) {
    const int error = errno;
    cause_kind kind = cause_kind::record_unwritable;
    if (opening.unexamined)
      kind = cause_kind::record_unexaminable;
    else if (error == EPERM && flagged(directory_fd, output.name_))
      kind = cause_kind::record_flagged;
    else if (opening.lease_outlasted)
      kind = cause_kind::lease_kept;
    return failure(record_status::not_created, kind, output.path_, error);
  }
  if (!create_temporary(output.temporary_, directory_fd, output.name_)) {
    const int error = errno;
    const bool is_flagged = error == EPERM && append_only_or_immutable(directory_fd);
    return failure(record_status::not_created,
                   is_flagged ? cause_kind::directory_flagged : cause_kind::file_uncreatable,
                   output.directory_.path, error);
  }
  return {};
}

namespace {

// Hands `bytes` to write(2) unless a write has failed already; the first
// failure is kept, whole, for the commit to report.
void write_through(temporary_file& temporary, std::string_view bytes, failure_cause& write_failure,
                   const std::string& path) {
  if (write_failure.kind() == cause_kind::none &&
      !write_all(temporary.fd.get(), bytes.data(), bytes.size()))
    write_failure = {cause_kind::record_unwritable, path, errno};
}

}  // namespace

void write_record(record_output& output, std::string_view bytes) {
  if (output.write_failure_.kind() != cause_kind::none)
    return;
  if (output.pending_.size() + bytes.size() <= write_chunk) {
    output.pending_.append(bytes);
    return;
  }
  write_through(output.temporary_, output.pending_, output.write_failure_, output.path_);
  output.pending_.clear();
  if (bytes.size() >= write_chunk)
    write_through(output.temporary_, bytes, output.write_failure_, output.path_);
  else
    output.pending_.append(bytes);
}

namespace {

// The temporary was private while it was written; now it takes the access
// the record would have had if written in place. Access that cannot be
// carried over whole could leave the record open to more than before, so
// the earlier record then stays. Returns whether the access was given, and
// sets `narrowed` as give_earlier_access says.
bool give_access(temporary_file& temporary, const unique_fd& earlier,
                 const record_directory& directory, bool& narrowed) {
  return earlier.valid()
             ? give_earlier_access(temporary.fd.get(), earlier.get(), narrowed)
             : give_new_record_access(temporary.fd.get(), directory.fd.get(), directory.path);
}

}  // namespace

record_outcome commit_record(record_output& output) {
  write_through(output.temporary_, output.pending_, output.write_failure_, output.path_);
  output.pending_.clear();
  record_outcome outcome = [&]() -> record_outcome {
    if (output.write_failure_.kind() != cause_kind::none)
      return {record_status::not_written, output.write_failure_};
    bool narrowed = false;
    if (!give_access(output.temporary_, output.earlier_, output.directory_, narrowed))
      return failure(
          record_status::not_created,
          output.earlier_.valid() ? cause_kind::access_not_given : cause_kind::new_access_not_given,
          output.path_, errno);
    output.earlier_.reset();
    // Without the sync, a crash soon after the rename can leave the record
    // empty on file systems that write the rename out before the data (XFS,
    // ext4 with noauto_da_alloc).
    if (!sync_data(output.temporary_.fd.get()))
      return failure(record_status::not_written, cause_kind::record_unsyncable, output.path_,
                     errno);
    // close(2) is where some file systems (NFS, quota-limited ones) report a
    // write that failed after it was accepted.
    if (close_keeping_lock(output.temporary_) != 0)
      return failure(record_status::not_written, cause_kind::record_unclosable, output.path_,
                     errno);
    if (!replace_with_temporary(output.temporary_, output.name_))
      return failure(record_status::not_created, cause_kind::rename_failed, output.path_, errno);
    return {narrowed ? record_status::committed_narrowed : record_status::committed, {}};
  }();
  // Every failure leaves here, its cause already whole and its errno taken
  // before any clean-up: the temporary goes (a failed rename has removed it
  // already), and then, after it, is the one place for a value of the cause
  // that must be measured once the temporary is gone, such as the room a
  // full disk has left.
  if (outcome.failed()) {
    output.earlier_.reset();
    discard_temporary(output.temporary_);
  }
  return outcome;
}

void discard_record(record_output& output) {
  output.earlier_.reset();
  discard_temporary(output.temporary_);
}
