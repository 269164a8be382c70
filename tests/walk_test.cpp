// The Files record seen from outside: the built tool run on small trees.
#include "character_groups.hpp"
#include "staging_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

namespace {

const std::string app = "Apps/Admin/!Hoddrix/";

const std::string database_entries =
    "Apps.Admin.!Hoddrix.Resources.!Packages.Available\n"
    "Apps.Admin.!Hoddrix.Resources.!Packages.Info.Hoddrix.Control\n"
    "Apps.Admin.!Hoddrix.Resources.!Packages.Info.Hoddrix.Copyright\n"
    "Apps.Admin.!Hoddrix.Resources.!Packages.Info.Hoddrix.Files\n"
    "Apps.Admin.!Hoddrix.Resources.!Packages.Status\n";

// The Files record of a tree whose one file, beside the database, is Zeta.
const std::string zeta_alone = database_entries + "Apps.Admin.!Hoddrix.Zeta\nRiscPkg.Copyright\n";

// `lines` with `prefix` before each.
std::string prefixed(const std::string& prefix, const std::string& lines) {
  std::string out;
  for (std::string::size_type at = 0; at < lines.size();) {
    const std::string::size_type end = lines.find('\n', at);
    out += prefix + lines.substr(at, end + 1 - at);
    at = end + 1;
  }
  return out;
}

// The lines of `text` in byte order, as the Files record keeps them.
std::string sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::string::size_type at = 0; at < text.size();) {
    const std::string::size_type end = text.find('\n', at);
    lines.push_back(text.substr(at, end + 1 - at));
    at = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines)
    out += line;
  return out;
}

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override { tree.make_package(); }

  // Runs the tool, expects a success with `warnings` and returns the Files
  // record.
  std::string files_after_run(const run_options& options = {}, const std::string& warnings = "") {
    const run_result result = tree.run(options);
    EXPECT_EQ(0, result.status);
    EXPECT_EQ("Resources.Packages updated for installed Hoddrix\n", result.out);
    EXPECT_EQ(warnings, result.err);
    return tree.read(files_record).value_or("<no Files record>");
  }

  staging_tree tree;
};

TEST_F(WalkTest, TranslatesHostNamesToRiscosNames) {
  for (const char* name : {"ReadMe.txt", "!RunImage,ff8", "Sprites,ff9", "Sprites,fff", "a.b,c,ffd",
                           "Docs.old/Guide", "Docs.old/Notes.txt,fff", "Dir,ffd/Inner,fff"})
    tree.write(app + name, "x");
  tree.write("Apps/Admin/,ffd", "x");
  tree.write(app + "Empty/,ffd", "x");
  EXPECT_EQ(
      "Apps.Admin.\n"
      "Apps.Admin.!Hoddrix.!RunImage\n"
      "Apps.Admin.!Hoddrix.Dir,ffd.Inner\n"
      "Apps.Admin.!Hoddrix.Docs/old.Guide\n"
      "Apps.Admin.!Hoddrix.Docs/old.Notes/txt\n"
      "Apps.Admin.!Hoddrix.Empty.\n"
      "Apps.Admin.!Hoddrix.ReadMe/txt\n" +
          database_entries +
          "Apps.Admin.!Hoddrix.Sprites\n"
          "Apps.Admin.!Hoddrix.a/b,c\n"
          "RiscPkg.Copyright\n",
      files_after_run({},
                      // Each directory's lines once the walk has left it.
                      "Name ',ffd' cannot be a RISC OS name in directory "
                      "Apps/Admin/!Hoddrix/Empty\n"
                      "Names 'Sprites,ff9' and 'Sprites,fff' are one name on RISC OS in "
                      "directory Apps/Admin/!Hoddrix\n"
                      "Name ',ffd' cannot be a RISC OS name in directory Apps/Admin\n"));
}

TEST_F(WalkTest, OrdersByUnsignedBytes) {
  for (const char* name : {"apple", "Zebra", "9Lives", "!Boot", "Caf\xc3\xa9", "Cafe,fff", "Cafe-1",
                           "Cafe.txt", "Cafe/Menu", "Cafe0"})
    tree.write(app + name, "x");
  EXPECT_EQ(
      "Apps.Admin.!Hoddrix.!Boot\n"
      "Apps.Admin.!Hoddrix.9Lives\n"
      "Apps.Admin.!Hoddrix.Cafe\n"
      "Apps.Admin.!Hoddrix.Cafe-1\n"
      "Apps.Admin.!Hoddrix.Cafe.Menu\n"
      "Apps.Admin.!Hoddrix.Cafe/txt\n"
      "Apps.Admin.!Hoddrix.Cafe0\n"
      "Apps.Admin.!Hoddrix.Caf\xc3\xa9\n" +
          database_entries +
          "Apps.Admin.!Hoddrix.Zebra\n"
          "Apps.Admin.!Hoddrix.apple\n"
          "RiscPkg.Copyright\n",
      files_after_run({},
                      "Names 'Cafe' and 'Cafe,fff' are one name on RISC OS in directory "
                      "Apps/Admin/!Hoddrix\n"));
}

