#include "record_access.hpp"

#include "unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#if defined(__linux__)
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#elif defined(__APPLE__)
#include <sys/mount.h>
#include <sys/param.h>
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

// The umask, read once: reading it means setting it.
mode_t process_umask() {
  static const mode_t mask = [] {
    const mode_t found = ::umask(0);
    ::umask(found);
    return found;
  }();
  return mask;
}

// The mode a new file gets when created with 0666.
mode_t new_file_mode() {
  return static_cast<mode_t>(0666 & ~process_umask());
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

namespace {

struct acl_entry {
  unsigned tag;
  unsigned permissions;
  std::uint32_t id;
};

constexpr unsigned tag_user = 0x02;
constexpr unsigned tag_group = 0x08;
constexpr std::uint32_t no_id = 0xffffffffu;

void put_little_endian(std::string& bytes, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i)
    bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xffu));
}

// An ACL's entries: the three every ACL has, the mask if any, and the
// named users and groups.
struct acl_entries {
  unsigned user_obj = 0;
  unsigned group_obj = 0;
  unsigned other = 0;
  std::optional<unsigned> mask;
  std::vector<acl_entry> named;
};

std::optional<acl_entries> entries_of(std::string_view acl) {
  if (!is_acl(acl))
    return std::nullopt;
  acl_entries entries;
  unsigned seen = 0;
  for (std::size_t at = acl_header_size; at < acl.size(); at += acl_entry_size) {
    const unsigned tag = little_endian(acl, at, 2);
    const unsigned permissions = little_endian(acl, at + 2, 2) & 7u;
    const auto id = static_cast<std::uint32_t>(little_endian(acl, at + 4, 4));
    if (tag == tag_user || tag == tag_group) {
      entries.named.push_back({tag, permissions, id});
      continue;
    }
    if ((seen & tag) != 0)
      return std::nullopt;
    seen |= tag;
    if (tag == tag_user_obj)
      entries.user_obj = permissions;
    else if (tag == tag_group_obj)
      entries.group_obj = permissions;
    else if (tag == tag_other)
      entries.other = permissions;
    else if (tag == tag_mask)
      entries.mask = permissions;
    else
      return std::nullopt;
  }
  constexpr unsigned every_acl_has = tag_user_obj | tag_group_obj | tag_other;
  if ((seen & every_acl_has) != every_acl_has)
    return std::nullopt;
  return entries;
}

acl_entries entries_of_mode(unsigned mode) {
  acl_entries entries;
  entries.user_obj = (mode >> 6) & 7u;
  entries.group_obj = (mode >> 3) & 7u;
  entries.other = mode & 7u;
  return entries;
}

}  // namespace

unsigned permission_bits_of(std::string_view acl) {
  const std::optional<acl_entries> entries = entries_of(acl);
  if (!entries)
    return 0;
  return (entries->user_obj << 6) | (entries->mask.value_or(entries->group_obj) << 3) |
         entries->other;
}

