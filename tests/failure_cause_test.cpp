#include "failure_cause.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

namespace {

std::size_t placeholders_in(std::string_view pattern) {
  std::size_t count = 0;
  for (std::size_t brace = pattern.find('{'); brace != std::string_view::npos;
       brace = pattern.find('{', brace + 1))
    ++count;
  return count;
}

// A cause's values are room enough for every template: a template that
// names more placeholders than a cause can carry would show one as it is.
TEST(FailureCause, EveryTemplateFitsTheValuesACauseCarries) {
  for (int kind = 0; kind < static_cast<int>(cause_kind::count); ++kind) {
    const char* pattern = cause_template(static_cast<cause_kind>(kind));
    EXPECT_LE(placeholders_in(pattern), template_values::capacity) << pattern;
  }
}

// A cause is its kind and its values: the path and the error's text from
// the constructor, any other value by its placeholder, each shown as a line
// can hold it, and none for a kind without a cause.
TEST(FailureCause, ALineIsItsTemplateWithTheValuesItWasGiven) {
  struct row {
    failure_cause cause;
    std::string line;
  };
  const row rows[] = {
      {{}, ""},
      {{cause_kind::record_unwritable, "Apps/Admin/x", ENOSPC},
       "Cannot write 'Apps/Admin/x': No space left on device\n"},
      {{cause_kind::input_is_directory, "RiscPkg/Control"},
       "'RiscPkg/Control' is a directory, not a file\n"},
      {failure_cause(cause_kind::link_leads_nowhere, "RiscPkg/Copyright")
           .with("{target}", "../gone\n\xe2\x80\xae"),
       "'RiscPkg/Copyright' is a symbolic link to '../gone\\n\\xe2\\x80\\xae', which does not "
       "exist\n"},
      {{cause_kind::not_in_staging_root, "/home/me/a\\b"},
       "No RiscPkg/Control in the working directory '/home/me/a\\\\b': run voverodedaz from the "
       "staging root of the package\n"},
      {{cause_kind::working_directory_unnamed, "", ENOENT},
       "No RiscPkg/Control in the working directory, whose name cannot be had (No such file or "
       "directory): run voverodedaz from the staging root of the package\n"},
  };
  for (const row& r : rows)
    EXPECT_EQ(r.line, cause_line(r.cause));
}

// What the run asks of a cause it turns into another: the values as given,
// not as shown.
TEST(FailureCause, AValueReadsBackAsItWasGiven) {
  const failure_cause cause(cause_kind::input_unopenable, "a\nb", ENOENT);
  EXPECT_EQ(cause_kind::input_unopenable, cause.kind());
  EXPECT_EQ("a\nb", cause["{path}"]);
  EXPECT_EQ("No such file or directory", cause["{error}"]);
  EXPECT_EQ("", cause["{target}"]);
}

}  // namespace
