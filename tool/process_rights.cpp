#include "process_rights.hpp"

#include "unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#if defined(__linux__)
#include <linux/capability.h>
#include <sys/syscall.h>
#endif

namespace {

#if defined(__linux__)
// A read interrupted by a signal is made again, a few times: a signal that
// keeps coming (a profiling timer, a tracer) must not hold the run for
// ever, and the read's failure then stands as any other.
constexpr int interrupted_call_tries = 5;

// The effective set; none where the kernel will not say (a seccomp filter
// that refuses capget), which can only take rights away.
std::uint64_t effective_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0)
    return 0;
  return data[0].effective | (static_cast<std::uint64_t>(data[1].effective) << 32);
}
#endif

#if defined(__linux__)
// Reads the start of a file of /proc into `line`; false, with errno, where
// it cannot. Its errors decide who a record's owner is, so they fail it,
// but for ENOENT: no /proc, where nothing tells a namespace apart.
bool start_of(const char* path, std::string& line) {
  unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid())
    return false;
  char buffer[128];
  ssize_t got = -1;
  for (int tries = 0; tries < interrupted_call_tries && got < 0; ++tries) {
    got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno != EINTR)
      return false;
  }
  if (got < 0)
    return false;
  line.assign(buffer, static_cast<std::size_t>(got));
  return true;
}

// The decimal numbers at the start of `text`, up to the first byte that
// is neither a digit nor white space.
std::vector<unsigned long long> numbers_in(const std::string& text) {
  std::vector<unsigned long long> numbers;
  const char* at = text.c_str();
  for (;;) {
    while (*at == ' ' || *at == '\t' || *at == '\n')
      ++at;
    if (*at < '0' || *at > '9')
      return numbers;
    char* end = nullptr;
    numbers.push_back(std::strtoull(at, &end, 10));
    at = end;
  }
}

// Whether the map (/proc/self/uid_map or gid_map) maps every id to itself,
// as the first user namespace does: one line that says so.
bool maps_every_id(const char* map, bool& every) {
  std::string text;
  every = true;
  if (!start_of(map, text))
    return errno == ENOENT;
  every = numbers_in(text) == std::vector<unsigned long long>{0, 0, 0xffffffffull};
  return true;
}

// The overflow id in `path`; the kernel's default where it says nothing.
bool overflow_id(const char* path, unsigned& id) {
  std::string text;
  id = 65534;
  if (!start_of(path, text))
    return errno == ENOENT;
  const std::vector<unsigned long long> numbers = numbers_in(text);
  if (!numbers.empty() && numbers[0] < unknown_id)
    id = static_cast<unsigned>(numbers[0]);
  return true;
}

bool find_overflow_ids(overflow_ids& ids) {
  bool every_user = true;
  bool every_group = true;
  if (!maps_every_id("/proc/self/uid_map", every_user) ||
      !maps_every_id("/proc/self/gid_map", every_group))
    return false;
  if (!every_user && !overflow_id("/proc/sys/kernel/overflowuid", ids.user))
    return false;
  return every_group || overflow_id("/proc/sys/kernel/overflowgid", ids.group);
}
#else
bool find_overflow_ids(overflow_ids&) {
  return true;
}
#endif

}  // namespace

const process_rights& rights_of_process() {
  static const process_rights rights = [] {
#if defined(__linux__)
    const std::uint64_t held = effective_capabilities();
    const auto has = [&](int capability) { return ((held >> capability) & 1u) != 0; };
    return process_rights{has(CAP_CHOWN), has(CAP_FSETID), has(CAP_FOWNER)};
#else
    const bool root = ::geteuid() == 0;
    return process_rights{root, root, root};
#endif
  }();
  return rights;
}
// Read once it has been read whole.
bool overflow_ids_of_process(overflow_ids& ids) {
  static overflow_ids found;
  static bool known = false;
  if (!known)
    known = find_overflow_ids(found);
  ids = found;
  return known;
}
// Whether the process is a member of `group`, as the kernel asks it.
bool is_member(gid_t group) {
  if (::getegid() == group)
    return true;
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
  const int listed = count > 0 ? ::getgroups(count, groups.data()) : 0;
  return std::find(groups.begin(), groups.begin() + std::max(listed, 0), group) !=
         groups.begin() + std::max(listed, 0);
}

mode_t process_umask() {
  static const mode_t mask = [] {
    const mode_t found = ::umask(0);
    ::umask(found);
    return found;
  }();
  return mask;
}
