// The control copy, the version it yields and the warnings about its name
// and version, for any control record.
#include "fuzz_scratch.hpp"
#include "message_template.hpp"
#include "package_records.hpp"

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace {

void check(bool condition) {
  if (!condition)
    __builtin_trap();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < text.size()) {
    std::string::size_type lf = text.find('\n', start);
    if (lf == std::string::npos)
      lf = text.size();
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

// Debian's version syntax, written as its definition reads: an optional
// run of digits and ":", an upstream part that begins with a digit, and an
// optional "-" and revision after the last "-".
bool model_is_version(const std::string& version) {
  const auto allowed = [](const std::string& text, const std::string& others) {
    for (const char c : text)
      if (!std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) > 0x7f)
        if (others.find(c) == std::string::npos)
          return false;
    return true;
  };
  std::string rest = version;
  const std::string::size_type colon = rest.find(':');
  if (colon != std::string::npos) {
    const std::string epoch = rest.substr(0, colon);
    if (epoch.empty() || !allowed(epoch, "") ||
        epoch.find_first_not_of("0123456789") != std::string::npos)
      return false;
    rest = rest.substr(colon + 1);
  }
  const std::string::size_type dash = rest.rfind('-');
  if (dash != std::string::npos) {
    if (dash + 1 == rest.size() || !allowed(rest.substr(dash + 1), ".+~"))
      return false;
    rest = rest.substr(0, dash);
  }
  return !rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0])) &&
         allowed(rest, ".+-~");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string input_path = scratch_dir() + "/input";
  const std::string output_path = scratch_dir() + "/Control";
  write_whole(input_path, input);

  input_file in;
  check(open_input(in, input_path));
  record_output out(scratch_records(), "Control");
  check(open_record(out) == record_outcome::open);
  std::string version;
  std::string control_text;
  check(transfer_control(in, out, version, control_text) == transfer_outcome::copied);
  check(commit_record(out) == record_outcome::committed);

  // The copy is the input with one line feed ensured at the end.
  std::string expected = input;
  if (!expected.empty() && expected.back() != '\n')
    expected += '\n';
  check(read_whole(output_path) == expected);
  check(control_text == expected);

  // The version comes from the first "Version: " line with a usable value.
  std::string first_usable;
  for (const std::string& line : lines_of(input)) {
    if (line.compare(0, 9, "Version: ") != 0)
      continue;
    std::string raw = line.substr(9);
    std::string value = raw;
    if (!value.empty() && static_cast<unsigned char>(value.back()) < 0x20)
      value.pop_back();
    check(raw == value || raw == value + raw.back());
    // A TAB would split the Status line into more fields.
    if (!value.empty() && value.find('\t') == std::string::npos) {
      first_usable = value;
      break;
    }
  }
  check(version == first_usable);
  check(version.find('\n') == std::string::npos);
  check(version.find('\t') == std::string::npos);

  // The name's warning from the first "Package: " line, then the version's.
  std::vector<std::string> warnings;
  bool named = false;
  for (const std::string& line : lines_of(input)) {
    if (line.compare(0, 9, "Package: ") != 0)
      continue;
    std::string name = line.substr(9);
    if (!name.empty() && static_cast<unsigned char>(name.back()) < 0x20)
      name.pop_back();
    if (name != "Hoddrix")
      warnings.push_back("Package '" + shown_bytes(name) +
                         "' in control file 'RiscPkg/Control' is not Hoddrix\n");
    named = true;
    break;
  }
  if (!named)
    warnings.push_back("No package name in control file 'RiscPkg/Control'\n");
  if (!model_is_version(version))
    warnings.push_back("Version '" + shown_bytes(version) +
                       "' in control file 'RiscPkg/Control' is not a package version\n");
  check(control_warnings(control_text, version) == warnings);
  return 0;
}
