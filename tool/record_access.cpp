#include "record_access.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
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

// Whether the bytes are an ACL in the kernel's form.
bool is_acl(std::string_view bytes) {
  return bytes.size() >= acl_header_size &&
         (bytes.size() - acl_header_size) % acl_entry_size == 0 &&
         little_endian(bytes, 0, 4) == acl_version;
}

void keep_permissions(std::string& acl, std::size_t at, unsigned granted) {
  acl[at + 2] = static_cast<char>(static_cast<unsigned char>(acl[at + 2]) & (granted | ~7u));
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
  if (!is_acl(default_acl))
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
    keep_permissions(access, at, granted);
  }
  return access;
}

unsigned replacement_mode(unsigned earlier_mode, bool group_kept, bool privileged) {
  unsigned mode = earlier_mode & 07777;
  if (!group_kept)
    mode &= ~(070u & ~((mode & 07u) << 3));
  if (!privileged) {
    mode &= ~static_cast<unsigned>(S_ISUID);
    if ((mode & S_IXGRP) != 0)
      mode &= ~static_cast<unsigned>(S_ISGID);
  }
  return mode;
}

namespace {

struct acl_entry {
  unsigned tag;
  unsigned permissions;
  std::uint32_t id;
};

std::vector<acl_entry> entries_of(std::string_view acl) {
  std::vector<acl_entry> entries;
  for (std::size_t at = acl_header_size; at < acl.size(); at += acl_entry_size)
    entries.push_back({little_endian(acl, at, 2), little_endian(acl, at + 2, 2),
                       static_cast<std::uint32_t>(little_endian(acl, at + 4, 4))});
  return entries;
}

void put_little_endian(std::string& bytes, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i)
    bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xffu));
}

// The kernel takes entries ordered by tag, and named ones by id.
std::string acl_from(std::vector<acl_entry> entries) {
  std::sort(entries.begin(), entries.end(), [](const acl_entry& a, const acl_entry& b) {
    return a.tag != b.tag ? a.tag < b.tag : a.id < b.id;
  });
  std::string bytes;
  put_little_endian(bytes, acl_version, 4);
  for (const acl_entry& entry : entries) {
    put_little_endian(bytes, entry.tag, 2);
    put_little_endian(bytes, entry.permissions, 2);
    put_little_endian(bytes, entry.id, 4);
  }
  return bytes;
}

constexpr unsigned tag_user = 0x02;
constexpr unsigned tag_group = 0x08;
constexpr std::uint32_t no_id = 0xffffffffu;

}  // namespace

std::optional<std::string> acl_for_another_group(std::string_view acl, unsigned earlier_group,
                                                 unsigned new_group) {
  if (!is_acl(acl))
    return std::nullopt;
  std::vector<acl_entry> entries = entries_of(acl);
  acl_entry* owning = nullptr;
  acl_entry* earlier_named = nullptr;
  const acl_entry* new_named = nullptr;
  unsigned others = 0;
  bool has_mask = false;
  for (acl_entry& entry : entries) {
    if (entry.tag == tag_group_obj)
      owning = &entry;
    else if (entry.tag == tag_group && entry.id == earlier_group)
      earlier_named = &entry;
    else if (entry.tag == tag_group && entry.id == new_group)
      new_named = &entry;
    else if (entry.tag == tag_other)
      others = entry.permissions & 7u;
    has_mask = has_mask || entry.tag == tag_mask;
  }
  if (owning == nullptr)
    return std::nullopt;
  const unsigned earlier_rights = owning->permissions & 7u;
  // The new group's members had what its named entry gave them, or else
  // what everyone else had.
  owning->permissions = new_named != nullptr ? new_named->permissions & 7u : others;
  if (earlier_named != nullptr)
    earlier_named->permissions |= earlier_rights;
  else
    entries.push_back({tag_group, earlier_rights, earlier_group});
  // A named entry needs a mask, which then grants what the entries do.
  if (!has_mask) {
    unsigned granted = 0;
    for (const acl_entry& entry : entries)
      if (entry.tag == tag_user || entry.tag == tag_group_obj || entry.tag == tag_group)
        granted |= entry.permissions & 7u;
    entries.push_back({tag_mask, granted, no_id});
  }
  return acl_from(entries);
}

std::string acl_of_mode(unsigned mode) {
  return acl_from({{tag_user_obj, (mode >> 6) & 7u, no_id},
                   {tag_group_obj, (mode >> 3) & 7u, no_id},
                   {tag_other, mode & 7u, no_id}});
}

namespace {

// The group a record had and the one its replacement has, where they differ.
struct group_change {
  bool changed;
  unsigned earlier_group;
  unsigned new_group;
  unsigned earlier_mode;
};

}  // namespace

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

