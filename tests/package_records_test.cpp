/*
 * Checks the text handling around a package's control file: reading a version from a line,
 * collecting it while lines are copied, and building the status record and the warnings.
 * inspect_control_line sees one line at a time and keeps its state in two strings owned by the
 * caller, so the order of lines decides which version wins. control_warnings gets the whole text
 * and the version separately, and returns finished lines.
 */
#include "package_records.hpp"

#include "message_template.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(VersionOfLine, TakesTheValueAfterTheKey) {
  EXPECT_EQ("0.9.1", version_of_line("Version: 0.9.1"));
  EXPECT_EQ("1.2-3", version_of_line("Version: 1.2-3\r"));
  EXPECT_EQ(" 2.0 beta ", version_of_line("Version:  2.0 beta "));
  // Just one trailing control byte is dropped, so the first of two carriage returns stays in the
  // value.
  EXPECT_EQ("2.0\r", version_of_line("Version: 2.0\r\r"));
  // The length is given because the literal alone would end at its NUL, the eleventh byte.
  EXPECT_EQ("7", version_of_line(std::string("Version: 7\0", 11)));
  EXPECT_EQ("7", version_of_line("Version: 7\x1f"));
  EXPECT_EQ("7 ", version_of_line("Version: 7 "));
  // Bytes from 0x80 up stay. A signed char compared with a space would take them for control bytes
  // and drop them.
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
  // Dropping the carriage return leaves a tab in the value. A tab separates fields in the status
  // record, so such a line gives no version.
  EXPECT_EQ("", version_of_line("Version: 1.0\t\r"));
  EXPECT_EQ("", version_of_line("Version: \t\t"));
}

TEST(InspectControlLine, KeepsTheFirstUsableVersion) {
  std::string version;
  std::string text;
  // The empty version does not count as found, so 3.1 is taken, and 4.0 comes too late to replace
  // it.
  for (const char* line : {"Package: Hoddrix", "Version: ", "Version: 3.1\r", "Version: 4.0"})
    inspect_control_line(line, version, text);
  EXPECT_EQ("3.1", version);
  // The copied text keeps the carriage return that the version loses.
  EXPECT_EQ("Package: Hoddrix\nVersion: \nVersion: 3.1\r\nVersion: 4.0\n", text);
}

TEST(StatusRecord, IsOneLineOfFiveTabSeparatedFields) {
  EXPECT_EQ("Hoddrix\t0.9.1\tinstalled\t\tb", status_record("0.9.1"));
  // The filled fields take 7, 5, 9 and 1 characters and the four tabs make it 26, so no line feed
  // follows.
  EXPECT_EQ(26u, status_record("0.9.1").size());
  EXPECT_EQ("Hoddrix\t 1 \tinstalled\t\tb", status_record(" 1 "));
}

using lines = std::vector<std::string>;

const std::string no_name = "No package name in control file 'RiscPkg/Control'\n";

std::string other_name(const std::string& name) {
  return "Package '" + name + "' in control file 'RiscPkg/Control' is not Hoddrix\n";
}

std::string not_a_version(const std::string& version) {
  return "Version '" + version + "' in control file 'RiscPkg/Control' is not a package version\n";
}

TEST(ControlWarnings, NameThePackageThatIsNotHoddrix) {
  EXPECT_EQ(lines{}, control_warnings("Package: Hoddrix\nVersion: 1.0\n", "1.0"));
  EXPECT_EQ(lines{other_name("Zorblat")}, control_warnings("Package: Zorblat\n", "1.0"));
  EXPECT_EQ(lines{other_name("hoddrix")}, control_warnings("Package: hoddrix\n", "1.0"));
  EXPECT_EQ(lines{other_name("Hoddrix ")}, control_warnings("Package: Hoddrix \n", "1.0"));
  EXPECT_EQ(lines{no_name}, control_warnings("Version: 1.0\n", "1.0"));
  EXPECT_EQ(lines{no_name}, control_warnings("", "1.0"));
  EXPECT_EQ(lines{no_name}, control_warnings("Package:Hoddrix\n", "1.0"));
  EXPECT_EQ(lines{no_name}, control_warnings(" Package: Hoddrix\n", "1.0"));
  EXPECT_EQ(lines{}, control_warnings("Package: Hoddrix\nPackage: Zorblat\n", "1.0"));
  EXPECT_EQ(lines{other_name("Zorblat")},
            control_warnings("Package: Zorblat\nPackage: Hoddrix\n", "1.0"));
  EXPECT_EQ(lines{}, control_warnings("Package: Hoddrix\r\nVersion: 1.0\r\n", "1.0"));
  // A carriage return shown raw would let the line's end overwrite its start.
  EXPECT_EQ(lines{other_name("Hoddrix\\r")}, control_warnings("Package: Hoddrix\r\r\n", "1.0"));
  EXPECT_EQ(lines{}, control_warnings("Section: Admin\nPackage: Hoddrix", "1.0"));
}

TEST(ControlWarnings, AcceptOnlyPackageVersions) {
  // There is no Version line here, so the verdict rests on the version passed beside the text.
  const std::string named = "Package: Hoddrix\n";
  for (const char* version :
       {"1.0", "1:2.0~rc1+dfsg-1.1", "1.0-b-2", "2.0-1.1", "0", "10:1", "1.0+really0.9~1"})
    EXPECT_EQ(lines{}, control_warnings(named, version)) << version;
  // The expected text goes through shown_bytes because the warning escapes a lone \xc3 but shows a
  // whole euro sign as it stands.
  for (const char* version :
       {"2.14-3  ", "1.0 beta", "a1", "1.0-", "x:1.0", "1:", ":1.0", "1.0\xc3", "1.0_1", "-1",
        "1:2:3", "1.0-1:2", "1.0-a_b", "\xe2\x82\xac"})
    EXPECT_EQ(lines{not_a_version(shown_bytes(version))}, control_warnings(named, version))
        << version;
}

TEST(ControlWarnings, PutTheNameBeforeTheVersion) {
  // The outer parentheses stop the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ((lines{other_name("Zorblat"), not_a_version("1.0 beta")}),
            control_warnings("Version: 1.0 beta\nPackage: Zorblat\n", "1.0 beta"));
  EXPECT_EQ((lines{no_name, not_a_version("a1")}), control_warnings("Version: a1\n", "a1"));
}
