// The record writer seen from outside: the built tool run in temporary
// staging trees, with its status, its console output and every record's bytes.
#include "staging_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

namespace {

// The whole stdout of a successful run, line feed included, since expect_success compares it
// exactly.
const std::string confirmation = "Resources.Packages updated for installed Hoddrix\n";

const std::string empty_db_files =
    "Apps.Admin.!Hoddrix.Resources.!Packages.Available\n"
    "Apps.Admin.!Hoddrix.Resources.!Packages.Info.Hoddrix.Control\n"
    "Apps.Admin.!Hoddrix.Resources.!Packages.Info.Hoddrix.Copyright\n"
    "Apps.Admin.!Hoddrix.Resources.!Packages.Info.Hoddrix.Files\n"
    "Apps.Admin.!Hoddrix.Resources.!Packages.Status\n"
    "RiscPkg.Copyright\n";

// The order matters: it is the order in which a run writes the records, so the ones finished
// before a failure form a prefix of this list. ReplacedRecordsKeepTheirMode also pairs its modes
// with these entries by index.
const std::vector<const char*> all_records = {control_record, copyright_record, files_record,
                                              available_record, status_record_path};

// Records from an earlier run, different from anything a test run writes.
void plant_earlier_records(staging_tree& tree) {
  // Each text names its own record, so one record's bytes ending up in another would show. The
  // text must stay equal to what earlier() returns, because the tests compare against that.
  for (const char* record : all_records)
    tree.write(record, std::string("earlier ") + record + "\n");
}

// The bytes plant_earlier_records leaves at a record. Tests expect equality with it where a run
// must not have touched the record, and inequality where it must have replaced it.
std::string earlier(const char* record) {
  return std::string("earlier ") + record + "\n";
}

// A failed run prints nothing on stdout, exactly `message` on stderr, and
// leaves no temporary behind.
void expect_failure_in(const staging_tree& tree, const run_result& result, int status,
                       const std::string& message) {
  // These are EXPECT checks, not ASSERT, so one failing run reports its status, its output and its
  // leftovers together.
  EXPECT_EQ(status, result.status);
  EXPECT_EQ("", result.out);
  EXPECT_EQ(message, result.err);
  // Temporaries have names starting with a dot, so an empty list of hidden files shows that the
  // failed run removed its own. The tree passed in must be the one the run worked in.
  EXPECT_EQ(std::vector<std::string>{}, tree.hidden_files());
}

// Uses lstat, so a symbolic link is reported as itself and not as its target. The link tests
// depend on this: a link still standing at a record's path would show its own mode, not the
// target's. If the call fails, the test is marked failed and the caller gets a zeroed struct.
struct stat status_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(0, ::lstat(path.c_str(), &status)) << path;
  return status;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own staging tree.
// Tests that loop over rows make a further tree per row, so that records left by one row cannot
// influence the next.
class RunTest : public ::testing::Test {
 protected:
  // Looks for leftovers in the fixture's tree only. Tests that run in a local tree therefore check
  // the status and records themselves instead of calling this.
  void expect_success(const run_result& result) {
    EXPECT_EQ(0, result.status);
    EXPECT_EQ(confirmation, result.out);
    EXPECT_EQ("", result.err);
    EXPECT_EQ(std::vector<std::string>{}, tree.hidden_files());
  }
  // The fixture-tree form of expect_failure_in; rows with their own tree call that function
  // directly.
  void expect_failure(const run_result& result, int status, const std::string& message) {
    expect_failure_in(tree, result, status, message);
  }
  staging_tree tree;
};

TEST_F(RunTest, WritesEveryRecordOfAFreshPackage) {
  tree.make_package("0.9.1");
  expect_success(tree.run());
  EXPECT_EQ(control_for("0.9.1"), tree.read(control_record));
  EXPECT_EQ(default_copyright, tree.read(copyright_record));
  EXPECT_EQ(empty_db_files, tree.read(files_record));
  EXPECT_EQ(control_for("0.9.1"), tree.read(available_record));
  EXPECT_EQ(std::string("Hoddrix\t0.9.1\tinstalled\t\tb"), tree.read(status_record_path));
  // Counts the bytes separately to pin down that no line feed ends the line: 7 for the name, 5 for
  // 0.9.1, 9 for installed, 1 for b and 4 TABs make 26.
  EXPECT_EQ(26u, tree.read(status_record_path)->size());
}

TEST_F(RunTest, IgnoresArguments) {
  tree.make_package();
  run_options with_arguments;
  // Includes words that many tools act on, and a real directory name. None may replace the normal
  // run, change its output or alter what the manifest covers.
  with_arguments.arguments = {"-v", "--helpful", "Apps", "--help", "--version"};
  expect_success(tree.run(with_arguments));
  EXPECT_EQ(empty_db_files, tree.read(files_record));
}

TEST_F(RunTest, KeepsCarriageReturnsOfACrLfControlFile) {
  // The copies keep each CR LF pair as it is, but the version taken for Status must lose the CR,
  // or it would end up in the middle of the tab-separated line.
  const std::string control = "Package: Hoddrix\r\nVersion: 1.2-3\r\nSection: Admin\r\n";
  tree.make_package();
  tree.write("RiscPkg/Control", control);
  tree.write("RiscPkg/Copyright", "Line one\r\nLine two\r\n");
  expect_success(tree.run());
  EXPECT_EQ(control, tree.read(control_record));
  EXPECT_EQ(control, tree.read(available_record));
  EXPECT_EQ("Line one\r\nLine two\r\n", tree.read(copyright_record));
  EXPECT_EQ(std::string("Hoddrix\t1.2-3\tinstalled\t\tb"), tree.read(status_record_path));
}

TEST_F(RunTest, CopiesLinesWithOneLineFeedEach) {
  struct row {
    std::string input, copy;
  };
  const std::vector<row> rows = {
      {"Version: 1\nlast line without LF", "Version: 1\nlast line without LF\n"},
      {"Version: 1\n\n\nafter blanks\n", "Version: 1\n\n\nafter blanks\n"},
      {std::string("Version: 1\n\0\x80\xff\r\n", 16),
       std::string("Version: 1\n\0\x80\xff\r\n", 16)},
      {"Version: 1\n" + std::string(200000, 'x'), "Version: 1\n" + std::string(200000, 'x') + "\n"},
  };
  for (const row& r : rows) {
    staging_tree fresh;
    fresh.make_package();
    fresh.write("RiscPkg/Control", r.input);
    fresh.write("RiscPkg/Copyright", r.input);
    // Only the status is checked here, as expect_success would look for leftovers in the fixture's
    // tree and not in this one.
    EXPECT_EQ(0, fresh.run().status);
    EXPECT_EQ(r.copy, fresh.read(control_record));
    EXPECT_EQ(r.copy, fresh.read(copyright_record));
    EXPECT_EQ(r.copy, fresh.read(available_record));
  }
}

// An empty text has no last line to complete, so no line feed may be added to the copy.
TEST_F(RunTest, EmptyCopyrightGivesAnEmptyRecord) {
  tree.make_package();
  tree.write("RiscPkg/Copyright", "");
  expect_success(tree.run());
  EXPECT_EQ("", tree.read(copyright_record));
}

TEST_F(RunTest, TakesTheFirstUsableVersionLine) {
  struct row {
    std::string control, version;
  };
  // The prefix must be exactly "Version: ", with its capital and one space; anything after that
  // space belongs to the value, further spaces included. One trailing control character is
  // dropped, so "2.0\r\r\n" gives "2.0\r". A value that is then empty or still holds a TAB is
  // passed over for the next line: "1.0\t\r\n" loses only its CR and is skipped, while "1.3\t\n"
  // loses the TAB and is used. The 0xc3 rows guard against a signed char comparison, where such a
  // byte is negative and would look like a control character.
  const std::vector<row> rows = {
      {"Version: 1.0\nVersion: 2.0\n", "1.0"},
      {"Version: \nSection: Admin\nVersion: 3.1\n", "3.1"},
      {"Version: \r\nVersion: 4\n", "4"},
      {"Version:  5 beta \n", " 5 beta "},
      {"Version: 6", "6"},
      {"Version: 2.0\r\r\n", "2.0\r"},
      {"Version: 7\x01\n", "7"},
      {"Version: 1.0\xc3\n", "1.0\xc3"},
      {"Version: \xc3\n", "\xc3"},
      {"Version:1.0\nversion: 1.1\nVersion: 1.2\n", "1.2"},
      // A TAB would add fields to the Status line.
      {"Version: 1.0\tinjected\tfield\nVersion: 1.1\n", "1.1"},
      {"Version: 1.0\t\r\nVersion: 1.2\r\n", "1.2"},
      {"Version: 1.3\t\n", "1.3"},
  };
  for (const row& r : rows) {
    staging_tree fresh;
    fresh.make_package();
    fresh.write("RiscPkg/Control", r.control);
    EXPECT_EQ(0, fresh.run().status) << r.control;
    EXPECT_EQ("Hoddrix\t" + r.version + "\tinstalled\t\tb", fresh.read(status_record_path))
        << r.control;
  }
}

TEST_F(RunTest, FailsWithoutAUsableVersionAndKeepsTheControlCopy) {
  const std::string message = "Unable to find version in control file 'RiscPkg/Control'\n";
  // Covers a missing line, a wrong prefix, values that are empty once their trailing control
  // character is dropped, and values still holding a TAB. In the last row, two TABs lose one and
  // the other remains. Each input is empty or ends in LF, so its copy must equal it exactly.
  for (const std::string control :
       {"", "Package: Hoddrix\n", "Version:1.0\n", "version: 1.0\n", "Version\n", "Version: \n",
        "Version: \r\n", "Version: \x1f\n", "Version: 1.0\tinjected\tfield\n", "Version: 1.0\t\r\n",
        "Version: \t\t\n"}) {
    staging_tree fresh;
    fresh.make_package();
    SCOPED_TRACE(control);
    // This first run also writes the Available record for 0.9.1 that is checked at the end of the
    // loop.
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
  // The database directory exists, so nothing but the missing control file stops the run from
  // creating Info below it. The input must be opened before any directory is made.
  tree.make_dir(db_dir);
  const std::vector<std::string> before = tree.listing();
  expect_failure(tree.run(), 255, "Unable to open Hoddrix control file 'RiscPkg/Control'\n");
  EXPECT_EQ(before, tree.listing());
}

TEST_F(RunTest, NeedsTheDatabaseDirectory) {
  tree.write("RiscPkg/Control", control_for("1"));
  tree.write("RiscPkg/Copyright", default_copyright);
  // Stops one level short of !Packages. A run creates Info and Info/Hoddrix when they are missing
  // but never the database directory itself, so the failure surfaces at the first record to be
  // placed there.
  tree.make_dir("Apps/Admin/!Hoddrix/Resources");
  expect_failure(tree.run(), 254,
                 "Unable to create Hoddrix Info control file at "
                 "'Apps/Admin/!Hoddrix/Resources/!Packages/Info/Hoddrix/Control'\n");
  EXPECT_FALSE(tree.exists(db_dir));
}

// Each failing step, provoked by what stands at its path, with the records
// it must leave: the ones before it new, the ones after it as they were.
TEST_F(RunTest, EachFailingStepReportsItselfAndStopsThere) {
  // provoke changes a tree that already holds earlier records. new_records lists those that must
  // have been replaced by the time the run stops; it is empty when the first record already fails.
  struct row {
    const char* name;
    std::function<void(staging_tree&)> provoke;
    int status;
    std::string message;
    std::vector<const char*> new_records;
  };
  const std::string info = "Apps/Admin/!Hoddrix/Resources/!Packages/Info/Hoddrix/";
  // A directory standing at a record's path: its temporary can be written but
  // never renamed into place.
  const auto directory_at = [](const char* record) {
    // The earlier record has to go first so that a directory can take its path. The lambda copies
    // the pointer, which stays valid after directory_at returns.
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
       "Unable to create Hoddrix Info control file at '" + info + "Control'\n",
       {}},
      {"Control is a directory",
       directory_at(control_record),
       254,
       "Unable to create Hoddrix Info control file at '" + info + "Control'\n",
       {}},
      {"no copyright",
       [](staging_tree& t) { t.remove("RiscPkg/Copyright"); },
       251,
       "Unable to open Hoddrix copyright file 'RiscPkg/Copyright'\n",
       {control_record}},
      {"Copyright is a directory",
       directory_at(copyright_record),
       250,
       "Unable to create Hoddrix Info copyright file at '" + info + "Copyright'\n",
       {control_record}},
      {"Files is a directory",
       directory_at(files_record),
       249,
       "Unable to create Hoddrix Info manifest file at '" + info + "Files'\n",
       {control_record, copyright_record}},
      {"Available is a directory",
       directory_at(available_record),
       253,
       "Unable to create Hoddrix Available file at "
       "'Apps/Admin/!Hoddrix/Resources/!Packages/Available'\n",
       {control_record, copyright_record, files_record}},
      {"Status is a directory",
       directory_at(status_record_path),
       248,
       "Unable to create Packages Status file at "
       "'Apps/Admin/!Hoddrix/Resources/!Packages/Status'\n",
       {control_record, copyright_record, files_record, available_record}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    staging_tree fresh;
    fresh.make_package("2.0");
    // Info/Hoddrix is made in advance so that earlier records can stand in it; the rows then break
    // one thing each.
    fresh.make_dir(std::string(db_dir) + "/Info/Hoddrix");
    plant_earlier_records(fresh);
    r.provoke(fresh);
    expect_failure_in(fresh, fresh.run(), r.status, r.message);
    for (const char* record : all_records) {
      // Compares pointers, not text. That works because both lists are built from the same record
      // constants; a path spelled out as a literal in a row would not be found.
      const bool is_new =
          std::find(r.new_records.begin(), r.new_records.end(), record) != r.new_records.end();
      const std::optional<std::string> bytes = fresh.read(record);
      if (is_new) {
        // Some provocations remove a record or put a directory in its place. Such a path has no
        // earlier bytes to compare, so it is skipped.
        EXPECT_NE(earlier(record), bytes) << record;
      } else if (bytes) {
        EXPECT_EQ(earlier(record), bytes) << record;
      }
    }
  }
}

TEST_F(RunTest, ReadErrorsAreFailuresAndKeepTheEarlierRecord) {
  tree.make_package();
  plant_earlier_records(tree);
  tree.remove("RiscPkg/Control");
  // A directory can be opened for reading, but reading from it fails. That reaches the read error,
  // which has its own message but shares status 255 with a control file that cannot be opened.
  tree.make_dir("RiscPkg/Control");
  expect_failure(tree.run(), 255, "Unable to read Hoddrix control file 'RiscPkg/Control'\n");
  EXPECT_EQ(earlier(control_record), tree.read(control_record));

  tree.remove("RiscPkg/Control");
  tree.write("RiscPkg/Control", control_for("3"));
  tree.remove("RiscPkg/Copyright");
  tree.make_dir("RiscPkg/Copyright");
  expect_failure(tree.run(), 251, "Unable to read Hoddrix copyright file 'RiscPkg/Copyright'\n");
  EXPECT_EQ(control_for("3"), tree.read(control_record));
  EXPECT_EQ(earlier(copyright_record), tree.read(copyright_record));
  EXPECT_EQ(earlier(files_record), tree.read(files_record));
}

// A file-size limit makes the first record larger than it fail with EFBIG,
// though SIGXFSZ is left at its default, which would kill the run.
TEST_F(RunTest, WriteFailuresFromAFileSizeLimitKeepTheEarlierRecord) {
  // Each row enlarges a different input so that the named record is the first to pass the limit,
  // while the records written before it still fit.
  const std::string info = "Apps/Admin/!Hoddrix/Resources/!Packages/Info/Hoddrix/";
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
       254, "Unable to write Hoddrix Info control file at '" + info + "Control'\n", control_record},
      {"Copyright",
       [](staging_tree& t) { t.write("RiscPkg/Copyright", std::string(5000, 'c') + "\n"); }, 250,
       "Unable to write Hoddrix Info copyright file at '" + info + "Copyright'\n",
       copyright_record},
      {"Files",
       [](staging_tree& t) {
         // Makes the manifest long instead of any input file: 100 entries of at least 34 bytes
         // each, such as "Apps.Admin.!Hoddrix.Docs.Chapter0" and its line feed, come to more than
         // 3400 bytes.
         for (int i = 0; i < 100; ++i)
           t.write("Apps/Admin/!Hoddrix/Docs/Chapter" + std::to_string(i) + ",fff", "x");
       },
       249, "Unable to write Hoddrix Info manifest file at '" + info + "Files'\n", files_record},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    staging_tree fresh;
    fresh.make_package("1");
    plant_earlier_records(fresh);
    r.enlarge(fresh);
    run_options limited;
    // Below the 5000 filler bytes and the 3400 of the manifest, yet roomy enough for the ordinary
    // records. The limit applies to the temporary, which is why the record at the final path is
    // untouched when writing fails.
    limited.file_size_limit = 2048;
    expect_failure_in(fresh, fresh.run(limited), r.status, r.message);
    EXPECT_EQ(earlier(r.failing_record), fresh.read(r.failing_record));
  }
}

