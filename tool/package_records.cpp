#include "package_records.hpp"

#include "message_template.hpp"

#include <cstring>
#include <optional>

namespace {

constexpr std::string_view version_key = "Version: ";
constexpr std::string_view package_key = "Package: ";
constexpr std::string_view package_name = "Hoddrix";
// In the order of control_warning. Each names the plain path even when the
// typed one was read.
enum control_warning { no_package_name, other_package, not_a_package_version };
// clang-format off
constexpr const char* control_warning_templates[] = {
    "No package name in control file 'RiscPkg/Control'",
    "Package '{name}' in control file 'RiscPkg/Control' is not Hoddrix",
    "Version '{version}' in control file 'RiscPkg/Control' is not a package version",
};
// clang-format on

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool only_alnum_or(std::string_view text, std::string_view others) {
  for (const char c : text)
    if (!is_ascii_alnum(c) && others.find(c) == std::string_view::npos)
      return false;
  return true;
}

// Debian's version syntax, which RISC OS packages share:
// [epoch:]upstream[-revision].
bool is_package_version(std::string_view version) {
  const std::string_view::size_type colon = version.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view epoch = version.substr(0, colon);
    if (epoch.empty() || epoch.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    version.remove_prefix(colon + 1);
  }
  const std::string_view::size_type dash = version.rfind('-');
  if (dash != std::string_view::npos) {
    const std::string_view revision = version.substr(dash + 1);
    if (revision.empty() || !only_alnum_or(revision, ".+~"))
      return false;
    version = version.substr(0, dash);
  }
  return !version.empty() && version[0] >= '0' && version[0] <= '9' &&
         only_alnum_or(version, ".+-~");
}

// The value of the first line that begins with `key`, less one trailing
// control byte, or nothing when no line does.
std::optional<std::string_view> first_value(std::string_view text, std::string_view key) {
  for (std::string_view::size_type at = 0; at < text.size();) {
    std::string_view::size_type end = text.find('\n', at);
    if (end == std::string_view::npos)
      end = text.size();
    const std::string_view line = text.substr(at, end - at);
    if (line.substr(0, key.size()) == key) {
      std::string_view value = line.substr(key.size());
      if (!value.empty() && static_cast<unsigned char>(value.back()) <= 0x1F)
        value.remove_suffix(1);
      return value;
    }
    at = end + 1;
  }
  return std::nullopt;
}

// Calls `on_line` for each line of `input` and writes the line and one LF to
// `output`. A line that spans reads is gathered in `line`; lines are handed
// over whole so that the control inspection sees the same bytes as the copy.
template <typename line_handler>
transfer_outcome transfer_lines(input_file& input, record_output& output, line_handler on_line) {
  char buffer[64 * 1024];
  std::string line;
  for (;;) {
    const long got = read_input(input, buffer, sizeof buffer);
    if (got < 0)
      return transfer_outcome::read_failed;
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
  return transfer_outcome::copied;
}

}  // namespace

transfer_outcome transfer_copyright(input_file& input, record_output& output) {
  return transfer_lines(input, output, [](const std::string&) {});
}

transfer_outcome transfer_control(input_file& input, record_output& output,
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

std::vector<std::string> control_warnings(std::string_view control_text,
                                          std::string_view package_version) {
  std::vector<std::string> lines;
  const std::optional<std::string_view> name = first_value(control_text, package_key);
  if (!name)
    lines.push_back(filled_line(control_warning_templates[no_package_name], {}));
  else if (*name != package_name)
    lines.push_back(
        filled_line(control_warning_templates[other_package], {{"{name}", shown_bytes(*name)}}));
  if (!is_package_version(package_version))
    lines.push_back(filled_line(control_warning_templates[not_a_package_version],
                                {{"{version}", shown_bytes(package_version)}}));
  return lines;
}

std::string status_record(std::string_view package_version) {
  std::string record = "Hoddrix\t";
  record.append(package_version);
  record += "\tinstalled\t\tb";
  return record;
}
