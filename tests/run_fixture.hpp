// Test support for the run's end-to-end tests: what a run must print, the
// records an earlier run left, and the fixture that holds a staging tree.
#ifndef VOVERODEDAZ_TESTS_RUN_FIXTURE_HPP
#define VOVERODEDAZ_TESTS_RUN_FIXTURE_HPP

#include "staging_tree.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

inline const std::string confirmation = "Resources.Packages updated for installed Hoddrix\n";

inline const std::string empty_db_files =
    "Apps.Admin.!Hoddrix.Resources.!Packages.Available\n"
    "Apps.Admin.!Hoddrix.Resources.!Packages.Info.Hoddrix.Control\n"
    "Apps.Admin.!Hoddrix.Resources.!Packages.Info.Hoddrix.Copyright\n"
    "Apps.Admin.!Hoddrix.Resources.!Packages.Info.Hoddrix.Files\n"
    "Apps.Admin.!Hoddrix.Resources.!Packages.Status\n"
    "RiscPkg.Copyright\n";

// A failure line: the message, which ends in "'", the path, and "'".
inline std::string line_about(const std::string& message, const std::string& path) {
  return message + path + "'\n";
}

inline std::string earlier(const char* record) {
  return std::string("earlier ") + record + "\n";
}

// Records from an earlier run, different from anything a test run writes.
inline void plant_earlier_records(staging_tree& tree) {
  for (const char* record : record_paths)
    tree.write(record, earlier(record));
}

// A staging tree whose database holds an earlier run's records.
inline void make_package_with_earlier_records(staging_tree& tree) {
  tree.make_package();
  plant_earlier_records(tree);
}

// A failed run prints nothing on stdout, exactly `message` on stderr, and
// leaves no temporary behind.
inline void expect_failure_in(const staging_tree& tree, const run_result& result, int status,
                              const std::string& message) {
  EXPECT_EQ(status, result.status);
  EXPECT_EQ("", result.out);
  EXPECT_EQ(message, result.err);
  EXPECT_EQ(std::vector<std::string>{}, tree.hidden_files());
}

// A successful run prints the confirmation line alone and leaves no
// temporary behind.
inline void expect_success_in(const staging_tree& tree, const run_result& result) {
  EXPECT_EQ(0, result.status);
  EXPECT_EQ(confirmation, result.out);
  EXPECT_EQ("", result.err);
  EXPECT_EQ(std::vector<std::string>{}, tree.hidden_files());
}

inline struct stat status_of(const std::string& path) {
  struct stat status = {};
  EXPECT_EQ(0, ::lstat(path.c_str(), &status)) << path;
  return status;
}

// Every path below a tree with its bytes, directories with a trailing "/".
inline std::map<std::string, std::optional<std::string>> contents(const staging_tree& tree) {
  std::map<std::string, std::optional<std::string>> found;
  for (const std::string& path : tree.listing())
    found[path] = tree.read(path);
  return found;
}

class RunTest : public ::testing::Test {
 protected:
  void expect_success(const run_result& result) { expect_success_in(tree, result); }
  void expect_failure(const run_result& result, int status, const std::string& message) {
    expect_failure_in(tree, result, status, message);
  }
  staging_tree tree;
};

#endif
