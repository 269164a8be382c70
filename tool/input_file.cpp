#include "input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <string>

namespace {

void note(failure_cause& cause, cause_kind kind, const std::string& path, int error = 0) {
  cause = {kind, path, error};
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
