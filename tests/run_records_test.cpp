// The records a run writes, seen from outside: the built tool run in
// temporary staging trees, with its console output and every record's bytes.
#include "run_fixture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <string>
#include <utility>
#include <vector>

namespace {

// Runs the built tool as a separate process in temporary staging trees and compares its exit
// status, console output and the bytes of its records with exact expected values. A test first
// lays out the package, then overwrites or removes inputs, runs the tool and reads the records
// back. Single scenarios use the fixture's tree, while the tables of inputs build a new tree for
// each row, so that no row sees another's records. Where a run succeeds but also writes to
// standard error, the test checks status and output by hand, because expect_success demands an
// empty standard error.
TEST_F(RunTest, WritesEveryRecordOfAFreshPackage) {
  tree.make_package("0.9.1");
  expect_success(tree.run());
  EXPECT_EQ(control_for("0.9.1"), tree.read(control_record));
  EXPECT_EQ(default_copyright, tree.read(copyright_record));
  // The manifest already names Available and Status, though the run writes those two after it.
  EXPECT_EQ(empty_db_files, tree.read(files_record));
  EXPECT_EQ(control_for("0.9.1"), tree.read(available_record));
  EXPECT_EQ(std::string("Hoddrix\t0.9.1\tinstalled\t\tb"), tree.read(status_record_path));
  // The Status line has no line feed at its end: 7 + 1 + 5 + 1 + 9 + 2 + 1 bytes make 26. A
  // missing record counts as 0 bytes here and fails the comparison.
  EXPECT_EQ(26u, tree.read(status_record_path).value_or("").size());
}

TEST_F(RunTest, IgnoresArguments) {
  tree.make_package();
  run_options with_arguments;
  // The first argument decides: --help and --version are honoured in first place, but here they
  // follow -v, so the run goes on as if it had no arguments and just says that it ignored them.
  with_arguments.arguments = {"-v", "--helpful", "Apps", "--help", "--version"};
  const run_result result = tree.run(with_arguments);
  EXPECT_EQ(0, result.status);
  EXPECT_EQ(confirmation, result.out);
  EXPECT_EQ("voverodedaz takes no arguments and works in the working directory; they are ignored\n",
            result.err);
  EXPECT_EQ(empty_db_files, tree.read(files_record));
}

// Asked about itself, the tool answers and touches nothing, in a staging
// root or anywhere else.
TEST_F(RunTest, AnswersHelpAndVersionAndTouchesNothing) {
  const std::string usage =
      "Usage: voverodedaz\n"
      "Records the RISC OS application !Hoddrix as installed in the package\n"
      "database inside its own tree. Run it with no arguments from the staging\n"
      "root of the package, the directory that holds RiscPkg and Apps/Admin.\n"
      "It writes Info/Hoddrix/Control, Copyright and Files, Available and\n"
      "Status in Apps/Admin/!Hoddrix/Resources/!Packages, the package\n"
      "database, which must exist already.\n"
      "\n"
      "  -h, --help  show this text and exit\n"
      "  --version   show the version and exit\n"
      "\n"
      "See voverodedaz(1).\n";
  const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
      {{"--help"}, usage},
      {{"-h"}, usage},
      {{"--help", "--version"}, usage},
      {{"--version"}, "voverodedaz " VOVERODEDAZ_VERSION "\n"},
      {{"--version", "Apps"}, "voverodedaz " VOVERODEDAZ_VERSION "\n"},
  };
  // This tree is never given a package, so it stands for a directory that is no staging root.
  staging_tree outside;
  tree.make_package();
  for (const auto& [arguments, answer] : rows) {
    SCOPED_TRACE(arguments[0]);
    for (const staging_tree* where : {&tree, &outside}) {
      // Taken anew before every run. It maps each path to its bytes, so a file created, removed or
      // rewritten by the run shows up as a difference.
      const auto before = contents(*where);
      run_options asking;
      asking.arguments = arguments;
      const run_result result = where->run(asking);
      EXPECT_EQ(0, result.status);
      EXPECT_EQ(answer, result.out);
      EXPECT_EQ("", result.err);
      EXPECT_EQ(before, contents(*where));
    }
  }
}

