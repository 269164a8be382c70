// Who may reach a file, decided from its mode, its ACL and its owners
// alone: the access a record's replacement or the lock file is given, the
// access ACL a new file inherits, and whether a file opens to more than
// its directory's writers.
//
// Promises: no system call is made; every answer follows from the
// arguments, so the rule is tested against a model of the kernel without a
// file system. ACLs are in the kernel's extended-attribute form, and one of
// no such form is refused (nothing), never guessed at. What the running
// process may do comes in as an argument (runner_facts), read elsewhere.
#ifndef VOVERODEDAZ_ACCESS_RULE_HPP
#define VOVERODEDAZ_ACCESS_RULE_HPP

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The access ACL that a file created with `mode` takes from its directory's
// default ACL, both in the kernel's extended-attribute form: the owner,
// mask (or, without a mask, owning group) and other entries lose the
// permissions that `mode` does not grant. Nothing when `default_acl` is not
// an ACL of that form.
std::optional<std::string> inherited_access_acl(std::string_view default_acl, unsigned mode);

// The permission bits that an ACL in the kernel's form sets: its owner's,
// its mask's (or, without one, its owning group's) and "other"'s; none for
// what is not such an ACL.
unsigned permission_bits_of(std::string_view acl);

// Who owns a record: its user and group ids.
struct record_owner {
  unsigned user;
  unsigned group;
};

// An id that names nobody: what an ACL entry reads as inside a user
// namespace that does not map the user or group it names.
constexpr unsigned unknown_id = 0xffffffffu;

// What the kernel lets the process that replaces a record do, and who it
// cannot tell apart.
struct runner_facts {
  bool keeps_special_bits;  // its writes keep setuid and setgid (CAP_FSETID)
  bool in_earlier_group;    // it is a member of the earlier record's group
  bool acls_held;           // the record's file system holds ACLs
  // The ids that a user namespace shows for every user or group it does not
  // map (the kernel's overflow ids), where it maps only some: an owner,
  // group or ACL entry showing one is not known here.
  unsigned overflow_user = unknown_id;
  unsigned overflow_group = unknown_id;
};

// The access a replacement is given.
struct replacement_access {
  std::string acl;        // its access ACL in the kernel's form; empty for none
  unsigned mode = 0;      // its permission bits, setuid, setgid and sticky
  bool narrowed = false;  // someone but the runner may now do less than before
};

// The access of the record that replaces one of `earlier_mode` and access
// ACL `earlier_acl` (kernel form; empty for none), owned by `earlier` and
// now by `now`. Where owner and group are kept, and the ACL names nobody
// unknown here, the ACL is kept byte for byte. Otherwise no process but the
// runner, who owns the replacement and so may change its access anyway, is
// granted any request (each of r, w, x and each combination asked at once)
// that the earlier record refused it, whatever groups it is in; and
// everyone keeps exactly what they had wherever an ACL can say it:
// - the earlier owner keeps the owner's rights by a named entry, and the
//   runner gets them as the owner;
// - the earlier group keeps a named entry: the entry it had, or, where it
//   had two (the owning one and a named one), the greater, or the owning
//   one where neither holds the other (their union would grant more);
// - the new group keeps its named entry's rights where it had one, and
//   otherwise gets what every process that may match it could do before:
//   "other", narrowed by each named group's entry and by the earlier
//   group's.
// An owner, group or named entry that is not known here (unknown_id, or an
// overflow id of `runner`) is named by no entry, and every class its
// processes may fall into now is narrowed to what they had, since they
// cannot be told from anyone else. Named entries and the mask are as the
// kernel reads them: an earlier ACL whose mask is empty is its mode alone.
// Without ACLs the mode gives each class no more than anyone in it had.
// setuid stays only for a runner who keeps special bits and the owner;
// setgid only for one who keeps them and the group, or for a member of the
// earlier group on a record whose group class executes neither before nor
// after, as a write in place keeps it. Nothing when `earlier_acl` is not an
// ACL of that form.
std::optional<replacement_access> access_for_replacement(unsigned earlier_mode,
                                                         std::string_view earlier_acl,
                                                         record_owner earlier, record_owner now,
                                                         const runner_facts& runner);

// The access of a file that those who may write a directory must be able
// to open for reading and writing, and nobody else (a lock file): made by
// `made` in the directory of mode `directory_mode`, access ACL
// `directory_acl` (kernel form; empty for none) and owner `directory`, it
// grants read and write to each class and named user or group that may
// write the directory, as the kernel reads its ACL, and nothing to any
// other. Its ACL is empty where the mode alone says it. A file whose group
// is not the directory's gives its own group nothing and names the
// directory's group instead. Where ACLs are not `held`, the mode's classes
// alone, which a writer named only by the ACL then lacks. An id that
// `unmapped` shows (the overflow ids of a user namespace that maps only
// some) or unknown_id is never named. Nothing when `directory_acl` is not an
// ACL of that form.
std::optional<replacement_access> writers_access(unsigned directory_mode,
                                                 std::string_view directory_acl,
                                                 record_owner directory, record_owner made,
                                                 bool held,
                                                 record_owner unmapped = {unknown_id, unknown_id});

// Whether a file of `file_mode`, access ACL `file_acl` (kernel form; empty
// for none) and owner `file` may be opened (read or written) by someone
// whom the directory of `directory_mode`, `directory_acl` and owner
// `directory` does not let write: its other class, its group or a named
// entry that the directory does not give write to by the same name or
// class. The file's owner does not count. Nothing when either ACL is not of
// Who a process is to the kernel's access check: its file-system user and
// group ids and its supplementary groups.
struct process_identity {
  unsigned user = unknown_id;
  unsigned group = unknown_id;
  std::vector<unsigned> groups;
};

// Whether `who` may write a directory of `directory_mode`, access ACL
// `directory_acl` (kernel form; empty for none) and owner `directory`, as
// the kernel decides it: root always; the owner by the owner's bits; a
// named user by that entry; a member of the owning or a named group by
// those entries (any that grants); anyone else by "other". Nothing when the
// ACL is not of the kernel's form.
std::optional<bool> may_write(const process_identity& who, unsigned directory_mode,
                              std::string_view directory_acl, record_owner directory);

// the kernel's form.
std::optional<bool> opens_to_non_writers(unsigned file_mode, std::string_view file_acl,
                                         record_owner file, unsigned directory_mode,
                                         std::string_view directory_acl, record_owner directory);

#endif