// Available and Status are never larger than the Control record written
// before them, so their write and close failures are injected.
TEST_F(RunTest, InjectedWriteAndCloseFailuresKeepTheEarlierRecord) {
  // Returns the reason when faults cannot be injected here, and null when they can.
  if (const char* why = preload_unavailable())
    GTEST_SKIP() << why;
  const std::string db = "Apps/Admin/!Hoddrix/Resources/!Packages/";
  struct row {
    const char* fault;
    const char* where;
    int status;
    std::string message;
    const char* record;
  };
  // The second column matches the start of the temporary's name, since that is the file being
  // written, not the record. A failing close counts as a failed write and gives the same message
  // and status, because some errors are only reported then; the temporary must not be renamed into
  // place after it.
  const std::vector<row> rows = {
      {"VOVERODEDAZ_FAULT_WRITE", "/.Available", 253,
       "Unable to write Hoddrix Available file at '" + db + "Available'\n", available_record},
      {"VOVERODEDAZ_FAULT_WRITE", "/.Status", 248,
       "Unable to write Packages Status file at '" + db + "Status'\n", status_record_path},
      {"VOVERODEDAZ_FAULT_CLOSE", "/.Files", 249,
       "Unable to write Hoddrix Info manifest file at '" + db + "Info/Hoddrix/Files'\n",
       files_record},
      {"VOVERODEDAZ_FAULT_CLOSE", "/.Status", 248,
       "Unable to write Packages Status file at '" + db + "Status'\n", status_record_path},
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
  // With no reader left, writing to either stream raises SIGPIPE, which by default kills the
  // process. The signal checks below make sure the run survives it.
  no_reader.out = console::closed_pipe;
  no_reader.err = console::closed_pipe;
  const run_result written = tree.run(no_reader);
  // The records were written, so the status is 0 even though the confirmation could not be
  // delivered. The second run likewise keeps its 255 without being able to print why.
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
  // Set when the tool is run through another program, whose memory would count against the same
  // limit.
  if (std::getenv("VOVERODEDAZ_TEST_WRAPPER") != nullptr)
    GTEST_SKIP() << "a wrapper's own memory (valgrind's, qemu-user's translation buffer) does "
                    "not fit an address-space limit";
  tree.make_package();
  plant_earlier_records(tree);
  // One line with no end: the copy must hold it whole to inspect it.
  tree.write("RiscPkg/Control", "Version: 1\n" + std::string(96 << 20, 'v'));
  // The limit is 64 MiB and the line alone is 96 MiB, so holding the line must fail. The
  // allocation error ends the run with status 1, outside the 248 to 255 used by the steps, and
  // expect_failure checks that the half-written temporary is gone.
  run_options limited;
  limited.address_space_limit = 64L << 20;
  expect_failure(tree.run(limited), 1, "voverodedaz: std::bad_alloc\n");
  EXPECT_EQ(earlier(control_record), tree.read(control_record));
}

// A link is not the record: the fresh record takes neither the target's
// bytes nor its mode.
TEST_F(RunTest, ReplacesLinksAtRecordPathsWithoutWritingThroughThem) {
  staging_tree outside;
  outside.write("target", "not the tool's\n");
  // Tighter than the 0644 a fresh record gets, so a mode copied from the target would show in the
  // records, and a changed target would show as well.
  outside.chmod("target", 0600);
  tree.make_package();
  tree.make_dir(std::string(db_dir) + "/Info/Hoddrix");
  for (const char* record : all_records)
    tree.link(outside.path("target"), record);
  // The tool inherits the umask of the test process. It is set only around the run and restored
  // before any check, so later tests are not affected. New files then get 0666 without 022, which
  // is 0644.
  const mode_t previous = ::umask(022);
  const run_result result = tree.run();
  ::umask(previous);
  expect_success(result);
  EXPECT_EQ("not the tool's\n", outside.read("target"));
  EXPECT_EQ(0600u, status_of(outside.path("target")).st_mode & 07777);
  EXPECT_EQ(control_for("0.9.1"), tree.read(control_record));
  EXPECT_EQ(std::string("Hoddrix\t0.9.1\tinstalled\t\tb"), tree.read(status_record_path));
  // Since status_of does not follow links, 0644 here also shows that each link was replaced by a
  // file.
  for (const char* record : all_records)
    EXPECT_EQ(0644u, status_of(tree.path(record)).st_mode & 07777) << record;
}

TEST_F(RunTest, ReadsTypedMetadataNamesWhenThePlainOnesAreMissing) {
  tree.make_dir(db_dir);
  // The ,fff suffix marks a typed name. It is used only as a fallback: once the plain files exist
  // beside the typed ones, the second run must take the plain ones.
  tree.write("RiscPkg/Control,fff", control_for("5"));
  tree.write("RiscPkg/Copyright,fff", "typed copyright\n");
  expect_success(tree.run());
  EXPECT_EQ(control_for("5"), tree.read(control_record));
  EXPECT_EQ("typed copyright\n", tree.read(copyright_record));

  tree.write("RiscPkg/Control", control_for("6"));
  tree.write("RiscPkg/Copyright", "plain copyright\n");
  expect_success(tree.run());
  EXPECT_EQ(control_for("6"), tree.read(control_record));
  EXPECT_EQ("plain copyright\n", tree.read(copyright_record));

  tree.remove("RiscPkg/Copyright");
  tree.remove("RiscPkg/Copyright,fff");
  expect_failure(tree.run(), 251, "Unable to open Hoddrix copyright file 'RiscPkg/Copyright'\n");
  tree.remove("RiscPkg/Control");
  tree.remove("RiscPkg/Control,fff");
  expect_failure(tree.run(), 255, "Unable to open Hoddrix control file 'RiscPkg/Control'\n");
}

TEST_F(RunTest, SecondRunGivesByteIdenticalRecords) {
  tree.make_package();
  // Adds application files, one with a type suffix, so that the manifest compared below holds more
  // than the records themselves.
  tree.write("Apps/Admin/!Hoddrix/!RunImage,ff8", "image");
  tree.write("Apps/Admin/!Hoddrix/Docs/Guide.txt", "guide");
  expect_success(tree.run());
  std::vector<std::optional<std::string>> first;
  first.reserve(all_records.size());
  for (const char* record : all_records)
    first.push_back(tree.read(record));
  // The first run starts without records and the second finds all five in place. Identical
  // manifests therefore require that the records are listed once each, whether or not they exist
  // yet.
  expect_success(tree.run());
  for (std::size_t i = 0; i < all_records.size(); ++i)
    EXPECT_EQ(first[i], tree.read(all_records[i])) << all_records[i];
}

TEST_F(RunTest, ReplacesEarlierRecordsWhole) {
  tree.make_package("0.9.1");
  tree.make_dir(std::string(db_dir) + "/Info/Hoddrix");
  // Longer than anything the run writes, so a record overwritten in place without being cut would
  // keep a tail of these bytes.
  for (const char* record : all_records)
    tree.write(record, std::string(100000, 'z'));
  expect_success(tree.run());
  EXPECT_EQ(control_for("0.9.1"), tree.read(control_record));
  EXPECT_EQ(default_copyright, tree.read(copyright_record));
  EXPECT_EQ(empty_db_files, tree.read(files_record));
  EXPECT_EQ(control_for("0.9.1"), tree.read(available_record));
  EXPECT_EQ(std::string("Hoddrix\t0.9.1\tinstalled\t\tb"), tree.read(status_record_path));
}

TEST_F(RunTest, ReplacedRecordsKeepTheirMode) {
  // Paired with all_records by index. Under the umask 022 set below, 0664 could not come from
  // creating the file alone, as the mask would make it 0644; the mode has to be set explicitly
  // from the old record.
  const std::vector<mode_t> modes = {0600, 0604, 0640, 0664, 0600};
  tree.make_package();
  tree.make_dir(std::string(db_dir) + "/Info/Hoddrix");
  plant_earlier_records(tree);
  for (std::size_t i = 0; i < all_records.size(); ++i)
    tree.chmod(all_records[i], modes[i]);
  const mode_t previous = ::umask(022);
  const run_result result = tree.run();
  ::umask(previous);
  expect_success(result);
  for (std::size_t i = 0; i < all_records.size(); ++i) {
    EXPECT_EQ(modes[i], status_of(tree.path(all_records[i])).st_mode & 07777) << all_records[i];
    // Shows that the record was really replaced; an untouched file would keep its mode too.
    EXPECT_NE(earlier(all_records[i]), tree.read(all_records[i])) << all_records[i];
  }
}

// A run as root, in a container say, must not take over the build user's
// records.
TEST_F(RunTest, ReplacedRecordsKeepTheirOwner) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "only root can give a record to another user";
  tree.make_package();
  tree.make_dir(std::string(db_dir) + "/Info/Hoddrix");
  plant_earlier_records(tree);
  // The id only has to differ from root's, so that a record created by this run and left as root's
  // would be noticed.
  for (const char* record : all_records)
    ASSERT_EQ(0, ::lchown(tree.path(record).c_str(), 65534, 65534));
  expect_success(tree.run());
  for (const char* record : all_records) {
    const struct stat status = status_of(tree.path(record));
    EXPECT_EQ(65534u, status.st_uid) << record;
    EXPECT_EQ(65534u, status.st_gid) << record;
  }
}

