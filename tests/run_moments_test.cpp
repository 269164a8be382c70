// Who may reach a record while its temporary is being given the earlier
// record's access: every state the temporary passes through, judged by the
// kernel's rule against the finished record, and a real process of the
// shared tree trying to open it for writing at each step.
#include "run_fixture.hpp"

#include "kernel_access_model.hpp"

#if defined(__linux__)

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace km = kernel_model;

#if defined(ACCESS_MOMENTS_LIBRARY)
const char* const access_log_library = ACCESS_MOMENTS_LIBRARY;
#else
const char* const access_log_library = "";  // never preloaded: see preload_unavailable
#endif

// The shared tree: group 3000, whose directories and records are 2001's.
constexpr uid_t maintainer = 2001;
constexpr gid_t share = 3000;
// Someone of the share whom no record names, and the group each judged
// process has as its own, which no record names either.
constexpr unsigned member = 2004;
constexpr unsigned outsider = 2999;
constexpr unsigned unnamed_group = 3999;

bool acl_tools_here() {
  return runs_here({"setfacl", "--version"});
}

void give(const std::string& path, uid_t owner, gid_t group) {
  ASSERT_EQ(0, ::lchown(path.c_str(), owner, group)) << path;
}

// A tree whose database directories are 2001:3000, setgid and 2775, and
// whose records are 2001:3000 and 0664, but for Control, which gets
// `control_mode` and the entries `control_acl` (for setfacl -n -m, or
// null). Its Info directory gets the default entries `default_acl`, or
// none.
void share_tree(staging_tree& tree, mode_t control_mode, const char* control_acl,
                const char* default_acl) {
  make_package_with_earlier_records(tree);
  tree.chmod(".", 0755);
  const std::string info = std::string(db_dir) + "/Info/Hoddrix";
  for (const std::string& directory : {std::string(db_dir), std::string(db_dir) + "/Info", info}) {
    give(tree.path(directory), maintainer, share);
    tree.chmod(directory, 02775);
  }
  for (const char* record : record_paths) {
    give(tree.path(record), maintainer, share);
    tree.chmod(record, record == control_record ? control_mode : 0664);
  }
  if (control_acl != nullptr) {
    ASSERT_TRUE(runs_here({"setfacl", "-n", "-m", control_acl, tree.path(control_record)}));
  }
  if (default_acl != nullptr) {
    ASSERT_TRUE(runs_here({"setfacl", "-m", default_acl, tree.path(info)}));
  }
}

std::string acl_attribute(const std::string& path) {
  std::string acl(4096, '\0');
  const ssize_t got = ::getxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size());
  return got < 0 ? std::string() : acl.substr(0, static_cast<std::size_t>(got));
}

// What the kernel reads of the file at `path`.
km::file kernel_view(const std::string& path) {
  const struct stat status = status_of(path);
  return {status.st_uid, status.st_gid, status.st_mode & 07777u,
          km::entries_of(acl_attribute(path))};
}

std::string shown(const km::file& f) {
  std::ostringstream out;
  out << f.owner << ":" << f.group << " " << std::oct << f.mode << std::dec;
  for (const km::entry& e : f.acl) {
    const char* tag = e.tag == km::user_obj    ? "u:"
                      : e.tag == km::user      ? "u:"
                      : e.tag == km::group_obj ? "g:"
                      : e.tag == km::group     ? "g:"
                      : e.tag == km::mask      ? "m:"
                                               : "o:";
    out << " " << tag;
    if (e.tag == km::user || e.tag == km::group)
      out << e.id;
    out << ":" << ((e.permissions & 4) != 0 ? "r" : "-") << ((e.permissions & 2) != 0 ? "w" : "-")
        << ((e.permissions & 1) != 0 ? "x" : "-");
  }
  return out.str();
}

bool same(const km::file& a, const km::file& b) {
  const auto same_entry = [](const km::entry& x, const km::entry& y) {
    return x.tag == y.tag && x.permissions == y.permissions && x.id == y.id;
  };
  return a.owner == b.owner && a.group == b.group && a.mode == b.mode &&
         std::equal(a.acl.begin(), a.acl.end(), b.acl.begin(), b.acl.end(), same_entry);
}

// One state of a temporary, as the access log wrote it after a call.
struct moment {
  std::string call;
  std::string temporary;
  km::file state;
};

