// Runs that overlap on one database, and what runs that were killed left
// behind: the built tool run in temporary staging trees.
#include "run_fixture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

namespace {

const std::string info = std::string(db_dir) + "/Info/Hoddrix/";
const std::string db = std::string(db_dir) + "/";

// Hidden files that are not the tool's temporaries, or not in the directory
// where it makes them; each must survive a run byte for byte.
const std::vector<std::string> not_leftovers = {
    db + ".keep",
    db + ".kept/entries",
    db + ".Control.tmp12",  // Control's temporaries live in Info/Hoddrix
    db + ".Status.bak",
    db + ".Status.tmp",
    db + ".Status.tmp12x",
    db + ".Status.tmp12-",
    info + ".Control.bak",
    info + ".Available.tmp12",
    info + ".Files.tmp-3",
    "Apps/Admin/!Hoddrix/.Control.tmp12",
    "RiscPkg/.Status.tmp12",
};

// A run's one line about its wait: the holder named as the kernel lists it,
// or, where it cannot be had, only that there is one.
bool is_waiting_line(const std::string& said) {
  const std::string path = "to finish with 'Apps/Admin/!Hoddrix/Resources/!Packages'\n";
  if (said == "Waiting for another run " + path)
    return true;
  const std::string process = "Waiting for process ";
  if (said.compare(0, process.size(), process) != 0 || said.size() < process.size() + path.size() ||
      said.compare(said.size() - path.size(), path.size(), path) != 0)
    return false;
  const std::string holder =
      said.substr(process.size(), said.size() - process.size() - path.size());  // "PID (COMMAND) "
  const std::string::size_type digits = holder.find_first_not_of("0123456789");
  return digits > 0 && digits != std::string::npos && holder.compare(digits, 2, " (") == 0 &&
         holder.size() >= digits + 4 && holder.compare(holder.size() - 2, 2, ") ") == 0 &&
         holder.find('\n') == std::string::npos;
}

// The line of a run that waits for the process `pid`, whose command is
// `command`.
std::string waiting_for(int pid, const std::string& command) {
  return "Waiting for process " + std::to_string(pid) + " (" + command +
         ") to finish with 'Apps/Admin/!Hoddrix/Resources/!Packages'\n";
}

std::string own_command() {
  std::string command;
  std::getline(std::ifstream("/proc/self/comm"), command);
  return command;
}

const std::vector<std::string> leftovers = {
    info + ".Control.tmp4242", info + ".Copyright.tmp7", info + ".Files.tmp99-2",
    db + ".Available.tmp1",    db + ".Status.tmp65535",
};

void plant(staging_tree& tree, const std::vector<std::string>& paths) {
  for (const std::string& path : paths)
    tree.write(path, "planted " + path + "\n");
}

std::vector<std::string> sorted(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

// What hidden_files() shows of `planted`: .kept/entries is not hidden itself,
// so only its hidden directory .kept/ is listed.
std::vector<std::string> hidden_of(const std::vector<std::string>& planted) {
  std::vector<std::string> hidden = planted;
  hidden.push_back(db + ".kept/");
  hidden.erase(std::find(hidden.begin(), hidden.end(), db + ".kept/entries"));
  return sorted(hidden);
}

// Leaves a Unix socket at `relative`, as a server that has gone would. It
// is bound at the tree's top, where its name is short enough for a
// socket's, and moved into place.
bool bound_socket(const staging_tree& tree, const std::string& relative) {
  const std::string bound_at = tree.path("s");
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (bound_at.size() >= sizeof address.sun_path)
    return false;
  std::memcpy(address.sun_path, bound_at.c_str(), bound_at.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const bool bound =
      fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0)
    ::close(fd);
  return bound && ::rename(bound_at.c_str(), tree.path(relative).c_str()) == 0;
}

// A run that would wait fails at its time limit instead of hanging the test.
run_result run_bounded(const staging_tree& tree, run_options bounded = {}) {
  bounded.launcher.insert(bounded.launcher.begin(), {"timeout", "120"});
  return tree.run(bounded);
}

// The run failed at its first record for `cause`, and left no temporary.
void expect_control_refused(const staging_tree& tree, const run_result& result,
                            const std::string& cause) {
  expect_failure_in(tree, result, 254,
                    line_about("Unable to create Hoddrix Info control file at '", control_record),
                    cause + "\n");
}

class TurnTest : public ::testing::Test {
 protected:
  void SetUp() override { tree.make_package(); }
  staging_tree tree;
};

TEST_F(TurnTest, RemovesLeftoversOfKilledRunsAndNothingElse) {
  plant(tree, not_leftovers);
  plant(tree, leftovers);
  tree.make_dir(db + ".Available.tmp2");  // a directory is no run's temporary
  const run_result result = tree.run();
  EXPECT_EQ(0, result.status);
  EXPECT_EQ("", result.err);
  std::vector<std::string> kept = not_leftovers;
  kept.push_back(db + ".Available.tmp2/");
  EXPECT_EQ(hidden_of(kept), tree.hidden_files());
  for (const std::string& path : not_leftovers)
    EXPECT_EQ("planted " + path + "\n", tree.read(path)) << path;
}

// A run killed after giving a write-only record's mode to its temporary
// leaves one that its owner may not read: the owner's next run still
// removes it.
TEST_F(TurnTest, RemovesAWriteOnlyLeftoverOfItsOwner) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the test hands the tree to nobody, which needs root";
  plant(tree, leftovers);
  for (const std::string& path : leftovers)
    tree.chmod(path, 0220);
  run_options unprivileged;
  unprivileged.unprivileged = true;
  const run_result result = tree.run(unprivileged);
  EXPECT_EQ(0, result.status);
  EXPECT_EQ("", result.err);
  EXPECT_EQ(std::vector<std::string>{}, tree.hidden_files());
}

// A leftover goes only where the kernel shows that nobody has it open, which
// it tells only the file's owner or a holder of CAP_LEASE: root's run clears
// nobody's leftovers, while nobody's run, which could remove root's, leaves
// them.
TEST_F(TurnTest, RemovesOnlyTheLeftoversItsRunnerMayProveUnopened) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the test hands the tree to nobody, which needs root";
  struct row {
    const char* name;
    bool as_nobody;
    unsigned leftovers_owner;
    bool removed;
  };
  const row rows[] = {
      {"root's run, nobody's leftovers", false, 65534, true},
      {"nobody's run, root's leftovers", true, 0, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    staging_tree fresh;
    fresh.make_package();
    plant(fresh, leftovers);
    ASSERT_TRUE(runs_here({"chown", "-R", "65534:65534", fresh.path(".")}));
    for (const std::string& path : leftovers)
      ASSERT_EQ(0, ::chown(fresh.path(path).c_str(), r.leftovers_owner, r.leftovers_owner));
    run_options runner;
    runner.unprivileged = r.as_nobody;
    runner.tree_kept = true;
    const run_result result = fresh.run(runner);
    EXPECT_EQ(0, result.status);
    EXPECT_EQ("", result.err);
    EXPECT_EQ(r.removed ? std::vector<std::string>{} : sorted(leftovers), fresh.hidden_files());
  }
}

// Without the lock another run could be writing any of them.
TEST_F(TurnTest, KeepsLeftoversWhenTheFileSystemRefusesTheLock) {
  if (const char* why = preload_unavailable())
    GTEST_SKIP() << why;
  plant(tree, leftovers);
  const run_options refused = with_fault("VOVERODEDAZ_FAULT_FLOCK", "1");
  const run_result result = tree.run(refused);
  EXPECT_EQ(0, result.status);
  EXPECT_EQ("Resources.Packages updated for installed Hoddrix\n", result.out);
  EXPECT_EQ("", result.err);
  EXPECT_EQ(sorted(leftovers), tree.hidden_files());
  EXPECT_EQ(control_for("0.9.1"), tree.read(control_record));
}

// A database directory that may be searched and written but not read: its
// records are still written, and listed in Files though the walk cannot
// find them. It is locked through its lock file, and Info/Hoddrix swept,
// but the database directory itself cannot be listed, so not swept.
TEST_F(TurnTest, LocksButCannotSweepADatabaseThatMayNotBeRead) {
  plant(tree, leftovers);
  tree.chmod(db_dir, 0333);
  run_options unprivileged;
  unprivileged.unprivileged = true;
  const run_result result = tree.run(unprivileged);
  tree.chmod(db_dir, 0755);
  EXPECT_EQ(0, result.status);
  EXPECT_EQ("Resources.Packages updated for installed Hoddrix\n", result.out);
  EXPECT_EQ(left_out(db_dir, std::strerror(EACCES)), result.err);
  std::vector<std::string> in_the_database;
  for (const std::string& path : leftovers)
    if (path.find("/Info/") == std::string::npos)
      in_the_database.push_back(path);
  EXPECT_EQ(sorted(in_the_database), tree.hidden_files());
  EXPECT_EQ(control_for("0.9.1"), tree.read(control_record));
  EXPECT_EQ(std::string("Hoddrix\t0.9.1\tinstalled\t\tb"), tree.read(status_record_path));
  EXPECT_EQ(std::string("Apps.Admin.!Hoddrix.Resources.!Packages.Available\n"
                        "Apps.Admin.!Hoddrix.Resources.!Packages.Info.Hoddrix.Control\n"
                        "Apps.Admin.!Hoddrix.Resources.!Packages.Info.Hoddrix.Copyright\n"
                        "Apps.Admin.!Hoddrix.Resources.!Packages.Info.Hoddrix.Files\n"
                        "Apps.Admin.!Hoddrix.Resources.!Packages.Status\n"
                        "RiscPkg.Copyright\n"),
            tree.read(files_record));
}

// Such a directory answers no fsync: its renames are made durable by a
// sync of its file system, and a run whose sync fails says so and fails.
TEST_F(TurnTest, ADatabaseThatMayNotBeReadIsSyncedThroughItsFileSystem) {
  if (!installed("strace"))
    GTEST_SKIP() << "strace is not installed";
  tree.make_dir(std::string(db_dir) + "/Info/Hoddrix");
  tree.chmod(db_dir, 0333);
  run_options failing;
  failing.unprivileged = true;
  failing.launcher = {"strace", "-qq",          "-o", "/dev/null",
                      "-e",     "trace=syncfs", "-e", "inject=syncfs:error=EIO"};
  const run_result result = tree.run(failing);
  tree.chmod(db_dir, 0755);
  EXPECT_EQ(248, result.status);
  // After the walk's line about the directory it cannot list.
  const std::string last_lines =
      "Cannot sync directory '" + std::string(db_dir) + "': " + std::strerror(EIO) +
      "\nUnable to write Packages Status file at '" + status_record_path + "'\n";
  ASSERT_LE(last_lines.size(), result.err.size()) << result.err;
  EXPECT_EQ(last_lines, result.err.substr(result.err.size() - last_lines.size()));
}

TEST_F(TurnTest, WaitsForTheLockThatAnotherProcessHolds) {
  held_lock held(tree);
  ASSERT_LE(0, held.fd);
  const started_run waiting = tree.start();
  EXPECT_TRUE(eventually([&] { return waits_for_a_lock(waiting.pid); }));
  EXPECT_FALSE(tree.exists(control_record));
  held.release();
  const run_result result = tree.finish(waiting);
  EXPECT_EQ(0, result.status);
  EXPECT_EQ("Resources.Packages updated for installed Hoddrix\n", result.out);
  EXPECT_EQ(waiting_for(::getpid(), own_command()), result.err);
  EXPECT_EQ(control_for("0.9.1"), tree.read(control_record));
}

#if defined(__linux__)
// A holder's command is the holder's to choose (prctl, or the name of the
// file it runs): the waiting line shows it by shown_bytes.
TEST_F(TurnTest, ShowsTheHoldersCommandByItsBytes) {
  const std::string own = own_command();
  const std::string hostile = "\x1b]0;\xe2\x80\xae\xcd\x8f\t";
  ASSERT_EQ(0, ::prctl(PR_SET_NAME, hostile.c_str()));
  held_lock held(tree);
  ASSERT_LE(0, held.fd);
  const started_run waiting = tree.start();
  EXPECT_TRUE(eventually([&] { return waits_for_a_lock(waiting.pid); }));
  held.release();
  const run_result result = tree.finish(waiting);
  (void)::prctl(PR_SET_NAME, own.c_str());
  EXPECT_EQ(0, result.status);
  EXPECT_EQ(waiting_for(::getpid(), "\\x1b]0;\\xe2\\x80\\xae\\xcd\\x8f\\t"), result.err);
}
#endif

// The kernel's list of locks is read a page at a time, and the holder's
// line can slip past while other processes take and drop theirs between
// two pages: the waiting line names the holder all the same, run after run.
TEST_F(TurnTest, NamesTheHolderWhileOthersTakeAndDropTheirLocks) {
  const lock_churn churn(4, 300);
  ASSERT_TRUE(churn.running());
  constexpr int runs = 20;
  int named = 0;
  for (int i = 0; i < runs; ++i) {
    held_lock held(tree);
    ASSERT_LE(0, held.fd);
    const started_run waiting = tree.start();
    EXPECT_TRUE(eventually([&] { return waits_for_a_lock(waiting.pid); }));
    held.release();
    const run_result result = tree.finish(waiting);
    EXPECT_EQ(0, result.status);
    named += result.err == waiting_for(::getpid(), own_command()) ? 1 : 0;
  }
  EXPECT_EQ(runs, named);
}

// Each run reads the control record that stood when it started; taking
// turns keeps every record of the database from one and the same run.
TEST_F(TurnTest, RunsStartedTogetherLeaveOneRunsRecords) {
  constexpr int trials = 30;
  constexpr int runs = 6;
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    std::vector<started_run> started;
    for (int i = 0; i < runs; ++i) {
      tree.write("RiscPkg/Control.new", control_for("1." + std::to_string(i)));
      ASSERT_EQ(0, std::rename(tree.path("RiscPkg/Control.new").c_str(),
                               tree.path("RiscPkg/Control").c_str()));
      started.push_back(tree.start());
    }
    for (const started_run& run : started) {
      const run_result result = tree.finish(run);
      EXPECT_EQ(0, result.status);
      if (!result.err.empty()) {
        EXPECT_TRUE(is_waiting_line(result.err)) << result.err;
      }
    }
    EXPECT_EQ(std::vector<std::string>{}, tree.hidden_files());
    const std::string control = tree.read(control_record).value_or("");
    EXPECT_EQ(control, tree.read(available_record));
    const std::string::size_type version_at = control.find("Version: ");
    ASSERT_NE(std::string::npos, version_at);
    const std::string version =
        control.substr(version_at + 9, control.find('\n', version_at) - version_at - 9);
    EXPECT_EQ("Hoddrix\t" + version + "\tinstalled\t\tb", tree.read(status_record_path));
  }
}

