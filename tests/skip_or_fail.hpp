// Test support: a test that cannot run here skips and says why, but under
// VOVERODEDAZ_CI=true, which the project's own CI (.ci/run) sets where it
// promises what the test needs, it fails instead. A user's hosted CI sets
// CI=true, and promises nothing of the kind: there the test skips.
#ifndef VOVERODEDAZ_TESTS_SKIP_OR_FAIL_HPP
#define VOVERODEDAZ_TESTS_SKIP_OR_FAIL_HPP

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

inline bool under_ci() {
  const char* ci = std::getenv("VOVERODEDAZ_CI");
  return ci != nullptr && std::string(ci) == "true";
}

#define SKIP_OR_FAIL_UNDER_CI(why)                                             \
  do {                                                                         \
    const std::string skip_reason = (why);                                     \
    if (under_ci())                                                            \
      FAIL() << "cannot run here, and the project's CI (VOVERODEDAZ_CI=true) " \
                "promises it can: "                                            \
             << skip_reason;                                                   \
    GTEST_SKIP() << skip_reason;                                               \
  } while (0)

// A row of a test's table that cannot run here: said and left out, the
// other rows going on; under VOVERODEDAZ_CI=true a failure of the test
// instead, which still runs the other rows. A stage that wraps the tool
// (valgrind) promises nothing of what the wrapper itself prevents.
inline void skip_row_or_fail_under_ci(const std::string& row, const std::string& why) {
  if (under_ci() && std::getenv("VOVERODEDAZ_TEST_WRAPPER") == nullptr)
    ADD_FAILURE() << "row " << row << " cannot run here, and VOVERODEDAZ_CI=true: " << why;
  else
    std::printf("row skipped: %s: %s\n", row.c_str(), why.c_str());
}

#endif
