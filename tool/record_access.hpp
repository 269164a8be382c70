// Who may reach a record: the owner, permission bits, ACL and extended
// attributes that a record's temporary is given just before it replaces the
// record or becomes a new one.
//
// Promises: a record that replaces an earlier one is reachable by exactly
// those who could reach the earlier one, as if it had been written in place:
// the earlier owner and group where the process may set them (the group
// alone where the process may give that but not the owner), its permission
// bits, its access ACL and its other extended attributes, less
// security.capability, which a write into the file would have cleared, and
// its inode flags that a user may set (noatime, nodump, sync and the like).
// Where the group cannot be kept, the group that the record then has gets
// no more than the earlier record gave everyone else, so nobody gains. The
// setuid and setgid bits stay only where a write by this process would
// have kept them (a write by a process without the privilege clears
// them). A new
// record gets what open(O_CREAT, 0666) would have given it in its directory:
// the directory's default ACL, or 0666 less the umask. What the file system
// cannot hold (no ACLs, no attributes) or the process may not set is left
// out; any other failure is reported, and the caller then must not publish
// the record, which could otherwise be reachable by more than before.
#ifndef VOVERODEDAZ_RECORD_ACCESS_HPP
#define VOVERODEDAZ_RECORD_ACCESS_HPP

#include <optional>
#include <string>
#include <string_view>

// Gives the temporary open at `temporary_fd` the access of the earlier record
// open at `earlier_fd`. Returns false when the access could not be carried
// over whole.
bool give_earlier_access(int temporary_fd, int earlier_fd);

// Gives the temporary of a new record the access an in-place create would
// have given it in the directory open at `directory_fd`, whose path from the
// working directory is `directory_path` (by which a directory that may only
// be searched is asked, where there is no /proc). Returns false when the
// directory's default ACL could not be read or applied.
bool give_new_record_access(int temporary_fd, int directory_fd, const std::string& directory_path);

// The access ACL that a file created with `mode` takes from its directory's
// default ACL, both in the kernel's extended-attribute form: the owner,
// mask (or, without a mask, owning group) and other entries lose the
// permissions that `mode` does not grant. Nothing when `default_acl` is not
// an ACL of that form.
std::optional<std::string> inherited_access_acl(std::string_view default_acl, unsigned mode);

// The permission bits (and setuid, setgid and sticky bits) that replace a
// record of `earlier_mode`: the group class no more than "other" where the
// record's group could not be kept, and setuid, and setgid on a
// group-executable record, cleared unless the process is `privileged`, as
// a write in place by it would clear them.
unsigned replacement_mode(unsigned earlier_mode, bool group_kept, bool privileged);

// The access ACL, in the kernel's form, for a record whose group was
// `earlier_group` and is now `new_group`: the owning-group entry grants what
// the new group's members had, its named entry's rights where the ACL has
// one, and otherwise those of "other"; the earlier group keeps its rights
// as a named entry; and a mask is added where the ACL had none. Nothing
// when `acl` is not an ACL of that form.
std::optional<std::string> acl_for_another_group(std::string_view acl, unsigned earlier_group,
                                                 unsigned new_group);

// The minimal ACL, in the kernel's form, of the permission bits of `mode`.
std::string acl_of_mode(unsigned mode);

#endif
