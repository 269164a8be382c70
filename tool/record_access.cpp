#include "record_access.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstring>

#if defined(__linux__)
#include <sys/xattr.h>
#endif

namespace {

// The kernel's form of an ACL as an extended attribute (linux/posix_acl_xattr.h
// and linux/posix_acl.h): a little-endian 32-bit version, then 8-byte entries
// of a 16-bit tag, 16-bit permissions and a 32-bit id.
constexpr std::uint32_t acl_version = 2;
constexpr std::size_t acl_header_size = 4;
constexpr std::size_t acl_entry_size = 8;
constexpr unsigned tag_user_obj = 0x01;
constexpr unsigned tag_group_obj = 0x04;
constexpr unsigned tag_mask = 0x10;
constexpr unsigned tag_other = 0x20;

unsigned little_endian(std::string_view bytes, std::size_t at, std::size_t size) {
  unsigned value = 0;
  for (std::size_t i = size; i-- > 0;)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The mode a new file gets when created with 0666, read once: reading the
// umask means setting it.
mode_t new_file_mode() {
  static const mode_t mode = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

}  // namespace

std::optional<std::string> inherited_access_acl(std::string_view default_acl, unsigned mode) {
  if (default_acl.size() < acl_header_size ||
      (default_acl.size() - acl_header_size) % acl_entry_size != 0 ||
      little_endian(default_acl, 0, 4) != acl_version)
    return std::nullopt;
  bool has_mask = false;
  for (std::size_t at = acl_header_size; at < default_acl.size(); at += acl_entry_size)
    has_mask = has_mask || little_endian(default_acl, at, 2) == tag_mask;
  std::string access(default_acl);
  for (std::size_t at = acl_header_size; at < access.size(); at += acl_entry_size) {
    const unsigned tag = little_endian(access, at, 2);
    unsigned granted = 7;
    if (tag == tag_user_obj)
      granted = (mode >> 6) & 7;
    else if (tag == tag_mask || (tag == tag_group_obj && !has_mask))
      granted = (mode >> 3) & 7;
    else if (tag == tag_other)
      granted = mode & 7;
    // Permissions are the low three bits of the entry's low byte.
    access[at + 2] =
        static_cast<char>(static_cast<unsigned char>(access[at + 2]) & (granted | ~7u));
  }
  return access;
}

#if defined(__linux__)

namespace {

constexpr const char* access_acl_name = "system.posix_acl_access";
constexpr const char* default_acl_name = "system.posix_acl_default";
// The kernel clears file capabilities on a write, so an in-place write would
// never have kept them.
constexpr const char* capability_name = "security.capability";

// The file system holds no attributes, or none of this kind.
bool not_held(int error) {
  return error == ENOTSUP || error == EOPNOTSUPP;
}

// The file system or its security policy will not take this attribute from
// this process (security.* without the privilege, say).
bool refused(int error) {
  return not_held(error) || error == EPERM || error == EACCES;
}

// Reads the names list (`name` null) or one attribute whole into `value`,
// asking again if it grows between the size and the read.
bool read_whole(int fd, const char* name, std::string& value) {
  value.resize(256);
  for (;;) {
    const ssize_t got = name == nullptr ? ::flistxattr(fd, value.data(), value.size())
                                        : ::fgetxattr(fd, name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE)
      return false;
    const ssize_t size =
        name == nullptr ? ::flistxattr(fd, nullptr, 0) : ::fgetxattr(fd, name, nullptr, 0);
    if (size < 0)
      return false;
    value.resize(static_cast<std::size_t>(size) + 1);
  }
}

// Copies every attribute of the earlier record, the ACL among them (set
// last by the caller's order: the ACL also sets the group class of the
// mode). A temporary that took an ACL from a default ACL while the earlier
// record had none loses it, or named users would gain access.
bool copy_attributes(int from_fd, int to_fd) {
  std::string names;
  if (!read_whole(from_fd, nullptr, names))
    return not_held(errno);
  bool had_acl = false;
  std::string value;
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
    const char* name = names.c_str() + at;
    if (std::strcmp(name, capability_name) == 0)
      continue;
    const bool is_acl = std::strcmp(name, access_acl_name) == 0;
    had_acl = had_acl || is_acl;
    if (!read_whole(from_fd, name, value)) {
      if (errno == ENODATA)  // removed since the list was read
        continue;
      return false;
    }
    // Without its ACL the record's group class would show the mask, which
    // can grant more than the owning group had: no refusal is let pass.
    if (::fsetxattr(to_fd, name, value.data(), value.size(), 0) != 0 && (is_acl || !refused(errno)))
      return false;
  }
  return had_acl || ::fremovexattr(to_fd, access_acl_name) == 0 || errno == ENODATA ||
         not_held(errno);
}

// Reads the directory's default ACL into `acl`; false, with errno, when it
// has none or it cannot be read.
bool read_default_acl(int directory_fd, std::string& acl) {
  return read_whole(directory_fd, default_acl_name, acl);
}

bool apply_access_acl(int fd, const std::string& acl) {
  return ::fsetxattr(fd, access_acl_name, acl.data(), acl.size(), 0) == 0;
}

}  // namespace

#else

namespace {

// Elsewhere the owner and the permission bits are carried over; ACLs and
// extended attributes are not.
bool copy_attributes(int, int) {
  return true;
}

bool read_default_acl(int, std::string&) {
  errno = ENOTSUP;
  return false;
}

bool apply_access_acl(int, const std::string&) {
  return false;
}

}  // namespace

#endif

bool give_earlier_access(int temporary_fd, int earlier_fd) {
  struct stat earlier;
  if (::fstat(earlier_fd, &earlier) != 0)
    return false;
  // The owner first: changing it may clear permission bits. Either may be
  // refused (not the owner, a file system without permissions); the record
  // then keeps what the process gives it, which is never more than before.
  [[maybe_unused]] const int owner_refused = ::fchown(temporary_fd, earlier.st_uid, earlier.st_gid);
  (void)::fchmod(temporary_fd, earlier.st_mode & 0777);
  return copy_attributes(earlier_fd, temporary_fd);
}

bool give_new_record_access(int temporary_fd, int directory_fd) {
  std::string default_acl;
  if (!read_default_acl(directory_fd, default_acl)) {
    // No default ACL, no ACLs here, or a directory opened only for searching,
    // whose attributes cannot be read: the umask decides, as it would there.
    if (errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EBADF)
      return false;
    (void)::fchmod(temporary_fd, new_file_mode());
    return true;
  }
  // A default ACL takes the umask's place.
  const std::optional<std::string> access = inherited_access_acl(default_acl, 0666);
  return access && apply_access_acl(temporary_fd, *access);
}
