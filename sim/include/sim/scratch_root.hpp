#pragma once
// A scratch folder as the platform's root for as long as the object lives: every system path
// resolves under it, and it is removed afterwards.

#include <filesystem>

namespace sim {

class ScratchRoot {
public:
  ScratchRoot();
  ~ScratchRoot();
  ScratchRoot(const ScratchRoot &) = delete;
  ScratchRoot &operator=(const ScratchRoot &) = delete;

  [[nodiscard]] const std::filesystem::path &dir() const { return dir_; }

private:
  std::filesystem::path dir_;
  std::filesystem::path previous_;
};

} // namespace sim