// The first process of a container, a Kubernetes Job or `unshare --pid`:
// there a signal at its default action does not kill, so a handler that only
// re-raised would let the run carry on.
TEST_F(TurnTest, StoppedAsTheFirstProcessOfANamespaceItStillEnds) {
  if (std::getenv("VOVERODEDAZ_TEST_WRAPPER") != nullptr)
    GTEST_SKIP() << "the wrapper, not the tool, would be the namespace's first process";
  if (!runs_here({"unshare", "--pid", "--fork", "true"}))
    GTEST_SKIP() << "no PID namespace can be made here";
  const std::vector<std::string> records = {control_record, copyright_record, files_record,
                                            available_record, status_record_path};
  for (const int signal_number : {SIGTERM, SIGINT}) {
    for (const bool temporary_live : {false, true}) {
      SCOPED_TRACE(std::to_string(signal_number) +
                   (temporary_live ? " with a temporary live" : " waiting for the lock"));
      staging_tree fresh;
      fresh.make_package();
      plant(fresh, records);
      // The copyright text from a pipe that stays open: the run waits for it
      // with the Copyright temporary made.
      std::optional<stalled_copyright> stalled;
      if (temporary_live) {
        stalled.emplace(fresh);
        ASSERT_TRUE(stalled->ready());
      }
      held_lock held(fresh);
      if (temporary_live)
        held.release();
      run_options first_process;
      first_process.launcher = {"unshare", "--pid", "--fork", "--kill-child"};
      const started_run started = fresh.start(first_process);
      int tool = 0;
      EXPECT_TRUE(eventually([&] {
        const std::string children = "/proc/" + std::to_string(started.pid) + "/task/" +
                                     std::to_string(started.pid) + "/children";
        std::ifstream(children) >> tool;
        return tool > 0 &&
               (temporary_live ? copyright_temporary_made(fresh) : waits_for_a_lock(tool));
      }));
      if (tool > 0)  // kill(0) would stop the test itself
        ::kill(tool, signal_number);
      // A run that outlived the signal now finishes, and fails the test
      // instead of hanging it.
      held.release();
      if (stalled)
        stalled->release();
      const run_result result = fresh.finish(started);
      EXPECT_EQ(128 + signal_number, result.status);
      EXPECT_EQ("", result.out);
      EXPECT_EQ(std::vector<std::string>{}, fresh.hidden_files());
      for (const std::string& record : records) {
        if (temporary_live && record == control_record)
          EXPECT_EQ(control_for("0.9.1"), fresh.read(record));
        else
          EXPECT_EQ("planted " + record + "\n", fresh.read(record)) << record;
      }
    }
  }
}