namespace {

// The entries as Linux reads them, each masked and the mask gone. Linux
// reads the ACL only where the mode's group bits (the mask, or the owning
// group without one) are not empty: elsewhere the named entries do
// nothing, and the owning group gets those empty bits.
acl_entries as_judged(acl_entries acl) {
  const unsigned group_class = acl.mask.value_or(acl.group_obj);
  if (group_class == 0)
    return entries_of_mode((acl.user_obj << 6) | acl.other);
  for (acl_entry& entry : acl.named)
    entry.permissions &= group_class;
  acl.group_obj &= group_class;
  acl.mask.reset();
  return acl;
}

// The entries of `acl` as the kernel reads them, or, where there is none,
// those of `mode`; false where `acl` is not an ACL of the kernel's form.
bool judged_entries(std::string_view acl, unsigned mode, acl_entries& judged) {
  if (acl.empty()) {
    judged = entries_of_mode(mode);
    return true;
  }
  const std::optional<acl_entries> read = entries_of(acl);
  if (!read)
    return false;
  judged = as_judged(*read);
  return true;
}

bool within(unsigned rights, unsigned of) {
  return (rights & ~of) == 0;
}

// The rule, on entries as judged: see access_for_replacement. A request is
// granted by one matching entry alone, so no entry may hold what two held.
acl_entries replacement_entries(const acl_entries& was, record_owner earlier, record_owner now,
                                bool& narrowed) {
  const bool owner_changed = earlier.user != now.user;
  const bool group_changed = earlier.group != now.group;
  acl_entries next;
  next.user_obj = was.user_obj;
  next.group_obj = was.group_obj;
  next.other = was.other;
  std::optional<unsigned> earlier_group_named;
  std::optional<unsigned> new_group_named;
  for (const acl_entry& entry : was.named) {
    // The owner's own named entry is never read.
    const bool owners = entry.id == now.user || (owner_changed && entry.id == earlier.user);
    if (entry.tag == tag_user && owners)
      continue;
    if (group_changed && entry.tag == tag_group && entry.id == earlier.group)
      earlier_group_named = entry.permissions;
    else if (group_changed && entry.tag == tag_group && entry.id == now.group)
      new_group_named = entry.permissions;
    else
      next.named.push_back(entry);
  }
  if (owner_changed && earlier.user != unknown_id)
    next.named.push_back({tag_user, was.user_obj, earlier.user});
  if (!group_changed)
    return next;
  unsigned kept = was.group_obj;
  if (earlier_group_named && within(kept, *earlier_group_named))
    kept = *earlier_group_named;
  else if (earlier_group_named && !within(*earlier_group_named, kept))
    narrowed = true;
  if (earlier.group != unknown_id)
    next.named.push_back({tag_group, kept, earlier.group});
  if (new_group_named) {
    next.group_obj = *new_group_named;
    return next;
  }
  // A member of the new group was judged by the named groups it is also in,
  // the earlier one among them, and by "other" where it was in none.
  unsigned bound = was.other;
  for (const acl_entry& entry : next.named)
    if (entry.tag == tag_group)
      bound &= entry.permissions;
  next.group_obj = bound;
  narrowed = narrowed || bound != was.other;
  return next;
}

// Narrows every class that a process of the unknown `rights` may fall into
// once it is named by no entry: "other", and where it is a user, who may be
// a member of any group, the owning group and the named groups too. A
// named user is someone else, known here. A member of an unknown group was
// granted by any group entry of its own, so the others need no narrowing,
// but it may lose by any of them.
void narrow_for_unknown(acl_entries& acl, unsigned rights, bool is_user, bool& narrowed) {
  const auto bound = [&](unsigned& permissions, bool narrow) {
    const unsigned had = permissions;
    if (narrow)
      permissions &= rights;
    narrowed = narrowed || permissions != had || permissions != rights;
  };
  bound(acl.other, true);
  bound(acl.group_obj, is_user);
  for (acl_entry& entry : acl.named)
    if (entry.tag == tag_group)
      bound(entry.permissions, is_user);
}

bool is_unknown(unsigned id, unsigned overflow) {
  return id == unknown_id || id == overflow;
}

// Takes out of `was` (as judged) every entry that names someone not known
// here, and narrows what those it named may now fall into. An unknown owner
// or group becomes unknown_id in `earlier`, so that no entry names it.
void forget_the_unknown(acl_entries& was, record_owner& earlier, const runner_facts& runner,
                        bool& narrowed) {
  std::vector<acl_entry> unknown;
  std::vector<acl_entry> known;
  for (const acl_entry& entry : was.named) {
    const unsigned overflow = entry.tag == tag_user ? runner.overflow_user : runner.overflow_group;
    (is_unknown(entry.id, overflow) ? unknown : known).push_back(entry);
  }
  was.named = known;
  for (const acl_entry& entry : unknown) {
    narrow_for_unknown(was, entry.permissions, entry.tag == tag_user, narrowed);
  }
  if (is_unknown(earlier.user, runner.overflow_user)) {
    earlier.user = unknown_id;
    narrow_for_unknown(was, was.user_obj, true, narrowed);
  }
  if (is_unknown(earlier.group, runner.overflow_group)) {
    earlier.group = unknown_id;
    narrow_for_unknown(was, was.group_obj, false, narrowed);
  }
}

bool names_the_unknown(std::string_view acl, record_owner earlier, const runner_facts& runner) {
  if (is_unknown(earlier.user, runner.overflow_user) ||
      is_unknown(earlier.group, runner.overflow_group))
    return true;
  const std::optional<acl_entries> entries = entries_of(acl);
  if (!entries)
    return false;
  return std::any_of(entries->named.begin(), entries->named.end(), [&](const acl_entry& entry) {
    return is_unknown(entry.id,
                      entry.tag == tag_user ? runner.overflow_user : runner.overflow_group);
  });
}

// The same without ACLs: whoever may fall into a class of the mode gets no
// more than each of them had.
acl_entries without_named_entries(acl_entries acl, bool& narrowed) {
  unsigned users = 7;
  unsigned groups = 7;
  for (const acl_entry& entry : acl.named)
    (entry.tag == tag_user ? users : groups) &= entry.permissions;
  const unsigned owning = acl.group_obj & users;
  const unsigned others = acl.other & users & groups;
  bool exact = owning == acl.group_obj && others == acl.other;
  for (const acl_entry& entry : acl.named) {
    // A named user may be in the new group or not; a named group's member
    // in it too was judged by either entry.
    const bool as_a_member =
        entry.tag == tag_user ? entry.permissions == owning : within(entry.permissions, owning);
    exact = exact && entry.permissions == others && as_a_member;
  }
  narrowed = narrowed || !exact;
  acl.group_obj = owning;
  acl.other = others;
  acl.named.clear();
  return acl;
}

// Entries ordered as the kernel takes them: by tag, named ones by id. The
// mask grants what the entries do, so that each entry means what it says,
// and is never empty, which would switch the named entries off.
std::string acl_bytes(const acl_entries& acl, unsigned mask) {
  std::vector<acl_entry> entries = acl.named;
  entries.push_back({tag_user_obj, acl.user_obj, no_id});
  entries.push_back({tag_group_obj, acl.group_obj, no_id});
  entries.push_back({tag_mask, mask, no_id});
  entries.push_back({tag_other, acl.other, no_id});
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

// A write in place by a process without CAP_FSETID clears setuid, and
// setgid where the group class executes or the writer is not in the group;
// a replacement whose group class executes where the earlier one did not
// would give setgid a meaning it did not have. Neither bit may speak for an
// owner or group the record no longer has.
unsigned special_bits(unsigned earlier_mode, unsigned group_class, bool owner_kept, bool group_kept,
                      const runner_facts& runner) {
  unsigned bits = earlier_mode & 07000u;
  if (!owner_kept)
    bits &= ~static_cast<unsigned>(S_ISUID);
  if (!group_kept)
    bits &= ~static_cast<unsigned>(S_ISGID);
  if (runner.keeps_special_bits)
    return bits;
  bits &= ~static_cast<unsigned>(S_ISUID);
  if ((earlier_mode & S_IXGRP) != 0 || !runner.in_earlier_group || (group_class & 1u) != 0)
    bits &= ~static_cast<unsigned>(S_ISGID);
  return bits;
}

}  // namespace

std::optional<replacement_access> access_for_replacement(unsigned earlier_mode,
                                                         std::string_view earlier_acl,
                                                         record_owner earlier, record_owner now,
                                                         const runner_facts& runner) {
  replacement_access access;
  const bool owner_kept = earlier.user == now.user;
  const bool group_kept = earlier.group == now.group;
  if (owner_kept && group_kept && !names_the_unknown(earlier_acl, earlier, runner)) {
    access.acl = std::string(earlier_acl);
    const unsigned group_class = (earlier_mode >> 3) & 7u;
    access.mode =
        (earlier_mode & 0777u) | special_bits(earlier_mode, group_class, true, true, runner);
    return access;
  }
  acl_entries judged;
  if (!judged_entries(earlier_acl, earlier_mode, judged))
    return std::nullopt;
  forget_the_unknown(judged, earlier, runner, access.narrowed);
  acl_entries next = replacement_entries(judged, earlier, now, access.narrowed);
  if (!runner.acls_held)
    next = without_named_entries(next, access.narrowed);
  unsigned group_class = next.group_obj;
  if (!next.named.empty()) {
    for (const acl_entry& entry : next.named)
      group_class |= entry.permissions;
    if (group_class == 0)
      group_class = 4;  // any will do: every entry is empty
    access.acl = acl_bytes(next, group_class);
  }
  access.mode = (next.user_obj << 6) | (group_class << 3) | next.other |
                special_bits(earlier_mode, group_class, owner_kept && earlier.user != unknown_id,
                             group_kept && earlier.group != unknown_id, runner);
  return access;
}

std::optional<replacement_access> writers_access(unsigned directory_mode,
                                                 std::string_view directory_acl,
                                                 record_owner directory, record_owner made,
                                                 bool acls_held, record_owner unmapped) {
  acl_entries judged;
  if (!judged_entries(directory_acl, directory_mode, judged))
    return std::nullopt;
  const auto writes = [](unsigned permissions) { return (permissions & 2u) != 0 ? 6u : 0u; };
  const auto known = [&](unsigned tag, unsigned id) {
    return !is_unknown(id, tag == tag_user ? unmapped.user : unmapped.group);
  };
  const bool same_group = made.group == directory.group;
  acl_entries file;
  file.user_obj = 6;  // its maker, who may write the directory
  // A file left in the maker's own group must give that group nothing:
  // its members need not be the directory's writers.
  file.group_obj = same_group ? writes(judged.group_obj) : 0u;
  file.other = writes(judged.other);
  replacement_access access;
  if (!acls_held) {
    access.mode = 0600u | (file.group_obj << 3) | file.other;
    return access;
  }
  // The lock file's maker holds it as its owner, and the directory's owner
  // is named below with the owner's rights, whatever the entries said. An
  // id this user namespace does not map cannot be named (the kernel
  // refuses it), so those writers go without.
  const auto names_an_owner = [&](const acl_entry& entry) {
    return entry.tag == tag_user && (entry.id == made.user || entry.id == directory.user);
  };
  for (const acl_entry& entry : judged.named)
    if (known(entry.tag, entry.id) && !names_an_owner(entry))
      file.named.push_back({entry.tag, writes(entry.permissions), entry.id});
  if (made.user != directory.user && known(tag_user, directory.user))
    file.named.push_back({tag_user, writes(judged.user_obj), directory.user});
  if (!same_group && known(tag_group, directory.group))
    file.named.push_back({tag_group, writes(judged.group_obj), directory.group});
  unsigned mask = file.group_obj;
  for (const acl_entry& entry : file.named)
    mask |= entry.permissions;
  if (std::any_of(file.named.begin(), file.named.end(),
                  [](const acl_entry& entry) { return entry.permissions != 0; }))
    access.acl = acl_bytes(file, mask);
  access.mode = 0600u | ((access.acl.empty() ? file.group_obj : mask) << 3) | file.other;
  return access;
}

std::optional<bool> opens_to_non_writers(unsigned file_mode, std::string_view file_acl,
                                         record_owner file, unsigned directory_mode,
                                         std::string_view directory_acl, record_owner directory) {
  acl_entries opener;
  acl_entries writer;
  if (!judged_entries(file_acl, file_mode, opener) ||
      !judged_entries(directory_acl, directory_mode, writer))
    return std::nullopt;
  const auto opens = [](unsigned permissions) { return (permissions & 6u) != 0; };
  const auto writes = [](unsigned permissions) { return (permissions & 2u) != 0; };
  // Whether the directory lets `id` write by name or by its class; a user
  // who writes it only as a member of a group cannot be told from here.
  const auto writes_as = [&](unsigned tag, unsigned id) {
    const unsigned owner = tag == tag_user ? directory.user : directory.group;
    if (id == owner && writes(tag == tag_user ? writer.user_obj : writer.group_obj))
      return true;
    for (const acl_entry& entry : writer.named)
      if (entry.tag == tag && entry.id == id && writes(entry.permissions))
        return true;
    return writes(writer.other);
  };
  if (opens(opener.other) && !writes(writer.other))
    return true;
  if (opens(opener.group_obj) && !writes_as(tag_group, file.group))
    return true;
  for (const acl_entry& entry : opener.named)
    if (opens(entry.permissions) && !writes_as(entry.tag, entry.id))
      return true;
  return false;
}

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

// What the kernel lets this process do to a file it does not own, read
// once. Linux says it by capabilities, which a root in a container may
// lack and a user may hold; elsewhere root may do all of it.
struct process_rights {
  bool gives_owners;        // CAP_CHOWN
  bool keeps_special_bits;  // CAP_FSETID
  bool changes_any_mode;    // CAP_FOWNER
};

#if defined(__linux__)
// The effective set; none where the kernel will not say (a seccomp filter
// that refuses capget), which can only take rights away.
std::uint64_t effective_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0)
    return 0;
  return data[0].effective | (static_cast<std::uint64_t>(data[1].effective) << 32);
}
#endif

