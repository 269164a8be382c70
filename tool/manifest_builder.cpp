#include "manifest_builder.hpp"

#include "failure_cause.hpp"
#include "message_template.hpp"
#include "record_directory.hpp"
#include "riscos_name.hpp"
#include "unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#endif
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

// With a 32-bit off_t or ino_t, readdir and stat fail with EOVERFLOW on large
// file systems and under qemu-user, and whole subtrees would go unlisted.
static_assert(sizeof(off_t) >= 8 && sizeof(ino_t) >= 8,
              "build with 64-bit file offsets (_FILE_OFFSET_BITS=64)");

// glibc's getdents64 reads a listing straight into the walk's buffer, with no
// DIR and none of the fstat that opendir makes; elsewhere readdir serves, and
// a build for the portable listing takes readdir on glibc too, to test it.
#if defined(__linux__) && defined(__GLIBC__) && !defined(VOVERODEDAZ_PORTABLE_LISTING) && \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 30))
#define VOVERODEDAZ_GETDENTS64 1
#endif

namespace {

constexpr std::string::size_type text_chunk = std::string::size_type{1024} * 1024;

// Well below any descriptor limit a run meets, and deeper than most trees,
// so that reopening an ancestor is a rare event; a limit lower still is met
// by evicting more (see open_below).
constexpr std::size_t held_directory_budget = 16;

constexpr std::size_t listing_buffer_size = std::size_t{256} * 1024;

// A finished directory's slot keeps buffers up to about this many bytes for
// the next directory at its depth; larger ones are given back, so memory
// follows the listings still pending, not the widest one seen at each depth.
constexpr std::size_t kept_listing_bytes = std::size_t{64} * 1024;

// What tells a directory from one made later at its place: the device and
// inode, and, where the file system keeps it, the birth time, since a
// directory removed and made again at once may get the same inode number
// (ext4 gives it).
struct directory_identity {
  dev_t device;
  ino_t inode;
  bool born_known;
  std::int64_t born_seconds;
  std::uint32_t born_nanoseconds;
};

#if defined(__linux__) && defined(STATX_BTIME)
// overlayfs gives a directory a new birth time when it copies it up from
// its lower layer, as any write inside it does, while the inode number
// stays: there birth time does not tell one directory from another.
bool birth_time_changes_on_copy_up(int fd) {
  constexpr decltype(statfs::f_type) overlayfs_magic = 0x794c7630;
  struct statfs file_system;
  return ::fstatfs(fd, &file_system) == 0 && file_system.f_type == overlayfs_magic;
}
#endif

bool identity_of(int fd, directory_identity& identity) {
#if defined(__linux__) && defined(STATX_BTIME)
  struct statx extended;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &extended) == 0) {
    identity.device = makedev(extended.stx_dev_major, extended.stx_dev_minor);
    identity.inode = extended.stx_ino;
    identity.born_known =
        (extended.stx_mask & STATX_BTIME) != 0 && !birth_time_changes_on_copy_up(fd);
    identity.born_seconds = extended.stx_btime.tv_sec;
    identity.born_nanoseconds = extended.stx_btime.tv_nsec;
    return true;
  }
  // A kernel without statx, or a sandbox that forbids it, still has fstat.
  if (errno != ENOSYS && errno != EPERM)
    return false;
#endif
  struct stat status;
  if (::fstat(fd, &status) != 0)
    return false;
  identity = {status.st_dev, status.st_ino, false, 0, 0};
  return true;
}

bool same_identity(const directory_identity& a, const directory_identity& b) {
  return a.device == b.device && a.inode == b.inode &&
         (!a.born_known || !b.born_known ||
          (a.born_seconds == b.born_seconds && a.born_nanoseconds == b.born_nanoseconds));
}

// One entry of a listing: its translated name lies in its directory's
// arena, so a listing costs two allocations, not one per entry.
struct listed_entry {
  std::size_t offset;
  translated_name name;
  bool directory;
};

// A directory on the walk's stack: its listing, sorted, and how far the walk
// has gone through it. `fd` is -1 while evicted; its identity is known from
// the moment it is, so that its reopening can be checked.
struct walked_directory {
  std::string arena;
  std::vector<listed_entry> entries;
  std::size_t next = 0;
  std::size_t last_added = 0;  // one past the entry last added, 0 for none
  std::size_t line_feeds = 0;  // names left out for holding a line feed
  unique_fd fd;
  bool identity_known = false;
  directory_identity identity{};
  std::string::size_type path_length = 0;    // of its host path in the walk's `path`
  std::string::size_type prefix_length = 0;  // of its prefix in the walk's `prefix`
  manifest::mark start{};
  std::string::size_type warnings_start = 0;  // the walk's warnings before it was entered

