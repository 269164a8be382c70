// The RISC OS naming rules, with no directory involved.
#include "riscos_name.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// A file name loses everything from its last comma on, whether or not that is a file type, and
// each dot left becomes a slash.
TEST(RiscosFileName, TranslatesHostNaming) {
  EXPECT_EQ("ReadMe/txt", riscos_file_name("ReadMe.txt"));
  EXPECT_EQ("!RunImage", riscos_file_name("!RunImage,ff8"));
  EXPECT_EQ("Sprites", riscos_file_name("Sprites,ff9"));
  EXPECT_EQ("a/b,c", riscos_file_name("a.b,c,ffd"));
  // With nothing before the comma the result is an empty name, not an error.
  EXPECT_EQ("", riscos_file_name(",ffd"));
  EXPECT_EQ("", riscos_file_name(","));
  EXPECT_EQ("name", riscos_file_name("name,"));
  EXPECT_EQ("archive/tar/gz", riscos_file_name("archive.tar.gz"));
  EXPECT_EQ("x/y", riscos_file_name("x.y,not-a-type"));
  EXPECT_EQ("/", riscos_file_name("."));
  EXPECT_EQ("Plain", riscos_file_name("Plain"));
  EXPECT_EQ("caf\xc3\xa9", riscos_file_name("caf\xc3\xa9,fff"));
}

// A comma means nothing in a directory's name, so Dir,ffd stays whole where a file would become
// Dir.
TEST(RiscosDirectoryName, TranslatesDotsOnly) {
  EXPECT_EQ("Docs/old", riscos_directory_name("Docs.old"));
  EXPECT_EQ("!Hoddrix", riscos_directory_name("!Hoddrix"));
  EXPECT_EQ("Dir,ffd", riscos_directory_name("Dir,ffd"));
  EXPECT_EQ("a/b,c", riscos_directory_name("a.b,c"));
}

TEST(Fold, IgnoresTheCaseOfAsciiLettersOnly) {
  EXPECT_EQ('a', fold('A'));
  EXPECT_EQ('z', fold('Z'));
  EXPECT_EQ('a', fold('a'));
  // In ASCII @ comes just before A and [ just after Z, so a range that is off by one fails here.
  EXPECT_EQ('@', fold('@'));
  EXPECT_EQ('[', fold('['));
  // This byte is a capital letter in Latin-1, but it may also be part of a UTF-8 sequence, which
  // folding would damage.
  EXPECT_EQ('\xc9', fold('\xc9'));
}

TEST(IsReserved, NamesTheCharactersRiscosKeeps) {
  for (const char c : std::string("$&%@\\^:*#"))
    EXPECT_TRUE(is_reserved(c)) << c;
  // \x80 is negative where char is signed, so it also tries the check with a value outside ASCII.
  for (const char c : std::string("!/,.-_~+ aZ0\x80"))
    EXPECT_FALSE(is_reserved(c)) << c;
}

// What a translation gives: the text appended, and its key and name as
// strings, with the name_flag bits it earned.
struct translation {
  // Only what the call added, without the text that stood there before.
  std::string text;
  // For a file, the name without its suffix; for a directory, the name with its closing dot. A
  // file and a directory of the same name therefore have different keys.
  std::string key;
  std::string name;
  unsigned flags;
  // EXPECT_EQ compares whole translations with this, so a row fails if any one of the four
  // differs.
  bool operator==(const translation& other) const {
    return text == other.text && key == other.key && name == other.name && flags == other.flags;
  }
};

// gtest prints a translation through this when a comparison fails.
std::ostream& operator<<(std::ostream& out, const translation& t) {
  return out << "{" << t.text << ", " << t.key << ", " << t.name << ", flags " << t.flags << "}";
}

// The string starts out filled, so a translation that overwrites instead of appending is caught.
// The key and the name come back only as lengths counted from the start of the appended text,
// which makes both of them prefixes of it.
translation translate(const std::string& host, bool directory) {
  std::string text = "before";
  const translated_name got = append_translation(text, host, directory);
  // Six is the length of "before".
  const std::string appended = text.substr(6);
  EXPECT_EQ(appended.size(), got.text_length);
  return {appended, appended.substr(0, got.key_length), appended.substr(0, got.name_length),
          got.flags};
}

// These two names make the table below readable where a bare true or false would not be.
constexpr bool file = false;
constexpr bool directory = true;

