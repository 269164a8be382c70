// What a run may do as the kernel grants it, not as its user id suggests:
// a root without some of root's capabilities, and an answer of "not held
// here" that only one of the two files gives.
#include "file_access.hpp"
#include "kernel_access_model.hpp"
#include "run_fixture.hpp"
#include "skip_or_fail.hpp"

#if defined(__linux__)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace km = kernel_model;

constexpr uid_t maintainer = 2001;
constexpr gid_t share = 3000;

void give(const std::string& path, uid_t owner, gid_t group) {
  ASSERT_EQ(0, ::lchown(path.c_str(), owner, group)) << path;
}

// The effective capabilities of a process started by `launcher`, as
// /proc/self/status shows them, written by it to `path`.
std::string effective_capabilities(std::vector<std::string> launcher, const std::string& path) {
  launcher.insert(launcher.end(), {"sh", "-c", "grep CapEff /proc/self/status > \"$0\"", path});
  if (!runs_here(launcher))
    return "";
  std::string word;
  std::string capabilities;
  std::ifstream(path) >> word >> capabilities;
  (void)std::remove(path.c_str());
  return capabilities;
}

// A root in a container may hold only some of root's capabilities: it may
// give a file away only with CAP_CHOWN, change the mode of another's file
// only with CAP_FOWNER, and keep setuid only with CAP_FSETID. Without them
// it is an ordinary runner of the share, and a record whose owner it cannot
// keep takes the rule for a changed owner; with CAP_CHOWN alone it keeps
// owner and group, given last so that nothing it does after needs to own
// the file.
TEST_F(RunTest, ARootGetsOnlyWhatItsCapabilitiesGrant) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "a root with fewer capabilities is made by root";
  if (!runs_here({"setfacl", "--version"}) || !installed("setpriv"))
    GTEST_SKIP() << "setfacl and setpriv (Debian's acl and util-linux) are needed";
  struct row {
    const char* what;
    const char* capabilities;  // for setpriv's --inh-caps and --bounding-set after -all
    const char* effective;     // as /proc/self/status shows them
    mode_t control_mode;
    bool owner_kept;
  };
  const row rows[] = {
      {"without capabilities", "", "0000000000000000", 04775, false},
      {"with CAP_CHOWN but not CAP_FOWNER", ",+chown", "0000000000000001", 0664, true},
      // Giving the owner back comes last, and then the setgid bit can no
      // longer be set: it goes, and the record is still written.
      {"with CAP_CHOWN and CAP_FSETID but not CAP_FOWNER, over a setgid record", ",+chown,+fsetid",
       "0000000000000011", 02664, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::vector<std::string> launcher = {"setpriv",
                                               "--reuid=0",
                                               "--regid=0",
                                               "--groups=3000",
                                               std::string("--inh-caps=-all") + r.capabilities,
                                               std::string("--bounding-set=-all") + r.capabilities,
                                               "--"};
    ASSERT_EQ(r.effective, effective_capabilities(launcher, tree.path("capabilities")));
    staging_tree fresh;
    make_package_with_earlier_records(fresh);
    for (const std::string& directory : {std::string(db_dir), std::string(db_dir) + "/Info",
                                         std::string(db_dir) + "/Info/Hoddrix"}) {
      give(fresh.path(directory), maintainer, share);
      fresh.chmod(directory, 02775);
    }
    for (const char* record : record_paths) {
      give(fresh.path(record), maintainer, share);
      fresh.chmod(record, record == control_record ? r.control_mode : 0664);
    }
    ASSERT_TRUE(runs_here({"setfacl", "-m", "u:2003:rw-", fresh.path(copyright_record)}));
    std::map<std::string, file_access> before;
    for (const char* record : record_paths)
      before[record] = access_of(fresh.path(record));
    run_options capable;
    capable.launcher = launcher;
    expect_success_in(fresh, fresh.run(capable));
    if (r.owner_kept) {
      before[control_record].mode &= ~06000u;
      for (const char* record : record_paths)
        EXPECT_EQ(before[record], access_of(fresh.path(record))) << record;
      continue;
    }
    // The earlier owner keeps its rights by name; the bit that would run
    // the record as its owner goes, since its owner is not the earlier one.
    file_access wanted = before[control_record];
    wanted.owner = 0;
    wanted.mode = 0775;
    wanted.attributes[access_acl_attribute] = km::acl_bytes({{km::user_obj, 7, km::no_id},
                                                             {km::user, 7, maintainer},
                                                             {km::group_obj, 7, km::no_id},
                                                             {km::mask, 7, km::no_id},
                                                             {km::other, 5, km::no_id}});
    EXPECT_EQ(wanted, access_of(fresh.path(control_record)));
  }
}

