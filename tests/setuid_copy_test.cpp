// A copy of the tool that the kernel starts with privileges its caller
// lacks, run by nobody: setuid root, setgid root, or with a file
// capability. Each is refused before it opens or reads anything, though
// it would otherwise copy a file only root may read into a record.
#include "run_fixture.hpp"
#include "skip_or_fail.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/capability.h>
#include <sys/xattr.h>
#endif
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string refusal =
    "voverodedaz is set-user-ID, set-group-ID or has file capabilities: it runs only with the "
    "privileges of the user who starts it\n"
    "Unable to run voverodedaz with privileges its caller does not have\n";

bool honours_setuid(const std::string& directory) {
  struct statvfs mounted = {};
  return ::statvfs(directory.c_str(), &mounted) == 0 && (mounted.f_flag & ST_NOSUID) == 0;
}

// Where the kernel honours a setuid bit: /tmp, unless it is mounted nosuid,
// else the build directory; empty where neither does.
std::string directory_honouring_setuid() {
  if (honours_setuid("/tmp"))
    return "/tmp";
  std::string beside_the_build = fs::path(VOVERODEDAZ_BINARY).parent_path().string();
  return honours_setuid(beside_the_build) ? beside_the_build : std::string();
}

#if defined(__linux__)
// CAP_DAC_READ_SEARCH, permitted and effective: the capability that reads
// any file, as setcap(8) would set it.
bool give_read_capability(const std::string& path) {
  struct vfs_cap_data capability = {};
  capability.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
  capability.data[0].permitted = 1U << CAP_DAC_READ_SEARCH;
  return ::setxattr(path.c_str(), "security.capability", &capability, XATTR_CAPS_SZ_2, 0) == 0;
}
#endif

// A copy of the tool, root's, in a directory nobody may enter, removed
// with it.
struct privileged_copy {
  std::string directory;
  std::string path;
  explicit privileged_copy(const std::string& parent) {
    std::string pattern = parent + "/voverodedaz-setuid-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
      return;
    directory = pattern;
    ::chmod(directory.c_str(), 0755);
    path = directory + "/voverodedaz";
    fs::copy_file(VOVERODEDAZ_BINARY, path);
  }
  ~privileged_copy() {
    std::error_code ignored;
    fs::remove_all(directory, ignored);
  }
  privileged_copy(const privileged_copy&) = delete;
  privileged_copy& operator=(const privileged_copy&) = delete;
};

// Runs `copy` as nobody, through a launcher: the tool the tree would run is
// the shell's $1, and left unused.
run_options as_nobody_running(const std::string& copy, const std::vector<std::string>& arguments) {
  run_options options;
  std::string command = "exec setpriv --reuid=nobody --regid=nogroup --clear-groups \"$0\"";
  for (const std::string& argument : arguments)
    command += " '" + argument + "'";
  options.launcher = {"sh", "-c", command, copy};
  return options;
}

class SetuidCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("VOVERODEDAZ_TEST_WRAPPER") != nullptr)
      GTEST_SKIP() << "the wrapper, not the tool, would be the program the kernel starts";
    if (::geteuid() != 0)
      SKIP_OR_FAIL_UNDER_CI("only root can make a setuid-root copy of the tool");
    if (!installed("setpriv"))
      SKIP_OR_FAIL_UNDER_CI("setpriv is not installed (Debian's util-linux)");
    if (directory_honouring_setuid().empty())
      SKIP_OR_FAIL_UNDER_CI("both /tmp and the build directory are mounted nosuid");
    // A tree that nobody may write, with a copyright text that is a link
    // to a file only root may read.
    tree.make_package();
    secret.write("secret", "only root may read this\n");
    ::chmod(secret.path("secret").c_str(), 0600);
    tree.remove("RiscPkg/Copyright");
    tree.link(secret.path("secret"), "RiscPkg/Copyright");
    ASSERT_TRUE(runs_here({"chown", "-R", "-h", "nobody:nogroup", tree.root()}));
    ::chmod(secret.root().c_str(), 0755);
  }
  staging_tree tree;
  staging_tree secret;
};