TEST(AppendTranslation, GivesTheKeyAndTheRiscosName) {
  struct row {
    std::string host;
    bool is_directory;
    translation expected;
  };
  // Docs.old as a directory appends the nine characters "Docs/old."; the key takes all nine and
  // the name the first eight. A file's suffix stays in the text but not in the key or name.
  // Reserved characters count only within the name, so Fine,f*f earns untyped_suffix alone, and a
  // directory such as Dir,txt has no suffix to judge.
  const row rows[] = {
      {"ReadMe.txt", file, {"ReadMe/txt", "ReadMe/txt", "ReadMe/txt", no_flags}},
      {"!RunImage,ff8", file, {"!RunImage,ff8", "!RunImage", "!RunImage", no_flags}},
      {"a.b,c,ffd", file, {"a/b,c,ffd", "a/b,c", "a/b,c", no_flags}},
      {",ffd", file, {",ffd", "", "", no_flags}},
      {"Docs.old", directory, {"Docs/old.", "Docs/old.", "Docs/old", no_flags}},
      {"Dir,ffd", directory, {"Dir,ffd.", "Dir,ffd.", "Dir,ffd", no_flags}},
      {"Dir,txt", directory, {"Dir,txt.", "Dir,txt.", "Dir,txt", no_flags}},
      {"a:b", file, {"a:b", "a:b", "a:b", holds_reserved}},
      {"Fine,f*f", file, {"Fine,f*f", "Fine", "Fine", untyped_suffix}},
      {"Dollar$", directory, {"Dollar$.", "Dollar$.", "Dollar$", holds_reserved}},
      {"Notes,txt", file, {"Notes,txt", "Notes", "Notes", untyped_suffix}},
      {"a:b,txt", file, {"a:b,txt", "a:b", "a:b", holds_reserved | untyped_suffix}},
      {"Code,FFFFFF00-0000801A", file, {"Code,FFFFFF00-0000801A", "Code", "Code", no_flags}},
  };
  for (const row& r : rows)
    EXPECT_EQ(r.expected, translate(r.host, r.is_directory)) << r.host;
}

// Only these two forms are a type on RISC OS; any other suffix stays in the
// name there.
TEST(IsTypeSuffix, KnowsTheTwoFormsRiscosReads) {
  struct row {
    const char* suffix;
    bool is_type;
  };
  // A type is three hex digits, or eight, a dash and eight, in either case. The length alone is
  // not enough: the rows with seven and nine digits have the right total but the dash in the wrong
  // place.
  const row rows[] = {
      {"ff9", true},
      {"FF9", true},
      {"fFd", true},
      {"000", true},
      {"ffffff00-0000801a", true},
      {"FFFFFF00-0000801A", true},
      {"", false},
      {"ff", false},
      {"fff0", false},
      {"txt", false},
      {"12", false},
      {"ffg", false},
      {"ffffff0-0000801a", false},    // seven digits, then nine
      {"ffffff000-000801a", false},   // nine digits, then seven
      {"ffffff00-0000801", false},    // eight and seven
      {"ffffff00-0000801a0", false},  // eight and nine
      {"ffffff0000000801a", false},   // no dash
      {"ffffff00_0000801a", false},   // another separator
      {"ffffff0g-0000801a", false},   // a digit that is not hex
      {"ffffff00-0000801z", false},
      {"ff9,txt", false},
  };
  for (const row& r : rows)
    EXPECT_EQ(r.is_type, is_type_suffix(r.suffix)) << "'" << r.suffix << "'";
}

// The string grows with each call, so equal hashes also show that the earlier text is not hashed.
// Neither a file's suffix nor a directory's closing dot counts.
TEST(AppendTranslation, HashesNamesEqualInOneCaseAlike) {
  std::string text;
  const std::uint64_t mixed = append_translation(text, "ReadMe,fff", false).folded_hash;
  EXPECT_EQ(mixed, append_translation(text, "README", false).folded_hash);
  EXPECT_EQ(mixed, append_translation(text, "readme", true).folded_hash);
  EXPECT_NE(mixed, append_translation(text, "ReadMe2", false).folded_hash);
}

TEST(HostNameOf, UndoesTheTranslation) {
  EXPECT_EQ("Docs.old", host_name_of("Docs/old"));
  // Only slashes are turned back; the commas and the suffix stay as they are.
  EXPECT_EQ("a.b,c,ffd", host_name_of("a/b,c,ffd"));
  EXPECT_EQ("", host_name_of(""));
}

