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

}  // namespace
