// The walk over any tree of host names: the manifest is sorted, distinct,
// holds the fixed names and exactly the translated names of the files, less
// those with a line feed anywhere in their path; and the walk warns of
// exactly the names that RISC OS would make one or cannot hold, and the
// files whose "," suffix it reads as no type, and of nothing else.
#include "fuzz_scratch.hpp"
#include "manifest_builder.hpp"
#include "message_template.hpp"
#include "record_directory.hpp"
#include "riscos_name.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

void check(bool condition) {
  if (!condition)
    __builtin_trap();
}

// The input is file paths below the walk root, separated by NUL, the one
// byte a host name cannot hold; "/" separates directories. Names that the
// walk skips as hidden, empty ones and overlong ones are dropped.
std::vector<std::vector<std::string>> paths_of(const std::string& input) {
  std::vector<std::vector<std::string>> paths;
  std::string::size_type start = 0;
  while (start <= input.size() && paths.size() < 32) {
    std::string::size_type end = input.find('\0', start);
    if (end == std::string::npos)
      end = input.size();
    std::vector<std::string> parts;
    std::string::size_type part_start = start;
    bool usable = end > start;
    while (usable && part_start <= end) {
      std::string::size_type slash = input.find('/', part_start);
      if (slash == std::string::npos || slash > end)
        slash = end;
      const std::string part = input.substr(part_start, slash - part_start);
      usable = !part.empty() && part[0] != '.' && part.size() < 64 && parts.size() < 6;
      parts.push_back(part);
      part_start = slash + 1;
    }
    if (usable)
      paths.push_back(parts);
    start = end + 1;
  }
  return paths;
}

// A name with a line feed is left out of the manifest with all below it.
bool holds_line_feed(const std::vector<std::string>& parts) {
  for (const std::string& part : parts)
    if (part.find('\n') != std::string::npos)
      return true;
  return false;
}

// RISC OS reads a file's last "," suffix as a type only as three hex digits
// or as eight, a dash and eight.
bool names_a_type(const std::string& suffix) {
  const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string shape;
  for (const char c : suffix)
    shape += hex(c) ? 'x' : (c == '-' ? '-' : '?');
  return shape == "xxx" || shape == "xxxxxxxx-xxxxxxxx";
}

std::string folded(std::string name) {
  for (char& c : name)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return name;
}

// The warnings the walk must print for `directory` and all below it,
// sorted: the model checks which lines there are, the tests their order.
void expect_name_warnings(const std::string& directory, std::vector<std::string>& lines) {
  std::map<std::string, std::vector<std::string>> by_folded_name;
  for (const fs::directory_entry& item : fs::directory_iterator(directory)) {
    const std::string host = item.path().filename().string();
    if (host[0] == '.')
      continue;
    if (host.find('\n') != std::string::npos) {
      lines.push_back("Skipping name with line feed in directory " + shown_bytes(directory));
      continue;
    }
    const bool is_directory = item.is_directory();
    const std::string riscos = is_directory ? riscos_directory_name(host) : riscos_file_name(host);
    if (riscos.empty() || riscos.find_first_of(":*#$&@%\\^") != std::string::npos)
      lines.push_back("Name '" + shown_bytes(host) + "' cannot be a RISC OS name in directory " +
                      shown_bytes(directory));
    const std::string::size_type comma = host.rfind(',');
    if (!is_directory && comma != std::string::npos && !names_a_type(host.substr(comma + 1)))
      lines.push_back("Name '" + shown_bytes(host) +
                      "' has a suffix that is not a RISC OS file type in directory " +
                      shown_bytes(directory));
    by_folded_name[folded(riscos)].push_back(host);
    if (is_directory)
      expect_name_warnings(directory + "/" + host, lines);
  }
  for (auto& [name, hosts] : by_folded_name) {
    std::sort(hosts.begin(), hosts.end());
    for (std::size_t i = 1; i < hosts.size(); ++i)
      lines.push_back("Names '" + shown_bytes(hosts[i - 1]) + "' and '" + shown_bytes(hosts[i]) +
                      "' are one name on RISC OS in directory " + shown_bytes(directory));
  }
}