// The call that reads an earlier record's ACL or inode flags, on a file
// system that holds both, answering as one that holds neither: the
// temporary beside it, on the same file system, answers otherwise, so the
// property is there and cannot be read, and the record fails as for any
// failed call, the earlier one kept whole.
TEST_F(RunTest, NotHeldSaidOfTheEarlierRecordAloneKeepsIt) {
  if (const char* why = strace_unavailable())
    GTEST_SKIP() << why;
  if (!runs_here({"setfacl", "--version"}) || !installed("chattr"))
    GTEST_SKIP() << "setfacl and chattr (Debian's acl and e2fsprogs) are needed";
  struct row {
    const char* call;
    const char* error;  // as strace names it
    int error_number;
    const char* what;  // in the traced call's line: which of its calls it is
  };
  const row rows[] = {
      {"fgetxattr", "EOPNOTSUPP", EOPNOTSUPP, "\"system.posix_acl_access\""},
      {"ioctl", "ENOTTY", ENOTTY, "FS_IOC_GETFLAGS"},
      {"ioctl", "EINVAL", EINVAL, "FS_IOC_GETFLAGS"},
  };
  const auto plant = [](staging_tree& tree) {
    make_package_with_earlier_records(tree);
    const std::string control = tree.path(control_record);
    return runs_here({"setfacl", "-n", "-m", "u::rw-,u:2005:rw-,g::r--,m::rw-,o::r--", control}) &&
           runs_here({"chattr", "+d", "+A", control});
  };
  const auto holds_both = [&](const std::string& parent) {
    if (parent.empty())
      return false;
    staging_tree probe(parent);
    return plant(probe);
  };
  // The temporary directory's file system, or else a tmpfs, which holds
  // both on Linux 6.0 and later.
  std::string why_not;
  std::string parent = std::filesystem::temp_directory_path().string();
  if (!holds_both(parent))
    parent = writable_tmpfs(why_not);
  if (!holds_both(parent)) {
    SKIP_OR_FAIL_UNDER_CI("neither " + std::filesystem::temp_directory_path().string() +
                          " nor a tmpfs holds an ACL and chattr +d +A here");
  }
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.call) + " " + r.error);
    // Which call of its kind reads the earlier Control, from a run that
    // fails none.
    staging_tree counted(parent);
    ASSERT_TRUE(plant(counted));
    const std::string log = counted.path("../not-held.log");
    run_options counting;
    counting.launcher = {"strace", "-qq", "-y", "-o", log, "-e", std::string("trace=") + r.call};
    ASSERT_EQ(0, counted.run(counting).status);
    std::ifstream in(log);
    int nth = 0;
    int count = 0;
    for (std::string line; std::getline(in, line) && nth == 0;) {
      ++count;
      if (line.find("/Info/Hoddrix/Control>") != std::string::npos &&
          line.find(r.what) != std::string::npos)
        nth = count;
    }
    (void)std::remove(log.c_str());
    ASSERT_LT(0, nth) << "no " << r.call << " " << r.what << " of the earlier Control";
    staging_tree fresh(parent);
    ASSERT_TRUE(plant(fresh));
    const file_access before = access_of(fresh.path(control_record));
    run_options failing;
    failing.launcher = {
        "strace",
        "-qq",
        "-o",
        "/dev/null",
        "-e",
        std::string("trace=") + r.call,
        "-e",
        std::string("inject=") + r.call + ":error=" + r.error + ":when=" + std::to_string(nth)};
    expect_failure_in(fresh, fresh.run(failing), 254,
                      line_about("Unable to create Hoddrix Info control file at '", control_record),
                      "Cannot give the new '" + std::string(control_record) +
                          "' the access of the one it replaces: " + std::strerror(r.error_number) +
                          "\n");
    EXPECT_EQ(earlier(control_record), fresh.read(control_record));
    EXPECT_EQ(before, access_of(fresh.path(control_record)));
  }
}

}  // namespace

#else

// Capabilities, ACLs and inode flags are Linux's.
TEST(RunPrivilege, IsLinuxOnly) {
  GTEST_SKIP() << "capabilities, ACLs and inode flags are Linux's";
}

#endif
