// The safety of records: links on and at their paths, a directory swapped
// mid-run, the modes and owners records keep, and temporaries that stay
// private and are spared by other runs.
#include "run_fixture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// A link is not the record: the fresh record takes neither the target's
// bytes nor its mode.
TEST_F(RunTest, ReplacesLinksAtRecordPathsWithoutWritingThroughThem) {
  staging_tree outside;
  outside.write("target", "not the tool's\n");
  outside.chmod("target", 0600);
  tree.make_package();
  tree.make_dir(std::string(db_dir) + "/Info/Hoddrix");
  for (const char* record : record_paths)
    tree.link(outside.path("target"), record);
  const mode_t previous = ::umask(022);
  const run_result result = tree.run();
  ::umask(previous);
  expect_success(result);
  EXPECT_EQ("not the tool's\n", outside.read("target"));
  EXPECT_EQ(0600u, status_of(outside.path("target")).st_mode & 07777);
  EXPECT_EQ(control_for("0.9.1"), tree.read(control_record));
  EXPECT_EQ(std::string("Hoddrix\t0.9.1\tinstalled\t\tb"), tree.read(status_record_path));
  for (const char* record : record_paths)
    EXPECT_EQ(0644u, status_of(tree.path(record)).st_mode & 07777) << record;
}

TEST_F(RunTest, ReplacedRecordsKeepTheirMode) {
  const std::vector<mode_t> modes = {0600, 0604, 0640, 0664, 0600};
  make_package_with_earlier_records(tree);
  for (std::size_t i = 0; i < record_paths.size(); ++i)
    tree.chmod(record_paths[i], modes[i]);
  const mode_t previous = ::umask(022);
  const run_result result = tree.run();
  ::umask(previous);
  expect_success(result);
  for (std::size_t i = 0; i < record_paths.size(); ++i) {
    EXPECT_EQ(modes[i], status_of(tree.path(record_paths[i])).st_mode & 07777) << record_paths[i];
    EXPECT_NE(earlier(record_paths[i]), tree.read(record_paths[i])) << record_paths[i];
  }
}

// A run as root, in a container say, must not take over the build user's
// records.
TEST_F(RunTest, ReplacedRecordsKeepTheirOwner) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "only root can give a record to another user";
  make_package_with_earlier_records(tree);
  for (const char* record : record_paths)
    ASSERT_EQ(0, ::lchown(tree.path(record).c_str(), 65534, 65534));
  expect_success(tree.run());
  for (const char* record : record_paths) {
    const struct stat status = status_of(tree.path(record));
    EXPECT_EQ(65534u, status.st_uid) << record;
    EXPECT_EQ(65534u, status.st_gid) << record;
  }
}

TEST_F(RunTest, NewRecordsTakeTheUsualModeLessTheUmask) {
  tree.make_package();
  const mode_t previous = ::umask(027);
  const run_result result = tree.run();
  ::umask(previous);
  expect_success(result);
  for (const char* record : record_paths)
    EXPECT_EQ(0640u, status_of(tree.path(record)).st_mode & 07777) << record;
}

// A link on the records' path would send them outside the tree, where the
// manifest does not list them; run as root on a tree that others can write,
// into any directory at all.
TEST_F(RunTest, RefusesALinkOnTheRecordsPath) {
  const std::string info = std::string(db_dir) + "/Info";
  for (const std::string& directory :
       {std::string("Apps/Admin/!Hoddrix"), std::string("Apps/Admin/!Hoddrix/Resources"),
        std::string(db_dir), info, info + "/Hoddrix"}) {
    SCOPED_TRACE(directory);
    staging_tree fresh;
    fresh.make_package();
    fresh.make_dir(info + "/Hoddrix");
    plant_earlier_records(fresh);
    // The link leads to the very directory it replaces, moved outside.
    staging_tree outside;
    ASSERT_EQ(0, std::rename(fresh.path(directory).c_str(), outside.path("moved").c_str()));
    fresh.link(outside.path("moved"), directory);
    const auto tree_before = contents(fresh);
    const auto outside_before = contents(outside);
    expect_failure_in(
        fresh, fresh.run(), 254,
        line_about("Unable to create Hoddrix Info control file at \'", control_record));
    EXPECT_EQ(tree_before, contents(fresh));
    EXPECT_EQ(outside_before, contents(outside));
  }
}

// The walk starts at Apps/Admin and goes through links above it too, so
// records written there stay listed.
TEST_F(RunTest, FollowsLinksAboveTheApplication) {
  tree.make_package();
  ASSERT_EQ(0, std::rename(tree.path("Apps").c_str(), tree.path("Elsewhere").c_str()));
  tree.make_dir("Other");
  ASSERT_EQ(0, std::rename(tree.path("Elsewhere/Admin").c_str(), tree.path("Other/Admin").c_str()));
  tree.link("Elsewhere", "Apps");
  tree.link("../Other/Admin", "Elsewhere/Admin");
  expect_success(tree.run());
  EXPECT_EQ(empty_db_files,
            tree.read("Other/Admin/!Hoddrix/Resources/!Packages/Info/Hoddrix/Files"));
  EXPECT_EQ(control_for("0.9.1"), tree.read("Other/Admin/!Hoddrix/Resources/!Packages/Available"));
}

