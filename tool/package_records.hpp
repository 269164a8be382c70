// The records that derive from the package's own metadata: the copies of the
// control record and the copyright text, the Available list and the Status
// line, and the package version read from the control record.
//
// All text is bytes: no character set is assumed, and the records hold what
// the control record says whatever it says. Its name and version are only
// checked, for the packager to hear of (control_warnings).
#ifndef VOVERODEDAZ_PACKAGE_RECORDS_HPP
#define VOVERODEDAZ_PACKAGE_RECORDS_HPP

#include "input_file.hpp"
#include "record_file.hpp"

#include <string>
#include <string_view>
#include <vector>

enum class transfer_outcome { copied, read_failed };

// Copies `input` to `output` line by line: every line, a line being the bytes
// before the next LF or the end of input, is written followed by exactly one
// LF. So a last line without LF gains one, and an input ending in LF gains no
// empty line. Every other byte, CR and NUL included, passes unchanged. Write
// failures are left in `output` for commit_record to report.
transfer_outcome transfer_copyright(input_file& input, record_output& output);

// The same copy for the control record, which also appends every line and its
// LF to `control_text` and takes the package version from the first usable
// "Version: " line (see inspect_control_line).
transfer_outcome transfer_control(input_file& input, record_output& output,
                                  std::string& package_version, std::string& control_text);

// The value of a "Version: " line: the bytes after those nine, less one
// trailing byte 0x00-0x1F (the CR of a CR LF file). Empty for any other line,
// for a line whose value is empty or becomes empty, and for a value holding a
// TAB, which would split the Status line into more fields.
std::string version_of_line(std::string_view line);

// What the control transfer does with each line: a version is taken while
// none has been found yet, and the line is appended to the control text.
void inspect_control_line(std::string_view line, std::string& package_version,
                          std::string& control_text);

// The lines that tell the packager the control record is not what the
// Status line will say: a control record of another package, or of none
// ("Package: " line missing, or not exactly Hoddrix), or a version that no
// package manager could compare (not [epoch:]upstream[-revision] in
// Debian's syntax). Each line ends in LF; none when all is well. The name's
// line comes first. Values are shown as they stand, bytes and all.
std::vector<std::string> control_warnings(std::string_view control_text,
                                          std::string_view package_version);

// The one line of the Status list, without a line feed:
// "Hoddrix" TAB version TAB "installed" TAB TAB "b".
std::string status_record(std::string_view package_version);

#endif