TEST_F(WalkTest, SkipsHiddenNamesWithEverythingBelowThem) {
  tree.write(app + ".DS_Store", "x");
  tree.write(app + ".git/config", "x");
  tree.write(app + "Docs/.hidden/Deep/File", "x");
  tree.write(app + "Docs/Visible", "x");
  tree.write(std::string(db_dir) + "/.lock", "x");
  EXPECT_EQ("Apps.Admin.!Hoddrix.Docs.Visible\n" + database_entries + "RiscPkg.Copyright\n",
            files_after_run());
}

// A line feed in a name would forge lines of the Files record, here a
// second !Run and a RiscPkg file that the package never installed.
TEST_F(WalkTest, SkipsNamesWithALineFeedWithEverythingBelowThem) {
  tree.write(app + "Bad\nName,fff", "x");
  tree.write(app + "q\nRiscPkg/Control", "x");
  tree.write(app + "Docs/r\nApps/Admin/!Hoddrix/!Run,feb", "x");
  tree.write(app + "Docs/Guide", "x");
  tree.write(app + ".hidden\nname", "x");
  tree.write(app + "Carriage\rReturn", "x");
  const run_result result = tree.run();
  EXPECT_EQ(0, result.status);
  EXPECT_EQ("Resources.Packages updated for installed Hoddrix\n", result.out);
  EXPECT_EQ(
      "Skipping name with line feed in directory Apps/Admin/!Hoddrix/Docs\n"
      "Skipping name with line feed in directory Apps/Admin/!Hoddrix\n"
      "Skipping name with line feed in directory Apps/Admin/!Hoddrix\n",
      result.err);
  EXPECT_EQ(
      "Apps.Admin.!Hoddrix.Carriage\rReturn\n"
      "Apps.Admin.!Hoddrix.Docs.Guide\n" +
          database_entries + "RiscPkg.Copyright\n",
      tree.read(files_record));
}

TEST_F(WalkTest, ListsLinksAsFilesWithoutFollowingThem) {
  staging_tree outside;
  outside.write("Elsewhere/Secret", "x");
  tree.write(app + "Docs/Guide", "x");
  tree.link("Docs", app + "DocsLink");
  tree.link(outside.path("Elsewhere"), app + "Outside,ffd");
  tree.link("missing", app + "Dangling");
  EXPECT_EQ(
      "Apps.Admin.!Hoddrix.Dangling\n"
      "Apps.Admin.!Hoddrix.Docs.Guide\n"
      "Apps.Admin.!Hoddrix.DocsLink\n"
      "Apps.Admin.!Hoddrix.Outside\n" +
          database_entries + "RiscPkg.Copyright\n",
      files_after_run());
}

TEST_F(WalkTest, ListsWhateverElseLiesInTheDatabase) {
  tree.write(std::string(db_dir) + "/Info/Other/Control", "x");
  tree.write(std::string(db_dir) + "/Sources", "x");
  EXPECT_EQ(
      "Apps.Admin.!Hoddrix.Resources.!Packages.Available\n"
      "Apps.Admin.!Hoddrix.Resources.!Packages.Info.Hoddrix.Control\n"
      "Apps.Admin.!Hoddrix.Resources.!Packages.Info.Hoddrix.Copyright\n"
      "Apps.Admin.!Hoddrix.Resources.!Packages.Info.Hoddrix.Files\n"
      "Apps.Admin.!Hoddrix.Resources.!Packages.Info.Other.Control\n"
      "Apps.Admin.!Hoddrix.Resources.!Packages.Sources\n"
      "Apps.Admin.!Hoddrix.Resources.!Packages.Status\n"
      "RiscPkg.Copyright\n",
      files_after_run());
}

