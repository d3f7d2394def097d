#pragma once
// The board's system commands on the simulated machine: for every program of
// `platform::SYSTEM_PROGRAMS` a small program in sim/commands that records every call and answers
// as the board's would, reading and writing board paths only below the platform's root
// ($SIM_ROOT names it while a StandIns lives; the init script sits at "/etc/init.d/S40network"
// under it). The runner of `commands` runs each program as its stand-in, by its full path, and
// refuses any other: PATH is never searched, nothing of the host is ever run. One at a time per
// process.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_commands.hpp"

namespace sim {

class StandIns {
public:
  // Sets up the commands for the board under `root` (the platform's root).
  explicit StandIns(std::filesystem::path root);
  ~StandIns();
  StandIns(const StandIns &) = delete;
  StandIns &operator=(const StandIns &) = delete;

  // `runner` (the real one) confined to the stand-ins: a program of the table runs as its
  // stand-in; one outside the table, or without a stand-in, is refused (EPERM, logged) unrun.
  [[nodiscard]] std::shared_ptr<platform::SystemCommands>
  commands(std::shared_ptr<platform::SystemCommands> runner) const;

  // The stand-in for `program` as the daemon names it, if it has one.
  [[nodiscard]] static std::optional<std::filesystem::path> stand_in(std::string_view program);

  // Every call so far, oldest first: the program's name, then its arguments.
  [[nodiscard]] std::vector<std::vector<std::string>> journal() const;

  // Makes every later call of `program` end with `status` (and do nothing else).
  void set_exit(std::string_view program, int status) const;
  // Takes `program` away, as on a board that lacks it: running it fails as a missing program does.
  void remove(std::string_view program) const;

  // The bootable mark of partition `part` of /dev/mmcblk<disk>; a disk that was never given a
  // mark is absent, as a missing SD card is.
  void set_boot_flag(unsigned disk, unsigned part, bool flag) const;
  [[nodiscard]] std::optional<bool> boot_flag(unsigned disk, unsigned part) const;
  // Makes every later change of /dev/mmcblk<disk>'s partition table fail; reads still answer.
  void set_table_read_only(unsigned disk) const;

  // What resolvconf was last given for `interface`, if anything.
  [[nodiscard]] std::optional<std::string> resolver(std::string_view interface) const;

private:
  std::filesystem::path root_;
  std::filesystem::path state_;
  std::optional<std::string> old_sim_root_;
};

} // namespace sim
