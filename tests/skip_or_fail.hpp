// Test support: a test that cannot run here skips and says why, but under
// CI=true, where CI promises what the test needs, it fails instead.
#ifndef VOVERODEDAZ_TESTS_SKIP_OR_FAIL_HPP
#define VOVERODEDAZ_TESTS_SKIP_OR_FAIL_HPP

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

#define SKIP_OR_FAIL_UNDER_CI(why)                               \
  do {                                                           \
    const std::string skip_reason = (why);                       \
    if (under_ci())                                              \
      FAIL() << "cannot run here, and CI=true: " << skip_reason; \
    GTEST_SKIP() << skip_reason;                                 \
  } while (0)

#endif