TEST_F(WalkTest, SecondRunListsTheSameFiles) {
  tree.write(app + "!Run,feb", "x");
  const std::string first = files_after_run();
  EXPECT_EQ(first, files_after_run());
  EXPECT_EQ("Apps.Admin.!Hoddrix.!Run\n" + database_entries + "RiscPkg.Copyright\n", first);
}

TEST_F(WalkTest, ReportsAnUnreadableDirectoryAndGoesOn) {
  tree.write(app + "Secret/Plans", "x");
  tree.write(app + "Zeta", "x");
  tree.chmod(app + "Secret", 0);
  run_options unprivileged;
  unprivileged.unprivileged = true;
  const run_result result = tree.run(unprivileged);
  tree.chmod(app + "Secret", 0755);
  EXPECT_EQ(0, result.status);
  EXPECT_EQ("Resources.Packages updated for installed Hoddrix\n", result.out);
  EXPECT_EQ(left_out(app + "Secret", std::strerror(EACCES)), result.err);
  EXPECT_EQ(zeta_alone, tree.read(files_record));
}

TEST_F(WalkTest, ReportsAListingThatFailsPartWay) {
  if (const char* why = preload_unavailable())
    GTEST_SKIP() << why;
  for (int i = 0; i < 20; ++i)
    tree.write(app + "Docs/Page" + std::to_string(i), "x");
  tree.write(app + "Zeta", "x");
  const run_options faulty = with_fault("VOVERODEDAZ_FAULT_READDIR", "/Docs");
  const run_result result = tree.run(faulty);
  EXPECT_EQ(0, result.status);
  EXPECT_EQ(left_out(app + "Docs", std::strerror(EIO)), result.err);
  EXPECT_EQ(zeta_alone, tree.read(files_record));
}

// strace fails the Nth getdents64 call on the large directory alone, for
// every N the listing makes, from the first to the one that would end it.
TEST_F(WalkTest, LeavesOutALargeDirectoryWhoseListingFailsAtAnyCall) {
  if (const char* why = strace_unavailable())
    GTEST_SKIP() << why;
  for (int i = 0; i < 5000; ++i)
    tree.write(app + "Many/File" + std::to_string(i), "");
  tree.write(app + "Zeta", "x");
  const std::string log = tree.path("strace.log");
  for (int call = 1;; ++call) {
    SCOPED_TRACE("getdents64 call " + std::to_string(call));
    run_options failing;
    failing.launcher = {"strace", "-qq",
                        "-o",     log,
                        "-P",     tree.path(app + "Many"),
                        "-e",     "trace=getdents64",
                        "-e",     "inject=getdents64:error=EIO:when=" + std::to_string(call)};
    const run_result result = tree.run(failing);
    std::ifstream traced(log);
    const std::string calls((std::istreambuf_iterator<char>(traced)), {});
    if (calls.find("(INJECTED)") == std::string::npos)
      break;
    ASSERT_LT(call, 100);
    EXPECT_EQ(0, result.status);
    EXPECT_EQ(left_out(app + "Many", std::strerror(EIO)), result.err);
    EXPECT_EQ(zeta_alone, tree.read(files_record));
  }
}

// Here the type of Locked/Sub can be learned neither from the listing nor
// from the entry, as in a directory that may be read but not searched on a
// file system whose listings leave types out.
TEST_F(WalkTest, LeavesOutADirectoryHoldingAnEntryOfUnknownType) {
  if (const char* why = preload_unavailable())
    GTEST_SKIP() << why;
  tree.write(app + "Locked/Sub/Inner", "x");
  tree.write(app + "Locked/Plain", "x");
  tree.write(app + "Zeta", "x");
  run_options untyped = with_fault("VOVERODEDAZ_FAULT_UNKNOWN_TYPE", "1");
  untyped.environment["VOVERODEDAZ_FAULT_STAT"] = "Sub";
  const run_result result = tree.run(untyped);
  EXPECT_EQ(0, result.status);
  EXPECT_EQ("Resources.Packages updated for installed Hoddrix\n", result.out);
  EXPECT_EQ(left_out(app + "Locked", std::strerror(EACCES)), result.err);
  EXPECT_EQ(zeta_alone, tree.read(files_record));
}

