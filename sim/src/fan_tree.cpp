/*
 * Lays out a sysfs-style PWM tree through platform::path and reads and writes its files. Fans 1 to
 * 4 are driven through channels 0 to 3 of pwmchip8 and read back through capture channels on
 * pwmchip0 and pwmchip4. create makes each chip directory with export and unexport files, empty
 * period, duty_cycle and enable files for each output, and a zeroed capture for each fan.
 */
#include "sim/fan_tree.hpp"

#include <array>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/path.hpp"

namespace sim {
namespace {

struct Channel {
  unsigned chip;
  unsigned channel;
};

constexpr std::array<Channel, 4> OUTPUTS{{{8, 0}, {8, 1}, {8, 2}, {8, 3}}};
constexpr std::array<Channel, 4> CAPTURES{{{0, 0}, {0, 2}, {4, 0}, {4, 2}}};

std::filesystem::path channel_dir(const Channel &c) {
  return FanTree::chip_dir(c.chip) / fmt::format("pwm{}", c.channel);
}

// Fans are numbered from 1.
const Channel &of(const std::array<Channel, 4> &channels, unsigned fan) { return channels.at(fan - 1); }

void put(const std::filesystem::path &file, std::string_view text) {
  // Truncating leaves only the given text in the file. A file that cannot be opened is left as it
  // is, and no error is reported.
  std::ofstream out(file, std::ios::trunc);
  out << text;
}

std::string get(const std::filesystem::path &file) {
  std::ifstream in(file);
  std::ostringstream text;
  // Streaming rdbuf copies the whole file, and a file that cannot be opened yields an empty
  // string.
  text << in.rdbuf();
  return text.str();
}

} // namespace

FanTree FanTree::create() {
  for (const unsigned chip : {0u, 4u, 8u}) {
    std::filesystem::create_directories(chip_dir(chip));
    put(chip_dir(chip) / "export", "");
    put(chip_dir(chip) / "unexport", "");
  }
  for (const auto &output : OUTPUTS) {
    std::filesystem::create_directories(channel_dir(output));
    for (const char *attribute : {"period", "duty_cycle", "enable"}) {
      put(channel_dir(output) / attribute, "");
    }
  }
  FanTree tree;
  for (unsigned fan = 1; fan <= CAPTURES.size(); ++fan) {
    std::filesystem::create_directories(capture_dir(fan));
    // Every fan starts with the capture line "0 0", which is the same value FanModel writes for a
    // stopped fan.
    tree.set_capture(fan, 0, 0);
  }
  return tree;
}

void FanTree::set_capture(unsigned fan, std::uint32_t period_ns, std::uint32_t duty_ns) const {
  set_capture_text(fan, fmt::format("{} {}\n", period_ns, duty_ns));
}

void FanTree::set_capture_text(unsigned fan, std::string_view line) const { put(capture_dir(fan) / "capture", line); }

std::string FanTree::output(unsigned fan, std::string_view attribute) const { return get(output_dir(fan) / attribute); }

std::string FanTree::unexported(unsigned chip) const { return get(chip_dir(chip) / "unexport"); }

std::filesystem::path FanTree::chip_dir(unsigned chip) {
  return platform::path(fmt::format("/sys/class/pwm/pwmchip{}", chip));
}

std::filesystem::path FanTree::output_dir(unsigned fan) { return channel_dir(of(OUTPUTS, fan)); }

std::filesystem::path FanTree::capture_dir(unsigned fan) { return channel_dir(of(CAPTURES, fan)); }

} // namespace sim
