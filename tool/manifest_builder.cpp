#include "manifest_builder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

// With a 32-bit off_t or ino_t, readdir and stat fail with EOVERFLOW on large
// file systems and under qemu-user, and whole subtrees would go unlisted.
static_assert(sizeof(off_t) >= 8 && sizeof(ino_t) >= 8,
              "build with 64-bit file offsets (_FILE_OFFSET_BITS=64)");

namespace {

// One entry of a listing. `text` is its host name with each "." turned into
// "/", and for a directory a "." appended. Its first `key_length` bytes are
// what the entry contributes to the names below the directory's prefix: a
// file's leaf (the type suffix left out), or a directory's name and ".".
// Because a leaf holds no "." and a directory's key ends in its only ".",
// sorting siblings by key and visiting them in that order yields the whole
// manifest in byte order. The first `name_length` bytes are its RISC OS name.
// Keeping the suffix in `text` lets a warning name the host file without a
// second string per entry.
struct listed_entry {
  std::string text;
  std::string::size_type key_length;
  std::string::size_type name_length;
  std::uint64_t folded_hash;  // of the RISC OS name, letters in one case
  bool directory;
  bool holds_reserved;  // a character that RISC OS keeps for itself
  std::string_view key() const { return std::string_view(text).substr(0, key_length); }
  std::string_view riscos_name() const { return std::string_view(text).substr(0, name_length); }
};

constexpr std::string::size_type text_chunk = std::string::size_type{1024} * 1024;

bool by_key(const listed_entry& a, const listed_entry& b) {
  return a.key() < b.key();
}

// RISC OS ignores the case of ASCII letters only; bytes 0x80 and above are
// compared as they are.
char fold(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_reserved(char c) {
  switch (c) {
    case ':':
    case '*':
    case '#':
    case '$':
    case '&':
    case '@':
    case '%':
    case '\\':
    case '^': return true;
    default: return false;
  }
}

// How much of a file's translated host name is its RISC OS leaf: all but the
// last "," and what follows it, the host's file type suffix.
std::string::size_type leaf_length(std::string_view translated) {
  const std::string_view::size_type comma = translated.rfind(',');
  return comma == std::string_view::npos ? translated.size() : comma;
}

// One pass over the name gives both what the clash check compares (an
// FNV-1a hash of the folded name) and whether it holds a reserved character.
listed_entry make_entry(const char* host_name, bool directory) {
  listed_entry entry{riscos_directory_name(host_name), 0, 0, 0xcbf29ce484222325u, directory, false};
  if (directory) {
    entry.name_length = entry.text.size();
    entry.text += '.';
    entry.key_length = entry.text.size();
  } else {
    entry.name_length = leaf_length(entry.text);
    entry.key_length = entry.name_length;
  }
  for (std::string::size_type i = 0; i < entry.name_length; ++i) {
    const char c = entry.text[i];
    entry.holds_reserved = entry.holds_reserved || is_reserved(c);
    entry.folded_hash = (entry.folded_hash ^ static_cast<unsigned char>(fold(c))) * 0x100000001b3u;
  }
  return entry;
}

std::string host_name_of(const listed_entry& entry) {
  std::string host(entry.text, 0, entry.directory ? entry.name_length : entry.text.size());
  std::replace(host.begin(), host.end(), '/', '.');
  return host;
}

bool same_riscos_name(const listed_entry& a, const listed_entry& b) {
  const std::string_view x = a.riscos_name();
  const std::string_view y = b.riscos_name();
  if (x.size() != y.size())
    return false;
  for (std::string_view::size_type i = 0; i < x.size(); ++i)
    if (fold(x[i]) != fold(y[i]))
      return false;
  return true;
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

void warn_line(const std::string& line) {
  // A warning that cannot be shown changes nothing in what the run writes.
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

void warn(const char* warning, const std::string& directory) {
  warn_line(warning + directory + "\n");
}

// Host names that RISC OS would make one object, sorted by host name, as
// "Names 'A' and 'B' ..." for each neighbouring pair.
void warn_about_group(const std::vector<std::string>& group, const std::string& directory) {
  for (std::vector<std::string>::size_type i = 1; i < group.size(); ++i)
    warn_line("Names '" + group[i - 1] + "' and '" + group[i] +
              "' are one name on RISC OS in directory " + directory + "\n");
}

// The groups of entries in one run of equal hashes whose RISC OS names are
// really one, each as its host names.
void add_groups_of_run(const std::vector<listed_entry>& entries,
                       const std::vector<std::pair<std::uint64_t, std::size_t>>& hashes,
                       std::size_t run, std::size_t end,
                       std::vector<std::vector<std::string>>& groups) {
  std::vector<bool> grouped(end - run, false);
  for (std::size_t a = run; a < end; ++a) {
    if (grouped[a - run])
      continue;
    std::vector<std::string> group{host_name_of(entries[hashes[a].second])};
    for (std::size_t b = a + 1; b < end; ++b)
      if (!grouped[b - run] &&
          same_riscos_name(entries[hashes[a].second], entries[hashes[b].second])) {
        grouped[b - run] = true;
        group.push_back(host_name_of(entries[hashes[b].second]));
      }
    if (group.size() > 1) {
      std::sort(group.begin(), group.end());
      groups.push_back(std::move(group));
    }
  }
}

// Names that would overwrite one another when the package is unpacked on
// RISC OS, or that it cannot hold at all. Only the hashes are sorted, so a
// directory without clashes costs one small sort of integers.
void warn_about_riscos_names(const std::vector<listed_entry>& entries,
                             const std::string& directory) {
  for (const listed_entry& entry : entries)
    if (entry.name_length == 0 || entry.holds_reserved)
      warn_line("Name '" + host_name_of(entry) + "' cannot be a RISC OS name in directory " +
                directory + "\n");
  if (entries.size() < 2)
    return;
  std::vector<std::pair<std::uint64_t, std::size_t>> hashes;
  hashes.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    hashes.emplace_back(entries[i].folded_hash, i);
  std::sort(hashes.begin(), hashes.end());
  std::vector<std::vector<std::string>> groups;
  for (std::size_t run = 0; run < hashes.size();) {
    std::size_t end = run + 1;
    while (end < hashes.size() && hashes[end].first == hashes[run].first)
      ++end;
    if (end - run > 1)
      add_groups_of_run(entries, hashes, run, end, groups);
    run = end;
  }
  std::sort(groups.begin(), groups.end());
  for (const std::vector<std::string>& group : groups)
    warn_about_group(group, directory);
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
    entries.push_back(make_entry(entry->d_name, type == entry_type::directory));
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
  warn_about_riscos_names(entries, directory);
  std::string name = prefix;  // reused: one allocation per directory, not per file
  const listed_entry* previous = nullptr;
  for (const listed_entry& entry : entries) {
    // Sprites,ff9 and Sprites,fff are one RISC OS file.
    if (previous != nullptr && previous->key() == entry.key())
      continue;
    previous = &entry;
    name.resize(prefix.size());
    name += entry.key();
    if (entry.directory)
      add_to_manifest(names, directory + "/" + host_name_of(entry), name);
    else
      add_name(names, name);
  }
}

std::string riscos_file_name(std::string_view host_name) {
  std::string leaf = riscos_directory_name(host_name);
  leaf.erase(leaf_length(leaf));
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
