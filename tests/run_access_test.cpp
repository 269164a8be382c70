// Who may reach a record after a run: the ACLs and attributes a replaced
// record keeps, a directory's default ACL for new ones, a record under a
// lease, directories that refuse renames, and what the sweep never opens.
#include "run_fixture.hpp"

#if defined(__linux__)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// Everything that decides who may reach a file: owner, group, permission
// bits and every extended attribute, the ACL among them.
struct access {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  std::map<std::string, std::string> attributes;
  bool operator==(const access& other) const {
    return owner == other.owner && group == other.group && mode == other.mode &&
           attributes == other.attributes;
  }
};

std::ostream& operator<<(std::ostream& out, const access& a) {
  out << a.owner << ":" << a.group << " " << std::oct << a.mode << std::dec;
  for (const auto& [name, value] : a.attributes)
    out << " " << name << "(" << value.size() << " bytes)";
  return out;
}

access access_of(const std::string& path) {
  access found;
  const struct stat status = status_of(path);
  found.owner = status.st_uid;
  found.group = status.st_gid;
  found.mode = status.st_mode & 07777;
  std::string names(4096, '\0');
  const ssize_t size = ::llistxattr(path.c_str(), names.data(), names.size());
  for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names.c_str() + at)) + 1) {
    const char* name = names.c_str() + at;
    std::string value(4096, '\0');
    const ssize_t got = ::lgetxattr(path.c_str(), name, value.data(), value.size());
    if (got >= 0)
      found.attributes[name] = value.substr(0, static_cast<std::size_t>(got));
  }
  return found;
}

bool acl_tools_here() {
  return runs_here({"setfacl", "--version"}) && runs_here({"setfattr", "--version"});
}

// Runs a command with `path` as its last word, failing the test if it fails.
void run_on(std::vector<std::string> command, const std::string& path) {
  command.push_back(path);
  ASSERT_TRUE(runs_here(command)) << command[0] << " " << path;
}

struct umask_set {
  explicit umask_set(mode_t mask) : previous(::umask(mask)) {}
  ~umask_set() { ::umask(previous); }
  umask_set(const umask_set&) = delete;
  umask_set& operator=(const umask_set&) = delete;
  mode_t previous;
};

TEST_F(RunTest, ReplacedRecordsKeepWhoMayReachThem) {
  if (!acl_tools_here())
    GTEST_SKIP() << "setfacl and setfattr (Debian's acl and attr) are not installed";
  struct row {
    const char* what;
    mode_t mode;
    std::vector<std::vector<std::string>> commands;
  };
  const std::vector<row> rows = {
      {"a named user's ACL", 0640, {{"setfacl", "-m", "u:nobody:rw"}}},
      // The mode's group bits show the mask, not the owning group's rights.
      {"a 0640 record with a rw mask", 0640, {{"setfacl", "-m", "m::rw"}}},
      {"a user attribute", 0644, {{"setfattr", "-n", "user.origin", "-v", "build host"}}},
  };
  const umask_set mask(022);
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    staging_tree fresh;
    fresh.make_package();
    fresh.make_dir(std::string(db_dir) + "/Info/Hoddrix");
    plant_earlier_records(fresh);
    std::map<std::string, access> before;
    for (const char* record : record_paths) {
      fresh.chmod(record, r.mode);
      for (const auto& command : r.commands)
        run_on(command, fresh.path(record));
      before[record] = access_of(fresh.path(record));
    }
    expect_success_in(fresh, fresh.run());
    for (const char* record : record_paths) {
      EXPECT_NE(earlier(record), fresh.read(record)) << record;
      EXPECT_EQ(before[record], access_of(fresh.path(record))) << record;
    }
  }
}

