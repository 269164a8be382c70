/*
 * Turns a failure's kind and the values noted with it into the line shown to the user. A cause is
 * built with its kind, a path and perhaps an errno, and may then be given further values by
 * placeholder. The wording is looked up in a table indexed by the kind's number, both while a
 * cause is built, to see whether it shows an error, and again when its line is filled. The table
 * and the enum must therefore change together and keep the same order.
 */
#include "failure_cause.hpp"

#include "message_template.hpp"

#include <cstring>
#include <utility>

namespace {

// In the order of cause_kind.
// clang-format off
constexpr const char* cause_templates[] = {
    "",
    "No RiscPkg/Control in the working directory '{path}': run voverodedaz from the staging root of the package",
    "No RiscPkg/Control in the working directory, whose name cannot be had ({error}): run voverodedaz from the staging root of the package",
    "Cannot open '{path}': {error}",
    "'{path}' is a directory, not a file",
    "Cannot read '{path}': {error}",
    "No line of '{path}' begins with 'Version: ' and gives a version (one not empty, without TAB)",
    "'{path}' holds no !Hoddrix: voverodedaz records !Hoddrix alone",
    "The database directory '{path}' does not exist: make it before the run",
    "Directory '{path}' does not exist",
    "'{path}' is a symbolic link: records are written only inside the staging tree",
    "'{path}' is a symbolic link to '{target}' that someone other than the runner or root could have planted: it is not followed",
    "'{path}' is a symbolic link to '{target}', which does not exist",
    "'{path}' is not a directory",
    "Cannot open directory '{path}': {error}",
    "Cannot make directory '{path}': {error}",
    "Cannot sync directory '{path}': {error}",
    "Cannot open the lock file '{path}': {error}",
    "Cannot make the lock file '{path}': {error}",
    "'{path}' is not a regular file, as the lock file of the database must be",
    "Cannot wait for the lock file '{path}': {error}",
    "Cannot open the lock file '{path}' ({error}), and nothing here tells whether a run holds it: if none is going, remove it",
    "Cannot remove the lock file '{path}', which no run holds: {error}",
    "The database directory '{path}' was replaced while the run waited for its lock, and again after it started over",
    "'{path}' was removed while the run waited for the database's lock",
    "Directory '{path}' is append-only or immutable: no record in it can be replaced",
    "'{path}' is append-only or immutable: it cannot be replaced",
    "Another process kept a lease on '{path}' for 90 s: it was left as it was",
    "Cannot write '{path}': {error}",
    "Cannot examine '{path}', which would lose its access: {error}",
    "Cannot create a file in directory '{path}': {error}",
    "Cannot sync '{path}': {error}",
    "Cannot close '{path}': {error}",
    "Cannot give the new '{path}' the access of the one it replaces: {error}",
    "Cannot give the new '{path}' the access a new file gets in its directory: {error}",
    "Cannot rename the new '{path}' into place: {error}",
    "voverodedaz is set-user-ID, set-group-ID or has file capabilities: it runs only with the privileges of the user who starts it",
};
// clang-format on
static_assert(sizeof cause_templates / sizeof cause_templates[0] ==
              static_cast<std::size_t>(cause_kind::count));

}  // namespace

// The errno's text is taken here, while the cause is made, so a later call that changes errno
// cannot alter the line.
failure_cause::failure_cause(cause_kind of, std::string path, int error) : kind_(of) {
  values_.set("{path}", std::move(path));
  // The template decides whether the error counts: input_unopenable with ENOENT stores the text of
  // ENOENT, while input_is_directory has no {error} and ignores the number.
  if (std::string_view(cause_template(of)).find("{error}") != std::string_view::npos)
    values_.set("{error}", std::strerror(error));
}

failure_cause& failure_cause::with(std::string_view placeholder, std::string text) & {
  values_.set(placeholder, std::move(text));
  return *this;
}

// Chosen for a cause still being made, as in open_input, which adds {target} to a temporary and
// assigns the result.
failure_cause failure_cause::with(std::string_view placeholder, std::string text) && {
  values_.set(placeholder, std::move(text));
  // Inside this method *this is an lvalue, so without the move the cause would be copied.
  return std::move(*this);
}

// The kind must be below count, as the index is not checked. The static_assert compares sizes
// alone: two templates swapped still compile, and give the wrong line.
const char* cause_template(cause_kind kind) {
  return cause_templates[static_cast<int>(kind)];
}

std::string cause_line(const failure_cause& cause) {
  if (cause.kind() == cause_kind::none)
    return "";
  // A path, a link's target and the working directory come from outside
  // the tree's fixed names, so each value is shown as a line can hold it.
  return filled_line_shown(cause_template(cause.kind()), cause.values());
}
