// Test support: a temporary staging root on disk and a way to run the built
// tool in it, the way a packaging script would, capturing everything it does.
#ifndef VOVERODEDAZ_TESTS_STAGING_TREE_HPP
#define VOVERODEDAZ_TESTS_STAGING_TREE_HPP

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct run_result {
  int status = -1;  // exit status as a parent sees it, 0-255; -1 if killed
  int signal = 0;   // the signal that killed it, if one did
  std::string out;
  std::string err;
};

// A run of the tool that has been started and not yet waited for.
struct started_run {
  int pid = -1;
  std::string capture_dir;
  bool dropped = false;
};

enum class console { captured, closed_pipe, full_device };  // full: every write fails ENOSPC

struct run_options {
  std::vector<std::string> arguments;
  std::vector<std::string> launcher;  // words before the tool: strace, unshare
  long file_size_limit = -1;          // RLIMIT_FSIZE in bytes
  long address_space_limit = -1;      // RLIMIT_AS in bytes
  long open_files_limit = -1;         // RLIMIT_NOFILE
  long stack_limit = -1;              // RLIMIT_STACK in bytes
  bool unprivileged = false;          // run as nobody when the tests run as root
  bool tree_kept = false;             // with unprivileged: the tree is not given to nobody first
  std::vector<gid_t> groups;          // with unprivileged: nobody's supplementary groups
  std::map<std::string, std::string> environment;  // added to the child's
  bool preload_faults = false;                     // preload the test's file-system fault library
  std::string preload;               // another test library to preload, where no faults are
  bool launched_as_another = false;  // the launcher runs the tool as another user (setpriv)
  bool proc_hidden = false;          // in a mount namespace of its own without /proc; see below
  std::string working_directory;     // where the run starts, if not the root (a view of it)
  console out = console::captured;   // a closed pipe has no reader left
  console err = console::captured;
};

constexpr const char* db_dir = "Apps/Admin/!Hoddrix/Resources/!Packages";
constexpr const char* control_record =
    "Apps/Admin/!Hoddrix/Resources/!Packages/Info/Hoddrix/Control";
constexpr const char* copyright_record =
    "Apps/Admin/!Hoddrix/Resources/!Packages/Info/Hoddrix/Copyright";
constexpr const char* files_record = "Apps/Admin/!Hoddrix/Resources/!Packages/Info/Hoddrix/Files";
constexpr const char* available_record = "Apps/Admin/!Hoddrix/Resources/!Packages/Available";
constexpr const char* status_record_path = "Apps/Admin/!Hoddrix/Resources/!Packages/Status";
// The database's lock file, which the first run to take its turn makes and
// every later run keeps.
constexpr const char* lock_file = "Apps/Admin/!Hoddrix/Resources/!Packages/.voverodedaz-lock";
// The five records, in the order a run writes them.
constexpr std::array<const char*, 5> record_paths = {control_record, copyright_record, files_record,
                                                     available_record, status_record_path};

// A staging root in a fresh temporary directory, removed with its contents
// when the value is destroyed.
class staging_tree {
 public:
  staging_tree();
  explicit staging_tree(const std::string& parent);  // made inside `parent`
  ~staging_tree();
  staging_tree(const staging_tree&) = delete;
  staging_tree& operator=(const staging_tree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

  // A complete package: control record with `version`, copyright text and
  // the empty database directory.
  void make_package(const std::string& version = "0.9.1");

  void write(const std::string& relative, const std::string& bytes);  // makes parents
  void make_dir(const std::string& relative);                         // makes parents
  void link(const std::string& target, const std::string& relative);
  void chmod(const std::string& relative, unsigned mode);
  void remove(const std::string& relative);
  std::optional<std::string> read(const std::string& relative) const;
  bool exists(const std::string& relative) const;

  // Every path below the root, sorted, directories with a trailing "/".
  std::vector<std::string> listing() const;
  // Paths below the root whose last component starts with ".", but the
  // database's lock file.
  std::vector<std::string> hidden_files() const;

  // Runs the built tool in the root. When VOVERODEDAZ_TEST_WRAPPER is set,
  // its words come first on the command line (for example a valgrind call).
  run_result run(const run_options& options = {}) const;
  // The same run in two halves, for runs that overlap.
  started_run start(const run_options& options = {}) const;
  run_result finish(const started_run& started) const;

 private:
  std::string root_;
};

// The copyright text of a tree turned into a FIFO whose writer the test
// holds: a run waits there with its Copyright temporary made, until the text
// is fed or the writer is let go.
class stalled_copyright {
 public:
  explicit stalled_copyright(staging_tree& tree);
  ~stalled_copyright() { release(); }
  stalled_copyright(const stalled_copyright&) = delete;
  stalled_copyright& operator=(const stalled_copyright&) = delete;

