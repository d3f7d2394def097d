#include "sim/stand_ins.hpp"

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/file.hpp"

namespace sim {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 7> PROGRAMS{"sgdisk", "swupdate",   "mount",   "dd",
                                                   "reboot", "resolvconf", "ifconfig"};
// Only what the stand-ins themselves use follows them in PATH: never a real sgdisk or reboot.
constexpr std::string_view SYSTEM_PATH = "/usr/bin:/bin";

std::optional<std::string> env(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void restore(const char *name, const std::optional<std::string> &value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

fs::path commands_dir() { return fs::path(SIM_COMMANDS_DIR); }

} // namespace

StandIns::StandIns(fs::path root)
    : root_(std::move(root)), state_(root_ / ".sim"), old_path_(env("PATH")), old_sim_root_(env("SIM_ROOT")) {
  // A root kept from an earlier run gets fresh links.
  auto link = [](const fs::path &target, const fs::path &at) {
    fs::create_directories(at.parent_path());
    fs::remove(at);
    fs::create_symlink(target, at);
  };
  for (const auto program : PROGRAMS) {
    link(commands_dir() / program, state_ / "bin" / program);
  }
  link(commands_dir() / "S40network", root_ / "etc/init.d/S40network");
  ::setenv("SIM_ROOT", root_.c_str(), 1);
  ::setenv("PATH", ((state_ / "bin").string() + ":" + std::string(SYSTEM_PATH)).c_str(), 1);
}

StandIns::~StandIns() {
  restore("PATH", old_path_);
  restore("SIM_ROOT", old_sim_root_);
}

std::vector<std::vector<std::string>> StandIns::journal() const {
  std::vector<std::vector<std::string>> calls;
  std::ifstream in(state_ / "journal");
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> words;
    std::istringstream fields(line);
    for (std::string word; std::getline(fields, word, '\t');) {
      words.push_back(word);
    }
    calls.push_back(std::move(words));
  }
  return calls;
}

void StandIns::set_exit(std::string_view program, int status) const {
  fs::create_directories(state_ / "exit");
  (void)common::write_file_atomic(state_ / "exit" / program, std::to_string(status));
}

void StandIns::remove(std::string_view program) const {
  std::error_code ignored;
  fs::remove(state_ / "bin" / program, ignored);
}

void StandIns::set_boot_flag(unsigned disk, unsigned part, bool flag) const {
  const auto table = state_ / "gpt" / ("mmcblk" + std::to_string(disk));
  fs::create_directories(table);
  (void)common::write_file_atomic(table / std::to_string(part), flag ? "1\n" : "0\n");
}

std::optional<bool> StandIns::boot_flag(unsigned disk, unsigned part) const {
  const auto text = common::read_file(state_ / "gpt" / ("mmcblk" + std::to_string(disk)) / std::to_string(part));
  if (!text) {
    return std::nullopt;
  }
  return text->starts_with('1');
}

std::optional<std::string> StandIns::resolver(std::string_view interface) const {
  auto text = common::read_file(state_ / "resolvconf" / interface);
  return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
}

} // namespace sim
