#include "record_access.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct entry {
  unsigned tag;
  unsigned permissions;
  unsigned id;
};

// An ACL in the kernel's attribute form, from its entries.
std::string acl_of(const std::vector<entry>& entries, unsigned version = 2) {
  std::string bytes;
  const auto put = [&](unsigned value, int size) {
    for (int i = 0; i < size; ++i)
      bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  put(version, 4);
  for (const entry& e : entries) {
    put(e.tag, 2);
    put(e.permissions, 2);
    put(e.id, 4);
  }
  return bytes;
}

constexpr unsigned user_obj = 0x01, user = 0x02, group_obj = 0x04, group = 0x08, mask = 0x10,
                   other = 0x20, any = 0xffffffff;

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

// A record whose group becomes another gives that group no more than it
// gave everyone else; setuid, and setgid on a group-executable record,
// survive only a privileged write, as they survive a write in place.
constexpr bool group_kept = true, group_lost = false;
constexpr bool as_root = true, as_user = false;

TEST(RecordAccess, AReplacementsModeIsWhatAWriteInPlaceWouldLeave) {
  struct row {
    unsigned earlier;
    bool group;
    bool privileged;
    unsigned expected;
  };
  const row rows[] = {
      {0664, group_kept, as_user, 0664},   {0664, group_lost, as_user, 0644},
      {0662, group_lost, as_user, 0622},   {0640, group_lost, as_user, 0600},
      {0676, group_lost, as_user, 0666},   {0755, group_lost, as_user, 0755},
      {06755, group_kept, as_root, 06755}, {06755, group_kept, as_user, 0755},
      {02745, group_kept, as_user, 02745}, {01777, group_lost, as_user, 01777},
      {04755, group_lost, as_root, 04755},
  };
  for (const row& r : rows)
    EXPECT_EQ(r.expected, replacement_mode(r.earlier, r.group, r.privileged))
        << std::oct << r.earlier << (r.group ? " group kept" : " group lost")
        << (r.privileged ? " as root" : " as a user");
}

// alice's record, group alg (10), replaced by carol, whose group outg (20)
// it takes: outg's members get what they had, alg's keep theirs by name.
TEST(RecordAccess, AnAclForAnotherGroupGivesEachGroupWhatItHad) {
  constexpr unsigned alg = 10, outg = 20;
  struct row {
    const char* what;
    std::vector<entry> earlier;
    std::vector<entry> expected;
  };
  const std::vector<row> rows = {
      {"no named entry for the new group: it gets what others had",
       {{user_obj, 6, any}, {user, 6, 4243}, {group_obj, 6, any}, {mask, 6, any}, {other, 4, any}},
       {{user_obj, 6, any},
        {user, 6, 4243},
        {group_obj, 4, any},
        {group, 6, alg},
        {mask, 6, any},
        {other, 4, any}}},
      {"the new group named: it keeps what its entry gave, nothing",
       {{user_obj, 6, any}, {group_obj, 4, any}, {group, 0, outg}, {mask, 4, any}, {other, 4, any}},
       {{user_obj, 6, any},
        {group_obj, 0, any},
        {group, 4, alg},
        {group, 0, outg},
        {mask, 4, any},
        {other, 4, any}}},
      {"the earlier group named too: its entry gains the owning group's rights",
       {{user_obj, 6, any}, {group_obj, 4, any}, {group, 2, alg}, {mask, 6, any}, {other, 0, any}},
       {{user_obj, 6, any}, {group_obj, 0, any}, {group, 6, alg}, {mask, 6, any}, {other, 0, any}}},
      {"a plain 0646 record: outg keeps the write others had, alg its read",
       {{user_obj, 6, any}, {group_obj, 4, any}, {other, 6, any}},
       {{user_obj, 6, any}, {group_obj, 6, any}, {group, 4, alg}, {mask, 6, any}, {other, 6, any}}},
      {"a plain 0640 record: a mask for the named entry",
       {{user_obj, 6, any}, {group_obj, 4, any}, {other, 0, any}},
       {{user_obj, 6, any}, {group_obj, 0, any}, {group, 4, alg}, {mask, 4, any}, {other, 0, any}}},
  };
  for (const row& r : rows)
    EXPECT_EQ(acl_of(r.expected), acl_for_another_group(acl_of(r.earlier), alg, outg)) << r.what;
  EXPECT_EQ(std::nullopt, acl_for_another_group(std::string("\x02\x00\x00", 3), alg, outg));
  EXPECT_EQ(acl_of({{user_obj, 6, any}, {group_obj, 4, any}, {other, 6, any}}), acl_of_mode(0646));
}

}  // namespace