  std::string_view key(const listed_entry& entry) const {
    return std::string_view(arena).substr(entry.offset, entry.name.key_length);
  }
  std::string host_name(const listed_entry& entry) const {
    return host_name_of(std::string_view(arena).substr(
        entry.offset, entry.directory ? entry.name.name_length : entry.name.text_length));
  }
};

// Stands for a reopened directory found to be another, where an errno
// would stand for one that could not be reopened.
constexpr int another_directory = -1;

// Why a directory is left out, in the packager's terms.
std::string why_unlistable(int error) {
  if (error == another_directory)
    return "it is no longer the directory the walk entered";
  // Opened without following links: one there now gives ELOOP (EMLINK on
  // FreeBSD), whose own text would speak of too many levels of links.
  if (error == ENOTDIR || error == ELOOP || error == EMLINK)
    return "it is no longer a directory";
  return std::strerror(error);
}

// A directory that could not be listed for want of memory is not a
// directory to skip: the run ends as it does when any allocation fails.
void report_unlistable(std::string& warnings, int error, const std::string& directory) {
  if (error == ENOMEM)
    throw std::bad_alloc();
  warnings += warning_line(walk_warning::unlistable_cause, directory, why_unlistable(error));
  warnings += warning_line(walk_warning::unlistable, directory);
}

enum class entry_type { file, directory, unknown };

// Some file systems (XFS without ftype, several network and FUSE ones) leave
// the type out of the listing; only then is the entry itself asked, relative
// to the listing so that no path length limit applies.
entry_type type_of(int directory_fd, const char* name, unsigned char listed_type) {
  if (listed_type != DT_UNKNOWN)
    return listed_type == DT_DIR ? entry_type::directory : entry_type::file;
  struct stat status;
  if (::fstatat(directory_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
    return entry_type::unknown;
  return S_ISDIR(status.st_mode) ? entry_type::directory : entry_type::file;
}

// Takes one entry of a listing into `directory`. Returns the error that
// makes the listing incomplete, or 0.
int take_entry(walked_directory& directory, const char* name, unsigned char listed_type) {
  if (name[0] == '.')
    return 0;
  const std::string_view host_name(name);
  // The Files record holds one name per line, and RISC OS names cannot hold
  // a line feed: such a name would forge lines of its own.
  if (host_name.find('\n') != std::string_view::npos) {
    ++directory.line_feeds;
    return 0;
  }
  const entry_type type = type_of(directory.fd.get(), name, listed_type);
  // An entry removed since the listing was read is simply not there; the
  // rest of the listing stands.
  if (type == entry_type::unknown && errno == ENOENT)
    return 0;
  if (type == entry_type::unknown)
    return errno == 0 ? EIO : errno;
  const bool is_directory = type == entry_type::directory;
  const std::size_t offset = directory.arena.size();
  directory.entries.push_back(
      {offset, append_translation(directory.arena, host_name, is_directory), is_directory});
  return 0;
}

#ifdef VOVERODEDAZ_GETDENTS64
int read_entries(walked_directory& directory, char* buffer) {
  for (;;) {
    const ssize_t got = ::getdents64(directory.fd.get(), buffer, listing_buffer_size);
    if (got == 0)
      return 0;
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    for (ssize_t at = 0; at < got;) {
      const char* record = buffer + at;
      unsigned short record_length;
      std::memcpy(&record_length, record + offsetof(struct dirent64, d_reclen),
                  sizeof record_length);
      at += record_length;
      const unsigned char listed_type =
          static_cast<unsigned char>(record[offsetof(struct dirent64, d_type)]);
      if (const int error =
              take_entry(directory, record + offsetof(struct dirent64, d_name), listed_type))
        return error;
    }
  }
}
#else
int read_entries(walked_directory& directory, char*) {
  // fdopendir takes over the descriptor it is given, and the walk keeps its own.
  unique_fd listing_fd(::dup(directory.fd.get()));
  if (!listing_fd.valid())
    return errno;
  DIR* listing = ::fdopendir(listing_fd.get());
  if (listing == nullptr)
    return errno;
  listing_fd.release();  // the listing's own now, closed with it
  int error = 0;
  for (;;) {
    errno = 0;
    // One thread, one listing: readdir is safe here, and readdir_r is deprecated.
    // cppcheck-suppress readdirCalled
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      // The end of a listing and a failure part-way both return null; only
      // the failure sets errno.
      error = errno;
      break;
    }
    error = take_entry(directory, entry->d_name, entry->d_type);
    if (error != 0)
      break;
  }
  ::closedir(listing);
  return error;
}
#endif

// The lines about the names of a directory that was walked whole.
void warn_about_names(std::string& warnings, const walked_directory& directory,
                      std::string_view path) {
  for (std::size_t i = 0; i < directory.line_feeds; ++i)
    warnings += warning_line(walk_warning::line_feed, path);
  for (const listed_entry& entry : directory.entries) {
    if (entry.name.name_length == 0 || (entry.name.flags & holds_reserved) != 0)
      warnings += warning_line(walk_warning::unusable_name, path, directory.host_name(entry));
    if ((entry.name.flags & untyped_suffix) != 0)
      warnings += warning_line(walk_warning::untyped_suffix, path, directory.host_name(entry));
  }
  if (directory.entries.size() < 2)
    return;
  std::vector<name_to_check> names;
  names.reserve(directory.entries.size());
  for (const listed_entry& entry : directory.entries)
    names.push_back({std::string_view(directory.arena).substr(entry.offset, entry.name.name_length),
                     entry.name.folded_hash});
  std::vector<std::vector<std::string>> groups;
  for (const std::vector<std::size_t>& group : clash_groups(names)) {
    std::vector<std::string> hosts;
    hosts.reserve(group.size());
    for (const std::size_t at : group)
      hosts.push_back(directory.host_name(directory.entries[at]));
    std::sort(hosts.begin(), hosts.end());
    groups.push_back(std::move(hosts));
  }
  std::sort(groups.begin(), groups.end());
  for (const std::vector<std::string>& hosts : groups)
    for (std::size_t i = 1; i < hosts.size(); ++i)
      warnings += warning_line(walk_warning::one_name, path, hosts[i - 1], hosts[i]);
}

// 0 when the directory open at `fd` is the one the walk entered as
// `directory`; otherwise another_directory, or the errno of asking.
int difference_from(const walked_directory& directory, int fd) {
  directory_identity found;
  if (!directory.identity_known)
    return another_directory;
  if (!identity_of(fd, found))
    return errno != 0 ? errno : EIO;
  return same_identity(directory.identity, found) ? 0 : another_directory;
}

}  // namespace