// The run pauses on a copyright text that arrives through a pipe; meanwhile
// the application's Resources is swapped for a link to a lookalike outside.
TEST_F(RunTest, ADirectorySwappedForALinkMidRunCannotSendRecordsElsewhere) {
  tree.make_package();
  stalled_copyright stalled(tree);
  ASSERT_TRUE(stalled.ready());
  staging_tree outside;
  outside.make_dir("Resources/!Packages/Info/Hoddrix");
  const auto outside_before = contents(outside);
  const started_run started = tree.start();
  EXPECT_TRUE(eventually([&] { return copyright_temporary_made(tree); }));
  const std::string resources = "Apps/Admin/!Hoddrix/Resources";
  ASSERT_EQ(0, std::rename(tree.path(resources).c_str(), tree.path(resources + ".moved").c_str()));
  tree.link(outside.path("Resources"), resources);
  const std::string copyright = "copyright from a pipe\n";
  ASSERT_TRUE(stalled.feed(copyright));
  const run_result result = tree.finish(started);
  EXPECT_EQ(0, result.status);
  EXPECT_EQ(outside_before, contents(outside));
  const std::string moved_db = resources + ".moved/!Packages/";
  EXPECT_EQ(control_for("0.9.1"), tree.read(moved_db + "Info/Hoddrix/Control"));
  EXPECT_EQ(copyright, tree.read(moved_db + "Info/Hoddrix/Copyright"));
  EXPECT_TRUE(tree.read(moved_db + "Info/Hoddrix/Files"));
  EXPECT_EQ(control_for("0.9.1"), tree.read(moved_db + "Available"));
  EXPECT_EQ(std::string("Hoddrix\t0.9.1\tinstalled\t\tb"), tree.read(moved_db + "Status"));
}

// The walk opens Apps/Admin again, by the rule the run opened it by, and
// lists it only where it is the tree the run checked, so the Files record
// lists the tree whose database holds it. The run paused on its copyright
// text; meanwhile Apps/Admin, or Apps, is moved away, and what a member of
// a shared tree's group who may write in Apps could put there stands in
// its place. The records go on into the database the run holds; the walk
// says why it lists nothing.
TEST_F(RunTest, TheWalkListsOnlyTheApplicationsTreeTheRunChecked) {
  enum class put { nothing, file, directory, link_outside };
  struct row {
    const char* name;
    const char* moved;     // renamed to "Moved" once the run is under way
    put in_its_place;      // at Apps/Admin then; a link is the runner's, out of the tree
    const char* database;  // where the records then lie
    std::string why;
  };
  const std::string moved_admin = "Moved/!Hoddrix/Resources/!Packages";
  const std::string another = "it is no longer the directory the walk entered";
  const row rows[] = {
      {"moved away", "Apps/Admin", put::nothing, moved_admin.c_str(),
       "Directory 'Apps/Admin' does not exist"},
      {"a file in its place", "Apps/Admin", put::file, moved_admin.c_str(),
       "'Apps/Admin' is not a directory"},
      {"another directory at Apps/Admin", "Apps/Admin", put::directory, moved_admin.c_str(),
       another},
      {"another Apps", "Apps", put::directory, "Moved/Admin/!Hoddrix/Resources/!Packages", another},
      {"the runner's link to outside", "Apps/Admin", put::link_outside, moved_admin.c_str(),
       another},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    staging_tree fresh;
    staging_tree outside;
    outside.write("Unlisted", "outside the tree\n");
    fresh.make_package();
    fresh.write("Apps/Admin/!Hoddrix/!Run,feb", "run\n");
    stalled_copyright stalled(fresh);
    ASSERT_TRUE(stalled.ready());
    const started_run started = fresh.start();
    ASSERT_TRUE(eventually([&] { return copyright_temporary_made(fresh); }));
    ASSERT_EQ(0, std::rename(fresh.path(r.moved).c_str(), fresh.path("Moved").c_str()));
    switch (r.in_its_place) {
      case put::nothing: break;
      case put::file: fresh.write("Apps/Admin", "a file\n"); break;
      case put::directory: fresh.write("Apps/Admin/Forged", "not the tree's\n"); break;
      case put::link_outside: fresh.link(outside.root(), "Apps/Admin"); break;
    }
    ASSERT_TRUE(stalled.feed("copyright\n"));
    const run_result result = fresh.finish(started);
    EXPECT_EQ(0, result.status);
    EXPECT_EQ(confirmation, result.out);
    EXPECT_EQ(left_out("Apps/Admin", r.why), result.err);
    EXPECT_EQ(empty_db_files, fresh.read(std::string(r.database) + "/Info/Hoddrix/Files"));
  }
}