TEST_F(RunTest, NewRecordsTakeTheUsualModeLessTheUmask) {
  tree.make_package();
  // A mask that also closes the file to others: 0666 without 027 is 0640. This differs from the
  // 0644 of the other tests, so a fixed mode would fail here.
  const mode_t previous = ::umask(027);
  const run_result result = tree.run();
  ::umask(previous);
  expect_success(result);
  for (const char* record : all_records)
    EXPECT_EQ(0640u, status_of(tree.path(record)).st_mode & 07777) << record;
}

// Every path below a tree with its bytes, directories with a trailing "/".
std::map<std::string, std::optional<std::string>> contents(const staging_tree& tree) {
  // Comparing two such maps reveals a path added, a path removed and changed bytes alike.
  std::map<std::string, std::optional<std::string>> found;
  for (const std::string& path : tree.listing())
    found[path] = tree.read(path);
  return found;
}

// A link on the records' path would send them outside the tree, where the
// manifest does not list them; run as root on a tree that others can write,
// into any directory at all.
TEST_F(RunTest, RefusesALinkOnTheRecordsPath) {
  const std::string info = std::string(db_dir) + "/Info";
  // Goes down the path one component at a time, from the application directory to the one holding
  // the Info records.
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
    // ASSERT, because without the move the link below could not be placed and the run would simply
    // succeed. Renaming works only within one file system, so both trees must be on the same one.
    ASSERT_EQ(0, std::rename(fresh.path(directory).c_str(), outside.path("moved").c_str()));
    // The target is complete and usable, so a run that followed the link would succeed. Only a
    // deliberate refusal gives the failure expected here.
    fresh.link(outside.path("moved"), directory);
    const auto tree_before = contents(fresh);
    const auto outside_before = contents(outside);
    expect_failure_in(fresh, fresh.run(), 254,
                      "Unable to create Hoddrix Info control file at "
                      "'Apps/Admin/!Hoddrix/Resources/!Packages/Info/Hoddrix/Control'\n");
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
  // Apps now leads to Elsewhere, and Admin in it leads on to Other/Admin; the second target is
  // relative to Elsewhere, hence the leading "..". Apps/Admin/!Hoddrix thus resolves through two
  // links, yet the manifest must still name its entries Apps.Admin.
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
  tree.remove("RiscPkg/Copyright");
  ASSERT_EQ(0, ::mkfifo(tree.path("RiscPkg/Copyright").c_str(), 0644));
  // Opening a FIFO for both reading and writing does not block on Linux, and it keeps a write end
  // open, so the tool waits for data instead of seeing the end at once. O_CLOEXEC keeps the
  // descriptor out of the tool, which would otherwise hold a write end itself and wait forever.
  const int writer = ::open(tree.path("RiscPkg/Copyright").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_LE(0, writer);
  staging_tree outside;
  // Holds the same directories as the real one, so records sent through the link would find a
  // place to land.
  outside.make_dir("Resources/!Packages/Info/Hoddrix");
  const auto outside_before = contents(outside);
  const started_run started = tree.start();
  // The temporary's appearance shows that the run has finished Control and is now waiting on the
  // pipe, which is the moment to swap the directory.
  EXPECT_TRUE(eventually([&] { return copyright_temporary_made(tree); }));
  const std::string resources = "Apps/Admin/!Hoddrix/Resources";
  ASSERT_EQ(0, std::rename(tree.path(resources).c_str(), tree.path(resources + ".moved").c_str()));
  tree.link(outside.path("Resources"), resources);
  const std::string copyright = "copyright from a pipe\n";
  // Short enough to fit in the pipe's buffer, so a single write takes it whole. Closing the writer
  // afterwards gives the tool its end of file.
  ASSERT_EQ(static_cast<ssize_t>(copyright.size()),
            ::write(writer, copyright.data(), copyright.size()));
  ::close(writer);
  const run_result result = tree.finish(started);
  EXPECT_EQ(0, result.status);
  EXPECT_EQ(outside_before, contents(outside));
  // The records belong in the directory the run began with, wherever it has been moved. Looking
  // the path up again for each record would have led through the link.
  const std::string moved_db = resources + ".moved/!Packages/";
  EXPECT_EQ(control_for("0.9.1"), tree.read(moved_db + "Info/Hoddrix/Control"));
  EXPECT_EQ(copyright, tree.read(moved_db + "Info/Hoddrix/Copyright"));
  // Only its presence is checked, as the tree was rearranged before the manifest was made.
  EXPECT_TRUE(tree.read(moved_db + "Info/Hoddrix/Files"));
  EXPECT_EQ(control_for("0.9.1"), tree.read(moved_db + "Available"));
  EXPECT_EQ(std::string("Hoddrix\t0.9.1\tinstalled\t\tb"), tree.read(moved_db + "Status"));
}

}  // namespace