// A run that could not take the lock, as nobody on a file system that
// refuses it the database's lock (though not its temporaries' own), holds
// its Copyright temporary while a root run takes the lock and sweeps: the
// live temporary is spared, and both runs succeed.
TEST_F(TurnTest, TheSweepSparesAnUnlockedRunsLiveTemporary) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root, to run one run as nobody beside a run as root";
  if (const char* why = preload_unavailable())
    GTEST_SKIP() << why;
  stalled_copyright stalled(tree);
  ASSERT_TRUE(stalled.ready());
  tree.make_dir(std::string(db_dir) + "/Info/Hoddrix");
  tree.chmod(db_dir, 0333);
  // A second staging root whose Apps is the first one's: its run meets the
  // same database.
  staging_tree beside;
  beside.write("RiscPkg/Control", control_for("2.0"));
  beside.write("RiscPkg/Copyright", default_copyright);
  beside.link(tree.path("Apps"), "Apps");

  const mode_t previous = ::umask(0);  // records either run may replace
  // The lock file is still unnamed when it is first locked: its path is
  // the directory's, "#INODE (deleted)".
  run_options unprivileged = with_fault("VOVERODEDAZ_FAULT_FLOCK", " (deleted)");
  unprivileged.unprivileged = true;
  const started_run unlocked = tree.start(unprivileged);
  EXPECT_TRUE(eventually([&] { return copyright_temporary_made(tree); }));
  const run_result locked = beside.run();
  ::umask(previous);
  EXPECT_EQ(0, locked.status);
  EXPECT_EQ("", locked.err);
  EXPECT_TRUE(copyright_temporary_made(tree));
  const std::string copyright = "copyright from a pipe\n";
  ASSERT_TRUE(stalled.feed(copyright));
  const run_result result = tree.finish(unlocked);
  tree.chmod(db_dir, 0755);
  EXPECT_EQ(0, result.status);
  EXPECT_EQ("Resources.Packages updated for installed Hoddrix\n", result.out);
  EXPECT_EQ(copyright, tree.read(copyright_record));
  EXPECT_EQ(std::vector<std::string>{}, tree.hidden_files());
}