// A record whose ACL could not be carried over might be open to more than
// before, so it is not published: the step fails as a record that cannot be
// created, and the earlier record stays.
TEST_F(RunTest, AnAclThatCannotBeCarriedOverKeepsTheEarlierRecord) {
  if (const char* why = strace_unavailable())
    GTEST_SKIP() << why;
  if (!acl_tools_here())
    GTEST_SKIP() << "setfacl and setfattr (Debian's acl and attr) are not installed";
  tree.make_package();
  tree.make_dir(std::string(db_dir) + "/Info/Hoddrix");
  plant_earlier_records(tree);
  run_on({"setfacl", "-m", "u:nobody:r"}, tree.path(status_record_path));
  const access before = access_of(tree.path(status_record_path));
  run_options failing;
  failing.launcher = {"strace", "-qq",
                      "-o",     "/dev/null",
                      "-e",     "trace=fsetxattr",
                      "-e",     "inject=fsetxattr:error=EIO"};
  expect_failure(tree.run(failing), 248,
                 line_about("Unable to create Packages Status file at '", status_record_path));
  EXPECT_EQ(earlier(status_record_path), tree.read(status_record_path));
  EXPECT_EQ(before, access_of(tree.path(status_record_path)));
  EXPECT_EQ(control_for("0.9.1"), tree.read(available_record));
}

// What open(O_CREAT, 0666) makes in each record directory is what a run
// makes there, so the user whom the default ACL names can run next.
TEST_F(RunTest, NewRecordsFollowTheDirectorysDefaultAcl) {
  if (!acl_tools_here())
    GTEST_SKIP() << "setfacl and setfattr (Debian's acl and attr) are not installed";
  tree.make_package();
  const std::string info = std::string(db_dir) + "/Info/Hoddrix";
  tree.make_dir(info);
  for (const std::string& directory : {std::string(db_dir), std::string(db_dir) + "/Info", info})
    run_on({"setfacl", "-m", "u:nobody:rwx,d:u:nobody:rwx"}, tree.path(directory));
  const umask_set mask(022);
  for (const std::string& directory : {std::string(db_dir), info}) {
    const int fd = ::open(tree.path(directory + "/in-place").c_str(), O_WRONLY | O_CREAT, 0666);
    ASSERT_LE(0, fd);
    ::close(fd);
  }
  expect_success(tree.run());
  for (const char* record : record_paths) {
    const std::string directory = std::string(record).substr(0, std::string(record).rfind('/'));
    EXPECT_EQ(access_of(tree.path(directory + "/in-place")), access_of(tree.path(record)))
        << record;
  }
  tree.remove(std::string(db_dir) + "/in-place");
  tree.remove(info + "/in-place");
  if (::geteuid() != 0)
    return;  // nobody can only be the next user when the tests run as root
  tree.write("RiscPkg/Control", control_for("2.0"));
  run_options as_nobody;
  as_nobody.unprivileged = true;
  as_nobody.tree_kept = true;
  expect_success(tree.run(as_nobody));
  EXPECT_EQ(std::string("Hoddrix\t2.0\tinstalled\t\tb"), tree.read(status_record_path));
}

// ramfs keeps modes but no ACLs and no attributes at all.
TEST_F(RunTest, RecordsOnAFileSystemWithoutAttributesKeepTheirMode) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "mounting a file system needs root";
  staging_tree holder;
  holder.make_dir("ramfs");
  if (!runs_here({"mount", "-t", "ramfs", "-o", "mode=0755", "ramfs", holder.path("ramfs")}))
    GTEST_SKIP() << "ramfs cannot be mounted here";
  struct unmount_after {
    std::string point;
    ~unmount_after() { runs_here({"umount", point}); }
  } unmount{holder.path("ramfs")};
  const umask_set mask(022);
  for (const bool replacing : {true, false}) {
    SCOPED_TRACE(replacing ? "replaced records" : "new records");
    staging_tree fresh(holder.path("ramfs"));
    fresh.make_package();
    if (replacing) {
      fresh.make_dir(std::string(db_dir) + "/Info/Hoddrix");
      plant_earlier_records(fresh);
      for (const char* record : record_paths)
        fresh.chmod(record, 0640);
    }
    expect_success_in(fresh, fresh.run());
    for (const char* record : record_paths)
      EXPECT_EQ(replacing ? 0640u : 0644u, status_of(fresh.path(record)).st_mode & 07777) << record;
  }
}

volatile std::sig_atomic_t lease_broken = 0;
int leased_fd = -1;

// Gives the lease back, as Samba does when its oplock is broken.
void give_lease_back(int) {
  lease_broken = 1;
  (void)::fcntl(leased_fd, F_SETLEASE, F_UNLCK);
}