// A script that reads the answer must not go on with nothing.
TEST_F(RunTest, AnAnswerThatCannotBeWrittenFails) {
  // No package is laid out, since the answers need none. Writing to a pipe without a reader raises
  // SIGPIPE, which kills a process by default; signal 0 together with status 1 shows that the tool
  // saw the failed write itself and exited.
  for (const console gone : {console::full_device, console::closed_pipe})
    for (const char* asked : {"--help", "--version"}) {
      SCOPED_TRACE(std::string(asked) +
                   (gone == console::closed_pipe ? " into a closed pipe" : ""));
      run_options full;
      full.arguments = {asked};
      full.out = gone;
      const run_result result = tree.run(full);
      EXPECT_EQ(1, result.status);
      EXPECT_EQ(0, result.signal);
      EXPECT_EQ("", result.err);
    }
}

TEST_F(RunTest, KeepsCarriageReturnsOfACrLfControlFile) {
  const std::string control = "Package: Hoddrix\r\nVersion: 1.2-3\r\nSection: Admin\r\n";
  tree.make_package();
  tree.write("RiscPkg/Control", control);
  tree.write("RiscPkg/Copyright", "Line one\r\nLine two\r\n");
  expect_success(tree.run());
  EXPECT_EQ(control, tree.read(control_record));
  EXPECT_EQ(control, tree.read(available_record));
  EXPECT_EQ("Line one\r\nLine two\r\n", tree.read(copyright_record));
  // The version loses the carriage return that ended its line, while the copies of the control
  // file above keep theirs.
  EXPECT_EQ(std::string("Hoddrix\t1.2-3\tinstalled\t\tb"), tree.read(status_record_path));
}

TEST_F(RunTest, CopiesLinesWithOneLineFeedEach) {
  struct row {
    std::string input, copy;
  };
  // A last line without a line feed gains one, and blank lines stay. The row with a NUL gives its
  // length, 11 bytes for the first line and 5 for the second, because a string built from the bare
  // literal would end at the NUL. The 200000-byte line must come through uncut.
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
    // These inputs have no Package line, which the tool remarks on in standard error, so the
    // status is checked alone.
    EXPECT_EQ(0, fresh.run().status);
    EXPECT_EQ(r.copy, fresh.read(control_record));
    EXPECT_EQ(r.copy, fresh.read(copyright_record));
    EXPECT_EQ(r.copy, fresh.read(available_record));
  }
}

TEST_F(RunTest, EmptyCopyrightGivesAnEmptyRecord) {
  tree.make_package();
  tree.write("RiscPkg/Copyright", "");
  expect_success(tree.run());
  // An empty input gains no line feed. The record must still exist, as a missing one would read as
  // no value rather than as an empty string.
  EXPECT_EQ("", tree.read(copyright_record));
}

