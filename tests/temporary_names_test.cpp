// Temporaries' names as others in a shared tree meet them: names planted
// ahead of a run, by a member of the tree's group, where the tool is the
// first process of a container and its process id is 1; and the random
// bytes a name is drawn from, where the kernel gives them only through
// /dev/urandom, or not at all.
#include "run_fixture.hpp"
#include "skip_or_fail.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

const std::string info = std::string(db_dir) + "/Info/Hoddrix";

// A member of the tree's group who is no one else: no account needs to
// exist for her.
const std::string member_uid = "2001";
const std::string member_gid = "3000";

// The names earlier versions gave a temporary as the first process of a
// PID namespace, and more: the counter's steps after the process id 1.
std::vector<std::string> foreseeable_names(const std::string& record) {
  std::vector<std::string> names;
  for (int n = 1; n <= 99; ++n) {
    names.push_back("." + record + ".tmp" + std::to_string(n));
    names.push_back("." + record + ".tmp1-" + std::to_string(n));
  }
  return names;
}

struct planted_link {
  std::string path;    // from the staging root
  std::string target;  // what it holds
};

std::string link_target(const std::string& path) {
  std::string target(4096, '\0');
  const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
  return length < 0 ? std::string() : target.substr(0, static_cast<std::string::size_type>(length));
}

// A tree the member may write: her group's, setgid, group-writable, as a
// shared tree is kept.
void share_with_member(const staging_tree& tree) {
  ASSERT_TRUE(runs_here({"chgrp", "-R", member_gid, tree.root()}));
  ASSERT_TRUE(runs_here({"find", tree.root(), "-type", "d", "-exec", "chmod", "2775", "{}", "+"}));
}

TEST_F(RunTest, NamesPlantedAheadOfTheFirstProcessOfANamespaceAreNeitherFollowedNorRemoved) {
  if (::geteuid() != 0)
    SKIP_OR_FAIL_UNDER_CI("the member plants her links through setpriv, which needs root");
  if (std::getenv("VOVERODEDAZ_TEST_WRAPPER") != nullptr)
    GTEST_SKIP() << "the wrapper, not the tool, would be the namespace's first process";
  // A plain chroot (CI's fresh roots) can make no mount namespace, and so no
  // /proc of the namespace's own.
  if (!own_mounts_here())
    GTEST_SKIP() << "no mount namespace, and so no PID namespace's /proc, can be made here";
  if (!runs_here({"unshare", "--pid", "--fork", "--mount-proc", "true"}))
    SKIP_OR_FAIL_UNDER_CI("no PID namespace can be made here");
  tree.make_package();
  tree.make_dir(info);
  // What the links lead to: a file of root's that a write through them
  // would change, and a name where a create through them would make one.
  staging_tree outside;
  outside.write("kept", "root's own file\n");
  const std::string kept = outside.path("kept");
  const std::string absent = outside.path("absent");
  share_with_member(tree);

  std::vector<planted_link> planted;
  for (const auto& [directory, record] :
       std::vector<std::pair<std::string, std::string>>{{info, "Control"},
                                                        {info, "Copyright"},
                                                        {info, "Files"},
                                                        {db_dir, "Available"},
                                                        {db_dir, "Status"}}) {
    std::string script = "set -e";
    for (const std::string& name : foreseeable_names(record)) {
      const std::string target = planted.size() % 2 == 0 ? kept : absent;
      planted.push_back({directory, target});
      planted.back().path.append("/").append(name);
      script += "; ln -s '" + target + "' '" + tree.path(planted.back().path) + "'";
    }
    ASSERT_TRUE(runs_here({"setpriv", "--reuid=" + member_uid, "--regid=" + member_gid,
                           "--clear-groups", "sh", "-c", script}))
        << record;
  }

  run_options first_process;
  first_process.launcher = {"unshare", "--pid", "--fork", "--mount-proc"};
  const run_result result = tree.run(first_process);
  EXPECT_EQ(0, result.status);
  EXPECT_EQ(confirmation, result.out);
  EXPECT_EQ("", result.err);
  EXPECT_EQ(control_for("0.9.1"), tree.read(control_record));
  EXPECT_EQ(default_copyright, tree.read(copyright_record));
  EXPECT_EQ(std::string("Hoddrix\t0.9.1\tinstalled\t\tb"), tree.read(status_record_path));
  std::vector<std::string> planted_paths;
  for (const planted_link& link : planted) {
    planted_paths.push_back(link.path);
    EXPECT_EQ(link.target, link_target(tree.path(link.path))) << link.path;
  }
  std::sort(planted_paths.begin(), planted_paths.end());
  EXPECT_EQ(planted_paths, tree.hidden_files());
  EXPECT_EQ(std::string("root's own file\n"), outside.read("kept"));
  EXPECT_FALSE(outside.exists("absent"));
}

