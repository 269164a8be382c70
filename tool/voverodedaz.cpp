// voverodedaz: run from the staging root of the Hoddrix package, records the
// staged application as installed in the package database inside its own
// tree. Takes no arguments but --help and --version (any others are
// ignored), reads no environment.

#include "database_lock.hpp"
#include "failure_cause.hpp"
#include "input_file.hpp"
#include "manifest_builder.hpp"
#include "message_template.hpp"
#include "package_records.hpp"
#include "record_file.hpp"
#include "temporary_file.hpp"

#include <sys/resource.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/auxv.h>
#endif
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

const char* const packages_dir = "Apps/Admin/!Hoddrix/Resources/!Packages";
const char* const riscpkg_control = "RiscPkg/Control";
const char* const riscpkg_copyright = "RiscPkg/Copyright";
const char* const riscpkg_admin = "Apps/Admin";

namespace {

// The steps that can fail, each with its exit status and its two messages:
// the first for a file that cannot be opened or created, the second for one
// that cannot be read or written. Statuses are fixed values that scripts
// rely on, so they stay as they are even though they do not follow the
// order of the steps.
enum step {
  control_input,
  control_record,
  version,
  copyright_input,
  copyright_record,
  files_record,
  available_record,
  status_record_step,
  privileged_start
};

struct step_failure {
  int status;
  const char* open_line;
  const char* transfer_line;
};

// In the order of `step`.
// clang-format off
constexpr step_failure failures[] = {
    {-1, "Unable to open Hoddrix control file '",             "Unable to read Hoddrix control file '"},
    {-2, "Unable to create Hoddrix Info control file at '",   "Unable to write Hoddrix Info control file at '"},
    {-4, "Unable to find version in control file '",          "Unable to find version in control file '"},
    {-5, "Unable to open Hoddrix copyright file '",           "Unable to read Hoddrix copyright file '"},
    {-6, "Unable to create Hoddrix Info copyright file at '", "Unable to write Hoddrix Info copyright file at '"},
    {-7, "Unable to create Hoddrix Info manifest file at '",  "Unable to write Hoddrix Info manifest file at '"},
    {-3, "Unable to create Hoddrix Available file at '",      "Unable to write Hoddrix Available file at '"},
    {-8, "Unable to create Packages Status file at '",        "Unable to write Packages Status file at '"},
    {-9, "Unable to run voverodedaz with privileges its caller does not have",
         "Unable to run voverodedaz with privileges its caller does not have"},
};
// clang-format on
static_assert(sizeof failures / sizeof failures[0] == privileged_start + 1);

// Which of a step's two lines a failure says.
enum failure_line { cannot_open, cannot_transfer };

constexpr const char* usage_text =
    "Usage: voverodedaz\n"
    "Records the RISC OS application !Hoddrix as installed in the package\n"
    "database inside its own tree. Run it with no arguments from the staging\n"
    "root of the package, the directory that holds RiscPkg and Apps/Admin.\n"
    "It writes Info/Hoddrix/Control, Copyright and Files, Available and\n"
    "Status in Apps/Admin/!Hoddrix/Resources/!Packages, the package\n"
    "database, which must exist already.\n"
    "\n"
    "  -h, --help  show this text and exit\n"
    "  --version   show the version and exit\n"
    "\n"
    "See voverodedaz(1).\n";

// A file-size limit that fails a record fails the line that says so too,
// where the console is a file that has reached it: the tool's own lines
// get what room the hard limit leaves, and records never more than the
// soft limit, which is put back at once.
ssize_t write_past_soft_size_limit(int fd, std::string_view line) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) {
    errno = EFBIG;
    return -1;
  }
  const rlimit raised{limit.rlim_max, limit.rlim_max};
  if (::setrlimit(RLIMIT_FSIZE, &raised) != 0) {
    errno = EFBIG;
    return -1;
  }
  const ssize_t written = ::write(fd, line.data(), line.size());
  const int error = errno;
  (void)::setrlimit(RLIMIT_FSIZE, &limit);  // lowering a soft limit cannot fail
  errno = error;
  return written;
}

