#include "record_access.hpp"

#include "process_rights.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>

#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#elif defined(__APPLE__)
#include <sys/mount.h>
#include <sys/param.h>
#endif

bool leaves_out(property what, int error) {
  switch (what) {
    case property::earlier_record: return error == ENOENT;
    // FAT refuses a change with EPERM, a FUSE file system that keeps no
    // modes with ENOSYS (which FUSE passes on) or EOPNOTSUPP.
    case property::mode: return error == EPERM || error == ENOSYS || error == EOPNOTSUPP;
    // Refused to a process that is neither root nor the owner, or an id
    // that this user namespace does not map.
    case property::owner: return error == EPERM || error == EINVAL;
    case property::attribute: return error == ENOTSUP || error == EOPNOTSUPP;
    case property::privileged_attribute:
      return leaves_out(property::attribute, error) || error == EPERM || error == EACCES;
    case property::inode_flags:
      return error == ENOTTY || error == ENOTSUP || error == EOPNOTSUPP || error == EINVAL ||
             error == ENOSYS;
  }
  return false;
}

namespace {

// A call interrupted by a signal is made again, a few times: a signal that
// keeps coming (a profiling timer, a tracer) must not hold the run for
// ever, and the call's failure then stands as any other.
constexpr int interrupted_call_tries = 5;

template <typename system_call>
bool retrying(system_call call) {
  for (int tries = 0; tries < interrupted_call_tries; ++tries) {
    if (call() == 0)
      return true;
    if (errno != EINTR)
      return false;
  }
  return false;
}

// The mode a new file gets when created with 0666.
mode_t new_file_mode() {
  return static_cast<mode_t>(0666 & ~process_umask());
}

// FAT and exFAT give every file the mode their mount options say and
// refuse a change to any other (the kernel's fat_setattr), so the earlier
// record had that mode too. Elsewhere a refused mode is a failure.
bool holds_one_mode(int fd) {
#if defined(__linux__)
  constexpr unsigned long msdos_magic = 0x4d44;
  constexpr unsigned long exfat_magic = 0x2011BAB0;
  struct statfs file_system;
  if (::fstatfs(fd, &file_system) != 0)
    return false;
  // A word whose type and signedness differ from one C library to another.
  const auto type = static_cast<unsigned long>(file_system.f_type);
  return type == msdos_magic || type == exfat_magic;
#elif defined(__APPLE__)
  struct statfs file_system;
  if (::fstatfs(fd, &file_system) != 0)
    return false;
  const std::string_view type = file_system.f_fstypename;
  return type == "msdos" || type == "exfat";
#else
  (void)fd;
  return false;
#endif
}

// The mode a temporary is made with is create_temporary's 0600, less the
// umask, or less a default ACL's entries. A FUSE file system that shows
// another gave it a mode of its own, as FAT through FUSE gives every file
// one; elsewhere a default ACL may well have.
bool mode_imposed(int fd, const struct stat& temporary) {
#if defined(__linux__)
  constexpr unsigned long fuse_magic = 0x65735546;
  struct statfs file_system;
  return (temporary.st_mode & 07777) != (0600 & ~process_umask()) &&
         ::fstatfs(fd, &file_system) == 0 &&
         static_cast<unsigned long>(file_system.f_type) == fuse_magic;
#else
  (void)fd;
  (void)temporary;
  return false;
#endif
}

// Sets the permission bits, where they differ from what the temporary has
// (`current`). A refusal stands only where the file system gives every
// file one mode, which the earlier record had too: FAT, or one that gave
// the temporary a mode of its own when it was made (`imposed`).
bool change_mode(int fd, unsigned mode, const struct stat& current, bool imposed) {
  if ((current.st_mode & 07777) == mode)
    return true;
  if (retrying([&] { return ::fchmod(fd, static_cast<mode_t>(mode)); }))
    return true;
  return leaves_out(property::mode, errno) && (imposed || holds_one_mode(fd));
}

bool change_owner(int fd, uid_t user, gid_t group) {
  return retrying([&] { return ::fchown(fd, user, group); });
}

}  // namespace

