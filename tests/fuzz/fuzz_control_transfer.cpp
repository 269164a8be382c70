// The control copy and the version it yields, for any control record.
#include "fuzz_scratch.hpp"
#include "package_records.hpp"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string input_path = scratch_dir() + "/input";
  const std::string output_path = scratch_dir() + "/Control";
  write_whole(input_path, input);

  input_file in;
  check(open_input(in, input_path));
  record_output out;
  check(open_record(out, scratch_records(), "Control"));
  std::string version;
  std::string control_text;
  check(transfer_control(in, out, version, control_text) == transfer_result::copied);
  check(commit_record(out) == commit_result::committed);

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
  return 0;
}