// Returns whether the whole line was written. Of the run's own lines, only
// --help and --version have a status left to report a console that is gone.
bool write_console(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t written = ::write(fd, line.data(), line.size());
    if (written < 0 && errno == EFBIG)
      written = write_past_soft_size_limit(fd, line);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return false;
    line.remove_prefix(static_cast<std::string_view::size_type>(written));
  }
  return true;
}

// The cause comes first, so that the step's fixed line, which scripts match,
// stays the last line of the run.
int fail(step failed, failure_line kind, const std::string& path, const failure_cause& cause) {
  const step_failure& failure = failures[failed];
  write_console(STDERR_FILENO,
                cause_line(cause) +
                    (kind == cannot_open ? failure.open_line : failure.transfer_line) + path +
                    "'\n");
  return failure.status;
}

// A run refused before it starts has no file to name: its line is the
// step's message alone.
int refuse(step refused, const failure_cause& cause) {
  const step_failure& failure = failures[refused];
  write_console(STDERR_FILENO, cause_line(cause) + failure.open_line + "\n");
  return failure.status;
}

// Whether the kernel gave this process privileges that its caller lacks: a
// copy that is setuid or setgid, or has file capabilities. Such a run would
// read, for anyone who starts it, whatever RiscPkg/Copyright leads to, and
// write records wherever a planted link points. The kernel says so in
// AT_SECURE, which covers capabilities too; elsewhere issetugid(2) says
// the same, and a system with neither is asked for its real and effective
// ids.
bool runs_with_borrowed_privileges() {
#if defined(__linux__)
  return ::getauxval(AT_SECURE) != 0;
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__) || \
    defined(__DragonFly__)
  return ::issetugid() != 0;
#else
  return ::getuid() != ::geteuid() || ::getgid() != ::getegid();
#endif
}

// A record whose owner or group the run could not keep may leave someone
// with less than they had; a shared tree's keeper must hear of it.
constexpr const char* narrowed_access_line =
    "Some who could reach '{path}' before may do less with it now: its owner or group could not be "
    "kept, and no ACL here can give each of them what they had";

// The record's failure line for a failed outcome, its warning for a
// narrowed one; 0 where it is in place.
int report(step record, const record_output& output, record_outcome outcome) {
  switch (outcome) {
    case record_outcome::open:
    case record_outcome::committed: return 0;
    case record_outcome::committed_narrowed:
      write_console(STDERR_FILENO, filled_line(narrowed_access_line, {{"{path}", output.path()}}));
      return 0;
    case record_outcome::not_created:
      return fail(record, cannot_open, output.path(), output.cause());
    case record_outcome::not_written: break;
  }
  return fail(record, cannot_transfer, output.path(), output.cause());
}

// The five records: where each lives and the step that writes it, in the
// order the run writes them. The sweep of leftovers, the names the manifest
// owns before the walk and every message path come from here.
enum class record_place { info_dir, database };

struct record_row {
  const char* name;
  record_place place;
  step written_by;
};

constexpr const char* info_below_database = "Info/Hoddrix";

// clang-format off
constexpr record_row records[] = {
    {"Control",   record_place::info_dir, control_record},
    {"Copyright", record_place::info_dir, copyright_record},
    {"Files",     record_place::info_dir, files_record},
    {"Available", record_place::database, available_record},
    {"Status",    record_place::database, status_record_step},
};
// clang-format on

const record_row& row_of(step record) {
  for (const record_row& row : records)
    if (row.written_by == record)
      return row;
  return records[0];  // every record step has a row
}

std::string path_of(const record_row& row) {
  std::string path = packages_dir;
  if (row.place == record_place::info_dir)
    path = path + "/" + info_below_database;
  return path + "/" + row.name;
}

// The record directories of a run, held open for its length, and the
// tree's start, where the walk begins.
struct record_directories {
  record_directory admin;
  record_directory database;
  record_directory info_dir;
  const record_directory& in(record_place place) const {
    return place == record_place::info_dir ? info_dir : database;
  }
  const record_directory& of(const record_row& row) const { return in(row.place); }
};

