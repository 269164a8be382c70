// How a run fails: each step's status and one line, the records it leaves,
// provoked for real (what stands at a path, a file-size limit, injected
// faults, a console gone away, an address-space limit).
#include "run_fixture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

TEST_F(RunTest, FailsWithoutAUsableVersionAndKeepsTheControlCopy) {
  const std::string message = "Unable to find version in control file 'RiscPkg/Control'\n";
  for (const std::string control :
       {"", "Package: Hoddrix\n", "Version:1.0\n", "version: 1.0\n", "Version\n", "Version: \n",
        "Version: \r\n", "Version: \x1f\n", "Version: 1.0\tinjected\tfield\n", "Version: 1.0\t\r\n",
        "Version: \t\t\n"}) {
    staging_tree fresh;
    fresh.make_package();
    SCOPED_TRACE(control);
    EXPECT_EQ(0, fresh.run().status);  // the tree itself is sound
    fresh.write("RiscPkg/Control", control);
    fresh.write(copyright_record, "earlier copyright\n");
    expect_failure_in(fresh, fresh.run(), 252, message);
    EXPECT_EQ(control, fresh.read(control_record));
    EXPECT_EQ("earlier copyright\n", fresh.read(copyright_record));
    EXPECT_EQ(control_for("0.9.1"), fresh.read(available_record));
  }
}

TEST_F(RunTest, OutsideAStagingRootCreatesNothing) {
  tree.make_dir(db_dir);
  const std::vector<std::string> before = tree.listing();
  expect_failure(tree.run(), 255, "Unable to open Hoddrix control file 'RiscPkg/Control'\n");
  EXPECT_EQ(before, tree.listing());
}

TEST_F(RunTest, NeedsTheDatabaseDirectory) {
  tree.write("RiscPkg/Control", control_for("1"));
  tree.write("RiscPkg/Copyright", default_copyright);
  tree.make_dir("Apps/Admin/!Hoddrix/Resources");
  expect_failure(tree.run(), 254,
                 line_about("Unable to create Hoddrix Info control file at \'", control_record));
  EXPECT_FALSE(tree.exists(db_dir));
}