std::vector<moment> moments_logged(const std::string& log) {
  std::vector<moment> moments;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    moment m;
    std::string acl_hex;
    words >> m.call >> m.temporary >> m.state.owner >> m.state.group >> std::oct >> m.state.mode >>
        std::dec >> acl_hex;
    std::string acl;
    for (std::size_t i = 0; acl_hex != "-" && i + 1 < acl_hex.size(); i += 2)
      acl.push_back(static_cast<char>(std::stoul(acl_hex.substr(i, 2), nullptr, 16)));
    m.state.acl = km::entries_of(acl);
    moments.push_back(m);
  }
  return moments;
}

// The record a temporary stands for, by its name (".Control.tmp4242").
const char* record_of(const std::string& temporary) {
  const std::string name = temporary.substr(1, temporary.find(".tmp") - 1);
  for (const char* record : record_paths) {
    const std::string path = record;
    if (path.compare(path.size() - name.size() - 1, std::string::npos, "/" + name) == 0)
      return record;
  }
  return nullptr;
}

// Everyone whom any of `files` might let in: each user they name and an
// outsider, in each combination of the groups they name; all but the
// runner, who owns the temporary and may change its access anyway.
std::vector<km::process> everyone_named(const std::vector<km::file>& files, unsigned runner) {
  std::set<unsigned> users = {outsider, member};
  std::set<unsigned> groups = {share};
  for (const km::file& f : files) {
    users.insert(f.owner);
    groups.insert(f.group);
    for (const km::entry& e : f.acl) {
      if (e.tag == km::user)
        users.insert(e.id);
      else if (e.tag == km::group)
        groups.insert(e.id);
    }
  }
  users.erase(runner);
  const std::vector<unsigned> named(groups.begin(), groups.end());
  std::vector<km::process> everyone;
  for (const unsigned user : users)
    for (unsigned set = 0; set < (1u << named.size()); ++set) {
      km::process p{user, {unnamed_group}};
      for (std::size_t bit = 0; bit < named.size(); ++bit)
        if ((set & (1u << bit)) != 0)
          p.groups.push_back(named[bit]);
      everyone.push_back(p);
    }
  return everyone;
}

std::string shown(const km::process& p, unsigned want) {
  std::ostringstream out;
  out << "user " << p.user << " in groups";
  for (const unsigned g : p.groups)
    out << " " << g;
  out << " asking " << ((want & 4) != 0 ? "r" : "") << ((want & 2) != 0 ? "w" : "")
      << ((want & 1) != 0 ? "x" : "");
  return out.str();
}

// Each moment that grants someone but the runner a request the finished
// record refuses, said on one line.
std::vector<std::string> gains(const std::vector<moment>& moments,
                               const std::map<std::string, km::file>& finished, unsigned runner) {
  std::vector<km::file> files;
  files.reserve(moments.size() + finished.size());
  for (const moment& m : moments)
    files.push_back(m.state);
  for (const auto& [record, f] : finished)
    files.push_back(f);
  const std::vector<km::process> everyone = everyone_named(files, runner);
  std::vector<std::string> found;
  for (const moment& m : moments) {
    const km::file& end = finished.at(record_of(m.temporary));
    for (const km::process& p : everyone)
      for (unsigned want = 1; want <= 7; ++want)
        if (km::grants(m.state, p, want) && !km::grants(end, p, want))
          found.push_back("after " + m.call + " of " + m.temporary + " (" + shown(m.state) + "), " +
                          shown(p, want) + " is granted what " + shown(end) + " refuses");
  }
  return found;
}

struct moments_row {
  const char* what;
  mode_t control_mode;
  const char* control_acl;
  const char* default_acl;
  std::vector<std::string> runner;  // a setpriv launcher, or empty: root
  unsigned runner_user;
};

// The runner of the rows whose owner cannot be kept: a member of the share,
// named in Control's ACL so that it may write the record.
const std::vector<std::string> share_member_runner = {"setpriv", "--reuid=2002", "--regid=3000",
                                                      "--groups=3000", "--"};

