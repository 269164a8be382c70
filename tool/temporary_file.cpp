#include "temporary_file.hpp"

#include <dirent.h>
#include <fcntl.h>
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

// Async-signal-safe: unlinkat, sigaction, sigprocmask, raise and _exit only.
void remove_temporaries_and_die(int signal_number) {
  for (const live_temporary& temporary : live_temporaries)
    if (temporary.in_use != 0)
      ::unlinkat(temporary.directory_fd, temporary.name, 0);
  struct sigaction default_action {};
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

// The temporary's name begins with "." so that the walk of the application
// tree, which skips hidden names, never lists it even when it lies inside the
// walked tree. The process id keeps two concurrent runs apart; the counter
// steps past a leftover of a killed run that had the same id.
std::string temp_name(std::string_view record, unsigned attempt) {
  std::string name =
      "." + std::string(record) + std::string(temp_marker) + std::to_string(::getpid());
  if (attempt > 0)
    name += "-" + std::to_string(attempt);
  return name;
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
  action.sa_handler = remove_temporaries_and_die;
  action.sa_mask = termination_set();
  for (const int signal_number : termination_signals) {
    struct sigaction previous {};
    if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
      ::sigaction(signal_number, &action, nullptr);
  }
}

temporary_file::~temporary_file() {
  discard_temporary(*this);
}

bool create_temporary(temporary_file& temporary, int directory_fd, std::string_view record) {
  temporary.directory_fd = directory_fd;
  // O_EXCL with O_NOFOLLOW: a link or file planted at the temporary's name is
  // never written through; the next name is tried instead.
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    temporary.name = temp_name(record, attempt);
    const termination_blocked blocked;
    temporary.live_slot = claim_live_slot(directory_fd, temporary.name);
    if (temporary.live_slot < 0)
      break;
    temporary.fd = ::openat(directory_fd, temporary.name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (temporary.fd >= 0)
      return true;
    // Not made, so not this run's to remove: the handler must forget it.
    release_live_slot(temporary.live_slot);
    if (errno != EEXIST)
      break;
  }
  temporary.name.clear();
  return false;
}

bool replace_with_temporary(temporary_file& temporary, std::string_view record) {
  const termination_blocked blocked;
  if (::renameat(temporary.directory_fd, temporary.name.c_str(), temporary.directory_fd,
                 std::string(record).c_str()) != 0) {
    discard_temporary(temporary);
    return false;
  }
  release_live_slot(temporary.live_slot);
  temporary.name.clear();
  return true;
}

void discard_temporary(temporary_file& temporary) {
  if (temporary.fd >= 0)
    ::close(temporary.fd);
  temporary.fd = -1;
  const termination_blocked blocked;
  if (!temporary.name.empty())
    ::unlinkat(temporary.directory_fd, temporary.name.c_str(), 0);
  release_live_slot(temporary.live_slot);
  temporary.name.clear();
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

void remove_leftover_temporaries(int directory_fd,
                                 std::initializer_list<std::string_view> records) {
  const int listing_fd = ::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0)
    return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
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