// Out of memory at the walk's opening of its root ends the run as it does
// anywhere in the walk, not as a directory left out of a run that succeeds.
TEST_F(RunTest, RunningOutOfMemoryOpeningTheApplicationsTreeAgainEndsTheRun) {
  if (const char* why = strace_unavailable())
    GTEST_SKIP() << why;
  make_package_with_earlier_records(tree);
  const std::string log = tree.path("../strace-walk.log");
  run_options counting;
  counting.launcher = {"strace", "-qq", "-o", log, "-e", "trace=openat"};
  ASSERT_EQ(0, tree.run(counting).status);
  // The walk's are the last opens of each name: the run's come before.
  std::map<std::string, int> last_open;
  std::ifstream in(log);
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    ++count;
    for (const char* name : {"\"Apps\"", "\"Admin\""})
      if (line.find(name) != std::string::npos)
        last_open[name] = count;
  }
  (void)std::remove(log.c_str());
  ASSERT_EQ(2u, last_open.size());
  for (const auto& [name, when] : last_open) {
    SCOPED_TRACE(name);
    plant_earlier_records(tree);
    run_options failing;
    failing.launcher = {
        "strace", "-qq",          "-o", "/dev/null",
        "-e",     "trace=openat", "-e", "inject=openat:error=ENOMEM:when=" + std::to_string(when)};
    const run_result result = tree.run(failing);
    EXPECT_EQ(1, result.status);
    EXPECT_EQ("", result.out);
    EXPECT_EQ("voverodedaz: std::bad_alloc\n", result.err);
    EXPECT_EQ(std::vector<std::string>{}, tree.hidden_files());
    EXPECT_EQ(earlier(files_record), tree.read(files_record));
  }
}

std::string copyright_temporary(const staging_tree& tree) {
  for (const std::string& hidden : tree.hidden_files())
    if (hidden.find("/Info/Hoddrix/.Copyright.tmp") != std::string::npos)
      return hidden;
  return "";
}

// While it is written a temporary is its owner's alone; it takes the
// record's mode only once complete.
TEST_F(RunTest, TemporariesArePrivateWhileTheyAreWritten) {
  for (const bool replacing : {true, false}) {
    SCOPED_TRACE(replacing ? "replacing a 0600 record" : "a new record");
    staging_tree fresh;
    fresh.make_package();
    if (replacing) {
      fresh.write(copyright_record, "earlier\n");
      fresh.chmod(copyright_record, 0600);
    }
    stalled_copyright stalled(fresh);
    ASSERT_TRUE(stalled.ready());
    const mode_t previous = ::umask(022);
    const started_run started = fresh.start();
    ::umask(previous);
    ASSERT_TRUE(eventually([&] { return !copyright_temporary(fresh).empty(); }));
    EXPECT_EQ(0u, status_of(fresh.path(copyright_temporary(fresh))).st_mode & 077);
    stalled.release();
    expect_success(fresh.finish(started));
    EXPECT_EQ(replacing ? 0600u : 0644u, status_of(fresh.path(copyright_record)).st_mode & 07777);
    EXPECT_EQ("", fresh.read(copyright_record));
  }
}

// Each directory the run makes is synced after it gains its new entry, and
// before the run says it is done.
TEST_F(RunTest, ANewInfoDirectoryIsSyncedBeforeTheSuccessLine) {
  if (const char* why = strace_unavailable())
    GTEST_SKIP() << why;
  tree.make_package();
  const std::string log = tree.path("../strace.log");
  run_options traced;
  traced.launcher = {"strace", "-qq", "-y", "-o", log, "-e", "trace=mkdirat,fsync,write"};
  expect_success(tree.run(traced));
  std::ifstream in(log);
  std::vector<std::string> calls;
  for (std::string line; std::getline(in, line);)
    calls.push_back(line);
  const auto find_after = [&](std::size_t from, const std::string& start, const std::string& text) {
    for (std::size_t i = from; i < calls.size(); ++i)
      if (calls[i].rfind(start, 0) == 0 && calls[i].find(text) != std::string::npos)
        return i;
    return calls.size();
  };
  const std::size_t made = find_after(0, "mkdirat(", "/Info>, \"Hoddrix\"");
  const std::size_t synced = find_after(made, "fsync(", "/!Packages/Info>) = 0");
  const std::size_t said = find_after(0, "write(1", "Resources.Packages updated");
  ASSERT_LT(made, calls.size());
  EXPECT_LT(synced, said);
  (void)std::remove(log.c_str());
}

}  // namespace