// The walk: an explicit stack of directories, the deepest last, each holding
// its sorted listing until the walk has been through it. Only the stack's
// directories are ever open, at most `held_directory_budget` of them, and a
// listing is read whole before the walk goes on.
struct manifest_walk {
  manifest& names;
  int root_fd;                          // the root as first opened, held by the caller
  std::string warnings;                 // every line so far, said when the walk is done
  std::string path;                     // the host path of the deepest directory, and more
  std::string prefix;                   // its RISC OS prefix, and more
  std::vector<walked_directory> stack;  // kept when popped, for their buffers
  std::size_t depth = 0;
  std::size_t held = 0;
  std::unique_ptr<char[]> buffer;

  void walk(const std::string& root, const std::string& root_prefix);
  bool list(walked_directory& directory);
  void visit_next();
  void descend(std::size_t parent, const listed_entry& entry);
  bool push(unique_fd fd);
  void pop();
  void finish();
  void climb_back();
  bool evict_one(std::size_t keep);
  unique_fd open_root();
  unique_fd open_below(std::size_t parent, const std::string& name);
  bool hold(std::size_t level);
  void abandon_from(std::size_t level, int error);
};

void manifest_walk::walk(const std::string& root, const std::string& root_prefix) {
  path = root;
  prefix = root_prefix;
  buffer.reset(new char[listing_buffer_size]);
  unique_fd fd = open_root();
  if (!fd.valid()) {
    report_unlistable(warnings, errno, path);
    return;
  }
  if (!push(std::move(fd)))
    return;
  while (depth > 0)
    visit_next();
}

// Reads the directory's whole listing and sorts it. A listing that cannot be
// read in full gives nothing: a Files record that silently lacks part of a
// directory would look complete.
bool manifest_walk::list(walked_directory& directory) {
  int error;
  // readdir's listing takes a descriptor of its own, which a low limit may
  // refuse before anything is read: another directory is given back for it.
  while (((error = read_entries(directory, buffer.get())) == EMFILE || error == ENFILE) &&
         directory.entries.empty() && evict_one(depth - 1))
    directory.line_feeds = 0;
  if (error != 0) {
    report_unlistable(warnings, error, path);
    return false;
  }
  std::sort(directory.entries.begin(), directory.entries.end(),
            [&](const listed_entry& a, const listed_entry& b) {
              return directory.key(a) < directory.key(b);
            });
  return true;
}