const process_rights& rights_of_process() {
  static const process_rights rights = [] {
#if defined(__linux__)
    const std::uint64_t held = effective_capabilities();
    const auto has = [&](int capability) { return ((held >> capability) & 1u) != 0; };
    return process_rights{has(CAP_CHOWN), has(CAP_FSETID), has(CAP_FOWNER)};
#else
    const bool root = ::geteuid() == 0;
    return process_rights{root, root, root};
#endif
  }();
  return rights;
}

// The ids that stand for everyone this process cannot see, where it cannot
// see everyone: inside a user namespace that maps only some ids, the
// kernel shows each unmapped owner as its overflow id, and an owner given
// to that id would be a host user the namespace happens to map there.
struct overflow_ids {
  unsigned user = unknown_id;
  unsigned group = unknown_id;
};

#if defined(__linux__)
// Reads the start of a file of /proc into `line`; false, with errno, where
// it cannot. Its errors decide who a record's owner is, so they fail it,
// but for ENOENT: no /proc, where nothing tells a namespace apart.
bool start_of(const char* path, std::string& line) {
  unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid())
    return false;
  char buffer[128];
  ssize_t got = -1;
  for (int tries = 0; tries < interrupted_call_tries && got < 0; ++tries) {
    got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno != EINTR)
      return false;
  }
  if (got < 0)
    return false;
  line.assign(buffer, static_cast<std::size_t>(got));
  return true;
}

