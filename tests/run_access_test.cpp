// Who may reach a record after a run: the ACLs and attributes a replaced
// record keeps, a directory's default ACL for new ones, a record under a
// lease, directories that refuse renames, and what the sweep never opens.
#include "file_access.hpp"
#include "kernel_access_model.hpp"
#include "run_fixture.hpp"

#if defined(__linux__)

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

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
    make_package_with_earlier_records(fresh);
    std::map<std::string, file_access> before;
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

// How many calls of `call` a run on a tree that `prepare` makes makes before
// its first one on a record, as strace shows them: those on the database
// directory and on the lock file, still unnamed, come first. -1 where the
// run fails.
int calls_before_records(const std::function<void(staging_tree&)>& prepare,
                         const std::string& call) {
  staging_tree counted;
  prepare(counted);
  const std::string log = counted.path("../calls.log");
  run_options counting;
  counting.launcher = {"strace", "-qq", "-y", "-o", log, "-e", "trace=" + call};
  if (counted.run(counting).status != 0)
    return -1;
  std::ifstream in(log);
  int count = 0;
  for (std::string line; std::getline(in, line); ++count)
    if (line.find("(deleted)") == std::string::npos && line.find("!Packages>") == std::string::npos)
      break;
  (void)std::remove(log.c_str());
  return count;
}

// A record whose access could not be given whole might be open to more
// than before, or to others, so it is not published: the step fails as a
// record that cannot be created, saying which call failed, and the earlier
// record stays with everything it keeps. A call a signal interrupted is
// made again.
TEST_F(RunTest, AccessThatCannotBeGivenWholeKeepsTheEarlierRecord) {
  if (const char* why = strace_unavailable())
    GTEST_SKIP() << why;
  if (!acl_tools_here())
    GTEST_SKIP() << "setfacl and setfattr (Debian's acl and attr) are not installed";
  struct row {
    const char* call;
    const char* error;  // as strace names it
    int error_number;
    int status;
    const char* record;  // the first record the failing call reaches, or null: the run completes
    const char* message;
    const char* when = "1";  // which calls fail, as strace counts them
  };
  const char* const control_line = "Unable to create Hoddrix Info control file at '";
  const char* const status_line = "Unable to create Packages Status file at '";
  const row rows[] = {
      {"fchmod", "EIO", EIO, 254, control_record, control_line},
      {"fchown", "EDQUOT", EDQUOT, 254, control_record, control_line},
      {"fgetxattr", "EIO", EIO, 254, control_record, control_line},
      {"flistxattr", "EIO", EIO, 254, control_record, control_line},
      {"fsetxattr", "EIO", EIO, 248, status_record_path, status_line},
      {"fchmod", "EINTR", EINTR, 0, nullptr, nullptr},
      {"fsetxattr", "EINTR", EINTR, 0, nullptr, nullptr},
      // A signal that keeps interrupting holds no run for ever.
      {"fchmod", "EINTR", EINTR, 254, control_record, control_line, "1+"},
      // The earlier record's file system answers for the temporary's too:
      // one "not held here" that the temporary belies is a failure.
      {"fgetxattr", "EOPNOTSUPP", EOPNOTSUPP, 254, control_record, control_line},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.call) + " " + r.error);
    staging_tree fresh;
    // Another's record, so that its owner is given too: only what differs
    // is called for, and a user who is not root gives no owner at all.
    if (::geteuid() != 0 && std::string(r.call) == "fchown")
      continue;
    const auto prepare = [](staging_tree& tree) {
      make_package_with_earlier_records(tree);
      tree.chmod(status_record_path, 0640);
      run_on({"setfacl", "-m", "u:nobody:r"}, tree.path(status_record_path));
      if (::geteuid() == 0) {
        ASSERT_EQ(0, ::chown(tree.path(control_record).c_str(), 65534, 65534));
      }
    };
    prepare(fresh);
    // The lock file's own calls come first, as many as the umask and the
    // directory's access need: the fault is counted from the records' first.
    const int lock_calls = calls_before_records(prepare, r.call);
    ASSERT_LE(0, lock_calls);
    const std::string when = std::to_string(lock_calls + std::strtol(r.when, nullptr, 10)) +
                             (std::string(r.when).back() == '+' ? "+" : "");
    std::map<std::string, file_access> before;
    for (const char* record : record_paths)
      before[record] = access_of(fresh.path(record));
    run_options failing;
    failing.launcher = {
        "strace", "-qq",
        "-o",     "/dev/null",
        "-e",     std::string("trace=") + r.call,
        "-e",     std::string("inject=") + r.call + ":error=" + r.error + ":when=" + when};
    const run_result result = fresh.run(failing);
    for (const char* record : record_paths)
      EXPECT_EQ(before[record], access_of(fresh.path(record))) << record;
    if (r.record == nullptr) {
      expect_success_in(fresh, result);
      continue;
    }
    expect_failure_in(fresh, result, r.status, line_about(r.message, r.record),
                      "Cannot give the new '" + std::string(r.record) +
                          "' the access of the one it replaces: " + std::strerror(r.error_number) +
                          "\n");
    EXPECT_EQ(earlier(r.record), fresh.read(r.record));
  }
}

