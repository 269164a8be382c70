// Test support for the run's end-to-end tests: what a run must print, the
// records an earlier run left, and the fixture that holds a staging tree.
#ifndef VOVERODEDAZ_TESTS_RUN_FIXTURE_HPP
#define VOVERODEDAZ_TESTS_RUN_FIXTURE_HPP

#include "staging_tree.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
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

// A failed run prints nothing on stdout and leaves no temporary behind. On
// stderr it prints `message`, whose last line is the step's fixed line,
// with one line saying why just before that last line: `cause`, where the
// test knows it.
inline void expect_failure_in(const staging_tree& tree, const run_result& result, int status,
                              const std::string& message,
                              const std::optional<std::string>& cause = std::nullopt) {
  EXPECT_EQ(status, result.status);
  EXPECT_EQ("", result.out);
  const std::string::size_type fixed_at = message.rfind('\n', message.size() - 2) + 1;
  const std::string before = message.substr(0, fixed_at);
  const std::string fixed = message.substr(fixed_at);
  const bool framed =
      result.err.size() > message.size() && result.err.compare(0, before.size(), before) == 0 &&
      result.err.compare(result.err.size() - fixed.size(), fixed.size(), fixed) == 0;
  EXPECT_TRUE(framed) << "expected " << message << "with a cause line before its last; got "
                      << result.err;
  if (framed) {
    const std::string said =
        result.err.substr(before.size(), result.err.size() - before.size() - fixed.size());
    EXPECT_EQ(1, std::count(said.begin(), said.end(), '\n')) << said;
    EXPECT_EQ('\n', said.back());
    if (cause) {
      EXPECT_EQ(*cause, said);
    }
  }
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
  void expect_failure(const run_result& result, int status, const std::string& message,
                      const std::optional<std::string>& cause = std::nullopt) {
    expect_failure_in(tree, result, status, message, cause);
  }
  staging_tree tree;
};

#endif