// Out of memory is one outcome wherever it strikes, never a directory
// skipped with the run reported as a success.
TEST_F(WalkTest, RunningOutOfMemoryWhileListingIsNoSkippedDirectory) {
  if (const char* why = preload_unavailable())
    GTEST_SKIP() << why;
  tree.write(app + "Docs/Guide", "x");
  tree.write(files_record, "earlier\n");
  const run_options short_of_memory = with_fault("VOVERODEDAZ_FAULT_OPENDIR", "/Docs");
  const run_result result = tree.run(short_of_memory);
  EXPECT_EQ(1, result.status);
  EXPECT_EQ("", result.out);
  EXPECT_EQ("voverodedaz: std::bad_alloc\n", result.err);
  EXPECT_EQ("earlier\n", tree.read(files_record));
  EXPECT_EQ(std::vector<std::string>{}, tree.hidden_files());
}

// Six descriptors beyond the standard three are all a first run needs (the
// tree's start, the two record directories, the database's lock file, an
// input and its record's temporary, or the start, the two directories, the
// lock file, a directory and the one below it being opened); a later run
// needs one more, for the earlier record whose access its temporary takes.
// The README gives the same floor. The walk holds at most a fixed number of
// directories open and gives back the least lately used when the process
// may hold fewer.
TEST_F(WalkTest, HoldsABoundedNumberOfDescriptorsAtAnyDepth) {
#ifndef VOVERODEDAZ_TEST_EMULATED  // qemu-user needs no descriptors of its own
  if (std::getenv("VOVERODEDAZ_TEST_WRAPPER") != nullptr)
    GTEST_SKIP() << "a wrapper needs descriptors of its own";
#endif
  std::string deep = app;
  for (int level = 0; level < 12; ++level) {
    deep += "Level" + std::to_string(level) + "/";
    tree.write(deep + "File", "x");
    tree.write(deep + "Other/File", "x");
  }
  run_options few_descriptors;
  few_descriptors.open_files_limit = 9;
  const std::string files = files_after_run(few_descriptors);
  EXPECT_NE(std::string::npos, files.find(".Level10.Level11.File\n"));
  EXPECT_NE(std::string::npos, files.find(".Level10.Level11.Other.File\n"));
  EXPECT_NE(std::string::npos, files.find(".Level0.Other.File\n"));
  run_options later = few_descriptors;
  later.open_files_limit = 10;
  EXPECT_EQ(files, files_after_run(later));
  EXPECT_EQ(files, files_after_run());
}

// `levels` directories "d", one in the other below `below`, each holding a
// file "f", and with `comb` an empty directory "e" too: made relative to
// descriptors, since their paths pass PATH_MAX.
void make_deep(const staging_tree& tree, const std::string& below, int levels, bool comb = false) {
  int fd = ::open(tree.path(below).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; level < levels && fd >= 0; ++level) {
    ASSERT_EQ(0, ::mkdirat(fd, "d", 0755));
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    if (comb) {
      ASSERT_EQ(0, ::mkdirat(fd, "e", 0755));
    }
    const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_LE(0, file);
    ::close(file);
  }
  ASSERT_LE(0, fd);
  ::close(fd);
}

// The Files record of make_deep's tree below the application.
std::string deep_files(int levels) {
  std::string names;
  std::string prefix = "Apps.Admin.!Hoddrix.";
  for (int level = 0; level < levels; ++level) {
    prefix += "d.";
    names += prefix + "f\n";
  }
  return sorted_lines(names + database_entries + "RiscPkg.Copyright\n");
}

// Neither the length of its paths, nor the stack, nor the descriptor limit
// stops the walk.
TEST_F(WalkTest, ListsATreeOfAnyDepthWhole) {
  struct row {
    int levels;
    long stack_limit;
    long open_files_limit;
  };
  for (const row& r : {row{3000, -1, -1}, row{2500, 1L << 20, -1}, row{1500, -1, 64}}) {
    SCOPED_TRACE(std::to_string(r.levels) + " levels");
    const bool limited = r.stack_limit >= 0 || r.open_files_limit >= 0;
    if (limited && std::getenv("VOVERODEDAZ_TEST_WRAPPER") != nullptr)
      continue;  // a wrapper's own stack and descriptors would not fit the limits
    staging_tree fresh;
    fresh.make_package();
    make_deep(fresh, app, r.levels);
    run_options options;
    options.stack_limit = r.stack_limit;
    options.open_files_limit = r.open_files_limit;
    const run_result result = fresh.run(options);
    EXPECT_EQ(0, result.status);
    EXPECT_EQ("", result.err);
    EXPECT_EQ(deep_files(r.levels), fresh.read(files_record));
    // The tree's own removal goes by full paths, which these pass.
    EXPECT_TRUE(runs_here({"rm", "-rf", fresh.path(app + "d")}));
  }
}