// An open that would block is a lease only where the kernel made the run
// wait; any other EAGAIN fails the record with its own error.
TEST_F(RunTest, AnEagainThatIsNoLeaseFailsWithItsOwnError) {
  if (const char* why = strace_unavailable())
    GTEST_SKIP() << why;
  make_package_with_earlier_records(tree);
  ASSERT_EQ(0, tree.run().status);  // makes the lock file, which later runs only open
  plant_earlier_records(tree);
  const std::string log = tree.path("../strace-opens.log");
  run_options counting;
  counting.launcher = {"strace", "-qq", "-o", log, "-e", "trace=openat"};
  ASSERT_EQ(0, tree.run(counting).status);
  std::ifstream in(log);
  int reopen = 0;
  int count = 0;
  for (std::string line; std::getline(in, line) && reopen == 0;) {
    ++count;
    if (line.find("/proc/self/fd/") != std::string::npos)
      reopen = count;
  }
  (void)std::remove(log.c_str());
  if (reopen == 0)
    GTEST_SKIP() << "without /proc the earlier record is not reopened, and a lease is polled for";
  plant_earlier_records(tree);
  run_options failing;
  failing.launcher = {"strace",
                      "-qq",
                      "-o",
                      "/dev/null",
                      "-e",
                      "trace=openat",
                      "-e",
                      "inject=openat:error=EAGAIN:when=" + std::to_string(reopen) + ".." +
                          std::to_string(reopen + 1)};
  expect_failure(
      tree.run(failing), 254,
      line_about("Waiting for another process to give up its lease on '", control_record) +
          line_about("Unable to create Hoddrix Info control file at '", control_record),
      "Cannot write '" + std::string(control_record) + "': " + std::strerror(EAGAIN) + "\n");
  EXPECT_EQ(earlier(control_record), tree.read(control_record));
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

void note_lease_break(int) {
  lease_broken = 1;
}

// How a lease holder answers a break: as Samba does when its oplock is
// broken; as a greedy holder that takes a new lease 1 ms later, each time;
// or never, leaving the kernel to end the lease.
enum class lease_holder { gives_back, retakes_at_once, never_gives_back };

// A child holding a read lease on `path`, answering breaks as `how` says,
// with a byte to `breaks_fd` for each. It says on `ready_fd` whether it got
// the lease.
pid_t hold_lease(const std::string& path, lease_holder how, int ready_fd, int breaks_fd) {
  const pid_t child = ::fork();
  if (child != 0)
    return child;
  struct sigaction handler = {};
  handler.sa_handler = note_lease_break;
  sigset_t io;
  sigemptyset(&io);
  sigaddset(&io, SIGIO);
  sigset_t waiting;
  if (::sigaction(SIGIO, &handler, nullptr) != 0 || ::sigprocmask(SIG_BLOCK, &io, &waiting) != 0)
    ::_exit(1);
  sigdelset(&waiting, SIGIO);
  const int fd = ::open(path.c_str(), O_RDONLY);
  const bool leased = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
  if (::write(ready_fd, leased ? "1" : "0", 1) != 1 || !leased)
    ::_exit(1);
  for (int breaks = 0; breaks < 300;) {
    while (lease_broken == 0)
      ::sigsuspend(&waiting);
    lease_broken = 0;
    ++breaks;
    if (::write(breaks_fd, "b", 1) != 1)
      ::_exit(1);
    if (how == lease_holder::never_gives_back)
      continue;
    (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    if (how == lease_holder::gives_back)
      break;
    ::usleep(1000);
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0)
      break;  // the run holds the record open for writing now
  }
  for (;;)
    ::pause();
}

// The kernel's bound on a lease break, shortened for the test's length.
struct lease_break_time {
  explicit lease_break_time(const std::string& seconds) {
    std::ifstream("/proc/sys/fs/lease-break-time") >> previous;
    std::ofstream("/proc/sys/fs/lease-break-time") << seconds << "\n";
  }
  ~lease_break_time() {
    if (!previous.empty())
      std::ofstream("/proc/sys/fs/lease-break-time") << previous << "\n";
  }
  lease_break_time(const lease_break_time&) = delete;
  lease_break_time& operator=(const lease_break_time&) = delete;
  std::string previous;
};

// A record under a read lease is opened as an in-place open would be: the
// kernel waits for the lease to be given back, or ends it after
// lease-break-time, and a holder that retakes its lease at once cannot
// starve the run, which says once that it waits.
TEST_F(RunTest, ARecordUnderAReadLeaseIsWrittenOnceTheLeaseIsGivenUp) {
  struct row {
    const char* what;
    lease_holder how;
    int most_breaks;
  };
  const row rows[] = {
      {"given back", lease_holder::gives_back, 1},
      {"retaken at once after each break", lease_holder::retakes_at_once, 2},
      {"never given back", lease_holder::never_gives_back, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.how == lease_holder::never_gives_back && ::geteuid() != 0)
      continue;  // only root may shorten the kernel's wait from 45 s
    std::optional<lease_break_time> shortened;
    if (r.how == lease_holder::never_gives_back)
      shortened.emplace("1");
    staging_tree fresh;
    make_package_with_earlier_records(fresh);
    int ready[2];
    int breaks[2];
    ASSERT_EQ(0, ::pipe(ready));
    ASSERT_EQ(0, ::pipe(breaks));
    const pid_t holder = hold_lease(fresh.path(status_record_path), r.how, ready[1], breaks[1]);
    ::close(ready[1]);
    ::close(breaks[1]);
    char leased = '0';
    const bool answered = ::read(ready[0], &leased, 1) == 1;
    const run_result result = leased == '1' ? fresh.run() : run_result{};
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    std::string broken;
    char byte;
    while (::read(breaks[0], &byte, 1) == 1)
      broken += byte;
    ::close(ready[0]);
    ::close(breaks[0]);
    if (!answered || leased != '1')
      GTEST_SKIP() << "this file system or process may not take leases";
    EXPECT_EQ(0, result.status);
    EXPECT_EQ(confirmation, result.out);
    EXPECT_EQ(
        line_about("Waiting for another process to give up its lease on '", status_record_path),
        result.err);
    EXPECT_LE(1u, broken.size());
    EXPECT_GE(static_cast<std::size_t>(r.most_breaks), broken.size());
    EXPECT_EQ(std::string("Hoddrix\t0.9.1\tinstalled\t\tb"), fresh.read(status_record_path));
  }
}

void give(const std::string& path, uid_t owner, gid_t group) {
  ASSERT_EQ(0, ::lchown(path.c_str(), owner, group)) << path;
}

namespace km = kernel_model;

// The groups a process in the shared tree may be in, and one that no ACL
// names, which every process has as its own group.
constexpr unsigned shared_groups[] = {3101, 3102, 3103, 65534};
constexpr gid_t unnamed_group = 3199;

std::vector<km::process> shared_tree_processes() {
  std::vector<km::process> processes;
  for (const unsigned user : {3001u, 3003u, 3009u, 65534u})
    for (unsigned set = 0; set < 16; ++set) {
      km::process p{user, {unnamed_group}};
      for (unsigned bit = 0; bit < 4; ++bit)
        if ((set & (1u << bit)) != 0)
          p.groups.push_back(shared_groups[bit]);
      processes.push_back(p);
    }
  return processes;
}

// The requests the kernel grants `who` on `path`, one bit for each of the
// seven (bit want - 1), asked by access(2) in a child that has become `who`.
unsigned kernel_grants(const std::string& path, const km::process& who) {
  int answer[2];
  if (::pipe(answer) != 0)
    return 0x80;
  const pid_t child = ::fork();
  if (child == 0) {
    const std::vector<gid_t> groups(who.groups.begin(), who.groups.end());
    if (::setgroups(groups.size(), groups.data()) != 0 ||
        ::setresgid(unnamed_group, unnamed_group, unnamed_group) != 0 ||
        ::setresuid(who.user, who.user, who.user) != 0)
      ::_exit(1);
    unsigned char granted = 0;
    for (unsigned want = 1; want <= 7; ++want) {
      const int asked = ((want & 4) != 0 ? R_OK : 0) | ((want & 2) != 0 ? W_OK : 0) |
                        ((want & 1) != 0 ? X_OK : 0);
      if (::access(path.c_str(), asked) == 0)
        granted = static_cast<unsigned char>(granted | (1u << (want - 1)));
    }
    ::_exit(::write(answer[1], &granted, 1) == 1 ? 0 : 1);
  }
  ::close(answer[1]);
  unsigned char granted = 0x80;
  if (::read(answer[0], &granted, 1) != 1)
    granted = 0x80;
  ::close(answer[0]);
  ::waitpid(child, nullptr, 0);
  return granted;
}

// What the kernel reads of the file at `path`.
km::file kernel_view(const std::string& path) {
  const file_access a = access_of(path);
  const auto acl = a.attributes.find(access_acl_attribute);
  return {a.owner, a.group, a.mode,
          acl == a.attributes.end() ? std::vector<km::entry>{} : km::entries_of(acl->second)};
}

// Every process's grants on `path` from the kernel, checked against the model.
std::vector<unsigned> grants_checked_against_model(const std::string& path,
                                                   const std::vector<km::process>& processes) {
  const km::file view = kernel_view(path);
  std::vector<unsigned> grants;
  for (const km::process& p : processes) {
    const unsigned kernel = kernel_grants(path, p);
    unsigned model = 0;
    for (unsigned want = 1; want <= 7; ++want)
      if (km::grants(view, p, want))
        model |= 1u << (want - 1);
    EXPECT_EQ(model, kernel) << "user " << p.user << " in " << p.groups.size() - 1
                             << " groups: the model is not the kernel";
    grants.push_back(kernel);
  }
  return grants;
}

// A tree shared by group 3102, every directory setgid and 2775, its records
// 3001's and 0666 but for the one a row sets; the runner, not root, owns
// none of them, and is a member of 3102 (or of the records' group 3101 too). Whatever the record's
// ACL, nobody but the runner may do more with the record after the run than before, by the kernel's
// own check; whoever may do less is told of on one line; and the model that the rule is proven
// against agrees with the kernel throughout.
TEST_F(RunTest, ASharedTreeGivesNobodyMoreAndSaysWhoGetsLess) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "a run as another user needs root to set up";
  if (!acl_tools_here())
    GTEST_SKIP() << "setfacl and setfattr (Debian's acl and attr) are not installed";
  constexpr uid_t maintainer = 3001;
  constexpr gid_t records_group = 3101;
  constexpr gid_t share = 3102;
  constexpr uid_t runner = 65534;
  struct row {
    const char* what;
    const char* record;
    mode_t mode;
    const char* acl;  // for setfacl -n -m, or null
    std::vector<gid_t> runner_groups;
  };
  const row rows[] = {
      {"a member of the share, shut out by name, would gain read",
       status_record_path,
       0664,
       "u:65534:rw-,g:3103:---,o::r--",
       {share}},
      {"two entries of the earlier group are never merged",
       status_record_path,
       0640,
       "u:65534:rw-,g::r--,g:3101:-w-,m::rw-,o::---",
       {share}},
      {"a mask that narrows the share's write",
       status_record_path,
       0646,
       "u:3009:r--,u:65534:rw-,g::r--,m::rw-,o::rw-",
       {share}},
      {"the earlier owner keeps its rights by name",
       available_record,
       0600,
       "u:65534:rw-,m::rw-",
       {share}},
      {"setgid cleared for a runner outside the group",
       status_record_path,
       02666,
       nullptr,
       {share}},
      {"a member of the records' group keeps it and its setgid",
       status_record_path,
       02664,
       nullptr,
       {share, records_group}},
  };
  const std::vector<km::process> processes = shared_tree_processes();
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    staging_tree fresh;
    make_package_with_earlier_records(fresh);
    fresh.chmod(".", 0755);
    for (const std::string& directory : {std::string(db_dir), std::string(db_dir) + "/Info",
                                         std::string(db_dir) + "/Info/Hoddrix"}) {
      give(fresh.path(directory), maintainer, share);
      fresh.chmod(directory, 02775);
    }
    for (const char* record : record_paths) {
      give(fresh.path(record), maintainer, records_group);
      fresh.chmod(record, record == r.record ? r.mode : 0666);
    }
    if (r.acl != nullptr)
      run_on({"setfacl", "-n", "-m", r.acl}, fresh.path(r.record));
    const std::vector<unsigned> before =
        grants_checked_against_model(fresh.path(r.record), processes);
    const mode_t mode_before = access_of(fresh.path(r.record)).mode;
    run_options member;
    member.unprivileged = true;
    member.tree_kept = true;
    member.groups = r.runner_groups;
    const run_result result = fresh.run(member);
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_EQ(confirmation, result.out);
    const std::vector<unsigned> after =
        grants_checked_against_model(fresh.path(r.record), processes);
    bool lost = false;
    for (std::size_t i = 0; i < processes.size(); ++i) {
      if (processes[i].user == runner)
        continue;  // the owner now, who may change the access anyway
      EXPECT_EQ(0u, after[i] & ~before[i]) << "user " << processes[i].user << " gains";
      lost = lost || (before[i] & ~after[i]) != 0;
    }
    const std::string narrowed =
        std::string("Some who could reach '") + r.record +
        "' before may do less with it now: its owner or group could not be kept, and no ACL here "
        "can give each of them what they had\n";
    EXPECT_EQ(lost ? narrowed : "", result.err);
    const bool member_of_records_group = r.runner_groups.size() > 1;
    const file_access now = access_of(fresh.path(r.record));
    EXPECT_EQ(runner, now.owner);
    EXPECT_EQ(member_of_records_group ? records_group : share, now.group);
    EXPECT_EQ((mode_before & 02000) != 0 && member_of_records_group, (now.mode & 02000) != 0);
  }
}