// Each failing step, provoked by what stands at its path, with the records
// it must leave: the ones before it new, the ones after it as they were.
TEST_F(RunTest, EachFailingStepReportsItselfAndStopsThere) {
  struct row {
    const char* name;
    std::function<void(staging_tree&)> provoke;
    int status;
    std::string message;
    std::vector<const char*> new_records;
  };
  // A directory standing at a record's path: its temporary can be written but
  // never renamed into place.
  const auto directory_at = [](const char* record) {
    return [record](staging_tree& t) {
      t.remove(record);
      t.make_dir(std::string(record) + "/x");
    };
  };
  const std::vector<row> rows = {
      {"info directory is a file",
       [](staging_tree& t) {
         t.remove(std::string(db_dir) + "/Info");
         t.write(std::string(db_dir) + "/Info", "x");
       },
       254,
       line_about("Unable to create Hoddrix Info control file at '", control_record),
       {}},
      {"Control is a directory",
       directory_at(control_record),
       254,
       line_about("Unable to create Hoddrix Info control file at '", control_record),
       {}},
      {"no copyright",
       [](staging_tree& t) { t.remove("RiscPkg/Copyright"); },
       251,
       "Unable to open Hoddrix copyright file 'RiscPkg/Copyright'\n",
       {control_record}},
      {"Copyright is a directory",
       directory_at(copyright_record),
       250,
       line_about("Unable to create Hoddrix Info copyright file at '", copyright_record),
       {control_record}},
      {"Files is a directory",
       directory_at(files_record),
       249,
       line_about("Unable to create Hoddrix Info manifest file at '", files_record),
       {control_record, copyright_record}},
      {"Available is a directory",
       directory_at(available_record),
       253,
       line_about("Unable to create Hoddrix Available file at \'", available_record),
       {control_record, copyright_record, files_record}},
      {"Status is a directory",
       directory_at(status_record_path),
       248,
       line_about("Unable to create Packages Status file at \'", status_record_path),
       {control_record, copyright_record, files_record, available_record}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    staging_tree fresh;
    fresh.make_package("2.0");
    fresh.make_dir(std::string(db_dir) + "/Info/Hoddrix");
    plant_earlier_records(fresh);
    r.provoke(fresh);
    // What the row left at each record: the earlier bytes, or nothing where
    // it put a directory or took the record's directory away.
    std::map<std::string, std::optional<std::string>> provoked;
    for (const char* record : record_paths)
      provoked[record] = fresh.read(record);
    expect_failure_in(fresh, fresh.run(), r.status, r.message);
    for (const char* record : record_paths) {
      const bool is_new =
          std::find(r.new_records.begin(), r.new_records.end(), record) != r.new_records.end();
      const std::optional<std::string> bytes = fresh.read(record);
      if (is_new)
        EXPECT_NE(earlier(record), bytes) << record;
      else
        EXPECT_EQ(provoked[record], bytes) << record;
    }
  }
}

// A directory opens for reading and fails only at its first read: it is
// found when it is opened, before the run makes or locks anything.
TEST_F(RunTest, ADirectoryAtAnInputIsFoundWhenItIsOpened) {
  tree.make_package();
  tree.remove("RiscPkg/Control");
  tree.make_dir("RiscPkg/Control");
  expect_failure(tree.run(), 255, "Unable to open Hoddrix control file 'RiscPkg/Control'\n");
  EXPECT_FALSE(tree.exists(std::string(db_dir) + "/Info"));

  plant_earlier_records(tree);
  tree.remove("RiscPkg/Control");
  tree.write("RiscPkg/Control", control_for("3"));
  tree.remove("RiscPkg/Copyright");
  tree.make_dir("RiscPkg/Copyright");
  expect_failure(tree.run(), 251, "Unable to open Hoddrix copyright file 'RiscPkg/Copyright'\n");
  EXPECT_EQ(control_for("3"), tree.read(control_record));
  EXPECT_EQ(earlier(copyright_record), tree.read(copyright_record));
  EXPECT_EQ(earlier(files_record), tree.read(files_record));
  EXPECT_EQ(std::vector<std::string>{}, tree.hidden_files());
}

// A file-size limit makes the first record larger than it fail with EFBIG,
// though SIGXFSZ is left at its default, which would kill the run.
TEST_F(RunTest, WriteFailuresFromAFileSizeLimitKeepTheEarlierRecord) {
  struct row {
    const char* name;
    std::function<void(staging_tree&)> enlarge;
    int status;
    std::string message;
    const char* failing_record;
  };
  const std::vector<row> rows = {
      {"Control",
       [](staging_tree& t) {
         t.write("RiscPkg/Control", control_for("1") + std::string(5000, 'c'));
       },
       254, line_about("Unable to write Hoddrix Info control file at '", control_record),
       control_record},
      {"Copyright",
       [](staging_tree& t) { t.write("RiscPkg/Copyright", std::string(5000, 'c') + "\n"); }, 250,
       line_about("Unable to write Hoddrix Info copyright file at '", copyright_record),
       copyright_record},
      {"Files",
       [](staging_tree& t) {
         for (int i = 0; i < 100; ++i)
           t.write("Apps/Admin/!Hoddrix/Docs/Chapter" + std::to_string(i) + ",fff", "x");
       },
       249, line_about("Unable to write Hoddrix Info manifest file at '", files_record),
       files_record},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    staging_tree fresh;
    fresh.make_package("1");
    plant_earlier_records(fresh);
    r.enlarge(fresh);
    run_options limited;
    limited.file_size_limit = 2048;
    expect_failure_in(fresh, fresh.run(limited), r.status, r.message);
    EXPECT_EQ(earlier(r.failing_record), fresh.read(r.failing_record));
  }
}

// Available and Status are never larger than the Control record written
// before them, so their write and close failures are injected.
TEST_F(RunTest, InjectedWriteAndCloseFailuresKeepTheEarlierRecord) {
  if (const char* why = preload_unavailable())
    GTEST_SKIP() << why;
  struct row {
    const char* fault;
    const char* where;
    int status;
    std::string message;
    const char* record;
  };
  const std::vector<row> rows = {
      {"VOVERODEDAZ_FAULT_WRITE", "/.Available", 253,
       line_about("Unable to write Hoddrix Available file at '", available_record),
       available_record},
      {"VOVERODEDAZ_FAULT_WRITE", "/.Status", 248,
       line_about("Unable to write Packages Status file at '", status_record_path),
       status_record_path},
      {"VOVERODEDAZ_FAULT_CLOSE", "/.Files", 249,
       line_about("Unable to write Hoddrix Info manifest file at '", files_record), files_record},
      {"VOVERODEDAZ_FAULT_CLOSE", "/.Status", 248,
       line_about("Unable to write Packages Status file at '", status_record_path),
       status_record_path},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.fault) + r.where);
    staging_tree fresh;
    fresh.make_package();
    plant_earlier_records(fresh);
    const run_options faulty = with_fault(r.fault, r.where);
    expect_failure_in(fresh, fresh.run(faulty), r.status, r.message);
    EXPECT_EQ(earlier(r.record), fresh.read(r.record));
  }
}

