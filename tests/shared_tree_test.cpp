// A shared staging tree, group-writable, with root's run in it: another
// member of its group, and an outsider who may only read it, each acting
// between two of the run's calls. Nobody of them may send the records
// elsewhere, stall the run, or have it take another database for its own.
#include "file_access.hpp"
#include "run_fixture.hpp"
#include "skip_or_fail.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The tree's group, a member of it and an outsider, by number alone:
// setpriv needs no entry in /etc/passwd.
constexpr unsigned tree_group = 3000;
constexpr unsigned member = 2001;
constexpr unsigned outsider = 2002;

const std::string packages = "Apps/Admin/!Hoddrix/Resources/!Packages";
const std::string resources = "Apps/Admin/!Hoddrix/Resources";

std::vector<std::string> as_user(unsigned uid, std::vector<std::string> command) {
  const unsigned gid = uid == member ? tree_group : uid;
  std::vector<std::string> words = {"setpriv", "--reuid=" + std::to_string(uid),
                                    "--regid=" + std::to_string(gid), "--clear-groups"};
  words.insert(words.end(), command.begin(), command.end());
  return words;
}

// What the member does, from the staging root, as a shell would.
bool member_does(const staging_tree& tree, const std::string& commands) {
  return runs_here(as_user(member, {"sh", "-c", "cd '" + tree.root() + "' && " + commands}));
}

// Gives `tree` to root and the tree's group, its directories 2775 and its
// files 0664: the usual shared tree, which others may only read.
void share(const staging_tree& tree) {
  const auto give = [](const fs::path& path, mode_t mode) {
    EXPECT_EQ(0, ::lchown(path.c_str(), 0, tree_group)) << path;
    if (!fs::is_symlink(path)) {
      EXPECT_EQ(0, ::chmod(path.c_str(), mode)) << path;
    }
  };
  give(tree.root(), 02775);
  for (const auto& entry : fs::recursive_directory_iterator(tree.root()))
    give(entry.path(), entry.is_directory() && !entry.is_symlink() ? 02775 : 0664);
}

// Why these tests cannot run here, or null.
const char* shared_tree_unavailable() {
  if (::geteuid() != 0)
    return "a shared tree needs root, to act as its members";
  if (!installed("setpriv"))
    return "setpriv is not installed";
  if (std::getenv("VOVERODEDAZ_TEST_WRAPPER") != nullptr)
    return "the run's pid would be the wrapper's";
  return nullptr;
}

// A process of another user that holds a lock (flock(1) on `path`) until
// released: its command waits on a pipe the test holds.
class other_holder {
 public:
  other_holder(unsigned uid, const std::string& option, const std::string& path) {
    int fds[2];
    // Close-on-exec, so that no other child keeps the pipe open.
    if (::pipe(fds) != 0 || ::fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 ||
        ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0)
      return;
    // A lock file it makes is made as a run makes one, for the tree's
    // writers alone.
    const std::vector<std::string> words =
        as_user(uid, {"sh", "-c", "umask 007 && exec flock " + option + " '" + path + "' cat"});
    pid_ = ::fork();
    if (pid_ == 0)
      exec_quietly(words, fds[0]);
    ::close(fds[0]);
    writer_ = fds[1];
  }
  ~other_holder() { release(); }
  other_holder(const other_holder&) = delete;
  other_holder& operator=(const other_holder&) = delete;

  int pid() const { return pid_; }
  // Whether the kernel lists the lock as this process's.
  bool holds() const {
    std::ifstream locks("/proc/locks");
    const std::string holder = " " + std::to_string(pid_) + " ";
    for (std::string line; std::getline(locks, line);)
      if (line.find("->") == std::string::npos && line.find(holder) != std::string::npos)
        return true;
    return false;
  }
  // Lets go of the lock; the exit status of flock(1), or -1.
  int release() {
    if (writer_ >= 0)
      ::close(writer_);
    writer_ = -1;
    if (pid_ <= 0)
      return exit_status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_status_;
  }
  // Whether flock(1) has ended already (it could not open or lock).
  bool ended() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_)
      return pid_ <= 0;
    pid_ = -1;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }
  int exit_status() const { return exit_status_; }

 private:
  int pid_ = -1;
  int writer_ = -1;
  int exit_status_ = -1;
};

