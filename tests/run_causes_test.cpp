// The line that says why a run failed, just before the step's fixed line:
// each cause made for real, as a user meets it, as root and as a user who
// is not.
#include "character_groups.hpp"
#include "run_fixture.hpp"
#include "skip_or_fail.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// Runs the tool in broken staging trees and compares what it reports with the exact cause line,
// fixed line and exit status expected. The first test is a table: a row's setup function spoils a
// fresh package tree and fills in run options, or returns a reason to skip, and a shared loop then
// runs the tool and checks the outcome. The helpers above the table give setups their skip reasons
// and launchers. The second test checks how the working directory is printed when its name holds
// control bytes, and what is said when the directory has been deleted.
const std::string db = db_dir;

// What a run in the working directory's own terms says of it.
std::string real_path(const std::string& path) {
  // If the path cannot be resolved it comes back as given. Either way the result is a std::string,
  // so nothing points into the local buffer after the return.
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

// A launcher that runs the tool in a mount namespace of its own where
// `script` has first been run, with $0 the database directory.
std::vector<std::string> in_own_mounts(const staging_tree& tree, const std::string& script) {
  // The path after the script becomes $0, so "$@" is exactly the tool's command. The && keeps the
  // tool from running when the script fails, and exec hands the launcher's process over to the
  // tool, whose exit status is then the one seen.
  return {"unshare", "-m", "sh", "-c", script + " && exec \"$@\"", tree.path(db)};
}

// `command` with `last` after its words.
std::vector<std::string> with(std::vector<std::string> command, const std::string& last) {
  command.push_back(last);
  return command;
}

// Which fchmod of a run in `tree`, as strace's when= counts them, is the
// first on a file whose path holds `text`; 0 where none is. The run writes
// the tree's records, so it is a probe's, set up as the real run's tree is.
int nth_fchmod_on(const staging_tree& tree, const std::string& text) {
  const std::string log = tree.path("fchmod.log");
  run_options traced;
  traced.launcher = {"strace", "-qq", "-y", "-o", log, "-e", "trace=fchmod"};
  (void)tree.run(traced);
  std::ifstream calls(log);
  int nth = 0;
  for (std::string line; std::getline(calls, line);) {
    if (line.rfind("fchmod(", 0) != 0)
      continue;
    ++nth;
    if (line.find(text) != std::string::npos)
      return nth;
  }
  return 0;
}

struct cause_row {
  const char* name;
  // Sets the tree and the run up; returns why the row cannot run here, or "".
  std::function<std::string(staging_tree&, run_options&)> setup;
  // The exit status tells which step failed: in the table 255 goes with opening the control file,
  // 252 with finding its version, 254 with the control record and 248 with the Status file.
  int status;
  // Empty stands for the line that names the working directory. That path is known only once the
  // row's tree exists, so the loop builds the text.
  std::string cause;
  std::string fixed;
};

// Mode bits do not stop root, so rows that rely on chmod need this. It returns the empty "can run"
// answer so that a setup can end with it.
std::string as_nobody(run_options& options) {
  options.unprivileged = true;
  return "";
}

const std::string no_own_mounts = "a mount namespace of its own cannot be made here";

std::string needs_own_mounts() {
  if (::geteuid() != 0)
    return "it needs root";
  return own_mounts_here() ? "" : no_own_mounts;
}

// A flag that was set stays on after the setup returns; the loop takes it off once the tool has
// run.
std::string with_chattr(staging_tree& tree, const std::string& flag, const std::string& path) {
  if (::geteuid() != 0)
    return "chattr needs root";
  if (!installed("chattr"))
    return "chattr is not installed (Debian's e2fsprogs)";
  return runs_here({"chattr", flag, tree.path(path)}) ? "" : "this file system refuses " + flag;
}

TEST_F(RunTest, AFailedRunSaysWhyJustBeforeItsFailureLine) {
  const std::string control_line =
      line_about("Unable to create Hoddrix Info control file at '", control_record);
  const std::vector<cause_row> rows = {
      {"run outside the staging root",
       [](staging_tree& t, run_options&) {
         t.remove("RiscPkg");
         return std::string();
       },
       255, "", "Unable to open Hoddrix control file 'RiscPkg/Control'\n"},
      {"control record a directory",
       [](staging_tree& t, run_options&) {
         t.remove("RiscPkg/Control");
         t.make_dir("RiscPkg/Control");
         return std::string();
       },
       255, "'RiscPkg/Control' is a directory, not a file\n",
       "Unable to open Hoddrix control file 'RiscPkg/Control'\n"},
      {"control record unreadable",
       [](staging_tree& t, run_options& o) {
         t.chmod("RiscPkg/Control", 0);
         return as_nobody(o);
       },
       255, "Cannot open 'RiscPkg/Control': " + std::string(std::strerror(EACCES)) + "\n",
       "Unable to open Hoddrix control file 'RiscPkg/Control'\n"},
      {"no version",
       [](staging_tree& t, run_options&) {
         t.write("RiscPkg/Control", "Package: Hoddrix\nVersion: \n");
         return std::string();
       },
       252,
       "No line of 'RiscPkg/Control' begins with 'Version: ' and gives a version (one not "
       "empty, without TAB)\n",
       "Unable to find version in control file 'RiscPkg/Control'\n"},
      {"another application staged",
       [](staging_tree& t, run_options&) {
         t.remove("Apps/Admin/!Hoddrix");
         t.make_dir("Apps/Admin/!MyApp/Resources/!Packages");
         return std::string();
       },
       254, "'Apps/Admin' holds no !Hoddrix: voverodedaz records !Hoddrix alone\n", control_line},
      {"no database directory",
       [](staging_tree& t, run_options&) {
         t.remove(db);
         return std::string();
       },
       254, "The database directory '" + db + "' does not exist: make it before the run\n",
       control_line},
      {"database directory a link",
       [](staging_tree& t, run_options&) {
         t.remove(db);
         t.link("/tmp", db);
         return std::string();
       },
       254, "'" + db + "' is a symbolic link: records are written only inside the staging tree\n",
       control_line},
      {"database directory not writable",
       [](staging_tree& t, run_options& o) {
         t.chmod(db, 0555);
         return as_nobody(o);
       },
       254, "Cannot make directory '" + db + "/Info': " + std::string(std::strerror(EACCES)) + "\n",
       control_line},
      {"database on a read-only file system",
       [](staging_tree& t, run_options& o) {
         o.launcher = in_own_mounts(t, "mount --bind -o ro \"$0\" \"$0\"");
         return needs_own_mounts();
       },
       254, "Cannot make directory '" + db + "/Info': " + std::string(std::strerror(EROFS)) + "\n",
       control_line},
      {"database on a full file system",
       [](staging_tree& t, run_options& o) {
         o.launcher = in_own_mounts(t,
                                    "mount -t tmpfs -o size=64k tmpfs \"$0\" && "
                                    "{ dd if=/dev/zero of=\"$0/.fill\" bs=4k 2>/dev/null; true; }");
         return needs_own_mounts();
       },
       254,
       "Cannot write '" + std::string(control_record) + "': " + std::string(std::strerror(ENOSPC)) +
           "\n",
       line_about("Unable to write Hoddrix Info control file at '", control_record)},
      {"a file-size limit",
       [](staging_tree& t, run_options& o) {
         // The limit holds for the captured console too, which must fit.
         t.write("RiscPkg/Control", control_for("1.0") + "Notes: " + std::string(4096, 'n') + "\n");
         o.file_size_limit = 1024;
         return std::string();
       },
       254,
       "Cannot write '" + std::string(control_record) + "': " + std::string(std::strerror(EFBIG)) +
           "\n",
       line_about("Unable to write Hoddrix Info control file at '", control_record)},
      // The captured console is a file that the soft limit alone would keep
      // empty: the tool's lines take the room the hard limit leaves.
      {"a soft file-size limit of nothing",
       [](staging_tree&, run_options& o) {
         if (std::getenv("VOVERODEDAZ_TEST_WRAPPER") != nullptr)
           return std::string("a wrapper (valgrind) writes files of its own under the limit");
         o.launcher = {"sh", "-c", "ulimit -S -f 0 && exec \"$@\"", "sh"};
         return std::string();
       },
       254,
       "Cannot write '" + std::string(control_record) + "': " + std::string(std::strerror(EFBIG)) +
           "\n",
       line_about("Unable to write Hoddrix Info control file at '", control_record)},
      {"a new record's access that cannot be given",
       [](staging_tree& t, run_options& o) {
         if (const char* why = strace_unavailable())
           return std::string(why);
         const std::vector<std::string> acl = {"setfacl", "-d", "-m", "u:nobody:rw"};
         if (!runs_here(with(acl, t.path(db))))
           return std::string("setfacl (Debian's acl) is missing or refused here");
         // The Control record's own fchmod, whatever others (the lock's)
         // come before it under this umask.
         staging_tree probe;
         probe.make_package();
         (void)runs_here(with(acl, probe.path(db)));
         const int nth = nth_fchmod_on(probe, "/Info/Hoddrix/.Control.tmp");
         if (nth == 0)
           return std::string("a traced run gave the Control record's temporary no fchmod");
         o.launcher = {
             "strace", "-qq",          "-o", "/dev/null",
             "-e",     "trace=fchmod", "-e", "inject=fchmod:error=EIO:when=" + std::to_string(nth)};
         return std::string();
       },
       254,
       "Cannot give the new '" + std::string(control_record) +
           "' the access a new file gets in its directory: " + std::string(std::strerror(EIO)) +
           "\n",
       control_line},
      {"a link to nothing at the control record",
       [](staging_tree& t, run_options&) {
         t.remove("RiscPkg/Control");
         t.link("../nowhere/Control", "RiscPkg/Control");
         return std::string();
       },
       255, "'RiscPkg/Control' is a symbolic link to '../nowhere/Control', which does not exist\n",
       "Unable to open Hoddrix control file 'RiscPkg/Control'\n"},
      {"an unreadable control record kept as Control,fff",
       [](staging_tree& t, run_options& o) {
         t.remove("RiscPkg/Control");
         t.write("RiscPkg/Control,fff", control_for("1.0"));
         t.chmod("RiscPkg/Control,fff", 0);
         return as_nobody(o);
       },
       255, "Cannot open 'RiscPkg/Control,fff': " + std::string(std::strerror(EACCES)) + "\n",
       "Unable to open Hoddrix control file 'RiscPkg/Control'\n"},
      {"a record that may not be written",
       [](staging_tree& t, run_options& o) {
         plant_earlier_records(t);
         t.chmod(copyright_record, 0444);
         return as_nobody(o);
       },
       250,
       "Cannot write '" + std::string(copyright_record) +
           "': " + std::string(std::strerror(EACCES)) + "\n",
       line_about("Unable to create Hoddrix Info copyright file at '", copyright_record)},
      {"an earlier record that cannot be examined",
       [](staging_tree& t, run_options& o) {
         plant_earlier_records(t);
         if (const char* why = preload_unavailable())
           return std::string(why);
         o = with_fault("VOVERODEDAZ_FAULT_STAT", "Status");
         return std::string();
       },
       248,
       "Cannot examine '" + std::string(status_record_path) +
           "', which would lose its access: " + std::string(std::strerror(EACCES)) + "\n",
       line_about("Unable to create Packages Status file at '", status_record_path)},
      {"an immutable record",
       [](staging_tree& t, run_options&) {
         plant_earlier_records(t);
         return with_chattr(t, "+i", status_record_path);
       },
       248,
       "'" + std::string(status_record_path) +
           "' is append-only or immutable: it cannot be replaced\n",
       line_about("Unable to create Packages Status file at '", status_record_path)},
      {"an append-only database directory",
       [](staging_tree& t, run_options&) {
         t.make_dir(db + "/Info/Hoddrix");
         return with_chattr(t, "+a", db);
       },
       253, "Directory '" + db + "' is append-only or immutable: no record in it can be replaced\n",
       line_about("Unable to create Hoddrix Available file at '", available_record)},
      {"no copyright text",
       [](staging_tree& t, run_options&) {
         t.remove("RiscPkg/Copyright");
         return std::string();
       },
       251, "Cannot open 'RiscPkg/Copyright': " + std::string(std::strerror(ENOENT)) + "\n",
       "Unable to open Hoddrix copyright file 'RiscPkg/Copyright'\n"},
  };
  for (const cause_row& r : rows) {
    SCOPED_TRACE(r.name);
    staging_tree fresh;
    fresh.make_package();
    run_options options;
    const std::string cannot = r.setup(fresh, options);
    if (!cannot.empty()) {
      // A plain chroot can make no mount namespace, and a target whose C
      // library is not glibc takes no fault library: those skips are no
      // failure.
      const char* no_preload = preload_unavailable();
      if (cannot == no_own_mounts || (no_preload != nullptr && cannot == no_preload))
        std::printf("row skipped: %s: %s\n", r.name, cannot.c_str());
      else
        skip_row_or_fail_under_ci(r.name, cannot);
      continue;
    }
    const std::string cause = r.cause.empty()
                                  ? "No RiscPkg/Control in the working directory '" +
                                        real_path(fresh.root()) +
                                        "': run voverodedaz from the staging root of the package\n"
                                  : r.cause;
    const run_result result = fresh.run(options);
    for (const char* flagged : {status_record_path, db_dir})
      (void)runs_here({"chattr", "-i", "-a", fresh.path(flagged)});
    expect_failure_in(fresh, result, r.status, r.fixed, cause);
  }
}

// What cannot be seen, group by group, in the working directory's name is
// shown by its bytes, and the words of each script as they are.
TEST_F(RunTest, AWorkingDirectoryShowsWhatCannotBeSeenByItsBytesAndTextAsItIs) {
  for (const shown_row& r : shown_rows()) {
    SCOPED_TRACE(r.name);
    const std::string name = "cwd" + r.characters;
    tree.make_dir(name);
    staging_tree inside(tree.path(name));
    const run_result result = inside.run();
    EXPECT_EQ(255, result.status);
    EXPECT_EQ("No RiscPkg/Control in the working directory '" + real_path(tree.root()) + "/cwd" +
                  r.shown + inside.root().substr(tree.path(name).size()) +
                  "': run voverodedaz from the staging root of the package\n"
                  "Unable to open Hoddrix control file 'RiscPkg/Control'\n",
              result.err);
  }
}

// A working directory is the one path from outside the tree that a cause
// shows: whatever bytes its name holds, the cause stays one line that reads
// back with nothing in it that acts, and one that cannot be named says so.
TEST_F(RunTest, AWorkingDirectoryIsShownOnOneLineOrSaidToBeUnnamed) {
  const std::string failure = "Unable to open Hoddrix control file 'RiscPkg/Control'\n";
  const std::string advice = ": run voverodedaz from the staging root of the package\n";
  struct name_row {
    std::string name;
    std::string shown;
  };
  const name_row rows[] = {
      {"cwd\nUnable to find version in control file 'x'\x1b]0;t\a\xff",
       "cwd\\nUnable to find version in control file 'x'\\x1b]0;t\\x07\\xff"},
      // A C1 control, a right-to-left override and a line separator, which
      // a terminal, the eye and a log viewer would each act on.
      {"a\xc2\x9b"
       "2J\xc2\x85"
       "FORGED LINE\xe2\x80\xae"
       "evil\xe2\x80\xa8x",
       "a\\xc2\\x9b2J\\xc2\\x85FORGED LINE\\xe2\\x80\\xaeevil\\xe2\\x80\\xa8x"},
  };
  const auto unfound_in = [&](const std::string& shown_name) {
    return "No RiscPkg/Control in the working directory '" + real_path(tree.root()) + "/" +
           shown_name + "'" + advice + failure;
  };
  for (const name_row& r : rows) {
    const std::string odd = tree.path(r.name);
    tree.make_dir(r.name);
    staging_tree inside(odd);
    const run_result result = inside.run();
    EXPECT_EQ(255, result.status) << r.shown;
    EXPECT_EQ(unfound_in(r.shown + inside.root().substr(odd.size())), result.err);
    EXPECT_EQ(2, std::count(result.err.begin(), result.err.end(), '\n')) << r.shown;
    for (const char* raw : {"\xc2\x85", "\xc2\x9b", "\xe2\x80\xa8", "\xe2\x80\xae"})
      EXPECT_EQ(std::string::npos, result.err.find(raw)) << r.shown;
  }
  if (std::getenv("VOVERODEDAZ_TEST_WRAPPER") != nullptr) {
    std::printf("not run in a deleted directory: a wrapper (valgrind) started there says so too\n");
    return;
  }
  tree.make_dir("gone");
  run_options deleted;
  deleted.launcher = {"sh", "-c", "cd gone && rmdir ../gone && exec \"$@\"", "sh"};
  const run_result result = tree.run(deleted);
  EXPECT_EQ(255, result.status);
  EXPECT_EQ("No RiscPkg/Control in the working directory, whose name cannot be had (" +
                std::string(std::strerror(ENOENT)) + ")" + advice + failure,
            result.err);
}

// A row may need a tracer behind another wrapper, as a cause made in a
// mount namespace of its own with a call failed by strace does: the tracer
// still traces the tool, and under the sanitizers the leak checker, which
// cannot work under ptrace, is off wherever the tracer stands.
TEST_F(RunTest, ATracerBehindAnotherWrapperTracesTheTool) {
  if (const char* why = strace_unavailable())
    GTEST_SKIP() << why;
  if (const std::string why = needs_own_mounts(); !why.empty())
    GTEST_SKIP() << why;
  make_package_with_earlier_records(tree);
  const std::string log = tree.path("../strace-renames.log");
  run_options traced;
  traced.launcher = in_own_mounts(tree, "true");
  traced.launcher.insert(traced.launcher.end(),
                         {"strace", "-qq", "-o", log, "-e", "trace=rename,renameat,renameat2"});
  expect_success_in(tree, tree.run(traced));
  std::ifstream in(log);
  int renames = 0;
  for (std::string line; std::getline(in, line);)
    renames += line.find(".tmp") != std::string::npos ? 1 : 0;
  EXPECT_EQ(5, renames) << "one rename a record, of the tool's own temporaries";
}

}  // namespace
