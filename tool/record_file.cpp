#include "record_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

constexpr int termination_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The temporaries that exist, for the termination handler, which may not
// allocate: each path is copied into a fixed slot before its file is created.
// Slots change only while the termination signals are blocked, so the handler
// never meets a slot half-written, nor a file that no slot names.
struct live_temporary {
  volatile std::sig_atomic_t in_use;
  char path[4096];
};
live_temporary live_temporaries[4];

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : termination_signals)
    sigaddset(&set, signal_number);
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

// Async-signal-safe: unlink, sigaction and raise only.
void remove_temporaries_and_resignal(int signal_number) {
  for (const live_temporary& temporary : live_temporaries)
    if (temporary.in_use != 0)
      ::unlink(temporary.path);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal_number, &default_action, nullptr);
  // Held back until the handler returns, then delivered with its default
  // action, so the parent sees the process die by this signal.
  (void)::raise(signal_number);
}

// Call with the termination signals blocked. Returns -1 when every slot is
// taken or the path is too long to keep, and the temporary must not be made.
int claim_live_slot(const std::string& path) {
  for (int slot = 0; slot < static_cast<int>(std::size(live_temporaries)); ++slot) {
    live_temporary& temporary = live_temporaries[slot];
    if (temporary.in_use == 0 && path.size() < sizeof temporary.path) {
      std::memcpy(temporary.path, path.c_str(), path.size() + 1);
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

void flush_pending(record_output& output) {
  if (!output.write_failed && !write_all(output.fd, output.pending.data(), output.pending.size()))
    output.write_failed = true;
  output.pending.clear();
}

// The temporary's name begins with "." so that the walk of the application
// tree, which skips hidden names, never lists it even when it lies inside the
// walked tree. The process id keeps two concurrent runs apart; the counter
// steps past a leftover of a killed run that had the same id.
std::string temp_name(const std::string& path, unsigned attempt) {
  const std::string::size_type slash = path.rfind('/');
  const std::string::size_type leaf = slash == std::string::npos ? 0 : slash + 1;
  std::string name = path.substr(0, leaf) + "." + path.substr(leaf) + std::string(temp_marker) +
                     std::to_string(::getpid());
  if (attempt > 0)
    name += "-" + std::to_string(attempt);
  return name;
}

// Writing a record in place kept its mode and owner, so a replaced record
// takes them over; otherwise a run as root would take over every record. Only
// a regular file counts: a link standing at the path is replaced, and what it
// points at is never consulted. Either change may be refused (not the owner,
// a file system without permissions); the record then keeps what the process
// gives it, as a new record would.
void take_over_attributes(int fd, const std::string& path) {
  struct stat earlier;
  if (::lstat(path.c_str(), &earlier) != 0 || !S_ISREG(earlier.st_mode))
    return;
  // The owner first: changing it may clear permission bits.
  (void)::fchown(fd, earlier.st_uid, earlier.st_gid);
  (void)::fchmod(fd, earlier.st_mode & 0777);
}

// Skips a run of ASCII digits at the front of `text`; false if there is none.
bool skip_digits(std::string_view& text) {
  std::string_view::size_type count = 0;
  while (count < text.size() && text[count] >= '0' && text[count] <= '9')
    ++count;
  text.remove_prefix(count);
  return count > 0;
}

}  // namespace

void remove_temporaries_on_termination() {
  struct sigaction action {};
  action.sa_handler = remove_temporaries_and_resignal;
  action.sa_mask = termination_set();
  for (const int signal_number : termination_signals) {
    struct sigaction previous {};
    if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
      ::sigaction(signal_number, &action, nullptr);
  }
}

input_file::~input_file() {
  close_input(*this);
}

bool open_input(input_file& input, const std::string& path) {
  input.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (input.fd < 0 && errno == ENOENT)
    input.fd = ::open((path + ",fff").c_str(), O_RDONLY | O_CLOEXEC);
  return input.fd >= 0;
}

void close_input(input_file& input) {
  // Nothing was written through this descriptor, so its close cannot lose data.
  if (input.fd >= 0)
    ::close(input.fd);
  input.fd = -1;
}

long read_input(input_file& input, char* buffer, unsigned long size) {
  for (;;) {
    const ssize_t got = ::read(input.fd, buffer, size);
    if (got >= 0 || errno != EINTR)
      return static_cast<long>(got);
  }
}

record_output::~record_output() {
  discard_record(*this);
}

bool open_record(record_output& output, const std::string& path) {
  output.path = path;
  output.write_failed = false;
  output.pending.clear();
  // O_EXCL with O_NOFOLLOW: a link or file planted at the temporary's name is
  // never written through; the next name is tried instead.
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    output.temp_path = temp_name(path, attempt);
    const termination_blocked blocked;
    output.live_slot = claim_live_slot(output.temp_path);
    if (output.live_slot < 0)
      break;
    output.fd = ::open(output.temp_path.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (output.fd >= 0)
      return true;
    // Not made, so not this run's to remove: the handler must forget it.
    release_live_slot(output.live_slot);
    if (errno != EEXIST)
      break;
  }
  output.temp_path.clear();
  return false;
}

void write_record(record_output& output, std::string_view bytes) {
  if (output.write_failed)
    return;
  if (output.pending.size() + bytes.size() <= write_chunk) {
    output.pending.append(bytes);
    return;
  }
  flush_pending(output);
  if (bytes.size() >= write_chunk) {
    if (!output.write_failed && !write_all(output.fd, bytes.data(), bytes.size()))
      output.write_failed = true;
  } else {
    output.pending.append(bytes);
  }
}

commit_result commit_record(record_output& output) {
  flush_pending(output);
  take_over_attributes(output.fd, output.path);
  // close(2) is where some file systems (NFS, quota-limited ones) report a
  // write that failed after it was accepted.
  const int close_status = ::close(output.fd);
  output.fd = -1;
  if (output.write_failed || close_status != 0) {
    discard_record(output);
    return commit_result::write_failed;
  }
  const termination_blocked blocked;
  if (std::rename(output.temp_path.c_str(), output.path.c_str()) != 0) {
    discard_record(output);
    return commit_result::rename_failed;
  }
  release_live_slot(output.live_slot);
  output.temp_path.clear();
  return commit_result::committed;
}

void discard_record(record_output& output) {
  if (output.fd >= 0)
    ::close(output.fd);
  output.fd = -1;
  const termination_blocked blocked;
  if (!output.temp_path.empty())
    ::unlink(output.temp_path.c_str());
  release_live_slot(output.live_slot);
  output.temp_path.clear();
}

bool is_temporary_name(std::string_view name, std::string_view record) {
  if (name.size() < 1 + record.size() + temp_marker.size() || name[0] != '.' ||
      name.substr(1, record.size()) != record ||
      name.substr(1 + record.size(), temp_marker.size()) != temp_marker)
    return false;
  std::string_view rest = name.substr(1 + record.size() + temp_marker.size());
  if (!skip_digits(rest))
    return false;
  if (rest.empty())
    return true;
  if (rest[0] != '-')
    return false;
  rest.remove_prefix(1);
  return skip_digits(rest) && rest.empty();
}

database_lock::~database_lock() {
  if (fd >= 0)
    ::close(fd);
}

bool lock_database(database_lock& lock, const std::string& directory) {
  lock.fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock.fd < 0)
    return false;
  while (::flock(lock.fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(lock.fd);
      lock.fd = -1;
      return false;
    }
  }
  return true;
}

void remove_leftover_temporaries(const std::string& directory,
                                 std::initializer_list<std::string_view> records) {
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr)
    return;
  const int directory_fd = ::dirfd(listing);
  // One thread, one listing: readdir is safe here, and readdir_r is deprecated.
  // cppcheck-suppress readdirCalled
  while (const dirent* entry = ::readdir(listing)) {
    bool leftover = false;
    for (const std::string_view record : records)
      leftover = leftover || is_temporary_name(entry->d_name, record);
    struct stat status;
    // Only a file: whatever else bears the name is not a run's temporary.
    if (leftover && ::fstatat(directory_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode))
      ::unlinkat(directory_fd, entry->d_name, 0);
  }
  ::closedir(listing);
}