// A packaging script piping the tool into `head -0`, or a closed terminal:
// the status still tells what happened to the records.
TEST_F(RunTest, AConsoleThatIsGoneChangesNoStatus) {
  tree.make_package();
  run_options no_reader;
  no_reader.out = console::closed_pipe;
  no_reader.err = console::closed_pipe;
  const run_result written = tree.run(no_reader);
  EXPECT_EQ(0, written.status);
  EXPECT_EQ(0, written.signal);
  EXPECT_EQ(std::string("Hoddrix\t0.9.1\tinstalled\t\tb"), tree.read(status_record_path));

  tree.remove("RiscPkg/Control");
  const run_result failed = tree.run(no_reader);
  EXPECT_EQ(255, failed.status);
  EXPECT_EQ(0, failed.signal);
}

TEST_F(RunTest, RunningOutOfMemoryRemovesTheTemporaryAndKeepsTheEarlierRecord) {
#ifdef VOVERODEDAZ_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
#endif
  if (std::getenv("VOVERODEDAZ_TEST_WRAPPER") != nullptr)
    GTEST_SKIP() << "a wrapper's own memory (valgrind's, qemu-user's translation buffer) does "
                    "not fit an address-space limit";
  tree.make_package();
  plant_earlier_records(tree);
  // One line with no end: the copy must hold it whole to inspect it.
  tree.write("RiscPkg/Control", "Version: 1\n" + std::string(96 << 20, 'v'));
  run_options limited;
  limited.address_space_limit = 64L << 20;
  const run_result result = tree.run(limited);
  EXPECT_EQ(1, result.status);
  EXPECT_EQ("", result.out);
  EXPECT_EQ("voverodedaz: std::bad_alloc\n", result.err);
  EXPECT_EQ(std::vector<std::string>{}, tree.hidden_files());
  EXPECT_EQ(earlier(control_record), tree.read(control_record));
}

// Replacing by rename needs only the directory's write permission; a record
// that its owner keeps from being written is refused all the same, as an
// open for writing would refuse it, and stays as it was.
TEST_F(RunTest, ARecordThatMayNotBeWrittenIsRefusedAndKept) {
  struct row {
    const char* record;
    int status;
    std::string message;
    std::vector<const char*> new_records;
  };
  const std::vector<row> rows = {
      {control_record,
       254,
       line_about("Unable to create Hoddrix Info control file at '", control_record),
       {}},
      {status_record_path,
       248,
       line_about("Unable to create Packages Status file at '", status_record_path),
       {control_record, copyright_record, files_record, available_record}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.record);
    staging_tree fresh;
    make_package_with_earlier_records(fresh);
    fresh.chmod(r.record, 0444);
    run_options unprivileged;
    unprivileged.unprivileged = true;
    expect_failure_in(fresh, fresh.run(unprivileged), r.status, r.message);
    for (const char* record : record_paths) {
      const bool is_new =
          std::find(r.new_records.begin(), r.new_records.end(), record) != r.new_records.end();
      if (is_new) {
        EXPECT_NE(earlier(record), fresh.read(record)) << record;
      } else {
        EXPECT_EQ(earlier(record), fresh.read(record)) << record;
      }
    }
    EXPECT_EQ(0444u, status_of(fresh.path(r.record)).st_mode & 07777);
  }
}

// Root may write any record, so it replaces a write-protected one, which
// keeps its mode.
TEST_F(RunTest, RootReplacesAWriteProtectedRecordKeepingItsMode) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "only root may write a record that is not writable";
  make_package_with_earlier_records(tree);
  tree.chmod(control_record, 0444);
  expect_success(tree.run());
  EXPECT_EQ(control_for("0.9.1"), tree.read(control_record));
  EXPECT_EQ(0444u, status_of(tree.path(control_record)).st_mode & 07777);
}

// The converse, and the price of never leaving a half-written record: a
// record directory that may not be written refuses the run, though the
// records in it could be written in place.
TEST_F(RunTest, ARecordDirectoryThatMayNotBeWrittenIsRefused) {
  tree.make_package();
  const std::string info = std::string(db_dir) + "/Info/Hoddrix";
  tree.make_dir(info);
  plant_earlier_records(tree);
  for (const char* record : record_paths)
    tree.chmod(record, 0666);
  tree.chmod(info, 0555);
  const auto before = contents(tree);
  run_options unprivileged;
  unprivileged.unprivileged = true;
  const run_result result = tree.run(unprivileged);
  tree.chmod(info, 0755);
  expect_failure(result, 254,
                 line_about("Unable to create Hoddrix Info control file at '", control_record));
  EXPECT_EQ(before, contents(tree));
}

}  // namespace
