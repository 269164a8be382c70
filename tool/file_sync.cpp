#include "file_sync.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

namespace {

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

}  // namespace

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

bool sync_all(int fd) {
#if defined(__APPLE__)
  return full_sync(fd);
#else
  return fsync_retrying(fd);
#endif
}
