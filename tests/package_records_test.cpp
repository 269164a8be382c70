#include "package_records.hpp"

#include <gtest/gtest.h>

TEST(VersionOfLine, TakesTheValueAfterTheKey) {
  EXPECT_EQ("0.9.1", version_of_line("Version: 0.9.1"));
  EXPECT_EQ("1.2-3", version_of_line("Version: 1.2-3\r"));
  EXPECT_EQ(" 2.0 beta ", version_of_line("Version:  2.0 beta "));
  EXPECT_EQ("2.0\r", version_of_line("Version: 2.0\r\r"));
  EXPECT_EQ("7", version_of_line(std::string("Version: 7\0", 11)));
  EXPECT_EQ("7", version_of_line("Version: 7\x1f"));
  EXPECT_EQ("7 ", version_of_line("Version: 7 "));
  EXPECT_EQ("1.0\xc3", version_of_line("Version: 1.0\xc3"));
  EXPECT_EQ("\xff", version_of_line("Version: \xff"));
  EXPECT_EQ("\x7f", version_of_line("Version: \x7f"));
  EXPECT_EQ("1.0", version_of_line("Version: 1.0\t"));  // the one trailing byte
}

TEST(VersionOfLine, IsEmptyForAnyOtherLine) {
  EXPECT_EQ("", version_of_line(""));
  EXPECT_EQ("", version_of_line("Version: "));
  EXPECT_EQ("", version_of_line("Version: \r"));
  EXPECT_EQ("", version_of_line("Version:"));
  EXPECT_EQ("", version_of_line("Version:1.0"));
  EXPECT_EQ("", version_of_line("version: 1.0"));
  EXPECT_EQ("", version_of_line("VERSION: 1.0"));
  EXPECT_EQ("", version_of_line(" Version: 1.0"));
  EXPECT_EQ("", version_of_line("Version:\t1.0"));
  EXPECT_EQ("", version_of_line("Standards-Version: 1.0"));
  EXPECT_EQ("", version_of_line("Version: 1.0\tinjected\tfield"));
  EXPECT_EQ("", version_of_line("Version: \t1.0"));
  EXPECT_EQ("", version_of_line("Version: 1.0\t\r"));
  EXPECT_EQ("", version_of_line("Version: \t\t"));
}

TEST(InspectControlLine, KeepsTheFirstUsableVersion) {
  std::string version;
  std::string text;
  for (const char* line : {"Package: Hoddrix", "Version: ", "Version: 3.1\r", "Version: 4.0"})
    inspect_control_line(line, version, text);
  EXPECT_EQ("3.1", version);
  EXPECT_EQ("Package: Hoddrix\nVersion: \nVersion: 3.1\r\nVersion: 4.0\n", text);
}

TEST(StatusRecord, IsOneLineOfFiveTabSeparatedFields) {
  EXPECT_EQ("Hoddrix\t0.9.1\tinstalled\t\tb", status_record("0.9.1"));
  EXPECT_EQ(26u, status_record("0.9.1").size());
  EXPECT_EQ("Hoddrix\t 1 \tinstalled\t\tb", status_record(" 1 "));
}