std::string waiting_for(int pid, const std::string& command) {
  return "Waiting for process " + std::to_string(pid) + " (" + command + ") to finish with '" +
         packages + "'\n";
}

// Gives `uid` write by a named ACL entry on the way to the database, its
// directories and its records, as a keeper names them: a live lock file is
// none of them. Returns the first path that refused it, or "".
std::string give_write_by_acl(const staging_tree& tree, unsigned uid) {
  const std::string entry = "u:" + std::to_string(uid) + ":rwx";
  std::vector<std::string> paths = {
      ".",       "Apps",   "Apps/Admin",       "Apps/Admin/!Hoddrix",
      resources, packages, packages + "/Info", packages + "/Info/Hoddrix"};
  paths.insert(paths.end(), std::begin(record_paths), std::end(record_paths));
  for (const std::string& path : paths)
    if (!runs_here({"setfacl", "-m", entry, tree.path(path)}))
      return path;
  return "";
}

class SharedTreeTest : public RunTest {
 protected:
  void SetUp() override {
    if (const char* why = shared_tree_unavailable())
      GTEST_SKIP() << why;
    make_package_with_earlier_records(tree);
    share(tree);
  }
};

// A member plants a link at Apps/Admin to another tree's, which she may not
// write, and her own control record: her link is refused, and nothing of
// the other tree changes, even where she owns Apps, as she does once she
// has replaced it with a directory of her own, and even where only owners
// may write the way but root owns the staging root. A link that nobody
// else could have planted (the runner's, root's, or that of the owner of
// every directory on the way, where only she may write them) is followed,
// as a build that links Apps/Admin to its output must be.
TEST_F(SharedTreeTest, ALinkAtTheTreesStartIsFollowedOnlyWhereNobodyElseCouldHavePlantedIt) {
  struct row {
    const char* name;
    unsigned link_owner;
    unsigned root_owner;  // the staging root's
    unsigned apps_owner;
    bool owners_alone_write;  // the staging root and Apps, not the group
    bool followed;
  };
  const row rows[] = {
      {"a member's link in root's Apps", member, 0, 0, false, false},
      {"root's link", 0, 0, 0, false, true},
      {"the link of a member who owns Apps, which others may replace", member, 0, member, false,
       false},
      {"the link of a member who owns only Apps, in root's staging root", member, 0, member, true,
       false},
      {"the link of the owner of the whole way, where only she writes it", member, member, member,
       true, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    staging_tree shared;
    make_package_with_earlier_records(shared);
    share(shared);
    staging_tree other;
    make_package_with_earlier_records(other);
    ASSERT_EQ(0, ::chmod(other.root().c_str(), 0755));
    const auto other_before = contents(other);
    ASSERT_EQ(0, ::chown(shared.root().c_str(), r.root_owner, tree_group));
    ASSERT_EQ(0, ::chown(shared.path("Apps").c_str(), r.apps_owner, tree_group));
    ASSERT_TRUE(member_does(shared,
                            "mv Apps/Admin Apps/Admin.real && printf "
                            "'Package: Hoddrix\\nVersion: 6.6.6\\n' >RiscPkg/Control"));
    shared.link(other.path("Apps/Admin"), "Apps/Admin");
    ASSERT_EQ(0, ::lchown(shared.path("Apps/Admin").c_str(), r.link_owner, tree_group));
    // Setgid stays, as in a shared tree that its group no longer writes.
    if (r.owners_alone_write) {
      ASSERT_EQ(0, ::chmod(shared.root().c_str(), 02755));
      ASSERT_EQ(0, ::chmod(shared.path("Apps").c_str(), 02755));
    }
    const run_result result = shared.run();
    if (r.followed) {
      expect_success_in(shared, result);
      EXPECT_EQ("Hoddrix\t6.6.6\tinstalled\t\tb", other.read(status_record_path));
      continue;
    }
    expect_failure_in(shared, result, 254,
                      line_about("Unable to create Hoddrix Info control file at '", control_record),
                      "'Apps/Admin' is a symbolic link to '" + other.path("Apps/Admin") +
                          "' that someone other than the runner or root could have planted: it "
                          "is not followed\n");
    EXPECT_EQ(other_before, contents(other));
  }
}

// The database replaced, or removed, while the run waits for a member's
// lock: the run takes the database that stands at its path once it has its
// turn, or says that it moved, or that it is gone; never the old one.
TEST_F(SharedTreeTest, ADatabaseReplacedOrRemovedWhileTheRunWaitsIsNeverTakenForTheOldOne) {
  struct row {
    const char* name;
    const char* first_change;
    bool held_again;  // the new database's lock held too, and it moves again meanwhile
    int status;
    const char* cause;
  };
  const std::string moved =
      "mv '" + packages + "' '" + packages + ".old' && mkdir -m 2775 '" + packages + "'";
  const row rows[] = {
      {"moved once", moved.c_str(), false, 0, nullptr},
      {"moved twice", moved.c_str(), true, 254,
       "The database directory 'Apps/Admin/!Hoddrix/Resources/!Packages' was replaced while the "
       "run waited for its lock, and again after it started over\n"},
      {"its Info removed", "rm -rf 'Apps/Admin/!Hoddrix/Resources/!Packages/Info'", false, 0,
       nullptr},
      {"removed", "rm -rf 'Apps/Admin/!Hoddrix/Resources/!Packages'", false, 254,
       "'Apps/Admin/!Hoddrix/Resources/!Packages' was removed while the run waited for the "
       "database's lock\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    staging_tree shared;
    make_package_with_earlier_records(shared);
    share(shared);
    ASSERT_EQ(0, shared.run().status);  // the lock file, made
    plant_earlier_records(shared);
    other_holder held(member, "-x", shared.path(lock_file));
    ASSERT_TRUE(eventually([&] { return held.holds(); }));
    const started_run waiting = shared.start();
    ASSERT_TRUE(eventually([&] { return waits_for_a_lock(waiting.pid); }));
    ASSERT_TRUE(member_does(shared, r.first_change));
    std::string said = waiting_for(held.pid(), "flock");
    std::optional<other_holder> held_again;
    if (r.held_again) {
      ASSERT_TRUE(member_does(shared, "umask 007 && touch '" + std::string(lock_file) + "'"));
      held_again.emplace(member, "-x", shared.path(lock_file));
      ASSERT_TRUE(eventually([&] { return held_again->holds(); }));
      said += waiting_for(held_again->pid(), "flock");
    }
    EXPECT_EQ(0, held.release());
    if (r.held_again) {
      EXPECT_TRUE(eventually([&] { return waits_for_a_lock(waiting.pid); }));
      std::string moved_again = "mv '" + packages + "' '";
      moved_again += packages + ".again' && mkdir -m 2775 '";
      moved_again += packages + "'";
      EXPECT_TRUE(member_does(shared, moved_again));
      EXPECT_EQ(0, held_again->release());
    }
    const run_result result = shared.finish(waiting);
    // The old database, and the one moved away after it, keep what they
    // held; they go before the checks of what is left, which know one lock
    // file only.
    for (const std::string moved_away : {".old", ".again"}) {
      if (!shared.exists(packages + moved_away))
        continue;
      if (moved_away == ".old") {
        for (const char* record : record_paths)
          EXPECT_EQ(earlier(record), shared.read(packages + moved_away +
                                                 std::string(record).substr(packages.size())))
              << record;
      }
      fs::remove_all(shared.path(packages + moved_away));
    }
    if (r.status == 0) {
      EXPECT_EQ(0, result.status);
      EXPECT_EQ(confirmation, result.out);
      EXPECT_EQ(said, result.err);
      EXPECT_EQ(control_for("0.9.1"), shared.read(control_record));
      EXPECT_EQ("Hoddrix\t0.9.1\tinstalled\t\tb", shared.read(status_record_path));
    } else {
      expect_failure_in(
          shared, result, r.status,
          said + line_about("Unable to create Hoddrix Info control file at '", control_record),
          std::string(r.cause));
      EXPECT_FALSE(shared.exists(control_record));
    }
  }
}

// A run killed while it held the lock, its lock file left in the tree.
void kill_a_run_holding_the_lock(staging_tree& tree) {
  {
    stalled_copyright stalled(tree);
    ASSERT_TRUE(stalled.ready());
    const started_run started = tree.start();
    ASSERT_TRUE(eventually([&] { return copyright_temporary_made(tree); }));
    ::kill(started.pid, SIGKILL);
    (void)tree.finish(started);
  }
  tree.remove("RiscPkg/Copyright");
  tree.write("RiscPkg/Copyright", default_copyright);
  ASSERT_TRUE(tree.exists(lock_file));
}

// What an outsider, who may only read the tree, can hold: a shared flock
// on every file and directory she can open, each held until released.
struct readers_holds {
  std::vector<std::unique_ptr<other_holder>> holders;
  readers_holds(const staging_tree& tree, const std::vector<std::string>& paths) {
    for (const std::string& path : paths)
      holders.push_back(std::make_unique<other_holder>(outsider, "-s", tree.path(path)));
    for (const auto& holder : holders)
      EXPECT_TRUE(eventually([&] { return holder->holds() || holder->ended(); }));
  }
  bool holds_any() const {
    for (const auto& holder : holders)
      if (holder->holds())
        return true;
    return false;
  }
};

// After a chmod -R o+rX of the tree (the usual way to make it readable),
// an outsider may open a killed run's lock file and every record, and
// holds a lock on each of them and on every directory: no run waits for
// her, and the run removes the leftover, leaving only the records. Between
// runs there is no lock file at all.
TEST_F(SharedTreeTest, AReaderHoldingWhatSheCanOpenNeverMakesTheRunWait) {
  ASSERT_EQ(0, tree.run().status);
  EXPECT_FALSE(tree.exists(lock_file)) << "a run leaves no lock file";
  kill_a_run_holding_the_lock(tree);
  ASSERT_TRUE(runs_here({"chmod", "-R", "o+rX", tree.root()}));
  plant_earlier_records(tree);
  const readers_holds reader(tree, tree.listing());
  ASSERT_TRUE(reader.holds_any());
  run_options bounded;
  bounded.launcher = {"timeout", "60"};  // a run that waits fails instead of hanging
  const run_result result = tree.run(bounded);
  EXPECT_EQ(0, result.status);
  EXPECT_EQ("", result.err);
  EXPECT_EQ(control_for("0.9.1"), tree.read(control_record));
  EXPECT_FALSE(tree.exists(lock_file));
}

// A reader's lock outlives the process that took it: flock(1) killed, its
// child holds on. No run hands its lock on, so a lock whose taker is gone
// is nobody's run, and the run does not wait for it.
TEST_F(SharedTreeTest, AReadersLockWhoseTakerIsGoneNeverMakesTheRunWait) {
  kill_a_run_holding_the_lock(tree);
  ASSERT_TRUE(runs_here({"chmod", "-R", "o+rX", tree.root()}));
  const std::string lock = tree.path(lock_file);
  const pid_t taker = ::fork();
  if (taker == 0)
    exec_quietly(as_user(outsider, {"flock", "-s", lock, "sleep", "600"}), -1);
  ASSERT_LT(0, taker);
  ASSERT_TRUE(eventually([&] {
    std::ifstream locks("/proc/locks");
    const std::string held = " " + std::to_string(taker) + " ";
    for (std::string line; std::getline(locks, line);)
      if (line.find("->") == std::string::npos && line.find(held) != std::string::npos)
        return true;
    return false;
  }));
  ASSERT_EQ(0, ::kill(taker, SIGKILL));
  int status = 0;
  ASSERT_EQ(taker, ::waitpid(taker, &status, 0));
  run_options bounded;
  bounded.launcher = {"timeout", "60"};
  const run_result result = tree.run(bounded);
  (void)runs_here({"pkill", "-KILL", "-u", std::to_string(outsider), "sleep"});
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_FALSE(tree.exists(lock_file));
}

// A lock file that a chmod -R o+rX widened while its run was going still
// keeps the next run waiting: its holder is its owner, a writer. The
// outsider who opens it meanwhile holds nothing that counts.
TEST_F(SharedTreeTest, ALiveRunsLockFileWidenedWhileItRunsStillExcludes) {
  // Let go of after the stalled run, which it may wait behind.
  std::optional<other_holder> reader;
  stalled_copyright stalled(tree);
  ASSERT_TRUE(stalled.ready());
  const started_run first = tree.start();
  ASSERT_TRUE(eventually([&] { return copyright_temporary_made(tree); }));
  ASSERT_TRUE(runs_here({"chmod", "-R", "o+rX", tree.root()}));
  reader.emplace(outsider, "-s", tree.path(lock_file));
  // A second staging root whose Apps is the first one's: its run meets the
  // same database.
  staging_tree beside;
  beside.write("RiscPkg/Control", control_for("2.0"));
  beside.write("RiscPkg/Copyright", default_copyright);
  beside.link(tree.path("Apps"), "Apps");
  const started_run second = beside.start();
  // It says that it waits; it looks again every so often rather than
  // queue behind a lock that could pass to the outsider.
  ASSERT_TRUE(eventually([&] {
    std::ifstream said(second.capture_dir + "/err");
    return said.peek() != std::char_traits<char>::eof();
  }));
  ASSERT_TRUE(stalled.feed(default_copyright));
  const run_result first_result = tree.finish(first);
  const run_result second_result = beside.finish(second);
  EXPECT_EQ(0, first_result.status);
  EXPECT_EQ(0, second_result.status);
  EXPECT_EQ(waiting_for(first.pid, "voverodedaz"), second_result.err);
  EXPECT_EQ("Hoddrix\t2.0\tinstalled\t\tb", tree.read(status_record_path));
  (void)reader->release();
  EXPECT_FALSE(tree.exists(lock_file));
}

// Users given write on the database after a first run, by a named entry
// of its ACL, or as members of a group the tree is handed to with the usual
// chown -R and chmod -R g+w, run at once: there is no lock file to give
// them. One given write while root's run goes on, who may not open the lock
// file it made before, waits for it by what the kernel tells of its lock,
// then runs.
TEST_F(SharedTreeTest, WritersGivenTheTreeAfterAFirstRunRunAtOnce) {
  if (!runs_here({"setfacl", "--version"}))
    GTEST_SKIP() << "setfacl (Debian's acl) is not installed";
  constexpr unsigned named_writer = 2003;
  constexpr unsigned new_owner = 3001, new_group = 3102, new_member = 2004;
  ASSERT_EQ(0, tree.run().status);
  // While root's run holds the lock, the named writer is given the tree.
  stalled_copyright stalled(tree);
  ASSERT_TRUE(stalled.ready());
  const started_run roots = tree.start();
  ASSERT_TRUE(eventually([&] { return copyright_temporary_made(tree); }));
  ASSERT_EQ("", give_write_by_acl(tree, named_writer));
  EXPECT_FALSE(runs_here(as_user(named_writer, {"sh", "-c", ": <'" + tree.path(lock_file) + "'"})))
      << "the lock file was made before she was given write";
  staging_tree beside;
  beside.write("RiscPkg/Control", control_for("2.0"));
  beside.write("RiscPkg/Copyright", default_copyright);
  beside.link(tree.path("Apps"), "Apps");
  ASSERT_EQ(0, ::chmod(beside.root().c_str(), 0755));
  run_options as_the_named_writer;
  as_the_named_writer.launcher = {"timeout", "60"};
  for (const std::string& word : as_user(named_writer, {}))
    as_the_named_writer.launcher.push_back(word);
  const started_run hers = beside.start(as_the_named_writer);
  // She says that she waits, once she has judged root's lock file held.
  ASSERT_TRUE(eventually([&] {
    std::ifstream said(hers.capture_dir + "/err");
    return said.peek() != std::char_traits<char>::eof();
  }));
  ASSERT_TRUE(stalled.feed(default_copyright));
  EXPECT_EQ(0, tree.finish(roots).status);
  tree.remove("RiscPkg/Copyright");
  tree.write("RiscPkg/Copyright", default_copyright);
  const run_result her_result = beside.finish(hers);
  EXPECT_EQ(0, her_result.status) << her_result.err;
  EXPECT_EQ(waiting_for(roots.pid, "voverodedaz"), her_result.err);
  EXPECT_EQ("Hoddrix\t2.0\tinstalled\t\tb", tree.read(status_record_path));
  EXPECT_FALSE(tree.exists(lock_file));
  // Then she runs alone, at once.
  expect_success(tree.run(as_the_named_writer));

  // The tree handed to another group as an administrator does it.
  ASSERT_TRUE(runs_here(
      {"chown", "-R", std::to_string(new_owner) + ":" + std::to_string(new_group), tree.root()}));
  ASSERT_TRUE(runs_here({"chmod", "-R", "g+w", tree.root()}));
  run_options as_a_member;
  as_a_member.launcher = {"timeout",
                          "60",
                          "setpriv",
                          "--reuid=" + std::to_string(new_member),
                          "--regid=" + std::to_string(new_group),
                          "--clear-groups"};
  expect_success(tree.run(as_a_member));
  EXPECT_EQ(new_group, status_of(tree.path(control_record)).st_gid);
  EXPECT_FALSE(tree.exists(lock_file));
}

#if defined(__linux__)  // what decides who may reach a file is read the Linux way
// A file at the lock file's name that no run made: a hard link to a file
// outside the tree (which anyone may plant where fs.protected_hardlinks is
// 0), and a killed run's lock file that a hard-linked copy of the tree
// (cp -al, a backup) shares with the tree it came from. The run locks it and
// removes its name, never changes the file: its bytes and everything that
// decides who may reach it stay, and so does the other tree's name.
TEST_F(SharedTreeTest, AFileTheRunDidNotMakeIsLeftAsItWas) {
  {
    SCOPED_TRACE("a hard link to a file outside the tree");
    staging_tree outside;
    outside.write("passwd", "root:x:0:0:root:/root:/bin/sh\n");
    outside.chmod("passwd", 0644);
    ASSERT_EQ(0, ::link(outside.path("passwd").c_str(), tree.path(lock_file).c_str()));
    const file_access before = access_of(outside.path("passwd"));
    expect_success(tree.run());
    EXPECT_EQ(before, access_of(outside.path("passwd")));
    EXPECT_EQ("root:x:0:0:root:/root:/bin/sh\n", outside.read("passwd"));
    EXPECT_EQ(1u, status_of(outside.path("passwd")).st_nlink);
    EXPECT_FALSE(tree.exists(lock_file));
  }
  {
    SCOPED_TRACE("a copy made with cp -al");
    kill_a_run_holding_the_lock(tree);
    staging_tree copy;
    ASSERT_TRUE(runs_here({"cp", "-al", tree.root() + "/.", copy.root()}));
    const file_access before = access_of(tree.path(lock_file));
    expect_success_in(copy, copy.run());
    EXPECT_FALSE(copy.exists(lock_file));
    ASSERT_TRUE(tree.exists(lock_file)) << "the other tree's name stays";
    EXPECT_EQ(before, access_of(tree.path(lock_file)));
    EXPECT_EQ(1u, status_of(tree.path(lock_file)).st_nlink);
  }
}
#endif

// In a rootless container (unshare -U -r, as podman, bwrap and CI runners
// make one), the tree's group and the writer its ACL names are ids the
// namespace does not map: the lock file names neither, and a first run
// succeeds and leaves only the records.
TEST_F(SharedTreeTest, AFirstRunInARootlessContainerSucceeds) {
  if (!runs_here({"unshare", "-U", "-r", "true"}))
    GTEST_SKIP() << "unshare -U is refused here (a chroot, or a seccomp filter): no user "
                    "namespace can be made";
  if (!runs_here({"setfacl", "--version"}))
    SKIP_OR_FAIL_UNDER_CI("setfacl (Debian's acl) is not installed");
  ASSERT_TRUE(runs_here({"setfacl", "-m", "u:2003:rwx", tree.path(packages)}));
  for (const char* record : record_paths)
    tree.remove(record);
  run_options rootless;
  rootless.launcher = {"unshare", "-U", "-r"};
  expect_success(tree.run(rootless));
  EXPECT_EQ(control_for("0.9.1"), tree.read(control_record));
  EXPECT_FALSE(tree.exists(lock_file));
}

// A writer given write while root's run holds the lock, running in a PID
// namespace of her own (a container with the tree bound in), may not open
// its lock file, and her /proc/locks leaves out the locks of processes she
// cannot see: nothing proves it dead, so her run removes nothing and fails,
// naming the file, while root's run goes on alone.
TEST_F(SharedTreeTest, AWriterInAnotherPidNamespaceNeverTakesALiveLock) {
  if (!runs_here({"setfacl", "--version"}))
    SKIP_OR_FAIL_UNDER_CI("setfacl (Debian's acl) is not installed");
  if (!runs_here({"unshare", "-pf", "--mount-proc", "true"}))
    GTEST_SKIP() << "unshare --pid is refused here (a chroot, or a seccomp filter)";
  constexpr unsigned named_writer = 2003;
  stalled_copyright stalled(tree);
  ASSERT_TRUE(stalled.ready());
  const started_run roots = tree.start();
  ASSERT_TRUE(eventually([&] { return copyright_temporary_made(tree); }));
  ASSERT_EQ("", give_write_by_acl(tree, named_writer));
  staging_tree beside;
  beside.write("RiscPkg/Control", control_for("2.0"));
  beside.write("RiscPkg/Copyright", default_copyright);
  beside.link(tree.path("Apps"), "Apps");
  ASSERT_EQ(0, ::chmod(beside.root().c_str(), 0755));
  run_options contained;
  contained.launcher = {"timeout", "60", "unshare", "-pf", "--mount-proc"};
  for (const std::string& word : as_user(named_writer, {}))
    contained.launcher.push_back(word);
  const run_result her_result = beside.run(contained);
  EXPECT_TRUE(tree.exists(lock_file)) << "root's live lock file stays";
  ASSERT_TRUE(stalled.feed(default_copyright));
  EXPECT_EQ(0, tree.finish(roots).status);
  expect_failure_in(beside, her_result, 254,
                    line_about("Unable to create Hoddrix Info control file at '", control_record),
                    "Cannot open the lock file '" + std::string(lock_file) + "' (" +
                        std::strerror(EACCES) +
                        "), and nothing here tells whether a run holds it: if none is going, "
                        "remove it\n");
  EXPECT_EQ("Hoddrix\t0.9.1\tinstalled\t\tb", tree.read(status_record_path));
  tree.remove("RiscPkg/Copyright");
  tree.write("RiscPkg/Copyright", default_copyright);
  EXPECT_FALSE(tree.exists(lock_file));
}

// A reader copies a tree made readable to others, as she would: cp -a,
// tar and zip all succeed, and none of them finds anything of the tool's
// own to ship.
TEST_F(SharedTreeTest, AReaderCopiesTheTree) {
  ASSERT_EQ(0, tree.run().status);
  ASSERT_TRUE(runs_here({"chmod", "-R", "o+rX", tree.root()}));
  staging_tree copies;
  ASSERT_EQ(0, ::chmod(copies.root().c_str(), 0777));
  struct row {
    const char* what;
    std::string command;
  };
  const std::vector<row> rows = {
      {"cp -a", "cp -a . '" + copies.path("copy") + "'"},
      {"tar", "tar -cf '" + copies.path("tree.tar") + "' ."},
      {"zip", "zip -qr '" + copies.path("tree.zip") + "' ."},
  };
  for (const row& r : rows) {
    if (!installed(r.command.substr(0, r.command.find(' ')))) {
      SKIP_OR_FAIL_UNDER_CI(std::string(r.what) + " is not installed");
    }
    EXPECT_TRUE(
        runs_here(as_user(outsider, {"sh", "-c", "cd '" + tree.root() + "' && " + r.command})))
        << r.what;
  }
  std::vector<std::string> hidden;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(copies.path("copy"), error))
    if (entry.path().filename().string().rfind('.', 0) == 0)
      hidden.push_back(entry.path().string());
  EXPECT_EQ(std::vector<std::string>{}, hidden);
}

}  // namespace
