/*
 * Points platform::root at a fresh temporary folder for the object's lifetime, then restores the
 * earlier root and deletes the folder, ignoring removal errors.
 */
#include "sim/scratch_root.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/path.hpp"

namespace sim {

ScratchRoot::ScratchRoot() : previous_(platform::root()) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrom-sim-XXXXXX").string();
  // mkdtemp replaces the trailing X's in place, so pattern then names the created folder.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::system_category(), "mkdtemp");
  }
  dir_ = pattern;
  platform::set_root(dir_);
}

ScratchRoot::~ScratchRoot() {
  platform::set_root(previous_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

} // namespace sim