// The five records, and the copyright text, which the run's Copyright
// record copies: every installation owns them whether or not the walk
// finds them (a database directory that may be searched but not read cannot
// be listed, though the run has just written two records there).
std::vector<std::string> names_owned_before_the_walk() {
  std::vector<std::string> names{riscpkg_copyright};
  for (const record_row& row : records)
    names.push_back(path_of(row));
  for (std::string& name : names)
    std::replace(name.begin(), name.end(), '/', '.');
  return names;
}

// Only safe under the database lock, which keeps out every locked run; an
// unlocked run's live temporaries are locked themselves and are spared.
void remove_leftovers(const record_directories& directories) {
  for (const record_place place : {record_place::info_dir, record_place::database}) {
    std::vector<std::string_view> names;
    for (const record_row& row : records)
      if (row.place == place)
        names.push_back(row.name);
    // Where the lock file cannot be made unnamed, it is made as a
    // temporary of its own first.
    if (place == record_place::database)
      names.push_back(lock_file_record);
    remove_leftover_temporaries(directories.in(place).fd.get(), names);
  }
}

// Said once, where the lock is the file system's alone: runs through
// another view of the tree neither wait for this one nor spare its
// temporaries, and this one cannot tell theirs from a killed run's.
constexpr const char* unshared_lock_line =
    "The lock of '{path}' is kept where other views of the tree cannot see it (FUSE without lock "
    "forwarding): runs through them do not wait for this one, and no leftover temporary is "
    "removed";

// Copies an input into a record. The record's temporary is created after the
// input is open, so a missing input leaves the earlier record untouched, and
// a read error discards the half-written copy.
template <typename transfer_function>
int copy_into_record(input_file& input, step input_step, const char* input_path,
                     const record_directories& directories, step record,
                     transfer_function transfer) {
  const record_row& row = row_of(record);
  record_output output(directories.of(row), row.name);
  if (const record_outcome opened = open_record(output); failed(opened))
    return report(record, output, opened);
  const transfer_outcome copied = transfer(input, output);
  input.fd.reset();
  if (copied == transfer_outcome::read_failed) {
    discard_record(output);
    return fail(input_step, cannot_transfer, input_path, input.cause);
  }
  return report(record, output, commit_record(output));
}

// The last record renamed into a directory also answers for the sync that
// makes the directory's renames durable.
enum class in_directory { not_last, last };

