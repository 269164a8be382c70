// The walk over any tree of host names: the manifest is sorted, distinct,
// holds the fixed names and exactly the translated names of the files, less
// those with a line feed anywhere in their path.
#include "fuzz_scratch.hpp"
#include "manifest_builder.hpp"

#include <cstdint>
#include <filesystem>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string root = scratch_dir() + "/walk";
  fs::remove_all(root);
  fs::create_directories(root);

  std::set<std::string> expected;
  for (const std::vector<std::string>& parts : paths_of(input)) {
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
    write_whole(host, "");
    if (holds_line_feed(parts))
      continue;
    const std::string leaf = riscos_file_name(parts.back());
    check(leaf.find('.') == std::string::npos);
    expected.insert(name + leaf);
  }
  manifest names;
  seed_manifest(names);
  add_to_manifest(names, root, "Apps.Admin.");
  for (const std::string& fixed : names.fixed)
    expected.insert(fixed);

  record_output out;
  check(open_record(out, scratch_records(), "Files"));
  write_manifest(out, names);
  check(commit_record(out) == commit_result::committed);
  std::string wanted;
  for (const std::string& name : expected)
    wanted += name + "\n";
  check(read_whole(scratch_dir() + "/Files") == wanted);
  return 0;
}