// Reads a names list or one attribute whole into `value` through `get`
// (getxattr's or listxattr's shape: a buffer and its size, 0 to ask the
// size), asking again if it grows between the size and the read.
template <typename getter>
bool read_whole(getter get, std::string& value) {
  value.resize(256);
  for (;;) {
    const ssize_t got = get(value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE)
      return false;
    const ssize_t size = get(nullptr, 0);
    if (size < 0)
      return false;
    value.resize(static_cast<std::size_t>(size) + 1);
  }
}

bool read_attribute(int fd, const char* name, std::string& value) {
  return read_whole(
      [&](char* buffer, std::size_t size) { return ::fgetxattr(fd, name, buffer, size); }, value);
}

// The names of the attributes to copy. A list longer than the kernel will
// hand over at once (64 KiB of names, which tmpfs allows) cannot be read
// whole: the ACL, which decides who may reach the record, is then copied
// alone.
bool attribute_names(int fd, std::string& names) {
  if (read_whole([&](char* buffer, std::size_t size) { return ::flistxattr(fd, buffer, size); },
                 names))
    return true;
  if (errno != E2BIG)
    return false;
  names.assign(access_acl_name, std::strlen(access_acl_name) + 1);
  return true;
}

// Copies every attribute of the earlier record, the ACL among them (set
// last by the caller's order: the ACL also sets the group class of the
// mode). A temporary that took an ACL from a default ACL while the earlier
// record had none loses it, or named users would gain access. Whether the
// earlier record had one is what its read found, not what the list said: an
// ACL removed between the two is none.
bool copy_attributes(int from_fd, int to_fd, const group_change& change) {
  std::string names;
  if (!attribute_names(from_fd, names))
    return not_held(errno);
  bool had_acl = false;
  std::string value;
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
    const char* name = names.c_str() + at;
    if (std::strcmp(name, capability_name) == 0)
      continue;
    const bool is_acl = std::strcmp(name, access_acl_name) == 0;
    if (!read_attribute(from_fd, name, value)) {
      if (errno == ENODATA)  // removed since the list was read
        continue;
      return false;
    }
    if (is_acl && change.changed) {
      const std::optional<std::string> moved =
          acl_for_another_group(value, change.earlier_group, change.new_group);
      if (!moved)
        return false;
      value = *moved;
    }
    had_acl = had_acl || is_acl;
    // Without its ACL the record's group class would show the mask, which
    // can grant more than the owning group had: no refusal is let pass.
    if (::fsetxattr(to_fd, name, value.data(), value.size(), 0) != 0 && (is_acl || !refused(errno)))
      return false;
  }
  if (had_acl)
    return true;
  // Without an ACL, a group given up keeps its rights as a named entry of a
  // new one, where the file system holds ACLs; where it does not, the mode
  // already gives the new group no more than everyone else had.
  if (change.changed) {
    const std::optional<std::string> moved = acl_for_another_group(
        acl_of_mode(change.earlier_mode), change.earlier_group, change.new_group);
    if (moved && ::fsetxattr(to_fd, access_acl_name, moved->data(), moved->size(), 0) == 0)
      return true;
    if (!not_held(errno))
      return false;
  }
  return ::fremovexattr(to_fd, access_acl_name) == 0 || errno == ENODATA || not_held(errno);
}

bool read_attribute_by_path(const std::string& path, const char* name, std::string& value) {
  return read_whole(
      [&](char* buffer, std::size_t size) { return ::getxattr(path.c_str(), name, buffer, size); },
      value);
}

