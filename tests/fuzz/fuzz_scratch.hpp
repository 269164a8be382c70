// A scratch directory for one fuzzing process, removed at exit.
#ifndef VOVERODEDAZ_FUZZ_SCRATCH_HPP
#define VOVERODEDAZ_FUZZ_SCRATCH_HPP

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// Held on the heap and never freed, so that the exit handler that removes
// the directory can still read its name after static objects are gone.
inline const std::string& scratch_dir() {
  static const std::string* const dir = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "voverodedaz-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      std::abort();
    return new std::string(pattern);
  }();
  static const bool cleanup_registered =
      std::atexit([] { std::filesystem::remove_all(*dir); }) == 0;
  (void)cleanup_registered;
  return *dir;
}

inline std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_whole(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out)
    std::abort();
}

#endif
