#include "staging_tree.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statfs.h>
#endif
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

// A file that cannot be opened reads as an empty string. finish relies on that for a stream that
// was not captured, which has no file.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// In the child only: the descriptor that becomes standard output or error.
int console_for(console kind, const std::string& capture_path) {
  if (kind == console::captured)
    return ::open(capture_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (kind == console::full_device)
    return ::open("/dev/full", O_WRONLY);
  // With its only reading end closed, the pipe answers a write with SIGPIPE, or with EPIPE where
  // that signal is ignored.
  int ends[2];
  if (::pipe(ends) != 0)
    return -1;
  ::close(ends[0]);
  return ends[1];
}

// Uses write and _exit so that stdio buffers and exit handlers inherited from the test process do
// not run a second time. Once start has redirected descriptor 2, the message ends up in the run's
// captured error text.
[[noreturn]] void child_fail(const char* what) {
  const std::string line =
      std::string("test harness: ") + what + ": " + std::strerror(errno) + "\n";
  [[maybe_unused]] ssize_t ignored = ::write(2, line.data(), line.size());
  ::_exit(127);
}

// A tree handed to a user who then cannot write it would fail a test for
// the wrong reason.
void give_to(const std::string& path, uid_t owner, gid_t group) {
  // lchown changes a symbolic link itself, so a link that leads out of the tree does not give its
  // target away.
  if (::lchown(path.c_str(), owner, group) != 0)
    throw std::runtime_error("cannot give " + path + " to user " + std::to_string(owner));
}

// In the child only. close_range where the kernel has it (glibc and musl
// both know its number on Linux), one close a descriptor elsewhere.
void close_descriptors_from(int lowest) {
#if defined(SYS_close_range)
  // The upper bound ~0U covers every descriptor from `lowest` up. A kernel without the call
  // returns an error, and the loop below takes over.
  if (::syscall(SYS_close_range, lowest, ~0U, 0) == 0)
    return;
#endif
  const long limit = ::sysconf(_SC_OPEN_MAX);
  // A limit of 1024 closes up to 1023; an unknown limit, or one of 65536 and more, closes up to
  // 65535. Closing a number that is not open merely fails.
  for (long fd = lowest; fd < (limit > 0 && limit < 65536 ? limit : 65536); ++fd)
    (void)::close(static_cast<int>(fd));
}

// In the child only: a limit of -1 leaves the resource as it is.
void set_limit(int resource, long value) {
  if (value < 0)
    return;
  const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
  if (::setrlimit(resource, &limit) != 0)
    child_fail("setrlimit");
}

#ifdef VOVERODEDAZ_SANITIZED
// The wrappers that trace the tool through ptrace, under which LeakSanitizer
// cannot work and says so as a fatal error. A launcher may name one after
// others (`unshare ... strace ...`), or by its path.
constexpr std::string_view tracing_wrappers[] = {"strace"};

bool under_a_tracer(const std::vector<std::string>& launcher) {
  for (const std::string& word : launcher) {
    const std::string_view program = std::string_view(word).substr(word.rfind('/') + 1);
    for (const std::string_view tracer : tracing_wrappers)
      if (program == tracer)
        return true;
  }
  return false;
}
#endif

// A copy of a build product that any user may read and run.
std::string readable_copy(const std::string& from, const std::string& to) {
  fs::copy_file(from, to);
  ::chmod(to.c_str(), 0755);
  return to;
}

}  // namespace

// The header's extern declaration gives this constant external linkage; a const at namespace scope
// would otherwise be private to its file.
const std::string default_copyright =
    "Hoddrix is copyright the Hoddrix Maintainers.\n"
    "\n"
    "Permission is granted to copy and redistribute this software.\n";

run_options with_fault(const std::string& variable, const std::string& value) {
  run_options faulty;
  faulty.preload_faults = true;
  faulty.environment[variable] = value;
  return faulty;
}

