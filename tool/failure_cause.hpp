// Why a step failed, said on a line of its own just before the step's
// fixed failure line, which scripts match and so never changes: the object
// in the user's terms and, where a system call failed, the system's own
// text for its error (strerror in the C locale, the only one the tool
// knows, since it reads no environment).
#ifndef VOVERODEDAZ_FAILURE_CAUSE_HPP
#define VOVERODEDAZ_FAILURE_CAUSE_HPP

#include "message_template.hpp"

#include <string>
#include <string_view>

// In the order of the templates in failure_cause.cpp. Beside each, the
// values its template shows.
enum class cause_kind {
  none,
  not_in_staging_root,        // path: the working directory
  working_directory_unnamed,  // error: why its name cannot be had
  input_unopenable,           // path: the input; error
  input_is_directory,         // path: the input
  input_unreadable,           // path: the input; error
  no_version,                 // path: the control file
  no_application,             // path: the directory that should hold !Hoddrix
  no_database,                // path: the database directory
  directory_missing,          // path: the first missing directory on the way to another
  link_on_path,               // path: the link
  link_untrusted,             // path: a link at the tree's start; target: what it leads to
  link_leads_nowhere,         // path: an input that is a link; target: what it leads to
  not_a_directory,            // path: what stands there
  directory_unopenable,       // path: the directory; error
  directory_unmakeable,       // path: the directory; error
  directory_unsyncable,       // path: the directory; error
  lock_unopenable,            // path: the lock file; error
  lock_unmakeable,            // path: the lock file; error
  lock_not_a_file,            // path: what stands at the lock file's name
  lock_wait_failed,           // path: the lock file; error
  lock_unjudged,              // path: the lock file, which this runner may not open; error
  lock_unremovable,           // path: a lock file that no run holds; error
  database_moved,             // path: the database directory, replaced twice while waiting
  database_removed,           // path: the first directory gone after the wait
  directory_flagged,          // path: the directory, append-only or immutable
  record_flagged,             // path: the record, append-only or immutable
  lease_kept,                 // path: the record, still under another's lease
  record_unwritable,          // path: the record; error (opening it, or writing its new bytes)
  record_unexaminable,        // path: the record; error (its owner and mode could not be read)
  file_uncreatable,           // path: the directory; error
  record_unsyncable,          // path: the record; error
  record_unclosable,          // path: the record; error
  access_not_given,           // path: the record; error
  new_access_not_given,       // path: a record made new; error
  rename_failed,              // path: the record; error
  borrowed_privileges,        // nothing: a setuid, setgid or capable run
  count
};

// A cause is its kind and the values its template shows, each under its
// placeholder, so a kind with a value of its own needs no field of its own:
// whoever meets the failure names the value (`with`), and the template
// places it.
class failure_cause {
 public:
  failure_cause() = default;
  // The object `path` in the user's terms and, where the template shows
  // one, the text of the errno `error` of the call that failed.
  failure_cause(cause_kind of, std::string path, int error = 0);

  // Gives the template's `placeholder` (a literal, such as "{target}") the
  // value `text`, as it stands: the line shows it by shown_bytes. A cause
  // being made gives itself back whole, so no reference to it outlives it.
  failure_cause& with(std::string_view placeholder, std::string text) &;
  failure_cause with(std::string_view placeholder, std::string text) &&;

  cause_kind kind() const { return kind_; }
  // The value of `placeholder`, as it was given; empty for none.
  std::string_view operator[](std::string_view placeholder) const { return values_[placeholder]; }
  const template_values& values() const { return values_; }

 private:
  cause_kind kind_ = cause_kind::none;
  template_values values_;
};

// The template of `kind`, without its line feed: {path} stands for the
// path, {error} for the error's text, {target} for a link's target, and a
// new placeholder for the value given it by that name.
const char* cause_template(cause_kind kind);

// The line for `cause`, with its line feed, each value shown by
// shown_bytes; empty for none.
std::string cause_line(const failure_cause& cause);

#endif
