// A FUSE view of the tree beside its real path: runs through either take
// turns, or the view's run says it cannot, and neither removes what the
// other still needs.

#include "run_fixture.hpp"
#include "skip_or_fail.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const std::string packages = "Apps/Admin/!Hoddrix/Resources/!Packages";

// Why no FUSE view can be mounted here, or null.
const char* fuse_unavailable() {
  if (::geteuid() != 0)
    return "mounting a FUSE view needs root here";
  if (!installed("bindfs"))
    return "bindfs is not installed";
  if (::access("/dev/fuse", R_OK | W_OK) != 0)
    return "/dev/fuse cannot be opened here";
  return nullptr;
}

// A bindfs view of a directory, mounted beside it until destroyed.
class fuse_view {
 public:
  fuse_view(const std::string& real, const std::vector<std::string>& options) {
    char point[] = "/tmp/voverodedaz-view-XXXXXX";
    if (::mkdtemp(point) == nullptr)
      return;
    point_ = point;
    std::vector<std::string> command = {"bindfs"};
    command.insert(command.end(), options.begin(), options.end());
    command.push_back(real);
    command.push_back(point_);
    mounted_ = runs_here(command);
  }
  ~fuse_view() {
    if (mounted_ && !runs_here({"fusermount", "-u", point_}))
      (void)runs_here({"umount", "-l", point_});
    if (!point_.empty())
      (void)::rmdir(point_.c_str());
  }
  fuse_view(const fuse_view&) = delete;
  fuse_view& operator=(const fuse_view&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& path() const { return point_; }

 private:
  std::string point_;
  bool mounted_ = false;
};

const std::string unshared_lock_line =
    "The lock of '" + packages +
    "' is kept where other views of the tree cannot see it (FUSE without lock forwarding): runs "
    "through them do not wait for this one, and no leftover temporary is removed\n";

std::string said_so_far(const started_run& run) {
  std::ifstream in(run.capture_dir + "/err");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A run through a FUSE view (bindfs) while a run on the real path holds the
// lock. With lock forwarding the view's lock is the real file's, so the run
// waits its turn and sweeps as usual. Without it the view keeps its locks to
// itself: the run does not wait, says so once, and leaves the leftovers
// alone, since it cannot tell a live run's temporary from a dead one's.
TEST(ViewTest, AViewOfTheTreeTakesTurnsWithTheRealPathOrSaysItCannot) {
  // An emulated run (qemu) is another kind of run, which CI promises nothing
  // of here: the wrapper, not the tool, would hold the view's locks.
  if (std::getenv("VOVERODEDAZ_TEST_WRAPPER") != nullptr)
    GTEST_SKIP() << "a wrapper would see the view, not the tool";
  if (const char* why = fuse_unavailable())
    SKIP_OR_FAIL_UNDER_CI(why);
  struct row {
    const char* name;
    std::vector<std::string> options;
    bool forwarded;
  };
  const row rows[] = {
      {"without lock forwarding", {}, false},
      {"with lock forwarding", {"--multithreaded", "--enable-lock-forwarding"}, true},
  };
  const std::string leftover = packages + "/Info/Hoddrix/.Control.tmp4242";
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    staging_tree tree;
    tree.make_package();
    ASSERT_EQ(0, tree.run().status);  // the lock file, made on the real path
    tree.write(leftover, "left by a killed run\n");
    tree.write("RiscPkg/Control", control_for("2.0"));
    fuse_view view(tree.root(), r.options);
    if (!view.mounted())
      SKIP_OR_FAIL_UNDER_CI("bindfs could not mount a view here (no FUSE in this container?)");
    held_lock held(tree);
    ASSERT_LE(0, held.fd);
    run_options through_the_view;
    through_the_view.working_directory = view.path();
    const started_run started = tree.start(through_the_view);
    const std::string waiting = "Waiting for another run to finish with '" + packages + "'\n";
    if (r.forwarded)
      EXPECT_TRUE(eventually([&] { return said_so_far(started) == waiting; }));
    else
      EXPECT_TRUE(eventually([&] {
        return tree.read(status_record_path).value_or("").find("2.0") != std::string::npos;
      }));
    held.release();
    const run_result result = tree.finish(started);
    EXPECT_EQ(0, result.status);
    EXPECT_EQ(confirmation, result.out);
    EXPECT_EQ("Hoddrix\t2.0\tinstalled\t\tb", tree.read(status_record_path));
    if (r.forwarded) {
      EXPECT_EQ(waiting, result.err);
      EXPECT_FALSE(tree.exists(leftover));
    } else {
      EXPECT_EQ(unshared_lock_line, result.err);
      EXPECT_EQ("left by a killed run\n", tree.read(leftover));
    }
  }
}

// The process that `parent` started, while it is stopped (its state t or
// T), or -1.
int stopped_child(int parent) {
  const std::string task = "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent);
  int child = -1;
  if (!(std::ifstream(task + "/children") >> child))
    return -1;
  std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
  const std::string line{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
  const std::string::size_type end = line.rfind(") ");
  return end != std::string::npos && end + 2 < line.size() &&
                 (line[end + 2] == 't' || line[end + 2] == 'T')
             ? child
             : -1;
}

// A run through a view that keeps its locks to itself, stopped once its
// first record's temporary is written and synced, while a run on the real
// path takes the database's lock and sweeps. The real path's lock cannot
// see the view's, but the view's daemon holds the temporary open, so the
// sweep cannot prove it dead and spares it; the view's run then finishes.
TEST(ViewTest, ARunOnTheRealPathSparesTheLiveTemporaryOfARunThroughAView) {
  if (std::getenv("VOVERODEDAZ_TEST_WRAPPER") != nullptr)
    GTEST_SKIP() << "a wrapper would see the view, not the tool";
  if (const char* why = fuse_unavailable())
    SKIP_OR_FAIL_UNDER_CI(why);
  if (!installed("strace"))
    SKIP_OR_FAIL_UNDER_CI("strace is not installed");
  staging_tree tree;
  tree.make_package();
  ASSERT_EQ(0, tree.run().status);
  const std::vector<std::string> before = tree.hidden_files();
  tree.write("RiscPkg/Control", control_for("2.0"));
  fuse_view view(tree.root(), {});
  if (!view.mounted())
    SKIP_OR_FAIL_UNDER_CI("bindfs could not mount a view here (no FUSE in this container?)");
  char trace[] = "/tmp/voverodedaz-trace-XXXXXX";
  const int trace_fd = ::mkstemp(trace);
  ASSERT_LE(0, trace_fd);
  ::close(trace_fd);
  run_options held_at_its_first_sync;
  held_at_its_first_sync.working_directory = view.path();
  held_at_its_first_sync.launcher = {"strace", "-qq",
                                     "-o",     trace,
                                     "-e",     "trace=fdatasync",
                                     "-e",     "inject=fdatasync:signal=SIGSTOP:when=1"};
  const started_run through_the_view = tree.start(held_at_its_first_sync);
  // strace stops the run at every call it makes: only the stop that it
  // logs is the one that lasts.
  int held = -1;
  const bool stopped = eventually([&] {
    std::ifstream in(trace);
    const std::string log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return log.find("--- stopped by SIGSTOP ---") != std::string::npos &&
           (held = stopped_child(through_the_view.pid)) > 0;
  });
  ::unlink(trace);
  ASSERT_TRUE(stopped);
  const std::vector<std::string> live = tree.hidden_files();
  EXPECT_NE(before, live);  // the view's run's temporary

  const run_result on_the_real_path = tree.run();
  EXPECT_EQ(0, on_the_real_path.status);
  EXPECT_EQ("", on_the_real_path.err);
  // The view's lock file is unlocked as the real path sees it, so it goes
  // as a killed run's would; the temporary the view's daemon holds stays.
  std::vector<std::string> spared = live;
  spared.erase(std::remove(spared.begin(), spared.end(), std::string(lock_file)), spared.end());
  EXPECT_EQ(spared, tree.hidden_files());

  ASSERT_EQ(0, ::kill(held, SIGCONT));
  const run_result result = tree.finish(through_the_view);
  EXPECT_EQ(0, result.status);
  EXPECT_EQ(confirmation, result.out);
  EXPECT_EQ(unshared_lock_line, result.err);
  EXPECT_EQ(control_for("2.0"), tree.read(control_record));
  EXPECT_EQ("Hoddrix\t2.0\tinstalled\t\tb", tree.read(status_record_path));
  EXPECT_EQ(before, tree.hidden_files());
}

// The kernel's list of locks is read a page at a time, and its lines shift
// while other processes take and drop theirs: a view that keeps its locks
// to itself must still be told as one, run after run.
TEST(ViewTest, AViewThatKeepsItsLocksIsToldSoWhileOthersTakeAndDropTheirs) {
  if (std::getenv("VOVERODEDAZ_TEST_WRAPPER") != nullptr)
    GTEST_SKIP() << "a wrapper would see the view, not the tool";
  if (const char* why = fuse_unavailable())
    SKIP_OR_FAIL_UNDER_CI(why);
  staging_tree tree;
  tree.make_package();
  fuse_view view(tree.root(), {});
  if (!view.mounted())
    SKIP_OR_FAIL_UNDER_CI("bindfs could not mount a view here (no FUSE in this container?)");
  const lock_churn churn(4, 300);
  ASSERT_TRUE(churn.running());
  run_options through_the_view;
  through_the_view.working_directory = view.path();
  constexpr int runs = 30;
  int told = 0;
  for (int i = 0; i < runs; ++i) {
    const run_result result = tree.run(through_the_view);
    EXPECT_EQ(0, result.status) << result.err;
    told += result.err == unshared_lock_line ? 1 : 0;
  }
  EXPECT_EQ(runs, told);
}

}  // namespace