const std::vector<moments_row>& moments_rows() {
  static const std::vector<moments_row> rows = {
      {"a mask wider than the owning group's entry, owner and group kept",
       0660,
       "u::rw-,u:2003:rw-,g::r--,m::rw-,o::---",
       nullptr,
       {},
       0},
      {"a named entry that refuses someone whom other lets write",
       0666,
       "u::rw-,u:2004:r--,g::r--,m::rw-,o::rw-",
       nullptr,
       {},
       0},
      {"no ACL, in a directory whose default ACL names a user",
       0640,
       nullptr,
       "d:u:2006:rw-",
       {},
       0},
      {"an owner that cannot be kept, the runner a member of the group", 0660,
       "u::rw-,u:2002:rw-,u:2003:rw-,g::r--,m::rw-,o::---", nullptr, share_member_runner, 2002},
  };
  return rows;
}

// From the temporary's creation to its rename, nobody but the runner may
// do with it anything that the finished record refuses them.
TEST_F(RunTest, NoMomentOfATemporaryGrantsMoreThanItsFinishedRecord) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "a shared tree of other users needs root to set up";
  if (const char* why = preload_unavailable())
    GTEST_SKIP() << why;
  if (!acl_tools_here() || !installed("setpriv"))
    GTEST_SKIP() << "setfacl and setpriv (Debian's acl and util-linux) are needed";
  for (const moments_row& r : moments_rows()) {
    SCOPED_TRACE(r.what);
    staging_tree fresh;
    share_tree(fresh, r.control_mode, r.control_acl, r.default_acl);
    // Where the runner, whoever it is, may append to it.
    const std::string log = fresh.path("moments.log");
    std::ofstream(log).close();
    ASSERT_EQ(0, ::chmod(log.c_str(), 0666));
    run_options logged;
    logged.launcher = r.runner;
    logged.launched_as_another = !r.runner.empty();
    logged.preload = access_log_library;
    logged.environment["VOVERODEDAZ_ACCESS_LOG"] = log;
    const run_result result = fresh.run(logged);
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_EQ(confirmation, result.out);
    std::map<std::string, km::file> finished;
    for (const char* record : record_paths)
      finished[record] = kernel_view(fresh.path(record));
    const std::vector<moment> moments = moments_logged(log);
    // The log is whole: each record's temporary was seen made, and its
    // last state is the record's.
    std::map<std::string, km::file> last;
    for (const moment& m : moments) {
      ASSERT_NE(nullptr, record_of(m.temporary)) << m.temporary;
      last[record_of(m.temporary)] = m.state;
    }
    for (const char* record : record_paths) {
      ASSERT_EQ(1u, last.count(record)) << record << ": no moment logged";
      EXPECT_TRUE(same(finished[record], last[record]))
          << record << " is " << shown(finished[record]) << ", its last logged moment "
          << shown(last[record]);
    }
    const std::vector<std::string> found = gains(moments, finished, r.runner_user);
    std::string first_few;
    for (std::size_t i = 0; i < found.size() && i < 5; ++i)
      first_few += found[i] + "\n";
    EXPECT_EQ(0u, found.size()) << found.size() << " gains, the first of them:\n" << first_few;
  }
}

// What a process's tries to open a record's temporary for writing met.
struct tries {
  int opened = 0;
  int refused = 0;  // EACCES
  int gone = 0;     // ENOENT: renamed or removed between the listing and the open
  int other = 0;
  int other_error = 0;
};

// A child trying, as `who`, to open for writing each temporary of the
// record `name` in `directory`, found by listing it, over and over until it
// is told to stop; then it reports what its tries met.
class writing_attempts {
 public:
  writing_attempts(const std::string& directory, const std::string& name, const km::process& who);
  writing_attempts(const writing_attempts&) = delete;
  writing_attempts& operator=(const writing_attempts&) = delete;
  ~writing_attempts() { (void)stop(); }

  bool started() const { return child_ > 0; }
  // Stops the child and says whether it reported; `met` holds its report.
  bool stop();
  tries met;

 private:
  [[noreturn]] void keep_trying(const std::string& directory, const std::string& name,
                                const km::process& who, int stop_fd, int report_fd);
  pid_t child_ = -1;
  int stop_fd_ = -1;
  int report_fd_ = -1;
};

writing_attempts::writing_attempts(const std::string& directory, const std::string& name,
                                   const km::process& who) {
  int stop[2];
  int report[2];
  if (::pipe(stop) != 0)
    return;
  if (::pipe(report) != 0) {
    ::close(stop[0]);
    ::close(stop[1]);
    return;
  }
  child_ = ::fork();
  if (child_ == 0) {
    ::close(stop[1]);
    ::close(report[0]);
    keep_trying(directory, name, who, stop[0], report[1]);
  }
  ::close(stop[0]);
  ::close(report[1]);
  stop_fd_ = stop[1];
  report_fd_ = report[0];
}