// Every line of `err`, sorted. The walk of the model's trees has nothing
// else to say, so any line the model does not expect, of whatever wording,
// fails the comparison.
std::vector<std::string> lines_of(const std::string& err) {
  std::vector<std::string> lines;
  for (std::string::size_type at = 0; at < err.size();) {
    const std::string::size_type end = err.find('\n', at);
    lines.push_back(err.substr(at, end - at));
    at = end == std::string::npos ? err.size() : end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The clash check of the naming unit against the folded-name model, for the
// leaf names of the input as one directory's, with the real hash and with
// one that always collides.
void check_clash_groups(const std::vector<std::vector<std::string>>& paths) {
  std::vector<std::string> leaves;
  for (const std::vector<std::string>& parts : paths)
    leaves.push_back(riscos_file_name(parts.back()));
  std::map<std::string, std::vector<std::size_t>> by_folded_name;
  for (std::size_t i = 0; i < leaves.size(); ++i)
    by_folded_name[folded(leaves[i])].push_back(i);
  std::vector<std::vector<std::size_t>> wanted;
  for (const auto& [name, positions] : by_folded_name)
    if (positions.size() > 1)
      wanted.push_back(positions);
  std::sort(wanted.begin(), wanted.end());
  for (const bool colliding : {false, true}) {
    std::vector<name_to_check> names;
    for (const std::string& leaf : leaves) {
      std::string text;
      const translated_name translated = append_translation(text, leaf, true);
      names.push_back({leaf, colliding ? 0 : translated.folded_hash});
    }
    check(clash_groups(names) == wanted);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string root = scratch_dir() + "/walk";
  fs::remove_all(root);
  fs::create_directories(root);

  const std::vector<std::vector<std::string>> paths = paths_of(input);
  check_clash_groups(paths);
  std::set<std::string> expected;
  for (const std::vector<std::string>& parts : paths) {
    std::string host = root;
    std::string name = "Apps.Admin.";
    std::error_code error;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      host += "/" + parts[i];
      name += riscos_directory_name(parts[i]) + ".";
      fs::create_directory(host, error);
    }
    host += "/" + parts.back();
    // A path that clashes with an earlier one (a file where a directory is
    // wanted) is not created and not expected.
    if (!fs::is_directory(fs::path(host).parent_path(), error) || fs::exists(host, error))
      continue;
    // Every file is made empty: the input gives names and nothing else, so a
    // warning about what a file holds or how large it is needs input that
    // says so and a model that reads it (see HACKING, "A warning about a file").
    write_whole(host, "");
    if (holds_line_feed(parts))
      continue;
    const std::string leaf = riscos_file_name(parts.back());
    check(leaf.find('.') == std::string::npos);
    expected.insert(name + leaf);
  }
  const std::vector<std::string> seeded = {"RiscPkg.Copyright", "Apps.Admin.Seeded",
                                           "Apps.Admin.~Last"};
  const std::string err = standard_error_of([&] {
    manifest names(seeded);
    record_directory checked;
    check(open_tree_start(checked, root));
    add_to_manifest(names, checked, "Apps.Admin.");
    record_output out(scratch_records(), "Files");
    check(open_record(out) == record_outcome::open);
    write_manifest(out, names);
    check(commit_record(out) == record_outcome::committed);
  });
  std::vector<std::string> warnings;
  expect_name_warnings(root, warnings);
  std::sort(warnings.begin(), warnings.end());
  check(lines_of(err) == warnings);
  for (const std::string& fixed : seeded)
    expected.insert(fixed);

  std::string wanted;
  for (const std::string& name : expected)
    wanted += name + "\n";
  check(read_whole(scratch_dir() + "/Files") == wanted);
  return 0;
}