// A database directory that the runner may search and write but not read
// still gives new records its default ACL, as an in-place create there
// would take it, and still refuses a run when it is append-only.
TEST_F(RunTest, ASearchOnlyDatabaseDirectoryStillGivesItsDefaultAclAndFlags) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "a run as nobody needs root to set up";
  if (!acl_tools_here() || !installed("setpriv"))
    GTEST_SKIP() << "setfacl, setfattr and setpriv (acl, attr, util-linux) are needed";
  tree.make_package();
  tree.make_dir(std::string(db_dir) + "/Info/Hoddrix");
  run_on({"setfacl", "-m", "d:u::rw,d:g::r,d:o::---,d:u:4243:rw,d:m::rw"}, tree.path(db_dir));
  tree.chmod(db_dir, 0333);
  const std::string in_place = tree.path(std::string(db_dir) + "/in-place");
  const umask_set mask(022);
  // Without /proc, the directory is asked by its path.
  std::vector<bool> proc_views = {false};
  if (const char* why = proc_hidden_unavailable())
    std::printf("not run without /proc: %s\n", why);
  else
    proc_views.push_back(true);
  for (const bool proc_hidden : proc_views) {
    SCOPED_TRACE(proc_hidden ? "without /proc" : "with /proc");
    for (const char* record : {available_record, status_record_path})
      ::unlink(tree.path(record).c_str());
    run_options unprivileged;
    unprivileged.unprivileged = true;
    unprivileged.proc_hidden = proc_hidden;
    const run_result result = tree.run(unprivileged);
    EXPECT_EQ(0, result.status) << result.err;
    ASSERT_TRUE(runs_here({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh",
                           "-c", "umask 022 && : > \"$0\"", in_place}));
    for (const char* record : {available_record, status_record_path}) {
      file_access wanted = access_of(in_place);
      wanted.owner = 0;  // the run's tree is handed back to root after it
      wanted.group = 0;
      EXPECT_EQ(wanted, access_of(tree.path(record))) << record;
    }
    ::unlink(in_place.c_str());
  }

  // statx is what answers through a search-only handle; musl before 1.2.5
  // has no wrapper for it, and the run there learns the flags from the rename.
