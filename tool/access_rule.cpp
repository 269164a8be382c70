#include "access_rule.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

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

// The mode's bits as POSIX numbers them, without sys/stat.h's calls.
constexpr unsigned setuid_bit = 04000u;
constexpr unsigned setgid_bit = 02000u;
constexpr unsigned group_execute_bit = 00010u;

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
    bits &= ~setuid_bit;
  if (!group_kept)
    bits &= ~setgid_bit;
  if (runner.keeps_special_bits)
    return bits;
  bits &= ~setuid_bit;
  if ((earlier_mode & group_execute_bit) != 0 || !runner.in_earlier_group ||
      (group_class & 1u) != 0)
    bits &= ~setgid_bit;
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

std::optional<bool> may_write(const process_identity& who, unsigned directory_mode,
                              std::string_view directory_acl, record_owner directory) {
  acl_entries judged;
  if (!judged_entries(directory_acl, directory_mode, judged))
    return std::nullopt;
  const auto writes = [](unsigned permissions) { return (permissions & 2u) != 0; };
  if (who.user == 0)
    return true;
  if (who.user == directory.user)
    return writes(judged.user_obj);
  for (const acl_entry& entry : judged.named)
    if (entry.tag == tag_user && entry.id == who.user)
      return writes(entry.permissions);
  std::vector<unsigned> groups = who.groups;
  groups.push_back(who.group);
  const auto member = [&](unsigned group) {
    return std::find(groups.begin(), groups.end(), group) != groups.end();
  };
  bool matched = false;
  bool granted = false;
  if (member(directory.group)) {
    matched = true;
    granted = writes(judged.group_obj);
  }
  for (const acl_entry& entry : judged.named)
    if (entry.tag == tag_group && member(entry.id)) {
      matched = true;
      granted = granted || writes(entry.permissions);
    }
  if (matched)
    return granted;
  return writes(judged.other);
}
