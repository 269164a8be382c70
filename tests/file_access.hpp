// Test support: everything that decides who may reach a file, read from
// the file as the kernel holds it, for comparing a record before and after
// a run. Linux only: the inode flags and the attribute calls are its own.
#ifndef VOVERODEDAZ_TESTS_FILE_ACCESS_HPP
#define VOVERODEDAZ_TESTS_FILE_ACCESS_HPP

#if defined(__linux__)

#include "kernel_access_model.hpp"
#include "run_fixture.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <ostream>
#include <string>

inline const std::string access_acl_attribute = "system.posix_acl_access";

// Owner, group, permission bits, every extended attribute (the access ACL
// among them) and the inode flags.
struct file_access {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  std::map<std::string, std::string> attributes;
  int flags = -1;  // FS_IOC_GETFLAGS; -1 where they cannot be read
  bool operator==(const file_access& other) const {
    return owner == other.owner && group == other.group && mode == other.mode &&
           attributes == other.attributes && flags == other.flags;
  }
};

// The ACL is shown as its entries, which its bytes would hide.
inline std::ostream& operator<<(std::ostream& out, const file_access& a) {
  out << a.owner << ":" << a.group << " " << std::oct << a.mode << std::dec << " flags " << std::hex
      << a.flags << std::dec;
  for (const auto& [name, value] : a.attributes) {
    out << " " << name;
    if (name != access_acl_attribute) {
      out << "(" << value.size() << " bytes)";
      continue;
    }
    for (const kernel_model::entry& e : kernel_model::entries_of(value))
      out << " " << e.tag << ":" << e.id << ":" << e.permissions;
  }
  return out;
}

inline file_access access_of(const std::string& path) {
  file_access found;
  const struct stat status = status_of(path);
  found.owner = status.st_uid;
  found.group = status.st_gid;
  found.mode = status.st_mode & 07777;
  std::string names(4096, '\0');
  const ssize_t size = ::llistxattr(path.c_str(), names.data(), names.size());
  for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names.c_str() + at)) + 1) {
    const char* name = names.c_str() + at;
    std::string value(4096, '\0');
    const ssize_t got = ::lgetxattr(path.c_str(), name, value.data(), value.size());
    if (got >= 0)
      found.attributes[name] = value.substr(0, static_cast<std::size_t>(got));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  int flags = 0;
  if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0)
    found.flags = flags;
  if (fd >= 0)
    ::close(fd);
  return found;
}

#endif
#endif
