#include "package_records.hpp"

#include <cstring>

namespace {

constexpr std::string_view version_key = "Version: ";

// Calls `on_line` for each line of `input` and writes the line and one LF to
// `output`. A line that spans reads is gathered in `line`; lines are handed
// over whole so that the control inspection sees the same bytes as the copy.
template <typename line_handler>
transfer_result transfer_lines(input_file& input, record_output& output, line_handler on_line) {
  char buffer[64 * 1024];
  std::string line;
  for (;;) {
    const long got = read_input(input, buffer, sizeof buffer);
    if (got < 0)
      return transfer_result::read_failed;
    if (got == 0)
      break;
    const char* next = buffer;
    const char* const end = buffer + got;
    while (next < end) {
      const char* lf =
          static_cast<const char*>(std::memchr(next, '\n', static_cast<std::size_t>(end - next)));
      if (lf == nullptr) {
        line.append(next, end);
        break;
      }
      line.append(next, lf);
      on_line(line);
      line += '\n';
      write_record(output, line);
      line.clear();
      next = lf + 1;
    }
  }
  if (!line.empty()) {
    on_line(line);
    line += '\n';
    write_record(output, line);
  }
  return transfer_result::copied;
}

}  // namespace

transfer_result transfer_copyright(input_file& input, record_output& output) {
  return transfer_lines(input, output, [](const std::string&) {});
}

transfer_result transfer_control(input_file& input, record_output& output,
                                 std::string& package_version, std::string& control_text) {
  return transfer_lines(input, output, [&](const std::string& line) {
    inspect_control_line(line, package_version, control_text);
  });
}

std::string version_of_line(std::string_view line) {
  if (line.substr(0, version_key.size()) != version_key)
    return {};
  std::string version(line.substr(version_key.size()));
  // Only a control byte is stripped: a last byte 0x80-0xFF belongs to UTF-8
  // or Latin-1 text and is part of the version.
  if (!version.empty() && static_cast<unsigned char>(version.back()) <= 0x1F)
    version.pop_back();
  if (version.find('\t') != std::string::npos)
    return {};
  return version;
}

void inspect_control_line(std::string_view line, std::string& package_version,
                          std::string& control_text) {
  if (package_version.empty())
    package_version = version_of_line(line);
  control_text.append(line);
  control_text += '\n';
}

std::string status_record(std::string_view package_version) {
  std::string record = "Hoddrix\t";
  record.append(package_version);
  record += "\tinstalled\t\tb";
  return record;
}