struct privilege_row {
  const char* name;
  unsigned mode;
  bool capability;
};

const std::vector<privilege_row> privilege_rows = {
    {"setuid root", 04755, false},
    {"setgid root", 02755, false},
#if defined(__linux__)
    {"a file capability", 0755, true},
#endif
};

TEST_F(SetuidCopyTest, IsRefusedBeforeItReadsAnything) {
  for (const privilege_row& row : privilege_rows) {
    SCOPED_TRACE(row.name);
#if defined(VOVERODEDAZ_SANITIZED)
    // LeakSanitizer reads its options from /proc/self/environ and stops
    // the process through ptrace, which the kernel refuses a process made
    // undumpable by privileges that its user (nobody) does not hold; a
    // setuid-root one holds them.
    if (row.mode != 04755) {
      std::printf("row skipped: %s: LeakSanitizer cannot run in it\n", row.name);
      continue;
    }
#endif
    const privileged_copy copy(directory_honouring_setuid());
    ASSERT_FALSE(copy.path.empty());
    ASSERT_EQ(0, ::chmod(copy.path.c_str(), row.mode));
#if defined(__linux__)
    if (row.capability && !give_read_capability(copy.path))
      SKIP_OR_FAIL_UNDER_CI("this file system refuses file capabilities");
#endif
    const std::vector<std::string> before = tree.listing();
    const run_result result = tree.run(as_nobody_running(copy.path, {}));
    EXPECT_EQ(247, result.status);
    EXPECT_EQ("", result.out);
    EXPECT_EQ(refusal, result.err);
    EXPECT_EQ(before, tree.listing());
    // What it has to say of itself it still says: it reads nothing for it.
    const run_result version = tree.run(as_nobody_running(copy.path, {"--version"}));
    EXPECT_EQ(0, version.status);
    EXPECT_EQ("voverodedaz " VOVERODEDAZ_VERSION "\n", version.out);
    EXPECT_EQ("", version.err);
  }
}

// Traced by root as nobody (strace -u), the copy keeps its setuid bit:
// every call it makes before it says no is the dynamic loader's.
TEST_F(SetuidCopyTest, OpensAndReadsNothingButTheLoadersFiles) {
#if defined(VOVERODEDAZ_SANITIZED)
  GTEST_SKIP() << "a sanitizer's runtime reads /proc before the tool starts";
#endif
  if (const char* why = strace_unavailable())
    GTEST_SKIP() << why;
  const privileged_copy copy(directory_honouring_setuid());
  ASSERT_FALSE(copy.path.empty());
  ASSERT_EQ(0, ::chmod(copy.path.c_str(), 04755));
  const std::string log = copy.directory + "/calls";
  run_options traced;
  traced.launcher = {
      "sh", "-c",
      "exec strace -qq -y -o \"$1\" -u nobody -e trace=%file,read,pread64,readv,getdents64 \"$0\"",
      copy.path, log};
  const run_result result = tree.run(traced);
  EXPECT_EQ(247, result.status);
  EXPECT_EQ(refusal, result.err);
  const std::regex loaders_file(
      R"(.*("|<)(/etc/ld\.so|/etc/ld-musl|/etc/suid-debug|/lib|/usr/lib)[^>"]*(>|").*)");
  std::ifstream calls(log);
  int lines = 0;
  for (std::string line; std::getline(calls, line); ++lines) {
    if (line.rfind("execve(", 0) == 0 || line.rfind("+++ exited", 0) == 0 ||
        line.rfind("write(2<", 0) == 0)
      continue;
    // The working directory is named where a call is relative to it.
    const std::string call = std::regex_replace(line, std::regex("AT_FDCWD<[^>]*>"), "AT_FDCWD");
    EXPECT_TRUE(std::regex_match(call, loaders_file)) << line;
  }
  EXPECT_LT(0, lines);
}

}  // namespace
