#include "record_file.hpp"

#include "file_sync.hpp"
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

// `outcome`, with its cause noted.
record_outcome noted(failure_cause& cause, record_outcome outcome, cause_kind kind,
                     const std::string& path, int error) {
  cause = {kind, path, error};
  return outcome;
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

}  // namespace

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
    return noted(output.cause_, record_outcome::not_created, kind, output.path_, error);
  }
  if (!create_temporary(output.temporary_, directory_fd, output.name_)) {
    const int error = errno;
    const bool is_flagged = error == EPERM && append_only_or_immutable(directory_fd);
    return noted(output.cause_, record_outcome::not_created,
                 is_flagged ? cause_kind::directory_flagged : cause_kind::file_uncreatable,
                 output.directory_.path, error);
  }
  return record_outcome::open;
}

namespace {

// Hands `bytes` to write(2) unless a write has failed already; the first
// failure is kept, whole, for the commit to report.
void write_through(temporary_file& temporary, std::string_view bytes, failure_cause& cause,
                   const std::string& path) {
  if (cause.kind() == cause_kind::none &&
      !write_all(temporary.fd.get(), bytes.data(), bytes.size()))
    cause = {cause_kind::record_unwritable, path, errno};
}

}  // namespace

void write_record(record_output& output, std::string_view bytes) {
  if (output.cause_.kind() != cause_kind::none)
    return;
  if (output.pending_.size() + bytes.size() <= write_chunk) {
    output.pending_.append(bytes);
    return;
  }
  write_through(output.temporary_, output.pending_, output.cause_, output.path_);
  output.pending_.clear();
  if (bytes.size() >= write_chunk)
    write_through(output.temporary_, bytes, output.cause_, output.path_);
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
  write_through(output.temporary_, output.pending_, output.cause_, output.path_);
  output.pending_.clear();
  const record_outcome outcome = [&]() {
    if (output.cause_.kind() != cause_kind::none)
      return record_outcome::not_written;
    bool narrowed = false;
    if (!give_access(output.temporary_, output.earlier_, output.directory_, narrowed))
      return noted(
          output.cause_, record_outcome::not_created,
          output.earlier_.valid() ? cause_kind::access_not_given : cause_kind::new_access_not_given,
          output.path_, errno);
    output.earlier_.reset();
    // Without the sync, a crash soon after the rename can leave the record
    // empty on file systems that write the rename out before the data (XFS,
    // ext4 with noauto_da_alloc).
    if (!sync_data(output.temporary_.fd.get()))
      return noted(output.cause_, record_outcome::not_written, cause_kind::record_unsyncable,
                   output.path_, errno);
    // close(2) is where some file systems (NFS, quota-limited ones) report a
    // write that failed after it was accepted.
    if (close_keeping_lock(output.temporary_) != 0)
      return noted(output.cause_, record_outcome::not_written, cause_kind::record_unclosable,
                   output.path_, errno);
    if (!replace_with_temporary(output.temporary_, output.name_))
      return noted(output.cause_, record_outcome::not_created, cause_kind::rename_failed,
                   output.path_, errno);
    return narrowed ? record_outcome::committed_narrowed : record_outcome::committed;
  }();
  // Every failure leaves here, its cause already whole and its errno taken
  // before any clean-up: the temporary goes (a failed rename has removed it
  // already), and then, after it, is the one place for a value of the cause
  // that must be measured once the temporary is gone, such as the room a
  // full disk has left.
  if (failed(outcome)) {
    output.earlier_.reset();
    discard_temporary(output.temporary_);
  }
  return outcome;
}

void discard_record(record_output& output) {
  output.earlier_.reset();
  discard_temporary(output.temporary_);
}