bool same_inode(const std::string& path, int fd) {
  struct stat named;
  struct stat opened;
  return ::stat(path.c_str(), &named) == 0 && ::fstat(fd, &opened) == 0 &&
         named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// Reads the directory's default ACL into `acl`; false, with errno, when it
// has none or it cannot be read. A directory opened only for searching
// (O_PATH) answers no call on its descriptor, but its /proc/self/fd link
// reaches the same inode, and reading an attribute by path needs no read
// permission. Without /proc, its own path serves, checked before and after
// to lead to the directory held.
bool read_default_acl(int directory_fd, const std::string& directory_path, std::string& acl) {
  if (read_attribute(directory_fd, default_acl_name, acl))
    return true;
  if (errno != EBADF)
    return false;
  if (read_attribute_by_path("/proc/self/fd/" + std::to_string(directory_fd), default_acl_name,
                             acl))
    return true;
  if (errno != ENOENT)  // there is a /proc, and its answer stands
    return false;
  if (!same_inode(directory_path, directory_fd)) {
    errno = ESTALE;
    return false;
  }
  const bool read = read_attribute_by_path(directory_path, default_acl_name, acl);
  const int error = errno;
  if (!same_inode(directory_path, directory_fd)) {
    errno = ESTALE;
    return false;
  }
  errno = error;
  return read;
}

// The inode flags a user may set on a file and a write in place keeps; never
// append-only or immutable, which refuse the replace anyway, nor those the
// file system keeps for itself (extents, inline data, encryption).
constexpr int kept_inode_flags =
    FS_NOATIME_FL | FS_NODUMP_FL | FS_SYNC_FL | FS_COMPR_FL | FS_SECRM_FL | FS_UNRM_FL;

// The kernel reads and writes an int, though the request's number says a
// long; the padding keeps checkers that go by the number (valgrind) from
// seeing bytes that were never set.
struct inode_flags {
  int flags = 0;
  int padding = 0;
};

// Flags change who may reach nothing, so a file system that holds none, or
// refuses one, leaves the record without them.
void keep_inode_flags(int from_fd, int to_fd) {
  inode_flags from;
  inode_flags to;
  if (::ioctl(from_fd, FS_IOC_GETFLAGS, &from.flags) != 0 ||
      ::ioctl(to_fd, FS_IOC_GETFLAGS, &to.flags) != 0)
    return;
  inode_flags wanted;
  wanted.flags = (to.flags & ~kept_inode_flags) | (from.flags & kept_inode_flags);
  if (wanted.flags != to.flags)
    (void)::ioctl(to_fd, FS_IOC_SETFLAGS, &wanted.flags);
}

bool apply_access_acl(int fd, const std::string& acl) {
  return ::fsetxattr(fd, access_acl_name, acl.data(), acl.size(), 0) == 0;
}

}  // namespace

#else

namespace {

// Elsewhere the owner and the permission bits are carried over; ACLs,
// extended attributes and inode flags are not.
bool copy_attributes(int, int, const group_change&) {
  return true;
}

void keep_inode_flags(int, int) {}

bool read_default_acl(int, const std::string&, std::string&) {
  errno = ENOTSUP;
  return false;
}

bool apply_access_acl(int, const std::string&) {
  return false;
}

}  // namespace

#endif

namespace {

// A write by a process without the privilege clears setgid on a file its
// group may execute, which an ACL's mask may have made it only now.
bool clear_setgid_if_group_executes(int fd) {
  struct stat status;
  if (::fstat(fd, &status) != 0)
    return false;
  const unsigned mode = static_cast<unsigned>(status.st_mode) & 07777u;
  if ((mode & S_ISGID) == 0 || (mode & S_IXGRP) == 0)
    return true;
  return ::fchmod(fd, mode & ~static_cast<unsigned>(S_ISGID)) == 0;
}

}  // namespace

bool give_earlier_access(int temporary_fd, int earlier_fd) {
  struct stat earlier;
  if (::fstat(earlier_fd, &earlier) != 0)
    return false;
  // The owner first: changing it may clear permission bits. A process that
  // may not give the owner may still give the group, being a member of it,
  // as cp -p and rsync do; a file system without owners refuses both.
  const bool group_given = ::fchown(temporary_fd, earlier.st_uid, earlier.st_gid) == 0 ||
                           ::fchown(temporary_fd, static_cast<uid_t>(-1), earlier.st_gid) == 0;
  // Refused both, the temporary may still have the group (the process's own).
  struct stat given;
  if (::fstat(temporary_fd, &given) != 0)
    return false;
  const bool group_kept = group_given || given.st_gid == earlier.st_gid;
  const group_change change{!group_kept, earlier.st_gid, given.st_gid,
                            static_cast<unsigned>(earlier.st_mode)};
  // The privilege to keep setuid and setgid through a write is root's.
  const bool privileged = ::geteuid() == 0;
  (void)::fchmod(temporary_fd, replacement_mode(earlier.st_mode, group_kept, privileged));
  keep_inode_flags(earlier_fd, temporary_fd);
  if (!copy_attributes(earlier_fd, temporary_fd, change))
    return false;
  return privileged || clear_setgid_if_group_executes(temporary_fd);
}

bool give_new_record_access(int temporary_fd, int directory_fd, const std::string& directory_path) {
  std::string default_acl;
  if (!read_default_acl(directory_fd, directory_path, default_acl)) {
    // No default ACL, or no ACLs here: the umask decides, as it would there.
    if (errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EBADF &&
        errno != ENOENT)
      return false;
    (void)::fchmod(temporary_fd, new_file_mode());
    return true;
  }
  // A default ACL takes the umask's place.
  const std::optional<std::string> access = inherited_access_acl(default_acl, 0666);
  return access && apply_access_acl(temporary_fd, *access);
}
