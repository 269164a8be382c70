#include "manifest_builder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

// With a 32-bit off_t or ino_t, readdir and stat fail with EOVERFLOW on large
// file systems and under qemu-user, and whole subtrees would go unlisted.
static_assert(sizeof(off_t) >= 8 && sizeof(ino_t) >= 8,
              "build with 64-bit file offsets (_FILE_OFFSET_BITS=64)");

namespace {

// One entry of a listing. `key` is what the entry contributes to the names
// below the directory's prefix: a file's leaf, or a directory's name and ".".
// Because a leaf holds no "." and a directory's key ends in its only ".",
// sorting siblings by key and visiting them in that order yields the whole
// manifest in byte order.
struct listed_entry {
  std::string key;
  std::string host_name;  // kept for directories only, to list them
};

constexpr std::string::size_type text_chunk = std::string::size_type{1024} * 1024;

bool by_key(const listed_entry& a, const listed_entry& b) {
  return a.key < b.key;
}

void append_line(manifest& names, std::string_view name) {
  if (names.text.empty() || names.text.back().size() + name.size() + 1 > text_chunk) {
    names.text.emplace_back();
    names.text.back().reserve(std::max(text_chunk, name.size() + 1));
  }
  names.text.back().append(name);
  names.text.back() += '\n';
}

void add_name(manifest& names, std::string_view name) {
  while (names.next_fixed < names.fixed.size() && names.fixed[names.next_fixed] <= name) {
    if (names.fixed[names.next_fixed] != name)
      append_line(names, names.fixed[names.next_fixed]);
    ++names.next_fixed;
  }
  append_line(names, name);
}

void warn(const char* warning, const std::string& directory) {
  const std::string line = warning + directory + "\n";
  // A warning that cannot be shown changes nothing in what the run writes.
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

// A directory that could not be listed for want of memory is not a
// directory to skip: the run ends as it does when any allocation fails.
void report_unlistable(const std::string& directory) {
  if (errno == ENOMEM)
    throw std::bad_alloc();
  warn("Failed to open directory ", directory);
}

enum class entry_type { file, directory, unknown };

// Some file systems (XFS without ftype, several network and FUSE ones) leave
// the type out of the listing; only then is the entry itself asked, relative
// to the listing so that no path length limit applies.
entry_type type_of(DIR* listing, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN)
    return entry.d_type == DT_DIR ? entry_type::directory : entry_type::file;
  struct stat status;
  if (::fstatat(::dirfd(listing), entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
    return entry_type::unknown;
  return S_ISDIR(status.st_mode) ? entry_type::directory : entry_type::file;
}

// Reads the whole listing of `directory` and closes it before any
// subdirectory is visited, so no more than one listing is ever open. A
// listing that cannot be read in full gives nothing: a Files record that
// silently lacks part of a directory would look complete.
std::vector<listed_entry> list_directory(const std::string& directory) {
  std::vector<listed_entry> entries;
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) {
    report_unlistable(directory);
    return entries;
  }
  bool complete = true;
  for (;;) {
    errno = 0;
    // One thread, one listing: readdir is safe here, and readdir_r is deprecated.
    // cppcheck-suppress readdirCalled
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      // The end of a listing and a failure part-way both return null; only
      // the failure sets errno.
      complete = errno == 0;
      break;
    }
    if (entry->d_name[0] == '.')
      continue;
    // The Files record holds one name per line, and RISC OS names cannot
    // hold a line feed: such a name would forge lines of its own.
    if (std::strchr(entry->d_name, '\n') != nullptr) {
      warn("Skipping name with line feed in directory ", directory);
      continue;
    }
    const entry_type type = type_of(listing, *entry);
    if (type == entry_type::unknown) {
      complete = false;
      break;
    }
    if (type == entry_type::directory)
      entries.push_back({riscos_directory_name(entry->d_name) + ".", entry->d_name});
    else
      entries.push_back({riscos_file_name(entry->d_name), {}});
  }
  const int failure = errno;
  ::closedir(listing);
  if (!complete) {
    errno = failure;
    entries.clear();
    report_unlistable(directory);
  }
  return entries;
}

}  // namespace

void seed_manifest(manifest& names) {
  names.fixed = {
      "RiscPkg.Copyright",
      "Apps.Admin.!Hoddrix.Resources.!Packages.Status",
      "Apps.Admin.!Hoddrix.Resources.!Packages.Available",
      "Apps.Admin.!Hoddrix.Resources.!Packages.Info.Hoddrix.Files",
  };
  std::sort(names.fixed.begin(), names.fixed.end());
  names.next_fixed = 0;
}

void add_to_manifest(manifest& names, const std::string& directory, const std::string& prefix) {
  std::vector<listed_entry> entries = list_directory(directory);
  std::sort(entries.begin(), entries.end(), by_key);
  std::string name = prefix;  // reused: one allocation per directory, not per file
  const std::string* previous_key = nullptr;
  for (const listed_entry& entry : entries) {
    // Sprites,ff9 and Sprites,fff are one RISC OS file.
    if (previous_key != nullptr && *previous_key == entry.key)
      continue;
    previous_key = &entry.key;
    name.resize(prefix.size());
    name += entry.key;
    if (entry.host_name.empty())
      add_name(names, name);
    else
      add_to_manifest(names, directory + "/" + entry.host_name, name);
  }
}

std::string riscos_file_name(std::string_view host_name) {
  std::string leaf = riscos_directory_name(host_name);
  const std::string::size_type comma = leaf.rfind(',');
  if (comma != std::string::npos)
    leaf.erase(comma);
  return leaf;
}

std::string riscos_directory_name(std::string_view host_name) {
  std::string name(host_name);
  std::replace(name.begin(), name.end(), '.', '/');
  return name;
}

void write_manifest(record_output& output, const manifest& names) {
  for (const std::string& chunk : names.text)
    write_record(output, chunk);
  for (auto i = names.next_fixed; i < names.fixed.size(); ++i) {
    write_record(output, names.fixed[i]);
    write_record(output, "\n");
  }
}