TEST_F(RunTest, ARecordUnderAReadLeaseIsWrittenOnceTheLeaseIsGivenBack) {
  tree.make_package();
  tree.make_dir(std::string(db_dir) + "/Info/Hoddrix");
  plant_earlier_records(tree);
  struct sigaction handler = {};
  handler.sa_handler = give_lease_back;
  struct sigaction previous = {};
  ASSERT_EQ(0, ::sigaction(SIGIO, &handler, &previous));
  lease_broken = 0;
  leased_fd = ::open(tree.path(status_record_path).c_str(), O_RDONLY);
  ASSERT_LE(0, leased_fd);
  const bool leased = ::fcntl(leased_fd, F_SETLEASE, F_RDLCK) == 0;
  const run_result result = leased ? tree.run() : run_result{};
  ::close(leased_fd);
  ::sigaction(SIGIO, &previous, nullptr);
  if (!leased)
    GTEST_SKIP() << "this file system or process may not take leases";
  expect_success(result);
  EXPECT_EQ(1, lease_broken);
  EXPECT_EQ(std::string("Hoddrix\t0.9.1\tinstalled\t\tb"), tree.read(status_record_path));
}

// Such a directory lets a temporary be made and then never renamed or
// removed: the run refuses it before making one, with the step's create
// status, and the records there stay as they were.
TEST_F(RunTest, AnAppendOnlyOrImmutableDatabaseDirectoryIsRefusedLeavingNothing) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "only root may make a directory append-only or immutable";
  if (!installed("chattr"))
    GTEST_SKIP() << "chattr is not installed (Debian's e2fsprogs)";
  for (const char* flag : {"+a", "+i"}) {
    SCOPED_TRACE(flag);
    staging_tree fresh;
    fresh.make_package();
    fresh.make_dir(std::string(db_dir) + "/Info/Hoddrix");
    plant_earlier_records(fresh);
    if (!runs_here({"chattr", flag, fresh.path(db_dir)}))
      GTEST_SKIP() << "chattr " << flag << " is refused on this file system";
    const run_result result = fresh.run();
    ASSERT_TRUE(runs_here({"chattr", std::string("-") + (flag + 1), fresh.path(db_dir)}));
    expect_failure_in(fresh, result, 253,
                      line_about("Unable to create Hoddrix Available file at '", available_record));
    EXPECT_EQ(earlier(available_record), fresh.read(available_record));
    EXPECT_EQ(earlier(status_record_path), fresh.read(status_record_path));
    EXPECT_EQ(control_for("0.9.1"), fresh.read(control_record));
  }
}

// Opening a device can rewind a tape or arm a watchdog.
TEST_F(RunTest, TheSweepNeverOpensADeviceAtATemporarysName) {
  if (const char* why = strace_unavailable())
    GTEST_SKIP() << why;
  if (::geteuid() != 0)
    GTEST_SKIP() << "only root may make a device node";
  tree.make_package();
  const std::string device = std::string(db_dir) + "/.Available.tmp444";
  ASSERT_EQ(0, ::mknod(tree.path(device).c_str(), S_IFCHR | 0600, makedev(1, 3)));
  const std::string log = tree.path("../strace-device.log");
  run_options traced;
  traced.launcher = {"strace", "-qq", "-o", log, "-e", "trace=open,openat,openat2"};
  const run_result result = tree.run(traced);
  EXPECT_EQ(0, result.status);
  EXPECT_EQ(confirmation, result.out);
  EXPECT_EQ(std::vector<std::string>{device}, tree.hidden_files());
  EXPECT_TRUE(S_ISCHR(status_of(tree.path(device)).st_mode));
  std::ifstream in(log);
  std::string opened_it;
  for (std::string line; std::getline(in, line);)
    if (line.find(".Available.tmp444") != std::string::npos)
      opened_it += line + "\n";
  EXPECT_EQ("", opened_it);
  (void)std::remove(log.c_str());
}

}  // namespace

#else

// ACLs and extended attributes are carried over, leases waited for, and
// append-only directories found, by Linux's calls.
TEST(RunAccess, IsLinuxOnly) {
  GTEST_SKIP() << "ACLs, attributes, leases and chattr flags are Linux's";
}

#endif