template <typename writer_function>
int write_whole_record(const record_directories& directories, step record,
                       writer_function write_content, in_directory place = in_directory::not_last) {
  const record_row& row = row_of(record);
  const record_directory& directory = directories.of(row);
  record_output output(directory, row.name);
  if (const record_outcome opened = open_record(output); failed(opened))
    return report(record, output, opened);
  write_content(output);
  if (int status = report(record, output, commit_record(output)))
    return status;
  const record_directory& beside = directories.in(
      row.place == record_place::info_dir ? record_place::database : record_place::info_dir);
  if (place == in_directory::last && !sync_record_directory(directory, beside))
    return fail(record, cannot_transfer, output.path(),
                {cause_kind::directory_unsyncable, directory.path, errno});
  return 0;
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

void print_lines(int fd, const std::vector<std::string>& lines) {
  for (const std::string& line : lines)
    write_console(fd, line);
}

// Records are written only through real directories of the tree: a link on
// their path would send them outside it, unlisted by the manifest. Any such
// failure shows as the first record that cannot be created, and shows at
// once, before the run waits its turn for the lock.
bool open_database(record_directories& directories) {
  return open_tree_start(directories.admin, riscpkg_admin) &&
         open_record_directory(directories.database, directories.admin,
                               std::string(packages_dir).substr(std::strlen(riscpkg_admin) + 1));
}

// Info/Hoddrix is made only once the run has its turn, but a link there is
// refused at once, without waiting: what is missing is made later. Only a
// refusal is kept, in `refused`, whose cause then tells why.
bool no_link_below_database(const record_directory& database, record_directory& refused) {
  record_directory below;
  if (open_record_directory(below, database, info_below_database) ||
      below.cause.kind() == cause_kind::directory_missing)
    return true;
  refused = std::move(below);
  return false;
}

// What a directory that could not be opened on the way to the records
// means to the packager: the application staged under another name, or a
// database never made.
failure_cause record_directories_cause(const record_directories& directories) {
  if (directories.database.fd.valid())
    return directories.info_dir.cause;
  failure_cause cause =
      directories.admin.fd.valid() ? directories.database.cause : directories.admin.cause;
  if (cause.kind() != cause_kind::directory_missing)
    return cause;
  if (cause["{path}"] == std::string(riscpkg_admin) + "/!Hoddrix")
    return {cause_kind::no_application, riscpkg_admin, 0};
  return {cause_kind::no_database, packages_dir, 0};
}

// Why the database could not be had again after the wait: what was missing
// was there before it.
failure_cause reopening_cause(const record_directories& again) {
  const failure_cause& cause = again.admin.fd.valid() ? again.database.cause : again.admin.cause;
  if (cause.kind() == cause_kind::directory_missing)
    return {cause_kind::database_removed, std::string(cause["{path}"])};
  return cause;
}

// The lock guards the directory it was taken in, which may no longer be the
// one at the database's path once the run has its turn: the path is opened
// again, one component at a time as before, and must meet the same
// directories all the way. A database replaced while the run waited is
// taken as it now stands and locked in turn, once; replaced again, the run
// gives up. The lock is left unheld where the file system refuses locks.
bool take_turn(record_directories& directories, database_lock& lock, lock_outcome& outcome,
               failure_cause& cause) {
  for (int attempt = 0;; ++attempt) {
    outcome = lock_database(lock, directories.database.fd.get(), directories.database.path);
    if (outcome == lock_outcome::failed) {
      cause = lock.cause;
      return false;
    }
    // What was held is known by its identities alone from here, but for the
    // database directory, through which the lock file is removed wherever
    // this ends: the run needs one descriptor more for the check, no more.
    directories.admin.fd.reset();
    record_directories again;
    if (!open_database(again)) {
      release_database_lock(lock);
      cause = reopening_cause(again);
      return false;
    }
    const bool same = same_directories(directories.admin, again.admin) &&
                      same_directories(directories.database, again.database);
    if (same)
      rebind_database_lock(lock, again.database.fd.get());
    else
      release_database_lock(lock);
    directories.admin = std::move(again.admin);
    directories.database = std::move(again.database);
    if (same)
      return true;
    if (attempt == 1) {
      cause = {cause_kind::database_moved, packages_dir, 0};
      return false;
    }
  }
}

// A control record that cannot be found here most often means a run from
// another directory than the staging root, which is said with the
// directory's name.
failure_cause control_input_cause(const input_file& input) {
  if (input.cause.kind() != cause_kind::input_unopenable ||
      input.cause["{error}"] != std::strerror(ENOENT))
    return input.cause;
  // As long as it is: the buffer grows until the name fits.
  std::string working_directory(4096, '\0');
  while (::getcwd(working_directory.data(), working_directory.size()) == nullptr) {
    if (errno != ERANGE || working_directory.size() >= (std::string::size_type{1} << 20))
      return {cause_kind::working_directory_unnamed, "", errno};
    working_directory.resize(working_directory.size() * 2);
  }
  working_directory.resize(std::char_traits<char>::length(working_directory.c_str()));
  return {cause_kind::not_in_staging_root, working_directory, 0};
}

// The one line of a run that wrote every record, on standard output.
constexpr const char* confirmation_line = "Resources.Packages updated for installed Hoddrix";

int run() {
  std::string package_version;
  std::string control_text;

  input_file control_input_file;
  if (!open_input(control_input_file, riscpkg_control))
    return fail(control_input, cannot_open, riscpkg_control,
                control_input_cause(control_input_file));
  record_directories directories;
  if (!open_database(directories) ||
      !no_link_below_database(directories.database, directories.info_dir))
    return fail(control_record, cannot_open, path_of(row_of(control_record)),
                record_directories_cause(directories));
  // Where no lock is to be had, the run goes on without it.
  database_lock lock;
  lock_outcome locked = lock_outcome::unlockable;
  failure_cause turn_cause;
  if (!take_turn(directories, lock, locked, turn_cause))
    return fail(control_record, cannot_open, path_of(row_of(control_record)), turn_cause);
  if (!make_record_directory(directories.info_dir, directories.database, info_below_database))
    return fail(control_record, cannot_open, path_of(row_of(control_record)),
                directories.info_dir.cause);
  if (locked == lock_outcome::locked && lock.shared)
    remove_leftovers(directories);
  else if (locked == lock_outcome::locked)
    write_console(STDERR_FILENO, filled_line(unshared_lock_line, {{"{path}", packages_dir}}));
  if (int status = copy_into_record(control_input_file, control_input, riscpkg_control, directories,
                                    control_record, [&](input_file& in, record_output& out) {
                                      return transfer_control(in, out, package_version,
                                                              control_text);
                                    }))
    return status;
  if (package_version.empty())
    return fail(version, cannot_open, riscpkg_control,
                {cause_kind::no_version, riscpkg_control, 0});
  print_lines(STDERR_FILENO, control_warnings(control_text, package_version));

  input_file copyright_input_file;
  if (!open_input(copyright_input_file, riscpkg_copyright))
    return fail(copyright_input, cannot_open, riscpkg_copyright, copyright_input_file.cause);
  if (int status = copy_into_record(copyright_input_file, copyright_input, riscpkg_copyright,
                                    directories, copyright_record, transfer_copyright))
    return status;

  manifest installed_files(names_owned_before_the_walk());
  // The walk opens Apps/Admin itself and checks it is the one held; the
  // run's handle, whose work ended with the turn, goes first, so the walk
  // costs no descriptor more.
  directories.admin.fd.reset();
  add_to_manifest(installed_files, directories.admin, "Apps.Admin.");
  if (int status = write_whole_record(
          directories, files_record,
          [&](record_output& out) { write_manifest(out, installed_files); }, in_directory::last))
    return status;

  if (int status = write_whole_record(directories, available_record,
                                      [&](record_output& out) { write_record(out, control_text); }))
    return status;

  if (int status = write_whole_record(
          directories, status_record_step,
          [&](record_output& out) { write_record(out, status_record(package_version)); },
          in_directory::last))
    return status;

  write_console(STDOUT_FILENO, filled_line(confirmation_line, {}));
  return 0;
}

// What the tool says of itself, if asked; it then reads, creates and locks
// nothing. Only an exact first argument counts, so that any other arguments
// are still ignored as they always were.
const char* answer_about_itself(int argc, char** argv) {
  if (argc < 2)
    return nullptr;
  const std::string_view asked = argv[1];
  if (asked == "--version")
    return "voverodedaz " VOVERODEDAZ_VERSION "\n";
  if (asked == "--help" || asked == "-h")
    return usage_text;
  return nullptr;
}

// What an exception says of itself, which for the one that can arrive,
// std::bad_alloc, is its name.
constexpr const char* exception_line = "voverodedaz: {what}";

// Arguments change nothing, but one given in the belief that it names the
// staging root or an option would otherwise go unnoticed.
constexpr const char* ignored_arguments_line =
    "voverodedaz takes no arguments and works in the working directory; they are ignored\n";

}  // namespace

int main(int argc, char** argv) {
  // An answer that cannot be written is a failure, as it is for the GNU
  // tools: a script that reads it must not go on with nothing. A closed pipe
  // is one such case, told by the status rather than by SIGPIPE.
  if (const char* answer = answer_about_itself(argc, argv)) {
    (void)std::signal(SIGPIPE, SIG_IGN);
    return write_console(STDOUT_FILENO, answer) ? 0 : 1;
  }
  // Refused before anything is opened or read. --help and --version still
  // answer: they open nothing and write only fixed text to the caller's own
  // console, so the privileges give them nothing to misuse.
  if (runs_with_borrowed_privileges())
    return refuse(privileged_start, {cause_kind::borrowed_privileges, ""});
  if (argc > 1)
    write_console(STDERR_FILENO, ignored_arguments_line);
  prepare_signals();
  // Running out of memory is the one failure that arrives as an exception.
  // Catching it here unwinds the run, so a half-written temporary is removed
  // and the earlier record stays, and the caller still gets one line and a
  // status that no other failure uses.
  try {
    return run();
  } catch (const std::exception& error) {
    write_console(STDERR_FILENO, filled_line(exception_line, {{"{what}", error.what()}}));
    return 1;
  }
}
