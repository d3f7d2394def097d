// Runs every file of each target's corpus folder through the target, as the fuzzer would; a
// crash or a sanitizer report fails the run. A target without a corpus fails it too.
//
//   fuzz_replay CORPUS_ROOT [TARGET]     CORPUS_ROOT/<target>/* for every (or one) target

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/target.hpp"

namespace fuzz {
namespace {

std::map<std::string, Entry, std::less<>> &targets() {
  static std::map<std::string, Entry, std::less<>> all;
  return all;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The number of inputs replayed, or -1 when the target has none.
int replay(const std::filesystem::path &folder, Entry entry) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    return -1;
  }
  std::vector<std::filesystem::path> files;
  for (const auto &item : std::filesystem::directory_iterator(folder)) {
    if (item.is_regular_file()) {
      files.push_back(item.path());
    }
  }
  std::sort(files.begin(), files.end());
  for (const auto &file : files) {
    const auto bytes = read_file(file);
    entry(Bytes(bytes.data(), bytes.size()));
  }
  return files.empty() ? -1 : static_cast<int>(files.size());
}

} // namespace

bool register_target(std::string_view name, Entry entry) {
  targets().emplace(std::string(name), entry);
  return true;
}

} // namespace fuzz

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s CORPUS_ROOT [TARGET]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const std::string_view only = argc == 3 ? argv[2] : "";
  int failed = 0;
  int passed = 0;
  for (const auto &[name, entry] : fuzz::targets()) {
    if (!only.empty() && name != only) {
      continue;
    }
    const int count = fuzz::replay(root / name, entry);
    if (count < 0) {
      std::fprintf(stderr, "%s: no corpus in %s\n", name.c_str(), (root / name).c_str());
      ++failed;
      continue;
    }
    std::printf("%s: %d inputs\n", name.c_str(), count);
    ++passed;
  }
  if (passed + failed == 0) {
    std::fprintf(stderr, "no target named %.*s\n", static_cast<int>(only.size()), only.data());
    return 2;
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
