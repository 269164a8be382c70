#include "record_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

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
  std::string name =
      path.substr(0, leaf) + "." + path.substr(leaf) + ".tmp" + std::to_string(::getpid());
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

}  // namespace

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
    output.fd = ::open(output.temp_path.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (output.fd >= 0)
      return true;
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
  if (std::rename(output.temp_path.c_str(), output.path.c_str()) != 0) {
    discard_record(output);
    return commit_result::rename_failed;
  }
  output.temp_path.clear();
  return commit_result::committed;
}

void discard_record(record_output& output) {
  if (output.fd >= 0)
    ::close(output.fd);
  output.fd = -1;
  if (!output.temp_path.empty())
    ::unlink(output.temp_path.c_str());
  output.temp_path.clear();
}
