#pragma once
// The board's system commands on the simulated machine (sgdisk, swupdate, mount, dd, reboot,
// resolvconf, ifconfig and the network init script): small programs in sim/commands that record every call
// and answer as the board's would, reading and writing device paths only below the platform's
// root. While a StandIns lives they come first in PATH ($SIM_ROOT names the root), and the init
// script sits at "/etc/init.d/S40network" under the root. One at a time per process.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class StandIns {
public:
  // Sets up the commands for the board under `root` (the platform's root).
  explicit StandIns(std::filesystem::path root);
  ~StandIns();
  StandIns(const StandIns &) = delete;
  StandIns &operator=(const StandIns &) = delete;

  // Every call so far, oldest first: the program's name, then its arguments.
  [[nodiscard]] std::vector<std::vector<std::string>> journal() const;

  // Makes every later call of `program` end with `status` (and do nothing else).
  void set_exit(std::string_view program, int status) const;
  // Takes `program` out of PATH, as on a board that lacks it.
  void remove(std::string_view program) const;

  // The bootable mark of partition `part` of /dev/mmcblk<disk>; a disk that was never given a
  // mark is absent, as a missing SD card is.
  void set_boot_flag(unsigned disk, unsigned part, bool flag) const;
  [[nodiscard]] std::optional<bool> boot_flag(unsigned disk, unsigned part) const;

  // What resolvconf was last given for `interface`, if anything.
  [[nodiscard]] std::optional<std::string> resolver(std::string_view interface) const;

private:
  std::filesystem::path root_;
  std::filesystem::path state_;
  std::optional<std::string> old_path_;
  std::optional<std::string> old_sim_root_;
};

} // namespace sim