  bool ready() const { return writer_ >= 0; }
  // Writes `text` whole and lets go; false when the write falls short.
  bool feed(const std::string& text);
  void release();

 private:
  int writer_ = -1;
};

// Polls `condition` until it holds, and says whether it did. Bounded only so
// that a tool that never gets there fails the test instead of hanging it.
bool eventually(const std::function<bool()>& condition);

// Whether a run in `tree` has made its Copyright temporary: it has then
// opened RiscPkg/Copyright, and written and renamed the Control record.
bool copyright_temporary_made(const staging_tree& tree);

// Whether `command` can be run here and succeeds, its output discarded: a
// test that needs a tool or a privilege asks before it relies on it.
bool runs_here(const std::vector<std::string>& command);

// In a forked child: runs `command` with its standard input from `input`
// (where it is not -1) and its output discarded; exits 127 where it cannot.
[[noreturn]] void exec_quietly(std::vector<std::string> command, int input);

// Whether `program` is an executable on PATH: a skip can then tell a
// missing tool from one that runs and is refused.
bool installed(const std::string& program);

// A directory the walk leaves out: why, then the walk's own line.
inline std::string left_out(const std::string& directory, const std::string& why) {
  return "Cannot list directory " + directory + ": " + why + "\nFailed to open directory " +
         directory + "\n";
}

// Whether a process may have a mount namespace of its own here, with its
// own private mounts: as root, where the root is a mount point.
bool own_mounts_here();

// Why a run cannot be made with proc_hidden here, or null: it needs root on
// Linux, and a tool run bare, since a sanitizer's runtime, valgrind and
// qemu-user all read /proc themselves.
const char* proc_hidden_unavailable();

// "/dev/shm" where it is a tmpfs this process may write in; otherwise empty,
// and `why_not` says why, for the skip of a test that needs a tmpfs.
std::string writable_tmpfs(std::string& why_not);

// Options that preload the fault library with one fault set.
run_options with_fault(const std::string& variable, const std::string& value);

// Why the fault library cannot be preloaded into the tool on this host, or
// null when it can.
const char* preload_unavailable();

// Why strace cannot trace the tool's own calls here (a wrapper or an
// emulator would be traced instead, or strace is missing), or null when it
// can. A static tool is traced like any other.
const char* strace_unavailable();

// The standard control record used by make_package.
std::string control_for(const std::string& version);
extern const std::string default_copyright;

// Whether the kernel lists a lock request of `pid` that is waiting.
inline bool waits_for_a_lock(int pid) {
  std::ifstream locks("/proc/locks");
  const std::string waiter = " " + std::to_string(pid) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find("->") != std::string::npos && line.find(waiter) != std::string::npos)
      return true;
  return false;
}

// Processes that hold `count` flocks each and keep dropping and taking half
// of them again, as a busy machine's other processes do, until destroyed:
// the kernel's list of locks then shifts under whoever reads it.
class lock_churn {
 public:
  lock_churn(int processes, int count);
  ~lock_churn();
  lock_churn(const lock_churn&) = delete;
  lock_churn& operator=(const lock_churn&) = delete;
  bool running() const { return running_; }

 private:
  std::string directory_;
  pid_t pid_ = -1;
  bool running_ = false;
};

// The database lock as another run holds it, until released: its lock
// file, made where none stands and locked, and removed before it is let go.
struct held_lock {
  int fd;
  std::string path;
  explicit held_lock(const staging_tree& tree)
      : fd(::open(tree.path(lock_file).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600)),
        path(tree.path(lock_file)) {
    if (fd >= 0 && ::flock(fd, LOCK_EX) != 0)
      release();
  }
  ~held_lock() { release(); }
  held_lock(const held_lock&) = delete;
  held_lock& operator=(const held_lock&) = delete;
  void release() {
    if (fd < 0)
      return;
    struct stat held;
    struct stat named;
    if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      ::unlink(path.c_str());
    ::close(fd);
    fd = -1;
  }
};

#endif