// Takes the directory open at `fd`, whose path and prefix the walk holds
// now, onto the stack and lists it; a directory that cannot be listed is
// closed and left off.
bool manifest_walk::push(unique_fd fd) {
  if (stack.size() == depth)
    stack.emplace_back();
  walked_directory& directory = stack[depth++];
  directory.arena.clear();
  directory.entries.clear();
  directory.next = 0;
  directory.last_added = 0;
  directory.line_feeds = 0;
  directory.fd = std::move(fd);
  directory.identity_known = false;
  directory.path_length = path.size();
  directory.prefix_length = prefix.size();
  directory.start = names.where();
  directory.warnings_start = warnings.size();
  ++held;
  if (list(directory))
    return true;
  pop();
  return false;
}

void manifest_walk::pop() {
  walked_directory& directory = stack[--depth];
  if (directory.fd.valid()) {
    directory.fd.reset();  // read only: its close cannot lose data
    --held;
  }
  if (directory.arena.capacity() > kept_listing_bytes)
    std::string().swap(directory.arena);
  if (directory.entries.capacity() * sizeof(listed_entry) > kept_listing_bytes)
    std::vector<listed_entry>().swap(directory.entries);
}

// The deepest directory has been walked whole, so its warnings join the
// walk's, after those of the directories below it, and the walk goes back
// to its parent. An ancestor left out later takes them back with its own.
void manifest_walk::finish() {
  warn_about_names(warnings, stack[depth - 1],
                   std::string_view(path).substr(0, stack[depth - 1].path_length));
  climb_back();
  pop();
}