// The walk is held between a directory's listing and the opening of the
// directory below it, and that one is swapped for a link to a private
// directory outside the tree meanwhile.
TEST_F(WalkTest, ADirectorySwappedForALinkMidWalkIsLeftOutNotFollowed) {
  if (const char* why = preload_unavailable())
    GTEST_SKIP() << why;
  staging_tree outside;
  outside.write("Private/Secret", "x");
  tree.write(app + "Parent/Child/Inner", "x");
  tree.write(app + "Zeta", "x");
  staging_tree scratch;
  run_options paused = with_fault("VOVERODEDAZ_PAUSE_LISTED", "/Parent");
  paused.environment["VOVERODEDAZ_PAUSE_FILE"] = scratch.path("paused");
  const started_run started = tree.start(paused);
  ASSERT_TRUE(eventually([&] { return scratch.exists("paused"); }));
  ASSERT_EQ(0, std::rename(tree.path(app + "Parent/Child").c_str(), outside.path("Was").c_str()));
  tree.link(outside.path("Private"), app + "Parent/Child");
  scratch.remove("paused");
  const run_result result = tree.finish(started);
  EXPECT_EQ(0, result.status);
  EXPECT_EQ(left_out(app + "Parent/Child", "it is no longer a directory"), result.err);
  EXPECT_EQ(zeta_alone, tree.read(files_record));
}

// What a directory's names would have drawn is told only once its listing
// is complete: one that is left out gives its one line.
TEST_F(WalkTest, ADirectoryLeftOutGivesOneLineAndNothingOfItsNames) {
  if (const char* why = preload_unavailable())
    GTEST_SKIP() << why;
  for (int i = 0; i < 20; ++i)
    tree.write(app + "Docs/Line\nFeed" + std::to_string(i), "x");
  tree.write(app + "Docs/a:b", "x");
  tree.write(app + "Docs/Twin", "x");
  tree.write(app + "Docs/TWIN", "x");
  tree.write(app + "Zeta", "x");
  const run_result result = tree.run(with_fault("VOVERODEDAZ_FAULT_READDIR", "/Docs"));
  EXPECT_EQ(0, result.status);
  EXPECT_EQ(left_out(app + "Docs", std::strerror(EIO)), result.err);
  EXPECT_EQ(zeta_alone, tree.read(files_record));
}

