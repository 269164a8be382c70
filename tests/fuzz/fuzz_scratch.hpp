// A scratch directory for one fuzzing process, removed at exit.
#ifndef VOVERODEDAZ_FUZZ_SCRATCH_HPP
#define VOVERODEDAZ_FUZZ_SCRATCH_HPP

#include "record_file.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// Where scratch directories go: memory where there is some, since every
// record committed is synced and a disk would make each input cost a sync.
inline std::filesystem::path scratch_parent() {
  std::error_code error;
  if (std::filesystem::is_directory("/dev/shm", error))
    return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// Held on the heap and never freed, so that the exit handler that removes
// the directory can still read its name after static objects are gone.
inline const std::string& scratch_dir() {
  static const std::string* const dir = [] {
    std::string pattern = (scratch_parent() / "voverodedaz-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      std::abort();
    return new std::string(pattern);
  }();
  static const bool cleanup_registered =
      std::atexit([] { std::filesystem::remove_all(*dir); }) == 0;
  (void)cleanup_registered;
  return *dir;
}

// The scratch directory, open for records to be written into.
inline const record_directory& scratch_records() {
  static const record_directory* const records = [] {
    auto* opened = new record_directory;
    if (!open_tree_start(*opened, scratch_dir()))
      std::abort();
    return opened;
  }();
  return *records;
}

inline std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What `action` writes on standard error, the descriptor itself, which the
// tool writes to directly.
template <typename function>
std::string standard_error_of(function action) {
  const std::string path = scratch_dir() + "/stderr";
  const int saved = ::dup(2);
  const int capture = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (saved < 0 || capture < 0 || ::dup2(capture, 2) < 0)
    std::abort();
  ::close(capture);
  action();
  if (::dup2(saved, 2) < 0)
    std::abort();
  ::close(saved);
  return read_whole(path);
}

inline void write_whole(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out)
    std::abort();
}

#endif