#if defined(STATX_ATTR_APPEND)
  if (!installed("chattr"))
    return;
#else
  return;
#endif
  // The tree is nobody's before the flag is set, which forbids a change of owner.
  tree.write("RiscPkg/Control", control_for("2.0"));
  ASSERT_TRUE(runs_here({"chown", "-R", "65534:65534", tree.path(".")}));
  ASSERT_TRUE(runs_here({"chattr", "+a", tree.path(db_dir)}));
  run_options unprivileged;
  unprivileged.unprivileged = true;
  unprivileged.tree_kept = true;
  const run_result refused = tree.run(unprivileged);
  ASSERT_TRUE(runs_here({"chattr", "-a", tree.path(db_dir)}));
  tree.chmod(db_dir, 0755);
  EXPECT_EQ(253, refused.status);
  EXPECT_EQ(std::vector<std::string>{}, tree.hidden_files());
  EXPECT_EQ(std::string("Hoddrix\t0.9.1\tinstalled\t\tb"), tree.read(status_record_path));
}

// What a write in place keeps: the inode flags a user may set, and, for
// root, whose writes keep them, the setuid and setgid bits; a run as
// another user clears those two, as its write would.
TEST_F(RunTest, ReplacedRecordsKeepTheirFlagsAndSpecialBitsAsAWriteInPlaceWould) {
  if (!installed("chattr") || !installed("lsattr"))
    GTEST_SKIP() << "chattr is not installed (Debian's e2fsprogs)";
  make_package_with_earlier_records(tree);
  if (!runs_here({"chattr", "+A", "+d", "+S", tree.path(status_record_path)}))
    GTEST_SKIP() << "chattr +A +d +S is refused on this file system";
  const std::string listing = tree.path("../lsattr.out");
  const auto lsattr = [&](const char* record) {
    EXPECT_TRUE(runs_here({"sh", "-c", "lsattr -d \"$0\" > \"$1\"", tree.path(record), listing}));
    std::string flags;
    std::ifstream(listing) >> flags;
    return flags;
  };
  const std::string flags_before = lsattr(status_record_path);
  tree.chmod(available_record, 06755);
  expect_success(tree.run());
  EXPECT_EQ(flags_before, lsattr(status_record_path));
  const mode_t kept = ::geteuid() == 0 ? 06755 : 0755;
  EXPECT_EQ(kept, status_of(tree.path(available_record)).st_mode & 07777);
  (void)std::remove(listing.c_str());
}