TEST_F(RunTest, TakesTheFirstUsableVersionLine) {
  struct row {
    std::string control, version;
  };
  // A line counts if it starts with exactly "Version: ", in that case and with the space. One
  // control character at its end is dropped, so "2.0\r\r" gives "2.0\r"; spaces are kept. If
  // nothing is left, or a TAB remains, the search goes on: "1.0\t\r" loses the \r, still holds the
  // TAB, and 1.2 is taken. The byte \xc3 is negative where char is signed, and must not pass for a
  // control character.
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

TEST_F(RunTest, ReadsTypedMetadataNamesWhenThePlainOnesAreMissing) {
  // make_package would create the plain names too, so only the database directory is made, which a
  // run needs to find in place.
  tree.make_dir(db_dir);
  tree.write("RiscPkg/Control,fff", control_for("5"));
  tree.write("RiscPkg/Copyright,fff", "typed copyright\n");
  expect_success(tree.run());
  EXPECT_EQ(control_for("5"), tree.read(control_record));
  EXPECT_EQ("typed copyright\n", tree.read(copyright_record));

  // The typed files are still there, so this shows that the plain name wins when both exist.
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
  tree.write("Apps/Admin/!Hoddrix/!RunImage,ff8", "image");
  tree.write("Apps/Admin/!Hoddrix/Docs/Guide.txt", "guide");
  expect_success(tree.run());
  std::vector<std::optional<std::string>> first;
  first.reserve(record_paths.size());
  for (const char* record : record_paths)
    first.push_back(tree.read(record));
  // This run finds the first one's records in the tree it lists, and the manifest must come out
  // the same as when they were not there yet.
  expect_success(tree.run());
  for (std::size_t i = 0; i < record_paths.size(); ++i)
    EXPECT_EQ(first[i], tree.read(record_paths[i])) << record_paths[i];
}

TEST_F(RunTest, ReplacesEarlierRecordsWhole) {
  tree.make_package("0.9.1");
  tree.make_dir(std::string(db_dir) + "/Info/Hoddrix");
  // Far longer than the new records, so that any old bytes left behind the new ones would show.
  for (const char* record : record_paths)
    tree.write(record, std::string(100000, 'z'));
  expect_success(tree.run());
  EXPECT_EQ(control_for("0.9.1"), tree.read(control_record));
  EXPECT_EQ(default_copyright, tree.read(copyright_record));
  EXPECT_EQ(empty_db_files, tree.read(files_record));
  EXPECT_EQ(control_for("0.9.1"), tree.read(available_record));
  EXPECT_EQ(std::string("Hoddrix\t0.9.1\tinstalled\t\tb"), tree.read(status_record_path));
}

// A control record that does not say what the Status line will: told on
// standard error after the version is found, with every record and the
// status as they would be without the check.
TEST_F(RunTest, TellsOfAControlRecordOfAnotherPackageOrAVersionNoneCanCompare) {
  const std::string control = "Package: Zorblat\nVersion: 1.0 beta\nSection: Admin\n";
  tree.make_package();
  tree.write("RiscPkg/Control", control);
  const run_result result = tree.run();
  EXPECT_EQ(0, result.status);
  EXPECT_EQ(confirmation, result.out);
  EXPECT_EQ(
      "Package 'Zorblat' in control file 'RiscPkg/Control' is not Hoddrix\n"
      "Version '1.0 beta' in control file 'RiscPkg/Control' is not a package version\n",
      result.err);
  EXPECT_EQ(control, tree.read(control_record));
  EXPECT_EQ(default_copyright, tree.read(copyright_record));
  EXPECT_EQ(empty_db_files, tree.read(files_record));
  EXPECT_EQ(control, tree.read(available_record));
  // The line says Hoddrix although the control file names Zorblat: the package name does not come
  // from the control file, but the version does, even one that was complained about.
  EXPECT_EQ(std::string("Hoddrix\t1.0 beta\tinstalled\t\tb"), tree.read(status_record_path));
  EXPECT_EQ(std::vector<std::string>{}, tree.hidden_files());
}

TEST_F(RunTest, TellsOfTheControlRecordBeforeALaterFailureAndNotWithoutAVersion) {
  tree.make_package();
  tree.write("RiscPkg/Control", "Package: Zorblat\nVersion: 2.0\n");
  tree.remove("RiscPkg/Copyright");
  // The remark on the package comes first, then one line with the cause, then the fixed line of
  // the failing step. Version 2.0 draws no remark.
  expect_failure(tree.run(), 251,
                 "Package 'Zorblat' in control file 'RiscPkg/Control' is not Hoddrix\n"
                 "Unable to open Hoddrix copyright file 'RiscPkg/Copyright'\n");
  tree.write("RiscPkg/Control", "Package: Zorblat\nVersion: \n");
  expect_failure(tree.run(), 252, "Unable to find version in control file 'RiscPkg/Control'\n");
}

TEST_F(RunTest, NamesTheControlRecordPlainlyWhenTheTypedOneWasRead) {
  tree.make_package();
  tree.remove("RiscPkg/Control");
  tree.write("RiscPkg/Control,fff", "Version: 3\n");
  const run_result result = tree.run();
  EXPECT_EQ(0, result.status);
  // A control file without a Package line gets a wording of its own, and the run still succeeds.
  EXPECT_EQ("No package name in control file 'RiscPkg/Control'\n", result.err);
  EXPECT_EQ("Version: 3\n", tree.read(control_record));
}

}  // namespace
