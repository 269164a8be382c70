// voverodedaz: run from the staging root of the Hoddrix package, records the
// staged application as installed in the package database inside its own
// tree. Takes no arguments (any given are ignored), reads no environment.

#include "database_lock.hpp"
#include "manifest_builder.hpp"
#include "package_records.hpp"
#include "record_file.hpp"
#include "temporary_file.hpp"

#include <unistd.h>
#include <csignal>
#include <string>

const char* const packages_dir = "Apps/Admin/!Hoddrix/Resources/!Packages";
const char* const riscpkg_control = "RiscPkg/Control";
const char* const riscpkg_copyright = "RiscPkg/Copyright";
const char* const riscpkg_admin = "Apps/Admin";

namespace {

// The steps that can fail, each with its exit status and its two messages:
// the first for a file that cannot be opened or created, the second for one
// that cannot be read or written. Statuses are part of the interface that
// scripts rely on, so they keep their historical values even though they do
// not follow the order of the steps.
enum step {
  control_input,
  control_record,
  version,
  copyright_input,
  copyright_record,
  files_record,
  available_record,
  status_record_step
};

struct step_outcome {
  int status;
  const char* open_message;
  const char* transfer_message;
};

// In the order of `step`.
// clang-format off
constexpr step_outcome outcomes[] = {
    {-1, "Unable to open Hoddrix control file '",             "Unable to read Hoddrix control file '"},
    {-2, "Unable to create Hoddrix Info control file at '",   "Unable to write Hoddrix Info control file at '"},
    {-4, "Unable to find version in control file '",          "Unable to find version in control file '"},
    {-5, "Unable to open Hoddrix copyright file '",           "Unable to read Hoddrix copyright file '"},
    {-6, "Unable to create Hoddrix Info copyright file at '", "Unable to write Hoddrix Info copyright file at '"},
    {-7, "Unable to create Hoddrix Info manifest file at '",  "Unable to write Hoddrix Info manifest file at '"},
    {-3, "Unable to create Hoddrix Available file at '",      "Unable to write Hoddrix Available file at '"},
    {-8, "Unable to create Packages Status file at '",        "Unable to write Packages Status file at '"},
};
// clang-format on
static_assert(sizeof outcomes / sizeof outcomes[0] == status_record_step + 1);

enum failure { cannot_open, cannot_transfer };

void write_console(int fd, const std::string& line) {
  // Nothing is left to report a console that cannot be written to.
  [[maybe_unused]] const ssize_t ignored = ::write(fd, line.data(), line.size());
}

int fail(step failed, failure kind, const std::string& path) {
  const step_outcome& outcome = outcomes[failed];
  write_console(
      STDERR_FILENO,
      (kind == cannot_open ? outcome.open_message : outcome.transfer_message) + path + "'\n");
  return outcome.status;
}

int commit(step record, record_output& output) {
  switch (commit_record(output)) {
    case commit_result::committed: return 0;
    case commit_result::write_failed: return fail(record, cannot_transfer, output.path);
    case commit_result::rename_failed: break;
  }
  return fail(record, cannot_open, output.path);
}

// Copies an input into a record. The record's temporary is created after the
// input is open, so a missing input leaves the earlier record untouched, and
// a read error discards the half-written copy.
template <typename transfer_function>
int copy_into_record(input_file& input, step input_step, const char* input_path,
                     const record_directory& directory, const std::string& name, step record,
                     transfer_function transfer) {
  record_output output;
  if (!open_record(output, directory, name))
    return fail(record, cannot_open, output.path);
  const transfer_result copied = transfer(input, output);
  close_input(input);
  if (copied == transfer_result::read_failed) {
    discard_record(output);
    return fail(input_step, cannot_transfer, input_path);
  }
  return commit(record, output);
}

// The last record renamed into a directory also answers for the sync that
// makes the directory's renames durable.
enum class in_directory { not_last, last };

template <typename writer_function>
int write_whole_record(const record_directory& directory, const std::string& name, step record,
                       writer_function write_content, in_directory place = in_directory::not_last) {
  record_output output;
  if (!open_record(output, directory, name))
    return fail(record, cannot_open, output.path);
  write_content(output);
  if (int status = commit(record, output))
    return status;
  if (place == in_directory::last && !sync_record_directory(directory))
    return fail(record, cannot_transfer, output.path);
  return 0;
}

// Only safe under the database lock, which keeps out every run that could
// still be writing one of them.
void remove_leftovers(const record_directory& database, const record_directory& info_dir) {
  remove_leftover_temporaries(info_dir.fd, {"Control", "Copyright", "Files"});
  remove_leftover_temporaries(database.fd, {"Available", "Status"});
}

// A file-size limit then fails a write (EFBIG) instead of killing the run
// with a temporary left behind, and a console that has gone away fails the
// write of a line instead of turning the run's status into a death.
void prepare_signals() {
  // Both fail only for a signal that does not exist.
  (void)std::signal(SIGXFSZ, SIG_IGN);
  (void)std::signal(SIGPIPE, SIG_IGN);
  remove_temporaries_on_termination();
}

int run() {
  std::string package_version;
  std::string control_text;

  input_file control_input_file;
  if (!open_input(control_input_file, riscpkg_control))
    return fail(control_input, cannot_open, riscpkg_control);
  // Records are written only through real directories of the tree: a link
  // on their path would send them outside it, unlisted by the manifest. Any
  // such failure shows as the first record that cannot be created.
  const std::string control_path = std::string(packages_dir) + "/Info/Hoddrix/Control";
  record_directory database;
  if (!open_record_directory(database, riscpkg_admin, packages_dir))
    return fail(control_record, cannot_open, control_path);
  // Where no lock is to be had, the run goes on without it.
  database_lock lock;
  const bool our_turn = lock_database(lock, database.fd, database.path);
  record_directory info_dir;
  if (!make_record_directory(info_dir, database, "Info/Hoddrix"))
    return fail(control_record, cannot_open, control_path);
  if (our_turn)
    remove_leftovers(database, info_dir);
  if (int status =
          copy_into_record(control_input_file, control_input, riscpkg_control, info_dir, "Control",
                           control_record, [&](input_file& in, record_output& out) {
                             return transfer_control(in, out, package_version, control_text);
                           }))
    return status;
  if (package_version.empty())
    return fail(version, cannot_open, riscpkg_control);

  input_file copyright_input_file;
  if (!open_input(copyright_input_file, riscpkg_copyright))
    return fail(copyright_input, cannot_open, riscpkg_copyright);
  if (int status = copy_into_record(copyright_input_file, copyright_input, riscpkg_copyright,
                                    info_dir, "Copyright", copyright_record, transfer_copyright))
    return status;

  manifest installed_files;
  seed_manifest(installed_files);
  add_to_manifest(installed_files, riscpkg_admin, "Apps.Admin.");
  if (int status = write_whole_record(
          info_dir, "Files", files_record,
          [&](record_output& out) { write_manifest(out, installed_files); }, in_directory::last))
    return status;

  if (int status = write_whole_record(database, "Available", available_record,
                                      [&](record_output& out) { write_record(out, control_text); }))
    return status;

  if (int status = write_whole_record(
          database, "Status", status_record_step,
          [&](record_output& out) { write_record(out, status_record(package_version)); },
          in_directory::last))
    return status;

  write_console(STDOUT_FILENO, "Resources.Packages updated for installed Hoddrix\n");
  return 0;
}

}  // namespace

int main() {
  prepare_signals();
  // Running out of memory is the one failure that arrives as an exception.
  // Catching it here unwinds the run, so a half-written temporary is removed
  // and the earlier record stays, and the caller still gets one line and a
  // status that no other failure uses.
  try {
    return run();
  } catch (const std::exception& error) {
    write_console(STDERR_FILENO, std::string("voverodedaz: ") + error.what() + "\n");
    return 1;
  }
}