// The decimal numbers at the start of `text`, up to the first byte that
// is neither a digit nor white space.
std::vector<unsigned long long> numbers_in(const std::string& text) {
  std::vector<unsigned long long> numbers;
  const char* at = text.c_str();
  for (;;) {
    while (*at == ' ' || *at == '\t' || *at == '\n')
      ++at;
    if (*at < '0' || *at > '9')
      return numbers;
    char* end = nullptr;
    numbers.push_back(std::strtoull(at, &end, 10));
    at = end;
  }
}

// Whether the map (/proc/self/uid_map or gid_map) maps every id to itself,
// as the first user namespace does: one line that says so.
bool maps_every_id(const char* map, bool& every) {
  std::string text;
  every = true;
  if (!start_of(map, text))
    return errno == ENOENT;
  every = numbers_in(text) == std::vector<unsigned long long>{0, 0, 0xffffffffull};
  return true;
}

// The overflow id in `path`; the kernel's default where it says nothing.
bool overflow_id(const char* path, unsigned& id) {
  std::string text;
  id = 65534;
  if (!start_of(path, text))
    return errno == ENOENT;
  const std::vector<unsigned long long> numbers = numbers_in(text);
  if (!numbers.empty() && numbers[0] < unknown_id)
    id = static_cast<unsigned>(numbers[0]);
  return true;
}

