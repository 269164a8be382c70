#include "access_rule.hpp"

#include "kernel_access_model.hpp"

#include <gtest/gtest.h>

#include <random>

#include <optional>
#include <string>
#include <vector>

namespace {

using kernel_model::entry;
using kernel_model::user_obj, kernel_model::user, kernel_model::group_obj, kernel_model::group,
    kernel_model::mask, kernel_model::other;
constexpr unsigned any = kernel_model::no_id;

std::string acl_of(const std::vector<entry>& entries, unsigned version = 2) {
  return kernel_model::acl_bytes(entries, version);
}

TEST(RecordAccess, AFileTakesItsDirectorysDefaultAclLessWhatItsModeWithholds) {
  const std::vector<entry> named_user_rwx = {
      {user_obj, 7, any}, {user, 7, 65534}, {group_obj, 5, any}, {mask, 7, any}, {other, 5, any}};
  const std::vector<entry> minimal = {{user_obj, 7, any}, {group_obj, 7, any}, {other, 7, any}};
  struct row {
    const char* what;
    std::vector<entry> default_acl;
    unsigned mode;
    std::vector<entry> expected;
  };
  const std::vector<row> rows = {
      {"0666 keeps named users and groups, masks the mask",
       named_user_rwx,
       0666,
       {{user_obj, 6, any},
        {user, 7, 65534},
        {group_obj, 5, any},
        {mask, 6, any},
        {other, 4, any}}},
      {"0600 leaves only the owner",
       named_user_rwx,
       0600,
       {{user_obj, 6, any},
        {user, 7, 65534},
        {group_obj, 5, any},
        {mask, 0, any},
        {other, 0, any}}},
      {"without a mask the owning group is masked",
       minimal,
       0640,
       {{user_obj, 6, any}, {group_obj, 4, any}, {other, 0, any}}},
      {"a named group stays",
       {{user_obj, 6, any}, {group, 6, 100}, {group_obj, 0, any}, {mask, 6, any}, {other, 0, any}},
       0666,
       {{user_obj, 6, any}, {group, 6, 100}, {group_obj, 0, any}, {mask, 6, any}, {other, 0, any}}},
  };
  for (const row& r : rows)
    EXPECT_EQ(acl_of(r.expected), inherited_access_acl(acl_of(r.default_acl), r.mode)) << r.what;
}

TEST(RecordAccess, WhatIsNotAnAclGivesNothing) {
  const std::string one_entry = acl_of({{user_obj, 7, any}});
  for (const std::string& bytes :
       {std::string(), std::string("\x02\x00\x00", 3), acl_of({{user_obj, 7, any}}, 1),
        one_entry.substr(0, one_entry.size() - 1)})
    EXPECT_EQ(std::nullopt, inherited_access_acl(bytes, 0666)) << bytes.size() << " bytes";
}

// The rule for a record whose owner or group a run cannot keep, judged by
// the kernel's own check over a small universe: users 1-4 and groups 11-14
// may own a record or be named in its ACL, user 5 and group 15 never are,
// and each user is tried in every set of groups. Drawn ACLs take every tag,
// named users and groups, with and without a mask (an empty one too), any
// permissions.
namespace km = kernel_model;

struct drawn_record {
  km::file earlier;
  record_owner now;
  runner_facts runner;
};

drawn_record draw(std::mt19937& random) {
  const auto pick = [&](unsigned low, unsigned count) {
    return low + static_cast<unsigned>(random() % count);
  };
  const auto chance = [&](unsigned in) { return random() % in == 0; };
  drawn_record d;
  d.earlier.owner = pick(1, 4);
  d.earlier.group = pick(11, 4);
  d.now = {chance(3) ? d.earlier.owner : pick(1, 4), chance(3) ? d.earlier.group : pick(11, 4)};
  d.runner = {chance(8), !chance(2), !chance(4)};
  const unsigned owner = pick(0, 8), owning = pick(0, 8), others = pick(0, 8);
  std::vector<km::entry> named;
  for (unsigned id = 1; id <= 4; ++id)
    if (chance(3))
      named.push_back({km::user, pick(0, 8), id});
  for (unsigned id = 11; id <= 14; ++id)
    if (chance(3))
      named.push_back({km::group, pick(0, 8), id});
  const bool has_mask = !named.empty() || chance(2);
  const unsigned mask = pick(0, 8);
  d.earlier.mode = (owner << 6) | ((has_mask ? mask : owning) << 3) | others | (pick(0, 8) << 9);
  if (!chance(4))
    return d;  // the mode alone
  d.earlier.acl.push_back({km::user_obj, owner, km::no_id});
  for (const km::entry& e : named)
    if (e.tag == km::user)
      d.earlier.acl.push_back(e);
  d.earlier.acl.push_back({km::group_obj, owning, km::no_id});
  for (const km::entry& e : named)
    if (e.tag == km::group)
      d.earlier.acl.push_back(e);
  if (has_mask)
    d.earlier.acl.push_back({km::mask, mask, km::no_id});
  d.earlier.acl.push_back({km::other, others, km::no_id});
  return d;
}

std::vector<km::process> every_process() {
  std::vector<km::process> processes;
  for (unsigned user = 1; user <= 5; ++user)
    for (unsigned set = 0; set < 32; ++set) {
      km::process p{user, {}};
      for (unsigned bit = 0; bit < 5; ++bit)
        if ((set & (1u << bit)) != 0)
          p.groups.push_back(11 + bit);
      processes.push_back(p);
    }
  return processes;
}

// The replacement as the kernel sees it once the run has set its mode and
// ACL.
km::file replacement_of(const drawn_record& d, const replacement_access& access) {
  return {d.now.user, d.now.group, access.mode, km::entries_of(access.acl)};
}

// Each entry's permissions as the kernel applies them: masked, and none
// where the mode's group bits switch the ACL off.
unsigned effective(const km::file& f, unsigned tag, unsigned id) {
  unsigned mask = 7;
  unsigned found = 0;
  for (const km::entry& e : f.acl) {
    if (e.tag == km::mask)
      mask = e.permissions;
    if (e.tag == tag && (e.id == id || tag == km::group_obj))
      found = e.permissions;
  }
  return (f.mode & 070) == 0 ? 0 : found & mask;
}

// The permissions of the entry with `tag`, as stored; 8 where there is none.
unsigned stored_permissions(const km::file& f, unsigned tag) {
  for (const km::entry& e : f.acl)
    if (e.tag == tag)
      return e.permissions;
  return 8;
}

bool has_named_entries(const km::file& f) {
  return (f.mode & 070) != 0 && std::any_of(f.acl.begin(), f.acl.end(), [](const km::entry& e) {
           return e.tag == km::user || e.tag == km::group;
         });
}

TEST(RecordAccess, AReplacementGrantsNobodyButItsRunnerMoreAndSaysWhenItGrantsLess) {
  // The same cases on every run, so that a failure can be replayed.
  std::mt19937 random(20261225);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
  const std::vector<km::process> processes = every_process();
  for (int drawn = 0; drawn < 20000; ++drawn) {
    const drawn_record d = draw(random);
    const std::optional<replacement_access> computed =
        access_for_replacement(d.earlier.mode, d.earlier.acl.empty() ? "" : acl_of(d.earlier.acl),
                               {d.earlier.owner, d.earlier.group}, d.now, d.runner);
    if (!computed) {
      ADD_FAILURE() << "case " << drawn << " has no access";
      continue;
    }
    const replacement_access& access = *computed;
    const km::file after = replacement_of(d, access);
    SCOPED_TRACE(testing::Message()
                 << "case " << drawn << ": mode " << std::oct << d.earlier.mode << " to "
                 << access.mode << std::dec << ", owner " << d.earlier.owner << ":"
                 << d.earlier.group << " to " << d.now.user << ":" << d.now.group);
    const bool owner_kept = d.now.user == d.earlier.owner;
    const bool group_kept = d.now.group == d.earlier.group;
    if (!d.runner.acls_held && !(owner_kept && group_kept)) {
      EXPECT_EQ("", access.acl);
    }
    // The kernel makes the mode show the ACL; the run must set the same.
    if (!access.acl.empty() && !(owner_kept && group_kept)) {
      EXPECT_EQ((access.mode >> 6) & 7, stored_permissions(after, km::user_obj));
      EXPECT_EQ((access.mode >> 3) & 7, stored_permissions(after, km::mask));
      EXPECT_EQ(access.mode & 7, stored_permissions(after, km::other));
    }
    bool lost = false;
    for (const km::process& p : processes) {
      if (p.user == d.now.user)
        continue;  // the owner may change the access anyway
      // Where the ACL can say it, everyone keeps what they had.
      const bool exact = d.runner.acls_held &&
                         (p.user == d.earlier.owner ||
                          (!has_named_entries(d.earlier) && (group_kept || !p.in(d.now.group))));
      for (unsigned want = 1; want <= 7; ++want) {
        const bool before = km::grants(d.earlier, p, want);
        const bool now = km::grants(after, p, want);
        EXPECT_FALSE(now && !before) << "user " << p.user << " gains " << want;
        if (exact) {
          EXPECT_EQ(before, now) << "user " << p.user << " request " << want;
        }
        lost = lost || (before && !now);
      }
    }
    EXPECT_EQ(lost, access.narrowed);
    // The earlier group keeps one of its two entries whole, never both.
    if (!group_kept && d.runner.acls_held && has_named_entries(d.earlier)) {
      const unsigned kept = effective(after, km::group, d.earlier.group);
      EXPECT_TRUE(kept == effective(d.earlier, km::group_obj, 0) ||
                  kept == effective(d.earlier, km::group, d.earlier.group))
          << kept;
    }
    // setuid survives a write that keeps special bits, and the owner,
    // alone; setgid such a write that keeps the group, or one by a member
    // of the group on a record whose group class never executes.
    const bool setgid_kept =
        group_kept &&
        (d.runner.keeps_special_bits ||
         (d.runner.in_earlier_group && (d.earlier.mode & 010) == 0 && (access.mode & 010) == 0));
    EXPECT_EQ((d.earlier.mode & 02000) != 0 && setgid_kept, (access.mode & 02000) != 0);
    EXPECT_EQ((d.earlier.mode & 04000) != 0 && d.runner.keeps_special_bits && owner_kept,
              (access.mode & 04000) != 0);
  }
}

// Inside a user namespace that maps only some ids, every owner, group and
// ACL entry the namespace does not map shows as its overflow id (or, in an
// ACL, as no id at all). Here user 5 and group 15 are such: the tool sees
// 99 and 199, the overflow ids, or no id, while the kernel judges the real
// ones. Nobody, user 5 and the members of group 15 among them, may gain.
TEST(RecordAccess, WhoAUserNamespaceHidesIsNamedByNoEntryAndGainsNothing) {
  constexpr unsigned hidden_user = 5, hidden_group = 15;
  constexpr unsigned overflow_user = 99, overflow_group = 199;
  std::mt19937 random(20270101);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
  const std::vector<km::process> processes = every_process();
  for (int drawn = 0; drawn < 20000; ++drawn) {
    drawn_record d = draw(random);
    const bool hide_owner = random() % 2 == 0;
    const bool hide_group = !hide_owner || random() % 2 == 0;
    const bool as_no_id = random() % 2 == 0;
    if (hide_owner)
      d.earlier.owner = hidden_user;
    if (hide_group)
      d.earlier.group = hidden_group;
    if (!d.earlier.acl.empty()) {
      if (random() % 2 == 0)
        d.earlier.acl.insert(d.earlier.acl.begin() + 1,
                             {km::user, static_cast<unsigned>(random() % 8), hidden_user});
      const auto group_obj_at =
          std::find_if(d.earlier.acl.begin(), d.earlier.acl.end(),
                       [](const km::entry& e) { return e.tag == km::group_obj; });
      if (random() % 2 == 0)
        d.earlier.acl.insert(group_obj_at + 1,
                             {km::group, static_cast<unsigned>(random() % 8), hidden_group});
    }
    d.runner.overflow_user = overflow_user;
    d.runner.overflow_group = overflow_group;
    // What the tool reads: the hidden ids as the namespace shows them.
    std::vector<km::entry> shown = d.earlier.acl;
    for (km::entry& e : shown)
      if (e.id == hidden_user || e.id == hidden_group)
        e.id = as_no_id ? unknown_id : (e.tag == km::user ? overflow_user : overflow_group);
    const record_owner seen{hide_owner ? overflow_user : d.earlier.owner,
                            hide_group ? overflow_group : d.earlier.group};
    const std::optional<replacement_access> computed = access_for_replacement(
        d.earlier.mode, shown.empty() ? "" : acl_of(shown), seen, d.now, d.runner);
    ASSERT_TRUE(computed) << "case " << drawn;
    const km::file after = replacement_of(d, *computed);
    SCOPED_TRACE(testing::Message()
                 << "case " << drawn << ": mode " << std::oct << d.earlier.mode << " to "
                 << computed->mode << std::dec << " owner " << d.earlier.owner << ":"
                 << d.earlier.group << " to " << d.now.user << ":" << d.now.group << " acl "
                 << d.earlier.acl.size() << " entries");
    for (const km::entry& e : after.acl)
      EXPECT_TRUE(e.id != unknown_id || e.tag == km::user_obj || e.tag == km::group_obj ||
                  e.tag == km::mask || e.tag == km::other);
    for (const km::entry& e : after.acl)
      EXPECT_TRUE(e.id != overflow_user && e.id != overflow_group) << e.id;
    bool lost = false;
    for (const km::process& p : processes) {
      if (p.user == d.now.user)
        continue;
      for (unsigned want = 1; want <= 7; ++want) {
        const bool before = km::grants(d.earlier, p, want);
        const bool now = km::grants(after, p, want);
        EXPECT_FALSE(now && !before) << "user " << p.user << " gains " << want;
        lost = lost || (before && !now);
      }
    }
    // Said where someone may have lost; never silent where someone did.
    if (lost) {
      EXPECT_TRUE(computed->narrowed);
    }
    EXPECT_TRUE(!hide_owner || (computed->mode & 04000) == 0);
    EXPECT_TRUE(!hide_group || (computed->mode & 02000) == 0);
  }
}

// A lock file opens for reading and writing to whoever may write its
// directory, by the mode's classes or by name, and to nobody else.
TEST(RecordAccess, ALockFileOpensToTheDirectorysWritersAlone) {
  constexpr unsigned owner = 2001, maker_root = 0, share = 3000, named = 2003;
  const std::string named_writer = acl_of(
      {{user_obj, 7, any}, {user, 7, named}, {group_obj, 5, any}, {mask, 7, any}, {other, 5, any}});
  const std::string masked_off = acl_of(
      {{user_obj, 7, any}, {user, 7, named}, {group_obj, 5, any}, {mask, 5, any}, {other, 5, any}});
  struct row {
    const char* what;
    unsigned directory_mode;
    std::string directory_acl;
    record_owner made;
    std::string acl;
    unsigned mode;
  };
  const std::vector<row> rows = {
      {"the owner's own directory", 040755, "", {owner, share}, "", 0600},
      {"a directory its group writes", 042775, "", {owner, share}, "", 0660},
      {"one everyone writes", 040777, "", {owner, share}, "", 0666},
      {"a named writer",
       040775,
       named_writer,
       {owner, share},
       acl_of({{user_obj, 6, any},
               {user, 6, named},
               {group_obj, 0, any},
               {mask, 6, any},
               {other, 0, any}}),
       0660},
      {"a named entry the mask holds back writes nothing",
       040755,
       masked_off,
       {owner, share},
       "",
       0600},
      {"the directory's owner, when another made the file",
       040755,
       "",
       {maker_root, share},
       acl_of({{user_obj, 6, any},
               {user, 6, owner},
               {group_obj, 0, any},
               {mask, 6, any},
               {other, 0, any}}),
       0660},
      {"another group: the mode's classes alone, no name",
       042775,
       masked_off,
       {owner, 4000},
       "",
       0600},
      // The maker's own group need not write the directory: it gets nothing,
      // and the directory's group is named instead.
      {"another group, the mode's group writing",
       042775,
       "",
       {maker_root, 4000},
       acl_of({{user_obj, 6, any},
               {user, 6, owner},
               {group_obj, 0, any},
               {group, 6, share},
               {mask, 6, any},
               {other, 0, any}}),
       0660},
  };
  for (const row& r : rows) {
    const std::optional<replacement_access> access =
        writers_access(r.directory_mode, r.directory_acl, {owner, share}, r.made, true);
    if (!access) {
      ADD_FAILURE() << r.what << ": no access was given";
      continue;
    }
    EXPECT_EQ(r.acl, access->acl) << r.what;
    EXPECT_EQ(r.mode, access->mode) << r.what;
  }
  const std::optional<replacement_access> without =
      writers_access(040775, named_writer, {owner, share}, {owner, share}, false);
  if (!without) {
    ADD_FAILURE() << "no access was given where no ACL is held";
    return;
  }
  EXPECT_EQ("", without->acl);
  EXPECT_EQ(0600u, without->mode) << "where no ACL is held, a named writer cannot be named";
  EXPECT_EQ(0600u, writers_access(042775, "", {owner, share}, {owner, 4000}, false)
                       .value_or(replacement_access{})
                       .mode)
      << "without ACLs, a group of the maker's own gets nothing";
}

// In a user namespace that maps only some ids (a rootless container), the
// kernel shows the others as its overflow ids and refuses an ACL that names
// one: the lock file names none of them, so a first run there can make it.
TEST(RecordAccess, ALockFileNamesNoIdTheNamespaceCannotMap) {
  constexpr unsigned overflow = 65534, runner = 0, named = 2003;
  const std::string named_and_unmapped = acl_of({{user_obj, 7, any},
                                                 {user, 7, named},
                                                 {user, 7, overflow},
                                                 {group_obj, 7, any},
                                                 {group, 7, overflow},
                                                 {mask, 7, any},
                                                 {other, 5, any}});
  struct row {
    const char* what;
    std::string directory_acl;
    record_owner directory;
    record_owner made;
    std::string acl;
    unsigned mode;
  };
  const std::vector<row> rows = {
      {"an unmapped owner and group", "", {overflow, overflow}, {runner, runner}, "", 0600},
      {"an unmapped group beside a mapped owner",
       "",
       {runner, overflow},
       {runner, runner},
       "",
       0600},
      {"named entries, one of them unmapped",
       named_and_unmapped,
       {overflow, overflow},
       {runner, runner},
       acl_of({{user_obj, 6, any},
               {user, 6, named},
               {group_obj, 0, any},
               {mask, 6, any},
               {other, 0, any}}),
       0660},
  };
  for (const row& r : rows) {
    const std::optional<replacement_access> access =
        writers_access(042775, r.directory_acl, r.directory, r.made, true, {overflow, overflow});
    if (!access) {
      ADD_FAILURE() << r.what << ": no access was given";
      continue;
    }
    EXPECT_EQ(r.acl, access->acl) << r.what;
    EXPECT_EQ(r.mode, access->mode) << r.what;
  }
}

// Who may write a directory, as the kernel's check decides: a writer is
// waited for, whoever owns the lock file she holds.
TEST(RecordAccess, WhoMayWriteADirectory) {
  constexpr unsigned owner = 2001, share = 3000, member = 2004, named = 2003, outsider = 2002;
  const std::string named_writer = acl_of({{user_obj, 7, any},
                                           {user, 7, named},
                                           {group_obj, 5, any},
                                           {group, 7, 4000},
                                           {mask, 7, any},
                                           {other, 5, any}});
  const std::string masked = acl_of(
      {{user_obj, 7, any}, {user, 7, named}, {group_obj, 5, any}, {mask, 5, any}, {other, 5, any}});
  struct row {
    const char* what;
    process_identity who;
    unsigned mode;
    std::string acl;
    bool expected;
  };
  const std::vector<row> rows = {
      {"root", {0, 0, {}}, 040755, "", true},
      {"the owner", {owner, owner, {}}, 040755, "", true},
      {"the owner of a directory closed to her", {owner, share, {}}, 040575, "", false},
      {"a member of its group", {member, member, {share}}, 042775, "", true},
      {"a member where the group may only read", {member, share, {}}, 042755, "", false},
      {"anyone else", {outsider, outsider, {}}, 042775, "", false},
      {"anyone else where others write", {outsider, outsider, {}}, 041777, "", true},
      {"a named writer", {named, named, {}}, 040775, named_writer, true},
      {"a named group's member", {outsider, outsider, {4000}}, 040775, named_writer, true},
      {"a named writer the mask holds back", {named, named, {}}, 040755, masked, false},
  };
  for (const row& r : rows)
    EXPECT_EQ(r.expected, may_write(r.who, r.mode, r.acl, {owner, share})) << r.what;
}

// A lock file that someone the directory refuses writing may open (after a
// chmod -R o+rX, a setfacl given to the whole tree) could let a reader hold
// every run; one the directory's writers alone may open could not.
TEST(RecordAccess, ALockFileOpenToNonWritersIsTold) {
  constexpr unsigned owner = 2001, share = 3000, reader = 2003, writer = 2004;
  const std::string writer_named = acl_of({{user_obj, 7, any},
                                           {user, 7, writer},
                                           {group_obj, 5, any},
                                           {mask, 7, any},
                                           {other, 5, any}});
  const std::string file_names_writer = acl_of({{user_obj, 6, any},
                                                {user, 6, writer},
                                                {group_obj, 0, any},
                                                {mask, 6, any},
                                                {other, 0, any}});
  const std::string file_names_reader = acl_of({{user_obj, 6, any},
                                                {user, 4, reader},
                                                {group_obj, 0, any},
                                                {mask, 6, any},
                                                {other, 0, any}});
  const std::string masked_reader = acl_of({{user_obj, 6, any},
                                            {user, 4, reader},
                                            {group_obj, 0, any},
                                            {mask, 0, any},
                                            {other, 0, any}});
  struct row {
    const char* what;
    unsigned file_mode;
    std::string file_acl;
    unsigned directory_mode;
    std::string directory_acl;
    bool expected;
  };
  const std::vector<row> rows = {
      {"as made in the owner's own directory", 0100600, "", 040755, "", false},
      {"as made in a shared tree", 0100660, "", 042775, "", false},
      {"widened for others by chmod -R o+rX", 0100604, "", 040755, "", true},
      {"widened for the group the directory refuses", 0100640, "", 040755, "", true},
      {"others who may write the directory", 0100666, "", 040777, "", false},
      {"a named writer", 0100660, file_names_writer, 040775, writer_named, false},
      {"a named reader", 0100660, file_names_reader, 040775, writer_named, true},
      {"a named reader the mask holds back", 0100600, masked_reader, 040775, writer_named, false},
      {"a widened owner alone counts for nothing", 0100700, "", 040555, "", false},
  };
  for (const row& r : rows)
    EXPECT_EQ(r.expected, opens_to_non_writers(r.file_mode, r.file_acl, {owner, share},
                                               r.directory_mode, r.directory_acl, {owner, share}))
        << r.what;
  EXPECT_EQ(std::nullopt, opens_to_non_writers(0100600, std::string("\x02", 1), {owner, share},
                                               040755, "", {owner, share}));
}

TEST(RecordAccess, AKeptOwnerAndGroupKeepTheAclByteForByte) {
  const std::string acl = acl_of({{km::user_obj, 6, km::no_id},
                                  {km::user, 7, 4243},
                                  {km::group_obj, 4, km::no_id},
                                  {km::mask, 6, km::no_id},
                                  {km::other, 0, km::no_id}});
  const replacement_access kept =
      access_for_replacement(0100660, acl, {3001, 3101}, {3001, 3101}, {false, true, true})
          .value_or(replacement_access{});
  EXPECT_EQ(acl, kept.acl);
  EXPECT_EQ(0660u, kept.mode);
  EXPECT_FALSE(kept.narrowed);
  EXPECT_EQ(std::nullopt, access_for_replacement(0640, std::string("\x02\x00\x00\x00\x01", 5),
                                                 {1, 2}, {3, 4}, {false, false, true}));
}

}  // namespace