// Killed outright, a run leaves its temporary, unlocked by its death, and
// the next run clears it.
TEST_F(TurnTest, ATemporaryOfARunKilledOutrightGoesWithTheNextRun) {
  stalled_copyright stalled(tree);
  ASSERT_TRUE(stalled.ready());
  const started_run started = tree.start();
  EXPECT_TRUE(eventually([&] { return copyright_temporary_made(tree); }));
  ::kill(started.pid, SIGKILL);
  const run_result killed = tree.finish(started);
  stalled.release();
  EXPECT_EQ(SIGKILL, killed.signal);
  EXPECT_TRUE(copyright_temporary_made(tree));
  tree.remove("RiscPkg/Copyright");
  tree.write("RiscPkg/Copyright", default_copyright);
  const run_result next = tree.run();
  EXPECT_EQ(0, next.status);
  EXPECT_EQ(std::vector<std::string>{}, tree.hidden_files());
}

// Only a regular file is taken for the lock: a run neither locks through a
// link nor takes a directory, a FIFO or a socket planted at its name for
// one, and fails before it has made or changed anything.
TEST_F(TurnTest, ALockFileThatIsNoRegularFileIsRefusedLeavingTheTreeAsItWas) {
  struct row {
    const char* what;
    std::function<void(staging_tree&)> plant;
  };
  const row rows[] = {
      {"a symbolic link to a file",
       [](staging_tree& t) {
         t.write("elsewhere", "");
         t.link(t.path("elsewhere"), lock_file);
       }},
      {"a directory", [](staging_tree& t) { t.make_dir(lock_file); }},
      {"a FIFO", [](staging_tree& t) { ASSERT_EQ(0, ::mkfifo(t.path(lock_file).c_str(), 0600)); }},
      {"a socket", [](staging_tree& t) { ASSERT_TRUE(bound_socket(t, lock_file)); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    staging_tree fresh;
    fresh.make_package();
    r.plant(fresh);
    const std::vector<std::string> before = fresh.listing();
    const run_result result = run_bounded(fresh);
    EXPECT_EQ(before, fresh.listing());
    EXPECT_EQ("", fresh.read("elsewhere").value_or("")) << "the link's target is untouched";
    // What was planted is all that is hidden.
    fresh.remove(lock_file);
    expect_control_refused(fresh, result,
                           "'" + std::string(lock_file) +
                               "' is not a regular file, as the lock file of the database must be");
  }
}

// Once a holder is known, a wait that fails (a lost NFS lock manager, a
// full lock table) fails the run: it never goes on unlocked beside the
// holder, and writes nothing.
TEST_F(TurnTest, AWaitThatFailsFailsTheRun) {
  if (const char* why = strace_unavailable())
    GTEST_SKIP() << why;
  plant_earlier_records(tree);
  held_lock held(tree);
  ASSERT_LE(0, held.fd);
  std::ifstream comm("/proc/self/comm");
  std::string command;
  std::getline(comm, command);
  const auto before = contents(tree);
  run_options failing;
  failing.launcher = {"strace", "-qq",         "-o", "/dev/null",
                      "-e",     "trace=flock", "-e", "inject=flock:error=ENOLCK:when=2+"};
  const run_result result = run_bounded(tree, failing);
  EXPECT_EQ(before, contents(tree));
  held.release();
  expect_failure_in(
      tree, result, 254,
      "Waiting for process " + std::to_string(::getpid()) + " (" + command + ") to finish with '" +
          std::string(db_dir) + "'\n" +
          line_about("Unable to create Hoddrix Info control file at '", control_record),
      "Cannot wait for the lock file '" + std::string(lock_file) + "': " + std::strerror(ENOLCK) +
          "\n");
}

// Whatever ends a run that can clean up, the database holds the records
// and nothing of the tool's own: after a success, a failure, and each
// signal the run catches, sent while it holds the lock.
TEST_F(TurnTest, TheDatabaseHoldsOnlyTheRecordsHoweverTheRunEnds) {
  std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT, SIGTRAP,   SIGABRT, SIGUSR1, SIGUSR2,
                              SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS};
#if defined(__linux__)
  // Those that end a process on Linux alone.
  signals.insert(signals.end(), {SIGIO, SIGPWR, SIGRTMIN, SIGRTMAX});
#endif
  {
    SCOPED_TRACE("a success");
    EXPECT_EQ(0, tree.run().status);
    EXPECT_EQ(std::vector<std::string>{}, tree.hidden_files());
  }
  {
    SCOPED_TRACE("a failure");
    staging_tree fresh;
    fresh.make_package();
    fresh.remove("RiscPkg/Copyright");
    EXPECT_EQ(251, fresh.run().status);
    EXPECT_EQ(std::vector<std::string>{}, fresh.hidden_files());
  }
  // A wrapper (valgrind) decides how a signal reaches the tool, and keeps
  // some for itself: the signal rows are the unwrapped run's.
  if (std::getenv("VOVERODEDAZ_TEST_WRAPPER") != nullptr)
    signals.clear();
  for (const int signal_number : signals) {
    SCOPED_TRACE(std::string("signal ") + std::to_string(signal_number));
    staging_tree fresh;
    fresh.make_package();
    stalled_copyright stalled(fresh);
    ASSERT_TRUE(stalled.ready());
    const started_run started = fresh.start();
    ASSERT_TRUE(eventually([&] { return copyright_temporary_made(fresh); }));
    ::kill(started.pid, signal_number);
    const run_result result = fresh.finish(started);
    EXPECT_EQ(signal_number, result.signal);
    EXPECT_EQ(std::vector<std::string>{}, fresh.hidden_files());
  }
}

// The records' path is checked before the run waits its turn: a link there
// fails at once, with its one line, while another run holds the lock.
TEST_F(TurnTest, ALinkOnTheRecordsPathFailsWithoutWaitingForTheLock) {
  staging_tree outside;
  outside.make_dir("Info/Hoddrix");
  tree.link(outside.path("Info"), std::string(db_dir) + "/Info");
  held_lock held(tree);
  ASSERT_LE(0, held.fd);
  const run_result result = run_bounded(tree);
  held.release();
  expect_control_refused(
      tree, result,
      "'" + std::string(db_dir) +
          "/Info' is a symbolic link: records are written only inside the staging tree");
  const std::vector<std::string> untouched = {"Info/", "Info/Hoddrix/"};
  EXPECT_EQ(untouched, outside.listing());
}

}  // namespace