// A run under strace, its calls logged beside the tree, with getrandom
// refused as a kernel before 3.17 or a seccomp filter refuses it.
struct without_getrandom {
  std::string log;
  run_options options;
  without_getrandom(const staging_tree& tree, const std::string& dev_script)
      : log(tree.root() + ".strace") {
    options.launcher = {"strace", "-qq",
                        "-o",     log,
                        "-e",     "trace=getrandom,/^open(at)?$",
                        "-e",     "inject=getrandom:error=ENOSYS"};
    // In a mount namespace of its own, whose /dev is what the script makes;
    // unshare and the shell become the tool, in the one traced process.
    if (!dev_script.empty())
      options.launcher.insert(options.launcher.end(),
                              {"unshare", "-m", "sh", "-c", dev_script + " && exec \"$@\"", "sh"});
  }
  ~without_getrandom() { (void)std::remove(log.c_str()); }
  without_getrandom(const without_getrandom&) = delete;
  without_getrandom& operator=(const without_getrandom&) = delete;
  int urandom_opened() const {
    std::ifstream calls(log);
    int opened = 0;
    for (std::string line; std::getline(calls, line);)
      opened += (line.rfind("openat(AT_FDCWD, \"/dev/urandom\"", 0) == 0 ||
                 line.rfind("open(\"/dev/urandom\"", 0) == 0) &&
                line.find("= -1") == std::string::npos;
    return opened;
  }
};

// Without getrandom each name is drawn from /dev/urandom; without that too,
// or with something there that is not the kernel's device, no name is
// foreseeable instead: no temporary is made, and the record fails.
TEST_F(RunTest, ATemporarysNameIsDrawnFromTheKernelOrNotMadeAtAll) {
  if (const char* why = strace_unavailable())
    GTEST_SKIP() << why;
  tree.make_package();
  {
    const without_getrandom urandom(tree, "");
    expect_success(tree.run(urandom.options));
    EXPECT_EQ(5, urandom.urandom_opened());
  }
  // As the other rows that need a mount namespace: a plain chroot (CI's
  // fresh roots) and a user who is not root have none, CI or not.
  if (::geteuid() != 0 || !own_mounts_here())
    GTEST_SKIP() << "a /dev of the run's own needs root and a mount namespace";
  struct row {
    const char* name;
    std::string dev_script;
    int error;
  };
  const std::vector<row> rows = {
      {"no /dev/urandom", "mount -t tmpfs tmpfs /dev", ENOENT},
      {"a file at /dev/urandom",
       "mount -t tmpfs tmpfs /dev && echo 0123456789abcdef > /dev/urandom", ENODEV},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    staging_tree fresh;
    fresh.make_package();
    const without_getrandom refused(fresh, r.dev_script);
    const run_result result = fresh.run(refused.options);
    expect_failure_in(
        fresh, result, 254,
        line_about("Unable to create Hoddrix Info control file at '", control_record),
        "Cannot create a file in directory '" + info + "': " + std::strerror(r.error) + "\n");
    EXPECT_FALSE(fresh.exists(control_record));
  }
}

}  // namespace
