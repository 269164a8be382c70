// Test support: Linux's access check for a process without capabilities, as
// fs/namei.c (acl_permission_check) and fs/posix_acl.c
// (posix_acl_permission) make it, to judge the ACLs a run gives against.
//
// Where it goes beyond acl(5): the ACL is read only where the mode's group
// bits are not empty; a group entry that holds the whole request decides
// it, masked, and a request no single matching entry holds is refused even
// where two entries hold it between them.
#ifndef VOVERODEDAZ_TESTS_KERNEL_ACCESS_MODEL_HPP
#define VOVERODEDAZ_TESTS_KERNEL_ACCESS_MODEL_HPP

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kernel_model {

constexpr unsigned user_obj = 0x01, user = 0x02, group_obj = 0x04, group = 0x08, mask = 0x10,
                   other = 0x20;
constexpr unsigned no_id = 0xffffffffu;

struct entry {
  unsigned tag;
  unsigned permissions;
  unsigned id;
};

// An ACL in the kernel's attribute form, from its entries in their order.
inline std::string acl_bytes(const std::vector<entry>& entries, unsigned version = 2) {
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

inline std::vector<entry> entries_of(const std::string& acl) {
  std::vector<entry> entries;
  const auto at = [&](std::size_t i, int size) {
    unsigned value = 0;
    for (int b = size; b-- > 0;)
      value = (value << 8) | static_cast<unsigned char>(acl[i + static_cast<std::size_t>(b)]);
    return value;
  };
  for (std::size_t i = 4; i + 8 <= acl.size(); i += 8)
    entries.push_back({at(i, 2), at(i + 2, 2), at(i + 4, 4)});
  return entries;
}

// What the kernel reads of a file.
struct file {
  unsigned owner;
  unsigned group;
  unsigned mode;
  std::vector<entry> acl;  // empty: none
};

struct process {
  unsigned user;
  std::vector<unsigned> groups;  // its fsgid among them
  bool in(unsigned group_id) const {
    return std::find(groups.begin(), groups.end(), group_id) != groups.end();
  }
};

inline bool holds(unsigned permissions, unsigned want) {
  return (permissions & want) == want;
}

// posix_acl_permission: the entry that decides, masked by a mask after it.
inline bool acl_grants(const std::vector<entry>& acl, const file& f, const process& who,
                       unsigned want) {
  const auto masked = [&](std::size_t decided) {
    for (std::size_t i = decided + 1; i < acl.size(); ++i)
      if (acl[i].tag == mask)
        return holds(acl[decided].permissions & acl[i].permissions, want);
    return holds(acl[decided].permissions, want);
  };
  bool found = false;
  for (std::size_t i = 0; i < acl.size(); ++i) {
    const entry& e = acl[i];
    if (e.tag == user && e.id == who.user)
      return masked(i);
    if ((e.tag == group_obj && who.in(f.group)) || (e.tag == group && who.in(e.id))) {
      found = true;
      if (holds(e.permissions, want))
        return masked(i);
    }
    if (e.tag == other)
      return !found && holds(e.permissions, want);
  }
  return false;
}

// Whether `who` may make the request `want` (r 4, w 2, x 1, asked at once,
// as an open for reading and writing asks) of `f`.
inline bool grants(const file& f, const process& who, unsigned want) {
  if (who.user == f.owner)
    return holds(f.mode >> 6, want);
  if (!f.acl.empty() && (f.mode & 070) != 0)
    return acl_grants(f.acl, f, who, want);
  if (who.in(f.group))
    return holds(f.mode >> 3, want);
  return holds(f.mode, want);
}

}  // namespace kernel_model

#endif
