/*
 * Tries the lock without blocking first, so that only a run that meets a holder prints the notice
 * before it waits.
 */
#include "database_lock.hpp"

#include <sys/file.h>
#include <unistd.h>
#include <cerrno>

namespace {

bool take(int fd, int operation) {
  while (::flock(fd, operation) != 0)
    if (errno != EINTR)
      return false;
  return true;
}

}  // namespace

database_lock::~database_lock() {
  if (fd >= 0)
    (void)::flock(fd, LOCK_UN);
}

bool lock_database(database_lock& lock, int directory_fd, const std::string& shown_path) {
  if (!take(directory_fd, LOCK_EX | LOCK_NB)) {
    if (errno != EWOULDBLOCK)
      return false;
    // A run that hangs without a word looks like a broken one.
    const std::string line = "Waiting for another run to finish with '" + shown_path + "'\n";
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    if (!take(directory_fd, LOCK_EX))
      return false;
  }
  // Set only once the lock is held, so the destructor unlocks nothing after a failure; the caller
  // must keep the descriptor open until then.
  lock.fd = directory_fd;
  return true;
}