bool eventually(const std::function<bool()>& condition) {
  // 12000 tries with 10 ms between them wait at least 120 seconds, plus the time the condition
  // itself takes.
  for (int tries = 0; tries < 12000; ++tries) {
    if (condition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool runs_here(const std::vector<std::string>& command) {
  const pid_t child = ::fork();
  if (child < 0)
    return false;
  if (child == 0)
    exec_quietly(command, -1);
  int wait_status = 0;
  while (::waitpid(child, &wait_status, 0) < 0)
    if (errno != EINTR)
      return false;
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

void exec_quietly(std::vector<std::string> command, int input) {
  const int null = ::open("/dev/null", O_WRONLY);
  if ((input >= 0 && ::dup2(input, 0) < 0) || null < 0 || ::dup2(null, 1) < 0 ||
      ::dup2(null, 2) < 0)
    ::_exit(127);
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (std::string& word : command)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

lock_churn::lock_churn(int processes, int count) {
  char directory[] = "/tmp/voverodedaz-churn-XXXXXX";
  int ready[2];
  if (::mkdtemp(directory) == nullptr || ::pipe(ready) != 0)
    return;
  directory_ = directory;
  pid_ = ::fork();
  if (pid_ == 0) {
    // Its own process group, which the destructor ends whole; each of
    // its processes churns its own files, on whichever processor it runs.
    (void)::setpgid(0, 0);
    int first = 0;
    for (int more = 1; more < processes && ::fork() == 0; ++more)
      first = more * count;
#if defined(__linux__)
    // Each ends with the process that started it, so a test that dies
    // leaves none of them spinning.
    const pid_t parent = ::getppid();
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
      ::_exit(1);
#endif
    std::vector<int> fds;
    for (int i = first; i < first + count; ++i) {
      const std::string file = directory_ + "/" + std::to_string(i);
      fds.push_back(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      if (fds.back() < 0 || ::flock(fds.back(), LOCK_EX) != 0)
        ::_exit(1);
    }
    if (first == 0 && ::write(ready[1], "r", 1) != 1)
      ::_exit(1);
    for (bool drop = true;; drop = !drop)
      for (int i = 0; i < count / 2; ++i)
        (void)::flock(fds[i], drop ? LOCK_UN : LOCK_EX);
  }
  ::close(ready[1]);
  char byte = 0;
  running_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
}

lock_churn::~lock_churn() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!directory_.empty())
    std::filesystem::remove_all(directory_);
}

// The static keeps the first answer for the life of the process, so later calls do not fork again.
bool own_mounts_here() {
  // unshare makes the namespace's mounts private, which fails where the root
  // is no mount point (a plain chroot).
  static const bool can = runs_here({"unshare", "--mount", "true"});
  return can;
}

const char* proc_hidden_unavailable() {
#if !defined(__linux__)
  return "a mount namespace of its own is Linux's";
#elif defined(VOVERODEDAZ_SANITIZED)
  return "the sanitizer's runtime reads its options through /proc";
#else
  // The cheap checks come first; the probe in own_mounts_here forks only when the others have
  // passed.
  if (::geteuid() != 0)
    return "hiding /proc needs root";
  if (std::getenv("VOVERODEDAZ_TEST_WRAPPER") != nullptr)
    return "the tool's wrapper (valgrind, qemu-user) needs /proc";
  if (!own_mounts_here())
    return "a mount namespace of its own cannot be made here";
  return nullptr;
#endif
}

std::string writable_tmpfs(std::string& why_not) {
  constexpr const char* shm = "/dev/shm";
#if defined(__linux__)
  struct statfs status;
  if (::statfs(shm, &status) != 0) {
    why_not = std::string(shm) + " cannot be asked: " + std::strerror(errno);
    return "";
  }
  // The directory may exist on some other file system, so its type is checked as well as its
  // presence.
  if (status.f_type != TMPFS_MAGIC) {
    why_not = std::string(shm) + " is not a tmpfs here";
    return "";
  }
  // Making a file in a directory takes both write and search permission.
  if (::access(shm, W_OK | X_OK) != 0) {
    why_not = std::string(shm) + " may not be written here: " + std::strerror(errno);
    return "";
  }
  return shm;
#else
  why_not = std::string("no tmpfs is known at ") + shm + " on this system";
  return "";
#endif
}

bool installed(const std::string& program) {
  // Without PATH two usual directories are searched. Empty entries in PATH are skipped.
  const char* path = std::getenv("PATH");
  std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string directory; std::getline(directories, directory, ':');) {
    if (directory.empty())
      continue;
    directory += '/';
    directory += program;
    if (::access(directory.c_str(), X_OK) == 0)
      return true;
  }
  return false;
}

// A reader of the FIFO sees end of file only when the last writer closes. O_CLOEXEC therefore
// keeps the descriptor out of executed programs, where a second writer would hold the run up. Any
// failure leaves writer_ at -1, which ready() reports.
stalled_copyright::stalled_copyright(staging_tree& tree) {
  tree.remove("RiscPkg/Copyright");
  const std::string fifo = tree.path("RiscPkg/Copyright");
  // Opened for reading too, so that the open does not wait for the run.
  if (::mkfifo(fifo.c_str(), 0644) == 0)
    writer_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
}

// Call this only once the run has the FIFO open: bytes still unread when its last descriptor
// closes are lost. The writer is released even after a failed write, so the run is not left
// waiting.
bool stalled_copyright::feed(const std::string& text) {
  const bool whole = writer_ >= 0 && ::write(writer_, text.data(), text.size()) ==
                                         static_cast<ssize_t>(text.size());
  release();
  return whole;
}

void stalled_copyright::release() {
  if (writer_ >= 0)
    ::close(writer_);
  // Marks the descriptor as closed, so a second call, or the destructor after feed, cannot close a
  // reused number.
  writer_ = -1;
}

bool copyright_temporary_made(const staging_tree& tree) {
  for (const std::string& hidden : tree.hidden_files())
    if (hidden.find("/Info/Hoddrix/.Copyright.tmp") != std::string::npos)
      return true;
  return false;
}

// Settled entirely at compile time. start ignores preload_faults where FS_FAULTS_LIBRARY is not
// defined, so a test asks here before it relies on a fault.
const char* preload_unavailable() {
#if !defined(FS_FAULTS_LIBRARY)
  return "the fault library interposes glibc, and this target's C library is another";
#elif defined(VOVERODEDAZ_TEST_EMULATED)
  return "qemu-user runs the tool: a preloaded library would load into the emulator";
#elif defined(VOVERODEDAZ_TEST_STATIC_TOOL)
  return "the tool is linked statically: no library can be preloaded into it";
#else
  return nullptr;
#endif
}

const char* strace_unavailable() {
#if defined(VOVERODEDAZ_TEST_EMULATED)
  return "strace would trace the emulator, not the tool";
#else
  if (std::getenv("VOVERODEDAZ_TEST_WRAPPER") != nullptr)
    return "strace would trace the wrapper, not the tool";
  if (!runs_here({"strace", "-V"}))
    return "strace is not installed";
  return nullptr;
#endif
}

// Tests compare the installed Control record with this text byte for byte and look for its
// "Version: " line.
std::string control_for(const std::string& version) {
  return "Package: Hoddrix\n"
         "Section: Admin\n"
         "Version: " +
         version +
         "\n"
         "Description: Package manager for RISC OS\n";
}

staging_tree::staging_tree() : staging_tree(fs::temp_directory_path().string()) {}

staging_tree::staging_tree(const std::string& parent) {
  // mkdtemp replaces the six X characters in place, so the string must be writable; its length
  // stays the same. The directory is made with mode 0700.
  std::string pattern = (fs::path(parent) / "voverodedaz-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed in " + parent + ": " + std::strerror(errno));
  root_ = pattern;
}

staging_tree::~staging_tree() {
  // Every call here takes an error code, because a destructor must not throw. Each directory gets
  // its permissions before the walk steps into it; links are passed over, since changing their
  // mode would reach the target.
  std::error_code ignored;
  // Tests may leave directories without permissions behind.
  for (auto it = fs::recursive_directory_iterator(root_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored))
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(root_, ignored);
}

void staging_tree::make_package(const std::string& version) {
  write("RiscPkg/Control", control_for(version));
  write("RiscPkg/Copyright", default_copyright);
  make_dir(db_dir);
}

// The fixture's own directories down to `directory`, each one it makes
// given 0755 whatever the umask: the other users the tests run as must
// read the tree, and a test that wants less says so with chmod.
static void make_directories(const fs::path& directory) {
  std::error_code error;
  if (fs::exists(fs::symlink_status(directory, error)))
    return;
  make_directories(directory.parent_path());
  fs::create_directory(directory);
  fs::permissions(directory, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
}

void staging_tree::write(const std::string& relative, const std::string& bytes) {
  const fs::path target = path(relative);
  make_directories(target.parent_path());
  std::error_code error;
  const bool made = !fs::exists(fs::symlink_status(target, error));
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  if (!out)
    throw std::runtime_error("cannot write " + target.string());
  // As with its directories: a file the fixture makes is 0644 under any
  // umask, and one it rewrites keeps the mode the test gave it.
  if (made)
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
}

void staging_tree::make_dir(const std::string& relative) {
  make_directories(path(relative));
}

void staging_tree::link(const std::string& target, const std::string& relative) {
  make_directories(fs::path(path(relative)).parent_path());
  fs::create_symlink(target, path(relative));
}

void staging_tree::chmod(const std::string& relative, unsigned mode) {
  if (::chmod(path(relative).c_str(), mode) != 0)
    throw std::runtime_error("chmod failed");
}

void staging_tree::remove(const std::string& relative) {
  // Takes whole directories and does not mind a missing path. A symbolic link is removed without
  // touching its target.
  fs::remove_all(path(relative));
}

std::optional<std::string> staging_tree::read(const std::string& relative) const {
  std::error_code error;
  // The link itself is examined, not its target, so a link reads as nullopt. So does a FIFO, which
  // could block the read; an empty regular file gives an empty string instead.
  if (!fs::is_regular_file(fs::symlink_status(path(relative), error)))
    return std::nullopt;
  return slurp(path(relative));
}

bool staging_tree::exists(const std::string& relative) const {
  std::error_code error;
  // A dangling link counts as existing.
  return fs::exists(fs::symlink_status(path(relative), error));
}

std::vector<std::string> staging_tree::listing() const {
  std::vector<std::string> paths;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root_, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    // Textual, not fs::relative: that resolves the path, and a run may
    // rename the entry away while the listing polls the tree.
    std::string name = it->path().string().substr(root_.size() + 1);
    // A link to a directory is listed without the slash, and the walk does not enter it.
    if (it->is_directory(error) && !it->is_symlink(error))
      name += "/";
    paths.push_back(name);
  }
  // Directory order is unspecified; sorting lets tests compare whole listings.
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::vector<std::string> staging_tree::hidden_files() const {
  std::vector<std::string> hidden;
  for (const std::string& name : listing()) {
    // The trailing slash must go first, because the filename of "a/.kept/" is empty while that of
    // "a/.kept" is ".kept".
    const fs::path entry(name.back() == '/' ? name.substr(0, name.size() - 1) : name);
    if (entry.filename().string().rfind('.', 0) == 0)
      hidden.push_back(name);
  }
  return hidden;
}

run_result staging_tree::run(const run_options& options) const {
  return finish(start(options));
}

started_run staging_tree::start(const run_options& options) const {
  char capture_dir[] = "/tmp/voverodedaz-capture-XXXXXX";
  if (::mkdtemp(capture_dir) == nullptr)
    throw std::runtime_error(std::string("mkdtemp failed in /tmp: ") + std::strerror(errno));
  const std::string out_path = std::string(capture_dir) + "/out";
  const std::string err_path = std::string(capture_dir) + "/err";
  std::string binary = VOVERODEDAZ_BINARY;
  std::string preloaded = options.preload;
#if defined(FS_FAULTS_LIBRARY)
  if (options.preload_faults)
    preloaded = FS_FAULTS_LIBRARY;
#endif
  const bool drop = options.unprivileged && ::geteuid() == 0;
  if (drop || options.launched_as_another) {
    // The build tree may lie below a directory that another user cannot
    // enter (a fresh root's /root), so such a run runs copies placed in the
    // capture directory. The loader passes over a preloaded library it
    // cannot read, and a run meant to fail at a call would then go on.
    ::chmod(capture_dir, 0755);
    binary = readable_copy(binary, std::string(capture_dir) + "/voverodedaz");
    if (!preloaded.empty())
      preloaded = readable_copy(
          preloaded, std::string(capture_dir) + "/" + fs::path(preloaded).filename().string());
  }
  if (drop) {
    ::chmod(root_.c_str(), 0755);
    if (!options.tree_kept) {
      for (auto it = fs::recursive_directory_iterator(root_);
           it != fs::recursive_directory_iterator(); ++it)
        give_to(it->path().string(), nobody, nogroup);
      give_to(root_, nobody, nogroup);
    }
  }

  const pid_t child = ::fork();
  if (child < 0)
    throw std::runtime_error("fork failed");
  if (child == 0) {
    const int out = console_for(options.out, out_path);
    const int err = console_for(options.err, err_path);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
      child_fail("capture");
    // The tool starts with the dispositions a shell gives it, whatever the
    // test runner has set.
    for (const int signal_number : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
      if (::signal(signal_number, SIG_DFL) == SIG_ERR)
        child_fail("signal");
    // The tool gets only the standard three descriptors, whatever the test
    // runner left open, so that descriptor limits mean the same everywhere.
    close_descriptors_from(3);
    const std::string& start_in =
        options.working_directory.empty() ? root_ : options.working_directory;
    if (::chdir(start_in.c_str()) != 0)
      child_fail("chdir");
#if defined(__linux__)
    if (options.proc_hidden && (::unshare(CLONE_NEWNS) != 0 ||
                                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                                ::umount2("/proc", MNT_DETACH) != 0))
      child_fail("hide /proc");
#endif
    set_limit(RLIMIT_FSIZE, options.file_size_limit);
    set_limit(RLIMIT_AS, options.address_space_limit);
    set_limit(RLIMIT_NOFILE, options.open_files_limit);
    set_limit(RLIMIT_STACK, options.stack_limit);
    if (drop && (::setgroups(options.groups.size(), options.groups.data()) != 0 ||
                 ::setgid(nogroup) != 0 || ::setuid(nobody) != 0))
      child_fail("drop privileges");
#ifdef VOVERODEDAZ_SANITIZED
    if (under_a_tracer(options.launcher))
      ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0", 1);
#endif
    for (const auto& [name, value] : options.environment)
      ::setenv(name.c_str(), value.c_str(), 1);
    if (!preloaded.empty())
      ::setenv("LD_PRELOAD", preloaded.c_str(), 1);
    // A checker such as valgrind can wrap every run of the tool.
    std::vector<std::string> wrapper;
    if (const char* words = std::getenv("VOVERODEDAZ_TEST_WRAPPER")) {
      std::istringstream split(words);
      for (std::string word; split >> word;)
        wrapper.push_back(word);
    }
    wrapper.insert(wrapper.begin(), options.launcher.begin(), options.launcher.end());
    std::vector<char*> argv;
    argv.reserve(wrapper.size() + options.arguments.size() + 2);
    for (std::string& word : wrapper)
      argv.push_back(word.data());
    argv.push_back(binary.data());
    std::vector<std::string> arguments = options.arguments;
    for (std::string& argument : arguments)
      argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    child_fail("exec");
  }
  return {child, capture_dir, drop && !options.tree_kept};
}

run_result staging_tree::finish(const started_run& started) const {
  int wait_status = 0;
  while (::waitpid(started.pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  run_result result;
  // An exit with 254 gives status 254 and signal 0; a death by SIGKILL gives status -1 and signal
  // 9. With a launcher, these describe the launcher's own end.
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  result.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
  result.out = slurp(started.capture_dir + "/out");
  result.err = slurp(started.capture_dir + "/err");
  fs::remove_all(started.capture_dir);
  // Covers files the run created as nobody as well as those handed over before it.
  if (started.dropped) {
    for (auto it = fs::recursive_directory_iterator(root_);
         it != fs::recursive_directory_iterator(); ++it)
      give_to(it->path().string(), 0, 0);
  }
  return result;
}