// A directory that must be reopened and is found to be another is left out
// at that late stage, after its listing: it still gives its one line and
// none of the warnings its names, or those of a finished subdirectory, would
// have drawn. Its child is moved out too, so that climbing back through the
// child's ".." cannot reach it, and the walk must reopen it by name. The
// other may be a new directory at its name, or the same one removed and
// made again, which ext4 may give the same inode number at once: then its
// birth time tells it from the one the walk entered.
TEST_F(WalkTest, ADirectoryLeftOutAtItsReopeningGivesOneLine) {
  if (const char* why = preload_unavailable())
    GTEST_SKIP() << why;
  const std::string a = app + "a/";
  struct row {
    const char* what;
    std::function<void(staging_tree& fresh, staging_tree& outside)> replace;
  };
  const row rows[] = {
      {"moved away, another made at its name",
       [&](staging_tree& fresh, staging_tree& outside) {
         ASSERT_EQ(0, std::rename(fresh.path(app + "a").c_str(), outside.path("a").c_str()));
         fresh.make_dir(app + "a");
       }},
      {"removed and made again",
       [&](staging_tree& fresh, staging_tree&) {
         fresh.remove(app + "a");
         fresh.write(a + "New", "x");
         fresh.write(a + "z/File", "x");
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    staging_tree fresh;
    fresh.make_package();
    fresh.write(a + "ReadMe,fff", "x");
    fresh.write(a + "README,fff", "x");
    fresh.write(a + "bad:name", "x");
    fresh.write(a + "b/ALSO", "x");  // b is finished, and its warning made, before a is left out
    fresh.write(a + "b/also", "x");
    fresh.write(a + "z/File", "x");
    fresh.write(app + "Zeta", "x");
    std::string chain = a + "c/";
    for (int level = 0; level < 24; ++level)
      chain += "d" + std::to_string(level) + "/";
    fresh.write(chain + "Leaf", "x");
    staging_tree outside;
    staging_tree scratch;
    run_options paused = with_fault("VOVERODEDAZ_PAUSE_LISTED", "/d23");
    paused.environment["VOVERODEDAZ_PAUSE_FILE"] = scratch.path("paused");
    const started_run started = fresh.start(paused);
    ASSERT_TRUE(eventually([&] { return scratch.exists("paused"); }));
    ASSERT_EQ(0, std::rename(fresh.path(a + "c").c_str(), outside.path("c").c_str()));
    r.replace(fresh, outside);
    scratch.remove("paused");
    const run_result result = fresh.finish(started);
    EXPECT_EQ(0, result.status);
    EXPECT_EQ(left_out(app + "a", "it is no longer the directory the walk entered"), result.err);
    EXPECT_EQ(zeta_alone, fresh.read(files_record));
  }
}

// On overlayfs, where containers build, a write inside a directory of the
// lower layer copies the directory up: its inode number stays, and its
// birth time may change. A directory that the walk closed and reopens
// meanwhile is still the one it entered, and is walked whole.
TEST_F(WalkTest, ADirectoryCopiedUpOnOverlayfsDuringTheWalkIsWalkedWhole) {
  if (const char* why = preload_unavailable())
    GTEST_SKIP() << why;
  if (::geteuid() != 0)
    GTEST_SKIP() << "mounting overlayfs needs root";
  staging_tree layers;
  for (const char* layer : {"lower", "upper", "work"})
    layers.make_dir(layer);
  staging_tree fresh(layers.path("lower"));
  fresh.make_package();
  std::string chain = app + "a/c/";
  for (int level = 0; level < 24; ++level)
    chain += "d" + std::to_string(level) + "/";
  fresh.write(chain + "Leaf", "x");
  fresh.write(app + "a/File", "x");
  // Mounted over the lower layer itself, so that the tree is reached by the
  // same paths through the merged view.
  const std::string lower = layers.path("lower");
  if (!runs_here({"mount", "-t", "overlay", "-o",
                  "lowerdir=" + lower + ",upperdir=" + layers.path("upper") +
                      ",workdir=" + layers.path("work"),
                  "overlay", lower}))
    GTEST_SKIP() << "overlayfs cannot be mounted here";
  struct unmounted_at_end {
    std::string point;
    ~unmounted_at_end() { (void)runs_here({"umount", point}); }
  } mounted{lower};
  const run_result first = fresh.run();
  ASSERT_EQ(0, first.status) << first.err;
  const std::optional<std::string> walked_whole = fresh.read(files_record);
  staging_tree scratch;
  run_options paused = with_fault("VOVERODEDAZ_PAUSE_LISTED", "/d23");
  paused.environment["VOVERODEDAZ_PAUSE_FILE"] = scratch.path("paused");
  const started_run started = fresh.start(paused);
  ASSERT_TRUE(eventually([&] { return scratch.exists("paused"); }));
  fresh.write(app + "a/.copied-up", "x");
  scratch.remove("paused");
  const run_result result = fresh.finish(started);
  EXPECT_EQ(0, result.status);
  EXPECT_EQ("", result.err);
  EXPECT_EQ(walked_whole, fresh.read(files_record));
}

// An entry removed between the listing and the question of its type (on a
// file system whose listings give no types) is not there: the rest of its
// directory stands, and nothing is said.
TEST_F(WalkTest, AnEntryThatVanishesBeforeItsTypeIsAskedIsLeftOutAlone) {
  if (const char* why = preload_unavailable())
    GTEST_SKIP() << why;
  tree.write(app + "Docs/Gone,fff", "x");
  tree.make_dir(app + "Docs/GoneToo");  // an empty directory can vanish whole
  tree.write(app + "Docs/Kept", "x");
  tree.write(app + "Zeta", "x");
  run_options vanishing = with_fault("VOVERODEDAZ_FAULT_UNKNOWN_TYPE", "1");
  vanishing.environment["VOVERODEDAZ_FAULT_VANISH"] = "Gone";
  EXPECT_EQ("Apps.Admin.!Hoddrix.Docs.Kept\n" + zeta_alone, files_after_run(vanishing));
  EXPECT_FALSE(tree.exists(app + "Docs/Gone,fff"));
}

// A comb: a chain of directories with an empty directory and a file beside
// each link. Coming back up the chain reopens each evicted directory once,
// through its child, so the walk's opens grow with the directories, not
// with the square of the depth.
TEST_F(WalkTest, ReopensEvictedDirectoriesInCallsLinearInTheDepth) {
  if (const char* why = strace_unavailable())
    GTEST_SKIP() << why;
  constexpr int levels = 400;
  make_deep(tree, app, levels, true);
  const std::string log = tree.path("../strace-comb.log");
  run_options traced;
  traced.launcher = {"strace", "-qq", "-o", log, "-e", "trace=open,openat"};
  EXPECT_EQ(deep_files(levels), files_after_run(traced));
  std::ifstream in(log);
  int directory_opens = 0;
  for (std::string line; std::getline(in, line);)
    directory_opens += line.find("O_DIRECTORY") != std::string::npos ? 1 : 0;
  // Two directories a level; each opened once and reopened at most once.
  EXPECT_GE(2 * 2 * levels + 20, directory_opens);
  (void)std::remove(log.c_str());
  EXPECT_TRUE(runs_here({"rm", "-rf", tree.path(app + "d")}));
}

// Listings that report no entry types must give the same manifest, with
// directories still walked and links to directories still not followed.
TEST_F(WalkTest, WalksListingsThatReportNoTypes) {
  if (const char* why = preload_unavailable())
    GTEST_SKIP() << why;
  tree.write(app + "Docs/Deep/Deeper/Leaf,fff", "x");
  tree.write(app + "ReadMe", "x");
  tree.link("Docs", app + "DocsLink");
  const std::string plain = files_after_run();
  const run_options untyped = with_fault("VOVERODEDAZ_FAULT_UNKNOWN_TYPE", "1");
  EXPECT_EQ(plain, files_after_run(untyped));
  EXPECT_EQ(
      "Apps.Admin.!Hoddrix.Docs.Deep.Deeper.Leaf\n"
      "Apps.Admin.!Hoddrix.DocsLink\n"
      "Apps.Admin.!Hoddrix.ReadMe\n" +
          database_entries + "RiscPkg.Copyright\n",
      plain);
}

// A file a row of the walk's tables plants below the application: a bare
// name is one byte, and `of_size` gives it as many as the row needs, made
// sparse so that a size RISC OS cannot hold costs no disk.
struct planted_file {
  planted_file(const char* file_name) : name(file_name) {}  // rows list bare names
  std::string name;
  off_t size = 1;
};

planted_file of_size(const char* name, off_t size) {
  planted_file file(name);
  file.size = size;
  return file;
}

void plant(staging_tree& tree, const planted_file& file) {
  tree.write(app + file.name, "x");
  if (file.size != 1) {
    ASSERT_EQ(0, ::truncate(tree.path(app + file.name).c_str(), file.size)) << file.name;
  }
}

// Names that RISC OS would make one object, or cannot hold: each is told,
// and the records are what they would be without the check.
TEST_F(WalkTest, WarnsOfNamesThatBreakOnRiscos) {
  struct row {
    const char* name;
    std::vector<planted_file> files;  // below Apps/Admin/!Hoddrix
    std::string warnings;
    std::string listed;  // Files record lines below Apps.Admin.!Hoddrix.
  };
  const std::string in_app = " in directory Apps/Admin/!Hoddrix\n";
  const std::vector<row> rows = {
      {"letters in two cases",
       {"ReadMe,fff", "README,fff"},
       "Names 'README,fff' and 'ReadMe,fff' are one name on RISC OS" + in_app,
       "README\nReadMe\n"},
      {"type suffixes dropped",
       {"Sprites", "Sprites,ff9", "Sprites,fff"},
       "Names 'Sprites' and 'Sprites,ff9' are one name on RISC OS" + in_app +
           "Names 'Sprites,ff9' and 'Sprites,fff' are one name on RISC OS" + in_app,
       "Sprites\n"},
      {"a file beside a directory",
       {"Docs,fff", "Docs/Guide"},
       "Names 'Docs' and 'Docs,fff' are one name on RISC OS" + in_app,
       "Docs\nDocs.Guide\n"},
      {"two directories",
       {"Lib/a", "LIB/b"},
       "Names 'LIB' and 'Lib' are one name on RISC OS" + in_app,
       "LIB.b\nLib.a\n"},
      {"two groups",
       {"b", "B", "a.txt", "A.TXT,fff"},
       "Names 'A.TXT,fff' and 'a.txt' are one name on RISC OS" + in_app +
           "Names 'B' and 'b' are one name on RISC OS" + in_app,
       "A/TXT\nB\na/txt\nb\n"},
      {"top-bit letters are not folded",
       {"caf\xc3\xa9", "caf\xc3\x89"},
       "",
       "caf\xc3\x89\ncaf\xc3\xa9\n"},
      {"reserved characters and an empty name",
       {"a:b", "Star*", "Dollar$/x", "at@,ffb", ",fff", "Fine,ff9"},
       "Name ',fff' cannot be a RISC OS name" + in_app + "Name 'Dollar$' cannot be a RISC OS name" +
           in_app + "Name 'Star*' cannot be a RISC OS name" + in_app +
           "Name 'a:b' cannot be a RISC OS name" + in_app +
           "Name 'at@,ffb' cannot be a RISC OS name" + in_app,
       "\nDollar$.x\nFine\nStar*\na:b\nat@\n"},
      {"suffixes that are no type, which RISC OS keeps in the name",
       {"Notes,txt", "Data,12", "Image,fff0", "Late,ff9,txt", "Code,FFFFFF00-0000801A",
        "Sprites,FF9", "Dir,txt/x", "Plain", "bad:x,sh", "Twin,txt", "TWIN"},
       "Name 'Data,12' has a suffix that is not a RISC OS file type" + in_app +
           "Name 'Image,fff0' has a suffix that is not a RISC OS file type" + in_app +
           "Name 'Late,ff9,txt' has a suffix that is not a RISC OS file type" + in_app +
           "Name 'Notes,txt' has a suffix that is not a RISC OS file type" + in_app +
           "Name 'Twin,txt' has a suffix that is not a RISC OS file type" + in_app +
           "Name 'bad:x,sh' cannot be a RISC OS name" + in_app +
           "Name 'bad:x,sh' has a suffix that is not a RISC OS file type" + in_app +
           "Names 'TWIN' and 'Twin,txt' are one name on RISC OS" + in_app,
       "Code\nData\nDir,txt.x\nImage\nLate,ff9\nNotes\nPlain\nSprites\nTWIN\nTwin\nbad:x\n"},
      // A name reaches the console as a line can hold it, escapes and all;
      // the Files record keeps its bytes.
      {"control bytes and bytes that are not UTF-8, in a name and in a directory",
       {"Bell\a:", "T\x1b]0;x\x07/Tab\t*", "Latin\xe9/ok"},
       "Name 'Tab\\t*' cannot be a RISC OS name in directory Apps/Admin/!Hoddrix/T\\x1b]0;x\\x07\n"
       "Name 'Bell\\x07:' cannot be a RISC OS name" +
           in_app,
       "Bell\a:\nLatin\xe9.ok\nT\x1b]0;x\x07.Tab\t*\n"},
      {"a hidden twin and the same name in two directories",
       {".ReadMe", "ReadMe", "One/ReadMe", "Two/ReadMe"},
       "",
       "One.ReadMe\nReadMe\nTwo.ReadMe\n"},
      // Only names are read: a file's size, past what 32 bits hold, is no
      // warning and no line of its own.
      {"files larger than 4 GiB and empty ones",
       {of_size("Archive,a91", off_t{5} << 30), of_size("Empty,fff", 0), "Small,fff"},
       "",
       "Archive\nEmpty\nSmall\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    staging_tree fresh;
    fresh.make_package();
    for (const planted_file& file : r.files)
      plant(fresh, file);
    const run_result first = fresh.run();
    EXPECT_EQ(0, first.status);
    EXPECT_EQ(r.warnings, first.err);
    EXPECT_EQ(sorted_lines(prefixed("Apps.Admin.!Hoddrix.", r.listed) + database_entries +
                           "RiscPkg.Copyright\n"),
              fresh.read(files_record));
    EXPECT_EQ(first.err, fresh.run().err);
  }
}

// What cannot be seen, group by group, in a directory's name and a file's
// that draw a warning, is shown by its bytes, and the words of each script
// as they are; the Files record keeps the names' bytes.
TEST_F(WalkTest, NamesShowWhatCannotBeSeenByItsBytesAndTextAsItIs) {
  for (const shown_row& r : shown_rows()) {
    SCOPED_TRACE(r.name);
    staging_tree fresh;
    fresh.make_package();
    plant(fresh, ("d" + r.characters + "/x" + r.characters + ":").c_str());
    const run_result result = fresh.run();
    EXPECT_EQ(0, result.status);
    EXPECT_EQ("Name 'x" + r.shown + ":' cannot be a RISC OS name in directory " + app + "d" +
                  r.shown + "\n",
              result.err);
    EXPECT_NE(std::string::npos,
              fresh.read(files_record)
                  .value_or("")
                  .find("\nApps.Admin.!Hoddrix.d" + r.characters + ".x" + r.characters + ":\n"));
  }
}

}  // namespace
