#include "record_directory.hpp"

#include "file_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <string>

namespace {

void note(failure_cause& cause, cause_kind kind, const std::string& path, int error = 0) {
  cause = {kind, path, error};
}

// Opens the directory `name` inside the one open at `parent_fd` (AT_FDCWD
// for the working directory). Without `follow`, a link there is refused.
// Sets `readable` to whether the descriptor can list, lock and sync.
int open_directory_at(int parent_fd, const std::string& name, bool follow, bool& readable) {
  const int flags = O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | flags);
  readable = fd >= 0;
#if defined(O_PATH)
  if (fd < 0 && errno == EACCES)
    fd = ::openat(parent_fd, name.c_str(), O_PATH | flags);
#elif defined(O_SEARCH)
  if (fd < 0 && errno == EACCES)
    fd = ::openat(parent_fd, name.c_str(), O_SEARCH | flags);
#endif
  return fd;
}

// Makes the entries of the directory open at `fd` durable. One that may
// only be searched answers no fsync: `beside`, a readable descriptor on its
// file system (-1 for none), then serves syncfs, which writes out the whole
// file system, that directory's entries among them. Where neither can be
// had, false with ENOTSUP: the sync is not done, and is not said to be.
bool sync_entries(int fd, bool readable, int beside) {
  if (readable)
    return sync_all(fd);
#if defined(__linux__)
  struct stat directory;
  struct stat other;
  if (beside >= 0 && ::fstat(fd, &directory) == 0 && ::fstat(beside, &other) == 0 &&
      directory.st_dev == other.st_dev) {
    while (::syncfs(beside) != 0)
      if (errno != EINTR)
        return false;
    return true;
  }
#else
  (void)fd;
  (void)beside;
#endif
  errno = ENOTSUP;
  return false;
}

