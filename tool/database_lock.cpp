#include "database_lock.hpp"

#include "message_template.hpp"

#include <sys/file.h>
#include <unistd.h>
#include <cerrno>

namespace {

// A run that hangs without a word looks like a broken one.
constexpr const char* lock_wait_line = "Waiting for another run to finish with '{path}'";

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
    const std::string line = filled_line(lock_wait_line, {{"{path}", shown_path}});
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    if (!take(directory_fd, LOCK_EX))
      return false;
  }
  lock.fd = directory_fd;
  return true;
}