bool find_overflow_ids(overflow_ids& ids) {
  bool every_user = true;
  bool every_group = true;
  if (!maps_every_id("/proc/self/uid_map", every_user) ||
      !maps_every_id("/proc/self/gid_map", every_group))
    return false;
  if (!every_user && !overflow_id("/proc/sys/kernel/overflowuid", ids.user))
    return false;
  return every_group || overflow_id("/proc/sys/kernel/overflowgid", ids.group);
}
#else
bool find_overflow_ids(overflow_ids&) {
  return true;
}
#endif

// Read once it has been read whole.
bool overflow_ids_of_process(overflow_ids& ids) {
  static overflow_ids found;
  static bool known = false;
  if (!known)
    known = find_overflow_ids(found);
  ids = found;
  return known;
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

// Whether the process is a member of `group`, as the kernel asks it.
bool is_member(gid_t group) {
  if (::getegid() == group)
    return true;
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
  const int listed = count > 0 ? ::getgroups(count, groups.data()) : 0;
  return std::find(groups.begin(), groups.begin() + std::max(listed, 0), group) !=
         groups.begin() + std::max(listed, 0);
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

bool give_writers_access(int fd, int directory_fd, const std::string& directory_path) {
  struct stat directory;
  struct stat made;
  overflow_ids unmapped;
  if (::fstat(directory_fd, &directory) != 0 || ::fstat(fd, &made) != 0 ||
      !overflow_ids_of_process(unmapped))
    return false;
  std::string directory_acl;
  std::string current;
#if defined(__linux__)
  bool held = true;
  if (!read_directory_attribute(directory_fd, directory_path, access_acl_name, directory_acl)) {
    if (errno != ENODATA && !not_held(errno))
      return false;
    directory_acl.clear();
  }
  if (!read_access_acl(fd, current, held))
    return false;
#else
  (void)directory_path;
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

bool opens_to_non_writers(int fd, int directory_fd, const std::string& directory_path) {
  struct stat directory;
  struct stat file;
  if (::fstat(directory_fd, &directory) != 0 || ::fstat(fd, &file) != 0)
    return true;
  std::string directory_acl;
  std::string file_acl;
#if defined(__linux__)
  bool held = true;
  if (!read_directory_attribute(directory_fd, directory_path, access_acl_name, directory_acl)) {
    if (errno != ENODATA && !not_held(errno))
      return true;
    directory_acl.clear();
  }
  if (!read_access_acl(fd, file_acl, held))
    return true;
#else
  (void)directory_path;
#endif
  return opens_to_non_writers(file.st_mode, file_acl, {file.st_uid, file.st_gid}, directory.st_mode,
                              directory_acl, {directory.st_uid, directory.st_gid})
      .value_or(true);
}