bool writing_attempts::stop() {
  if (child_ <= 0)
    return false;
  ::close(stop_fd_);
  const bool reported = ::read(report_fd_, &met, sizeof met) == static_cast<ssize_t>(sizeof met);
  ::close(report_fd_);
  ::waitpid(child_, nullptr, 0);
  child_ = -1;
  return reported;
}

void writing_attempts::keep_trying(const std::string& directory, const std::string& name,
                                   const km::process& who, int stop_fd, int report_fd) {
  const std::vector<gid_t> groups(who.groups.begin(), who.groups.end());
  if (::setgroups(groups.size(), groups.data()) != 0 ||
      ::setresgid(groups[0], groups[0], groups[0]) != 0 ||
      ::setresuid(who.user, who.user, who.user) != 0)
    ::_exit(1);
  const std::string prefix = "." + name + ".tmp";
  tries found;
  for (;;) {
    struct pollfd stop = {stop_fd, POLLIN, 0};
    if (::poll(&stop, 1, 0) != 0)
      break;
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) {
      ++found.other;
      found.other_error = errno;
      continue;
    }
    // One thread, one listing: readdir is safe here, and readdir_r is deprecated.
    // cppcheck-suppress readdirCalled
    for (const dirent* entry; (entry = ::readdir(listing)) != nullptr;) {
      if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0)
        continue;
      const int fd = ::openat(::dirfd(listing), entry->d_name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        ++found.opened;
        ::close(fd);
      } else if (errno == EACCES) {
        ++found.refused;
      } else if (errno == ENOENT) {
        ++found.gone;
      } else {
        ++found.other;
        found.other_error = errno;
      }
    }
    ::closedir(listing);
  }
  ::_exit(::write(report_fd, &found, sizeof found) == static_cast<ssize_t>(sizeof found) ? 0 : 1);
}

// The same rows with the kernel as the judge: the run is held a moment after
// each call that changes the temporary's access, and a member of the share,
// whom the finished Control refuses writing, tries to open the temporary for
// writing all the while.
TEST_F(RunTest, AMemberOfTheShareCannotOpenATemporaryForWritingAtAnyStep) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "a shared tree of other users needs root to set up";
  if (const char* why = strace_unavailable())
    GTEST_SKIP() << why;
  if (!acl_tools_here() || !installed("setpriv"))
    GTEST_SKIP() << "setfacl and setpriv (Debian's acl and util-linux) are needed";
  const km::process prober{member, {share}};
  for (const moments_row& r : moments_rows()) {
    if (r.default_acl != nullptr)
      continue;  // nobody of the share is named there
    SCOPED_TRACE(r.what);
    staging_tree fresh;
    share_tree(fresh, r.control_mode, r.control_acl, r.default_acl);
    writing_attempts attempts(fresh.path(std::string(db_dir) + "/Info/Hoddrix"), "Control", prober);
    ASSERT_TRUE(attempts.started());
    run_options held;
    held.launcher = {"strace", "-qq",
                     "-o",     "/dev/null",
                     "-e",     "trace=fchmod,fchown,fsetxattr,fremovexattr",
                     "-e",     "inject=fchmod,fchown,fsetxattr,fremovexattr:delay_exit=200000"};
    held.launcher.insert(held.launcher.end(), r.runner.begin(), r.runner.end());
    held.launched_as_another = !r.runner.empty();
    const run_result result = fresh.run(held);
    const bool reported = attempts.stop();
    const tries& met = attempts.met;
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_NE(earlier(control_record), fresh.read(control_record));
    ASSERT_TRUE(reported) << "the trying process could not become user " << member;
    EXPECT_FALSE(km::grants(kernel_view(fresh.path(control_record)), prober, 2));
    EXPECT_EQ(0, met.opened) << "opened for writing " << met.opened << " times";
    EXPECT_EQ(0, met.other) << std::strerror(met.other_error);
    EXPECT_LT(0, met.refused) << "no try met the temporary: nothing was judged";
  }
}

}  // namespace

#else

// The moments are seen by a preloaded library and judged as Linux judges.
TEST(RunMoments, IsLinuxOnly) {
  GTEST_SKIP() << "ACLs and the access log's interposed calls are Linux's and glibc's";
}

#endif