// More attribute names than the kernel lists at once (64 KiB, which tmpfs
// allows): the ACL, which decides who may reach the record, is still
// carried over, and the run completes.
TEST_F(RunTest, ARecordWithMoreAttributeNamesThanCanBeListedKeepsItsAcl) {
  if (!acl_tools_here())
    GTEST_SKIP() << "setfacl and setfattr (Debian's acl and attr) are not installed";
  std::string why_not;
  const std::string tmpfs = writable_tmpfs(why_not);
  if (tmpfs.empty())
    GTEST_SKIP() << "the test needs a tmpfs, which holds more attribute names than can be listed, "
                 << "and " << why_not;
  staging_tree fresh(tmpfs);
  make_package_with_earlier_records(fresh);
  const std::string record = fresh.path(status_record_path);
  run_on({"setfacl", "-m", "u:nobody:r"}, record);
  const std::string long_name = "user." + std::string(200, 'n');
  std::size_t listed = 0;
  for (int i = 0; listed <= 65536; ++i) {
    const std::string name = long_name + std::to_string(i);
    if (::setxattr(record.c_str(), name.c_str(), "v", 1, 0) != 0)
      GTEST_SKIP() << "this file system holds fewer attributes than the test needs";
    listed += name.size() + 1;
  }
  const auto acl_of = [](const std::string& path) {
    std::string acl(4096, '\0');
    const ssize_t got = ::getxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size());
    return got < 0 ? std::string() : acl.substr(0, static_cast<std::size_t>(got));
  };
  const std::string acl_before = acl_of(record);
  ASSERT_NE("", acl_before);
  expect_success_in(fresh, fresh.run());
  EXPECT_NE(earlier(status_record_path), fresh.read(status_record_path));
  EXPECT_EQ(acl_before, acl_of(record));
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
    make_package_with_earlier_records(fresh);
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