// An evicted parent is reopened through its child's "..", one call however
// deep the tree, and checked to be the directory first entered. Should the
// child have been moved meanwhile, its ".." is somewhere else: the parent is
// then left evicted, for hold to reopen from an ancestor by name.
void manifest_walk::climb_back() {
  const std::size_t level = depth - 1;
  if (level == 0 || !stack[level].fd.valid() || stack[level - 1].fd.valid())
    return;
  unique_fd fd;
  for (;;) {
    fd = unique_fd(::openat(stack[level].fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid() || (errno != EMFILE && errno != ENFILE) || !evict_one(level))
      break;
  }
  if (!fd.valid())
    return;
  if (difference_from(stack[level - 1], fd.get()) != 0)
    return;
  stack[level - 1].fd = std::move(fd);
  ++held;
}

void manifest_walk::visit_next() {
  const std::size_t level = depth - 1;
  walked_directory& directory = stack[level];
  if (directory.next == directory.entries.size()) {
    finish();
    return;
  }
  const listed_entry& entry = directory.entries[directory.next++];
  // Sprites,ff9 and Sprites,fff are one RISC OS file.
  if (directory.last_added != 0 &&
      directory.key(directory.entries[directory.last_added - 1]) == directory.key(entry))
    return;
  directory.last_added = directory.next;
  prefix.resize(directory.prefix_length);
  prefix.append(directory.key(entry));
  if (entry.directory)
    descend(level, entry);
  else
    names.add(prefix);
}

void manifest_walk::descend(std::size_t parent, const listed_entry& entry) {
  if (!hold(parent))
    return;
  const std::string host = stack[parent].host_name(entry);
  path.resize(stack[parent].path_length);
  path += '/';
  path += host;
  unique_fd fd = open_below(parent, host);
  if (!fd.valid()) {
    report_unlistable(warnings, errno, path);
    return;
  }
  push(std::move(fd));
}

// Closes the held directory least lately used, which in a depth-first walk
// is the shallowest, but never `keep`. The root goes last, though it is
// reopened in one call, since it is where every reopening by name starts. The identity of what is
// closed is kept, to check it by when it is reopened.
bool manifest_walk::evict_one(std::size_t keep) {
  for (std::size_t at = 1; at <= depth; ++at) {
    const std::size_t level = at % depth;  // 1, 2, ... and the root, 0, last
    walked_directory& directory = stack[level];
    if (level == keep || !directory.fd.valid())
      continue;
    if (!directory.identity_known) {
      if (!identity_of(directory.fd.get(), directory.identity))
        continue;
      directory.identity_known = true;
    }
    directory.fd.reset();
    --held;
    return true;
  }
  return false;
}

// Opens the root, or reopens it once evicted: through the descriptor it
// was first opened by, so it is the directory first entered, wherever its
// path leads now, and a listing of its own, which shares no offset with it.
unique_fd manifest_walk::open_root() {
  for (;;) {
    unique_fd fd(::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid() || (errno != EMFILE && errno != ENFILE) || depth == 0 || !evict_one(0))
      return fd;
  }
}

// Opens the subdirectory `name` of the held directory `parent`, never
// through a link. Within the budget, and below it when the process's own
// descriptor limit is lower still.
unique_fd manifest_walk::open_below(std::size_t parent, const std::string& name) {
  if (held >= held_directory_budget)
    (void)evict_one(parent);
  for (;;) {
    unique_fd fd(::openat(stack[parent].fd.get(), name.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid() || (errno != EMFILE && errno != ENFILE) || !evict_one(parent))
      return fd;
  }
}

// Makes sure the directory at `level` is open, reopening it, and whichever
// of its ancestors were evicted, from the nearest ancestor still held (or
// the root's descriptor), one component at a time. A directory that is no
// longer the one first entered (renamed away, replaced, or a link now) is
// left out with all below it.
bool manifest_walk::hold(std::size_t level) {
  if (stack[level].fd.valid())
    return true;
  std::size_t from = level;
  while (from > 0 && !stack[from - 1].fd.valid())
    --from;
  for (; from <= level; ++from) {
    unique_fd fd;
    if (from == 0) {
      fd = open_root();
    } else {
      const walked_directory& parent = stack[from - 1];
      fd = open_below(from - 1, parent.host_name(parent.entries[parent.next - 1]));
    }
    if (!fd.valid()) {
      abandon_from(from, errno);
      return false;
    }
    if (const int difference = difference_from(stack[from], fd.get())) {
      fd.reset();
      abandon_from(from, difference);
      return false;
    }
    stack[from].fd = std::move(fd);
    ++held;
  }
  return true;
}

// Reports the directory at `level` and takes back all it and those below it
// had added.
void manifest_walk::abandon_from(std::size_t level, int error) {
  warnings.resize(stack[level].warnings_start);
  report_unlistable(warnings, error, path.substr(0, stack[level].path_length));
  names.take_back_to(stack[level].start);
  while (depth > level)
    pop();
}

manifest::manifest(std::vector<std::string> seeded) : fixed_(std::move(seeded)) {
  std::sort(fixed_.begin(), fixed_.end());
  fixed_.erase(std::unique(fixed_.begin(), fixed_.end()), fixed_.end());
}

void manifest::append_line(std::string_view name) {
  if (text_.empty() || text_.back().size() + name.size() + 1 > text_chunk) {
    text_.emplace_back();
    text_.back().reserve(std::max(text_chunk, name.size() + 1));
  }
  text_.back().append(name);
  text_.back() += '\n';
}

void manifest::add(std::string_view name) {
  while (next_fixed_ < fixed_.size() && fixed_[next_fixed_] <= name) {
    if (fixed_[next_fixed_] != name)
      append_line(fixed_[next_fixed_]);
    ++next_fixed_;
  }
  append_line(name);
}

manifest::mark manifest::where() const {
  return {text_.size(), text_.empty() ? 0 : text_.back().size(), next_fixed_};
}

void manifest::take_back_to(const mark& earlier) {
  text_.resize(earlier.chunks);
  if (!text_.empty())
    text_.back().resize(earlier.last_chunk_size);
  next_fixed_ = earlier.next_fixed;
}

void add_to_manifest(manifest& names, const record_directory& checked, const std::string& prefix) {
  if (names.walked_)
    return;
  names.walked_ = true;
  const std::string& directory = checked.path;
  record_directory root;
  manifest_walk walk{names, -1, {}, {}, {}, {}, 0, 0, {}};
  if (!open_tree_start(root, directory)) {
    // Want of memory is no directory to leave out, here as below
    // (report_unlistable).
    if (root.cause["{error}"] == std::strerror(ENOMEM))
      throw std::bad_alloc();
    // The cause is shown already; a second showing would escape its escapes.
    std::string why = cause_line(root.cause);
    why.pop_back();
    walk.warnings = filled_line(warning_template(walk_warning::unlistable_cause),
                                {{"{path}", shown_bytes(directory)}, {"{error}", why}}) +
                    warning_line(walk_warning::unlistable, directory);
  } else if (!same_directories(checked, root)) {
    // Another directory put there since, by whoever may write on the way,
    // would be listed in the records of the tree the run checked.
    report_unlistable(walk.warnings, another_directory, directory);
  } else {
    walk.root_fd = root.fd.get();
    walk.walk(directory, prefix);
  }
  // A warning that cannot be shown changes nothing in what the run writes.
  std::string_view rest = walk.warnings;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      break;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

void write_manifest(record_output& output, const manifest& names) {
  for (const std::string& chunk : names.text_)
    write_record(output, chunk);
  for (auto i = names.next_fixed_; i < names.fixed_.size(); ++i) {
    write_record(output, names.fixed_[i]);
    write_record(output, "\n");
  }
}