// Whether `name` in the directory open at `parent_fd` is a symbolic link:
// an open that refuses links says so only as ELOOP or ENOTDIR, as it says of
// other things too.
bool is_link(int parent_fd, const std::string& name) {
  struct stat status;
  return ::fstatat(parent_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(status.st_mode);
}

// Why the directory `name`, inside the one open at `parent_fd`, and `path`
// from the working directory, could not be opened, after a mkdir of it that
// failed with `make_error` (0 for none).
void note_unopenable(failure_cause& cause, int parent_fd, const std::string& name,
                     const std::string& path, bool create, int make_error) {
  const int error = errno;
  if ((error == ELOOP || error == EMLINK || error == ENOTDIR) && is_link(parent_fd, name))
    note(cause, cause_kind::link_on_path, path);
  else if (error == ENOENT && create && make_error != 0)
    note(cause, cause_kind::directory_unmakeable, path, make_error);
  else if (error == ENOENT)
    note(cause, cause_kind::directory_missing, path);
  else if (error == ENOTDIR)
    note(cause, cause_kind::not_a_directory, path);
  else
    note(cause, cause_kind::directory_unopenable, path, error);
}

// The link `name` in the directory open at `parent_fd` as it stands now:
// its owner and what it holds, both read from one inode, so that a link
// swapped in between cannot lend another's target the first one's owner.
// Off Linux the name is asked twice, and a link changed between is refused.
bool read_link(int parent_fd, const std::string& name, uid_t& owner, std::string& target) {
  struct stat status;
#if defined(__linux__) && defined(O_PATH)
  const unique_fd link(::openat(parent_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!link.valid() || ::fstat(link.get(), &status) != 0)
    return false;
  const int from = link.get();
  const char* const at = "";
#else
  if (::fstatat(parent_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  const int from = parent_fd;
  const char* const at = name.c_str();
#endif
  if (!S_ISLNK(status.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  target.assign(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 255) + 1, '\0');
  const ssize_t length = ::readlinkat(from, at, target.data(), target.size());
  if (length < 0)
    return false;
  target.resize(static_cast<std::size_t>(length));
  owner = status.st_uid;
#if !(defined(__linux__) && defined(O_PATH))
  struct stat again;
  if (::fstatat(parent_fd, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
      again.st_ino != status.st_ino || again.st_dev != status.st_dev) {
    errno = ELOOP;
    return false;
  }
#endif
  return true;
}

// Who could have put something at a name on the way into the tree: the
// owners of the directories passed so far, from the working directory on,
// where each may be written by its owner alone; anyone at all once one may
// be written by others (its group or other class may write, which a named
// entry of its ACL shows there too).
struct planters {
  bool anyone = false;
  std::vector<uid_t> owners;
  void pass(const struct stat& directory) {
    anyone = anyone || (directory.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    owners.push_back(directory.st_uid);
  }
};

// Linux follows a link in a sticky, world-writable directory only where its
// owner is the follower or the directory's (fs.protected_symlinks): whoever
// else owns it could have sent the run anywhere anyway. Here the link's
// owner must own every directory on the way to it, so that nobody but her
// could have planted anything there: a member of a shared tree who owns
// only `Apps`, inside root's staging root, still chose where it leads, and
// root's run must not write another tree's records for her.
bool trusted_owner(uid_t owner, const planters& before) {
  if (owner == ::geteuid() || owner == 0)
    return true;
  return !before.anyone &&
         std::all_of(before.owners.begin(), before.owners.end(),
                     [&](uid_t directory_owner) { return directory_owner == owner; });
}

// Opens the directory the link `name` leads to, where its owner is
// trusted; `shown` is the link's path, for the cause.
unique_fd follow_trusted_link(int parent_fd, const std::string& name, const std::string& shown,
                              const planters& before, bool& readable, failure_cause& cause) {
  uid_t owner = 0;
  std::string target;
  if (!read_link(parent_fd, name, owner, target)) {
    note(cause, cause_kind::directory_unopenable, shown, errno);
    return unique_fd();
  }
  if (!trusted_owner(owner, before)) {
    cause = failure_cause(cause_kind::link_untrusted, shown).with("{target}", target);
    return unique_fd();
  }
  // A relative target is relative to the link's directory, as the kernel
  // reads it.
  unique_fd fd(open_directory_at(parent_fd, target, true, readable));
  if (!fd.valid())
    note_unopenable(cause, parent_fd, name, shown, false, 0);
  return fd;
}

bool note_identity(std::vector<held_identity>& identities, int fd) {
  struct stat status;
  if (::fstat(fd, &status) != 0)
    return false;
  identities.push_back({status.st_dev, status.st_ino});
  return true;
}

// Walks `components` (joined by "/") down from `start_fd`, which stays open
// and is the directory `start_path`, refusing a link at every step and, with
// `create`, making what is missing just before it is opened. A directory
// that gains an entry is synced, so the entry is as durable as the records
// below it will be; one that cannot be read cannot be synced and is left as
// it is. Returns the last directory's descriptor, or none with `cause` set.
unique_fd open_components(int start_fd, const std::string& start_path,
                          const std::string& components, bool create, bool& readable,
                          std::vector<held_identity>& identities, failure_cause& cause) {
  unique_fd reached;  // the deepest directory opened so far
  int fd = start_fd;
  std::string path = start_path;
  std::string::size_type begin = 0;
  while (begin <= components.size()) {
    std::string::size_type end = components.find('/', begin);
    if (end == std::string::npos)
      end = components.size();
    const std::string name = components.substr(begin, end - begin);
    const std::string parent_path = path;
    path += "/" + name;
    int make_error = 0;
    bool made = false;
    if (create && ::mkdirat(fd, name.c_str(), 0777) == 0)
      made = true;
    else if (create && errno != EEXIST)  // an existing directory is what is hoped for
      make_error = errno;
    const bool parent_readable = readable;
    unique_fd next(open_directory_at(fd, name, false, readable));
    if (!next.valid()) {
      note_unopenable(cause, fd, name, path, create, make_error);
      return unique_fd();
    }
    // The new entry is made durable in its parent, through the directory
    // itself where the parent may only be searched.
    if (made && !sync_entries(fd, parent_readable, readable ? next.get() : -1)) {
      note(cause, cause_kind::directory_unsyncable, parent_path, errno);
      return unique_fd();
    }
    if (!note_identity(identities, next.get())) {
      note(cause, cause_kind::directory_unopenable, path, errno);
      return unique_fd();
    }
    reached = std::move(next);
    fd = reached.get();
    begin = end + 1;
  }
  return reached;
}

}  // namespace
bool open_tree_start(record_directory& opened, const std::string& path) {
  opened.path = path;
  opened.identities.clear();
  unique_fd reached;
  int fd = AT_FDCWD;
  std::string::size_type begin = 0;
  planters before;
  struct stat directory;
  if (::stat(".", &directory) != 0) {
    note(opened.cause, cause_kind::directory_unopenable, ".", errno);
    return false;
  }
  if (!path.empty() && path[0] == '/') {
    reached = unique_fd(open_directory_at(AT_FDCWD, "/", false, opened.readable));
    if (!reached.valid()) {
      note(opened.cause, cause_kind::directory_unopenable, "/", errno);
      return false;
    }
    fd = reached.get();
    begin = 1;
    if (::fstat(fd, &directory) != 0) {
      note(opened.cause, cause_kind::directory_unopenable, "/", errno);
      return false;
    }
  }
  before.pass(directory);
  while (begin <= path.size()) {
    std::string::size_type end = path.find('/', begin);
    if (end == std::string::npos)
      end = path.size();
    const std::string name = path.substr(begin, end - begin);
    const std::string shown = path.substr(0, end);
    unique_fd next(open_directory_at(fd, name, false, opened.readable));
    if (!next.valid() && (errno == ELOOP || errno == EMLINK || errno == ENOTDIR) &&
        is_link(fd, name))
      next = follow_trusted_link(fd, name, shown, before, opened.readable, opened.cause);
    else if (!next.valid())
      note_unopenable(opened.cause, fd, name, shown, false, 0);
    if (!next.valid())
      return false;
    if (!note_identity(opened.identities, next.get()) || ::fstat(next.get(), &directory) != 0) {
      note(opened.cause, cause_kind::directory_unopenable, shown, errno);
      return false;
    }
    before.pass(directory);
    reached = std::move(next);
    fd = reached.get();
    begin = end + 1;
  }
  opened.fd = std::move(reached);
  return true;
}

namespace {

bool open_below(record_directory& opened, const record_directory& start, const std::string& below,
                bool create) {
  opened.path = start.path + "/" + below;
  opened.readable = start.readable;
  opened.identities = start.identities;
  opened.fd = open_components(start.fd.get(), start.path, below, create, opened.readable,
                              opened.identities, opened.cause);
  return opened.fd.valid();
}

}  // namespace

bool open_record_directory(record_directory& opened, const record_directory& start,
                           const std::string& below) {
  return open_below(opened, start, below, false);
}

bool same_directories(const record_directory& held, const record_directory& again) {
  return held.identities == again.identities;
}

bool make_record_directory(record_directory& opened, const record_directory& parent,
                           const std::string& below) {
  return open_below(opened, parent, below, true);
}

bool sync_record_directory(const record_directory& directory, const record_directory& beside) {
  return sync_entries(directory.fd.get(), directory.readable,
                      beside.readable ? beside.fd.get() : -1);
}