// Runs the clash check on names as the host wrote them, with hashes taken from their translations.
// The numbers in the result are positions in the given list. With one_hash every name gets the
// same hash, so only the names can tell them apart.
std::vector<std::vector<std::size_t>> groups_of(const std::vector<std::string>& names,
                                                bool one_hash = false) {
  std::vector<name_to_check> checked;
  for (const std::string& name : names) {
    std::string text;
    const translated_name got = append_translation(text, name, false);
    checked.push_back({name, one_hash ? 42 : got.folded_hash});
  }
  return clash_groups(checked);
}

using groups = std::vector<std::vector<std::size_t>>;

TEST(ClashGroups, GathersNamesThatAreOneOnRiscos) {
  EXPECT_EQ(groups{}, groups_of({}));
  EXPECT_EQ(groups{}, groups_of({"ReadMe"}));
  EXPECT_EQ(groups{}, groups_of({"a", "b", "c"}));
  EXPECT_EQ((groups{{0, 1}}), groups_of({"ReadMe", "README"}));
  // Groups come in the order of their first members, not of their names: b stands at 0, so its
  // group precedes that of a.
  EXPECT_EQ((groups{{0, 2}, {1, 3}}), groups_of({"b", "a", "B", "A"}));
  // An exact repeat joins the group as well, and y at 2 is passed over.
  EXPECT_EQ((groups{{0, 1, 3}}), groups_of({"x", "X", "y", "x"}));
  // The two names differ only in the case of an accented letter, which is not folded.
  EXPECT_EQ(groups{}, groups_of({"caf\xc3\xa9", "caf\xc3\x89"}));
  EXPECT_EQ(groups{}, groups_of({"Cafe", "Cafe0"}));
}

// Hashes that all collide give the same groups, since ties are broken by
// the names themselves.
TEST(ClashGroups, DoesNotRelyOnTheHash) {
  EXPECT_EQ(groups{}, groups_of({"a", "b", "c"}, true));
  EXPECT_EQ((groups{{0, 2}, {1, 3}}), groups_of({"b", "a", "B", "A"}, true));
  // Cafe is the start of both other names, so a comparison that stopped at the end of the shorter
  // one would join them.
  EXPECT_EQ(groups{}, groups_of({"Cafe", "Cafe0", "cafe1"}, true));
}

// With one hash for all, a check that compared every pair inside a run of
// equal hashes would make some 2e10 comparisons here and never finish in
// the test's time; sorting makes a few million.
TEST(ClashGroups, CopesWithEveryHashColliding) {
  std::vector<std::string> names;
  names.reserve(200001);
  // 7919 shares no factor with 200000, so the products run through every number below 200000 once,
  // out of order. No two of these names are equal.
  for (std::size_t i = 0; i < 200000; ++i)
    names.push_back("Name" + std::to_string(i * 7919 % 200000));
  // Equals Name17 once case is ignored, which makes the only clash, and stands last at position
  // 200000.
  names.push_back("NAME17");
  const groups found = groups_of(names, true);
  // An ASSERT, since the lines below read found[0] and must not run without it.
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ(names.size() - 1, found[0].back());
  // The shuffled order decides where Name17 stands, so it is looked up by its text.
  EXPECT_EQ("Name17", names[found[0].front()]);
}

TEST(WarningLine, SetsEachTextAroundItsNames) {
  EXPECT_EQ("Failed to open directory Apps/Admin/x\n",
            warning_line(walk_warning::unlistable, "Apps/Admin/x"));
  // The name is not passed here, so its line feed cannot break the warning in two.
  EXPECT_EQ("Skipping name with line feed in directory Apps/Admin\n",
            warning_line(walk_warning::line_feed, "Apps/Admin"));
  EXPECT_EQ("Name 'a:b' cannot be a RISC OS name in directory Apps/Admin\n",
            warning_line(walk_warning::unusable_name, "Apps/Admin", "a:b"));
  EXPECT_EQ("Name 'Notes,txt' has a suffix that is not a RISC OS file type in directory D\n",
            warning_line(walk_warning::untyped_suffix, "D", "Notes,txt"));
  EXPECT_EQ("Names 'A' and 'a' are one name on RISC OS in directory D\n",
            warning_line(walk_warning::one_name, "D", "A", "a"));
  // What fills a placeholder is shown as it stands, braces and all.
  EXPECT_EQ("Names '{path}' and 'x{' are one name on RISC OS in directory D{A}\n",
            warning_line(walk_warning::one_name, "D{A}", "{path}", "x{"));
}
