// One owner for a descriptor: it is closed when its owner goes out of scope
// or is given another, handed on by release(), and never closed twice, so
// no early return can leak one.
//
// Promises: the closes made for the owner keep errno as it was, so a caller
// that closes on its way out of a failure still reports the failure's own
// error. A close whose result matters, that of a file written through, is
// made explicitly with close(), which returns what close(2) returned.
#ifndef VOVERODEDAZ_UNIQUE_FD_HPP
#define VOVERODEDAZ_UNIQUE_FD_HPP

#include <unistd.h>
#include <cerrno>

class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Gives up the descriptor without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the descriptor held, if any, and takes `fd`. For a descriptor
  // that nothing was written through, whose close cannot lose data.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      const int error = errno;
      (void)::close(fd_);
      errno = error;
    }
    fd_ = fd;
  }

  // Closes the descriptor and returns what close(2) returned (0 for none),
  // with its errno.
  int close() {
    const int fd = release();
    return fd < 0 ? 0 : ::close(fd);
  }

 private:
  int fd_ = -1;
};

#endif
