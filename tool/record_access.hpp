// Who may reach a record: the owner, permission bits, ACL and extended
// attributes that a record's temporary is given just before it replaces the
// record or becomes a new one.
//
// Promises: a record that replaces an earlier one is reachable as if it had
// been written in place: its owner and group where the process may set them
// (the group alone where it may give that but not the owner), its
// permission bits, its access ACL and its other extended attributes, less
// security.capability, which a write into the file would have cleared, and
// its inode flags that a user may set (noatime, nodump, sync and the like).
// What the process may set is what its capabilities grant, and an owner a
// user namespace does not map is never given nor named. Where the owner or
// group cannot be kept, nobody but the runner gains anything, and whoever
// loses is told of (access_for_replacement). A new record gets what
// open(O_CREAT, 0666) would have given it in its directory: the
// directory's default ACL, or 0666 less the umask. At no moment between
// the temporary's creation and its rename may anyone but the runner do
// with it what the finished record refuses them, and only what differs
// from what the temporary has is changed. Only what leaves_out names is
// left out; any other failure is reported, and the caller then must not
// publish the record, which could otherwise be reachable by more, or
// other, than before.
#ifndef VOVERODEDAZ_RECORD_ACCESS_HPP
#define VOVERODEDAZ_RECORD_ACCESS_HPP

#include "access_rule.hpp"

#include <string>

// The failures that leave a property of a record out rather than fail the
// record, each a case docs/records.md names; every other failure of a call that
// decides what a record is fails it. For a call on the earlier record that
// would mean its file system holds no such property, the same call on the
// temporary must answer alike.
enum class property {
  earlier_record,        // ENOENT: there is none yet
  mode,                  // EPERM, ENOSYS, EOPNOTSUPP, where every file has one mode
  owner,                 // the process may not give that owner or group
  attribute,             // the file system holds no such attribute
  privileged_attribute,  // trusted.* and security.*: also refused to a process without privilege
  inode_flags,           // the file system holds no such flags
};
bool leaves_out(property what, int error);

// Gives the temporary open at `temporary_fd`, made 0600 by the runner, the
// access of the earlier record open at `earlier_fd`, as
// access_for_replacement decides it, in steps that only narrow. Returns false,
// with errno, when the access could not be given whole; `narrowed` is set
// when someone other than the runner may now do less with the record.
bool give_earlier_access(int temporary_fd, int earlier_fd, bool& narrowed);

// Gives the temporary of a new record the access an in-place create would
// have given it in the directory open at `directory_fd`, whose path from the
// working directory is `directory_path` (by which a directory that may only
// be searched is asked, where there is no /proc). Returns false when the
// directory's default ACL could not be read or applied.
bool give_new_record_access(int temporary_fd, int directory_fd, const std::string& directory_path);

// Gives the file open at `fd`, made by this process in the directory open
// at `directory_fd`, whose path from the working directory is
// `directory_path`, the access writers_access decides. Returns false, with
// errno, where it cannot be given; a file system without ACLs gives the
// mode's classes alone.
bool give_writers_access(int fd, int directory_fd, const std::string& directory_path);

// Whether `who` may write the directory open at `directory_fd` (path
// `directory_path`), as the rule's may_write decides; nothing where its
// access cannot be read.
std::optional<bool> may_write_directory(const process_identity& who, int directory_fd,
                                        const std::string& directory_path);

// Whether the file open at `fd` opens to someone whom the directory open
// at `directory_fd` (path `directory_path`) does not let write, as the
// rule's opens_to_non_writers decides from their modes, ACLs and owners;
// true where it cannot be told.
bool opens_to_non_writers(int fd, int directory_fd, const std::string& directory_path);

#endif