#if defined(__linux__)

namespace {

constexpr const char* access_acl_name = "system.posix_acl_access";
constexpr const char* default_acl_name = "system.posix_acl_default";
// The kernel clears file capabilities on a write, so an in-place write would
// never have kept them.
constexpr const char* capability_name = "security.capability";
// XFS shows its own form of the ACLs to root as trusted attributes; copied
// as such, the ACL would be on the temporary before its group is.
constexpr const char* xfs_acl_names[] = {"trusted.SGI_ACL_FILE", "trusted.SGI_ACL_DEFAULT"};

// The attributes that are not copied as they are: see above, and the access
// ACL, set with the permission bits.
bool copied_otherwise(const char* name) {
  return std::strcmp(name, capability_name) == 0 || std::strcmp(name, access_acl_name) == 0 ||
         std::any_of(std::begin(xfs_acl_names), std::end(xfs_acl_names),
                     [&](const char* xfs_name) { return std::strcmp(name, xfs_name) == 0; });
}

bool not_held(int error) {
  return leaves_out(property::attribute, error);
}

// Reads a names list or one attribute whole into `value` through `get`
// (getxattr's or listxattr's shape: a buffer and its size, 0 to ask the
// size), asking again if it grows between the size and the read.
template <typename getter>
bool read_whole(getter get, std::string& value) {
  value.resize(256);
  int interrupted = 0;
  for (;;) {
    const ssize_t got = get(value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno == EINTR && ++interrupted < interrupted_call_tries)
      continue;
    if (errno != ERANGE)
      return false;
    const ssize_t size = get(nullptr, 0);
    if (size < 0 && (errno != EINTR || ++interrupted >= interrupted_call_tries))
      return false;
    value.resize(size < 0 ? value.size() : static_cast<std::size_t>(size) + 1);
  }
}

bool read_attribute(int fd, const char* name, std::string& value) {
  return read_whole(
      [&](char* buffer, std::size_t size) { return ::fgetxattr(fd, name, buffer, size); }, value);
}

bool set_attribute(int fd, const char* name, const std::string& value) {
  return retrying([&] { return ::fsetxattr(fd, name, value.data(), value.size(), 0); });
}

// A file's access ACL, empty where it has none; `held` is false where its
// file system holds none.
bool read_access_acl(int fd, std::string& acl, bool& held) {
  held = true;
  if (read_attribute(fd, access_acl_name, acl))
    return true;
  acl.clear();
  held = errno == ENODATA;
  return errno == ENODATA || not_held(errno);
}

// The earlier record's call answered `error`, which would mean that its file
// system holds no such thing. Both files are in one directory, so on one
// file system: the answer stands only where the temporary's call
// (`temporary_held`) answered alike, and otherwise fails with it.
bool alike(bool temporary_held, int error) {
  errno = error;
  return !temporary_held;
}

// The ACLs of both files, and whether their file system holds ACLs.
struct acls_found {
  std::string earlier;
  std::string temporary;
  bool held = true;
};

bool read_both_acls(int earlier_fd, int temporary_fd, acls_found& acls) {
  bool earlier_held = true;
  if (!read_access_acl(earlier_fd, acls.earlier, earlier_held))
    return false;
  const int error = errno;
  if (!read_access_acl(temporary_fd, acls.temporary, acls.held))
    return false;
  if (!earlier_held && !alike(acls.held, error))
    return false;
  acls.held = earlier_held;
  return true;
}

// Sets the temporary's access ACL where it differs, or, for none, removes
// the one it may have taken from its directory's default ACL: named users
// would otherwise gain access. Fails with the file system's ENOTSUP where
// it holds none.
bool set_access_acl(int fd, const std::string& acl, std::string& current) {
  if (acl == current)
    return true;
  const bool set = acl.empty() ? retrying([&] { return ::fremovexattr(fd, access_acl_name); }) ||
                                     errno == ENODATA
                               : set_attribute(fd, access_acl_name, acl);
  if (set)
    current = acl;
  return set;
}

// The names of the attributes to copy. A list longer than the kernel will
// hand over at once (64 KiB of names, which tmpfs allows) cannot be read
// whole: then none but the ACL, which decides who may reach the record and
// is read by name, is copied.
bool list_attributes(int fd, std::string& names) {
  return read_whole([&](char* buffer, std::size_t size) { return ::flistxattr(fd, buffer, size); },
                    names);
}

bool attribute_names(int earlier_fd, int temporary_fd, std::string& names) {
  if (list_attributes(earlier_fd, names))
    return true;
  names.clear();
  if (errno == E2BIG)
    return true;
  const int error = errno;
  if (!not_held(error))
    return false;
  std::string temporary_names;
  const bool temporary_held = list_attributes(temporary_fd, temporary_names) || !not_held(errno);
  return alike(temporary_held, error);
}

bool privileged_namespace(const char* name) {
  return std::strncmp(name, "trusted.", 8) == 0 || std::strncmp(name, "security.", 9) == 0;
}

// Copies every attribute of the earlier record but its access ACL, which
// the caller sets with the permission bits, where the temporary does not
// hold it already (a security label its directory gave it).
bool copy_attributes(int from_fd, int to_fd) {
  std::string names;
  if (!attribute_names(from_fd, to_fd, names))
    return false;
  std::string value;
  std::string present;
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
    const char* name = names.c_str() + at;
    if (copied_otherwise(name))
      continue;
    if (!read_attribute(from_fd, name, value)) {
      if (errno == ENODATA)  // removed since the list was read
        continue;
      return false;
    }
    if (read_attribute(to_fd, name, present) && present == value)
      continue;
    const property kind =
        privileged_namespace(name) ? property::privileged_attribute : property::attribute;
    if (!set_attribute(to_fd, name, value) && !leaves_out(kind, errno))
      return false;
  }
  return true;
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

// Reads the directory's attribute `name` into `value`; false, with errno,
// when it has none or it cannot be read. A directory opened only for
// searching (O_PATH) answers no call on its descriptor, but its
// /proc/self/fd link reaches the same inode, and reading an attribute by
// path needs no read permission. Without /proc, its own path serves,
// checked before and after to lead to the directory held.
bool read_directory_attribute(int directory_fd, const std::string& directory_path, const char* name,
                              std::string& value) {
  if (read_attribute(directory_fd, name, value))
    return true;
  if (errno != EBADF)
    return false;
  if (read_attribute_by_path("/proc/self/fd/" + std::to_string(directory_fd), name, value))
    return true;
  if (errno != ENOENT)  // there is a /proc, and its answer stands
    return false;
  if (!same_inode(directory_path, directory_fd)) {
    errno = ESTALE;
    return false;
  }
  const bool read = read_attribute_by_path(directory_path, name, value);
  const int error = errno;
  if (!same_inode(directory_path, directory_fd)) {
    errno = ESTALE;
    return false;
  }
  errno = error;
  return read;
}

bool read_default_acl(int directory_fd, const std::string& directory_path, std::string& acl) {
  return read_directory_attribute(directory_fd, directory_path, default_acl_name, acl);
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

bool flags_ioctl(int fd, unsigned long request, inode_flags& flags) {
  return retrying([&] { return ::ioctl(fd, request, &flags.flags); });
}

// A file system that holds no flags (both files say so) leaves the record
// without them; one that holds them gives it the earlier record's.
bool keep_inode_flags(int from_fd, int to_fd) {
  inode_flags from;
  inode_flags to;
  const bool from_read = flags_ioctl(from_fd, FS_IOC_GETFLAGS, from);
  const int from_error = errno;
  if (!from_read && !leaves_out(property::inode_flags, from_error))
    return false;
  const bool to_read = flags_ioctl(to_fd, FS_IOC_GETFLAGS, to);
  if (!to_read && !leaves_out(property::inode_flags, errno))
    return false;
  if (!from_read)
    return alike(to_read, from_error);
  if (!to_read)
    return (from.flags & kept_inode_flags) == 0;
  inode_flags wanted;
  wanted.flags = (to.flags & ~kept_inode_flags) | (from.flags & kept_inode_flags);
  return wanted.flags == to.flags || flags_ioctl(to_fd, FS_IOC_SETFLAGS, wanted);
}

}  // namespace

#else

namespace {

// Elsewhere the owner and the permission bits are carried over; ACLs,
// extended attributes and inode flags are not.
struct acls_found {
  std::string earlier;
  std::string temporary;
  bool held = false;
};

bool read_both_acls(int, int, acls_found&) {
  return true;
}

bool set_access_acl(int, const std::string& acl, std::string&) {
  errno = ENOTSUP;
  return acl.empty();
}

bool copy_attributes(int, int) {
  return true;
}

bool keep_inode_flags(int, int) {
  return true;
}

bool read_default_acl(int, const std::string&, std::string&) {
  errno = ENOTSUP;
  return false;
}

}  // namespace

#endif

namespace {

// A replacement's access being given, in steps that only ever narrow who
// may reach the temporary towards what the finished record allows: made
// 0600 by the runner (a default ACL it inherited then has an empty mask,
// which switches its named entries off), it gains its group while the
// group and other classes are still empty, then its ACL (which sets the
// permission bits too) or its permission bits, and last its setuid and
// setgid, which a change of owner would have cleared. The owner comes
// first, with no more than the owner's bits it will keep, where the process
// may change any file's access (CAP_FOWNER); otherwise after the ACL, so
// that a process that may give owners but not change another's file needs
// no right it has given away.
struct replacement {
  int fd;
  struct stat earlier;
  struct stat now;    // the temporary, as last seen
  bool mode_imposed;  // by its file system, when it was made
  acls_found acls;
  runner_facts runner;
  record_owner target;
};

bool refresh(replacement& r) {
  return ::fstat(r.fd, &r.now) == 0;
}

// The owner and group the process may give, and may then still finish
// giving the access to: an owner not known here is never given.
record_owner owner_to_give(const replacement& r, const process_rights& rights,
                           const overflow_ids& overflow) {
  record_owner target{r.now.st_uid, r.now.st_gid};
  if (rights.gives_owners && r.earlier.st_uid != overflow.user)
    target.user = r.earlier.st_uid;
  if (r.earlier.st_gid != overflow.group && (rights.gives_owners || is_member(r.earlier.st_gid)))
    target.group = r.earlier.st_gid;
  return target;
}

// The access for the owner and group the temporary is to have; false, with
// EINVAL, for an earlier ACL of no form the kernel writes.
bool decide_access(const replacement& r, replacement_access& access) {
  const std::optional<replacement_access> decided = access_for_replacement(
      r.earlier.st_mode, r.acls.earlier, {r.earlier.st_uid, r.earlier.st_gid}, r.target, r.runner);
  if (!decided) {
    errno = EINVAL;
    return false;
  }
  access = *decided;
  return true;
}

// The ACL, or without one the permission bits, of `access`. A file system
// that takes no ACL on the temporary, where the earlier record had none,
// gets the mode that says the same without named entries.
bool give_permissions(replacement& r, replacement_access& access) {
  if (!set_access_acl(r.fd, access.acl, r.acls.temporary)) {
    if (!leaves_out(property::attribute, errno) || !r.acls.earlier.empty())
      return false;
    r.runner.acls_held = false;
    if (!decide_access(r, access))
      return false;
  }
  return refresh(r) && change_mode(r.fd, access.mode & 0777u, r.now, r.mode_imposed);
}

bool give_group(replacement& r) {
  if (r.target.group == r.now.st_gid)
    return true;
  if (!change_owner(r.fd, static_cast<uid_t>(-1), r.target.group)) {
    if (!leaves_out(property::owner, errno))
      return false;
    r.target.group = r.now.st_gid;
  }
  return refresh(r);
}

// A refused owner leaves the runner's: the access is then the one for a
// changed owner, given again where it was given already.
bool give_owner(replacement& r, replacement_access& access, bool permissions_given) {
  if (r.target.user == r.now.st_uid)
    return true;
  if (change_owner(r.fd, r.target.user, static_cast<gid_t>(-1)))
    return refresh(r);
  if (!leaves_out(property::owner, errno))
    return false;
  r.target.user = r.now.st_uid;
  return decide_access(r, access) && (!permissions_given || give_permissions(r, access));
}

// Before the owner is given first, the owner's bits are narrowed to what
// the new owner will have, so that it holds no more at any moment.
bool narrow_to_owner(replacement& r, const replacement_access& access) {
  const unsigned owner_bits = r.now.st_mode & access.mode & 0700u;
  return r.target.user == r.now.st_uid ||
         (change_mode(r.fd, owner_bits, r.now, r.mode_imposed) && refresh(r));
}

}  // namespace

bool give_earlier_access(int temporary_fd, int earlier_fd, bool& narrowed) {
  replacement r{temporary_fd, {}, {}, false, {}, {}, {}};
  if (::fstat(earlier_fd, &r.earlier) != 0 || !refresh(r) ||
      !read_both_acls(earlier_fd, temporary_fd, r.acls))
    return false;
  r.mode_imposed = mode_imposed(temporary_fd, r.now);
  const process_rights& rights = rights_of_process();
  overflow_ids overflow;
  if (!overflow_ids_of_process(overflow))
    return false;
  r.target = owner_to_give(r, rights, overflow);
  // Special bits go on last, on a file that may by then be another's: a
  // process that may not change that file's mode keeps neither, as a member
  // of the group would otherwise keep setgid.
  const bool may_set_them = rights.changes_any_mode || r.target.user == r.now.st_uid;
  r.runner = {rights.keeps_special_bits && may_set_them,
              may_set_them && is_member(r.earlier.st_gid), r.acls.held, overflow.user,
              overflow.group};
  if (!keep_inode_flags(earlier_fd, temporary_fd) || !copy_attributes(earlier_fd, temporary_fd) ||
      !give_group(r))
    return false;
  replacement_access access;
  if (!decide_access(r, access))
    return false;
  // A process that may change any file's access gives the owner before the
  // ACL, while the group and other classes are still empty; one that may
  // not gives it last, when it needs no more rights on the file.
  const bool owner_first = rights.changes_any_mode;
  if (owner_first && (!narrow_to_owner(r, access) || !give_owner(r, access, false)))
    return false;
  if (!give_permissions(r, access) || (!owner_first && !give_owner(r, access, true)) ||
      !change_mode(temporary_fd, access.mode, r.now, r.mode_imposed))
    return false;
  narrowed = access.narrowed;
  return true;
}

bool give_new_record_access(int temporary_fd, int directory_fd, const std::string& directory_path) {
  struct stat now;
  if (::fstat(temporary_fd, &now) != 0)
    return false;
  std::string default_acl;
  if (!read_default_acl(directory_fd, directory_path, default_acl)) {
    // No default ACL, or no ACLs here: the umask decides, as it would there.
    const bool none = errno == ENODATA || errno == EBADF || errno == ENOENT;
    if (!none && !leaves_out(property::attribute, errno))
      return false;
    return change_mode(temporary_fd, new_file_mode(), now, mode_imposed(temporary_fd, now));
  }
  // A default ACL takes the umask's place.
  const std::optional<std::string> access = inherited_access_acl(default_acl, 0666);
  if (!access) {
    errno = EINVAL;
    return false;
  }
  std::string current;
#if defined(__linux__)
  bool held = true;
  if (!read_access_acl(temporary_fd, current, held))
    return false;
#endif
  // The temporary took the default ACL's entries when it was made, with
  // their ids as the kernel keeps them (which a user namespace may not be
  // able to name): the permission bits alone, which set the mask, then
  // widen it to what a create with 0666 gives.
  if (!current.empty())
    return change_mode(temporary_fd, permission_bits_of(*access), now, false);
  return set_access_acl(temporary_fd, *access, current);
}

#if defined(__linux__)
namespace {

// The directory's access ACL, empty where it has none or its file system
// holds none; false, with errno, where it cannot be read.
bool read_directory_acl(int directory_fd, const std::string& directory_path, std::string& acl) {
  if (read_directory_attribute(directory_fd, directory_path, access_acl_name, acl))
    return true;
  acl.clear();
  return errno == ENODATA || not_held(errno);
}

}  // namespace
#endif

namespace {

// What decides who may write a directory: its mode and owner, and its
// access ACL where the system has them. False, with errno, where either
// cannot be read.
bool read_directory_access(int directory_fd, const std::string& directory_path,
                           struct stat& directory, std::string& acl) {
  if (::fstat(directory_fd, &directory) != 0)
    return false;
#if defined(__linux__)
  return read_directory_acl(directory_fd, directory_path, acl);
#else
  (void)directory_path;
  (void)acl;
  return true;
#endif
}

}  // namespace

bool give_writers_access(int fd, int directory_fd, const std::string& directory_path) {
  struct stat directory;
  struct stat made;
  overflow_ids unmapped;
  std::string directory_acl;
  if (!read_directory_access(directory_fd, directory_path, directory, directory_acl) ||
      ::fstat(fd, &made) != 0 || !overflow_ids_of_process(unmapped))
    return false;
  std::string current;
#if defined(__linux__)
  bool held = true;
  if (!read_access_acl(fd, current, held))
    return false;
#endif
  const record_owner owner{directory.st_uid, directory.st_gid};
  const record_owner maker{made.st_uid, made.st_gid};
  const record_owner unknown{unmapped.user, unmapped.group};
  std::optional<replacement_access> access =
      writers_access(directory.st_mode, directory_acl, owner, maker, true, unknown);
  if (!access) {
    errno = EINVAL;
    return false;
  }
  // Where no ACL can be had here, the mode's classes say what they can.
  if (!set_access_acl(fd, access->acl, current)) {
    if (!leaves_out(property::attribute, errno))
      return false;
    access = writers_access(directory.st_mode, directory_acl, owner, maker, false, unknown);
  }
  return access && ::fstat(fd, &made) == 0 && change_mode(fd, access->mode, made, false);
}

std::optional<bool> may_write_directory(const process_identity& who, int directory_fd,
                                        const std::string& directory_path) {
  struct stat directory;
  std::string directory_acl;
  if (!read_directory_access(directory_fd, directory_path, directory, directory_acl))
    return std::nullopt;
  return may_write(who, directory.st_mode, directory_acl, {directory.st_uid, directory.st_gid});
}

bool opens_to_non_writers(int fd, int directory_fd, const std::string& directory_path) {
  struct stat directory;
  struct stat file;
  std::string directory_acl;
  if (!read_directory_access(directory_fd, directory_path, directory, directory_acl) ||
      ::fstat(fd, &file) != 0)
    return true;
  std::string file_acl;
#if defined(__linux__)
  bool held = true;
  if (!read_access_acl(fd, file_acl, held))
    return true;
#endif
  return opens_to_non_writers(file.st_mode, file_acl, {file.st_uid, file.st_gid}, directory.st_mode,
                              directory_acl, {directory.st_uid, directory.st_gid})
      .value_or(true);
}
