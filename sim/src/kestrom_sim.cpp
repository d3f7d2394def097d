// kestrom-sim: the daemon on the simulated machine, with the daemon's own command line and its API.
// It mines as the daemon on the board does: its control loop starts the run on the pool of the
// command line (-P/-l/-p) or of the stored configuration.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "kestrom/main/serve_api.hpp"
#include "kestrom/main/startup.hpp"
#include "platform/path.hpp"
#include "platform_linux/platform.hpp"
#include "platform_sim/nvmem.hpp"
#include "sim/board_files.hpp"
#include "sim/device_watch.hpp"
#include "sim/machine.hpp"
#include "sim/stand_ins.hpp"

namespace {

struct Options {
  std::string chip = "bm1362";
  std::optional<std::filesystem::path> watch;
  unsigned boards = 3;
  unsigned chips = 126;
  unsigned divisor = 2;
};

sim::MachineSetup machine_setup(const Options &options) {
  sim::MachineSetup setup;
  // The boards warm with their clocks and supply as on the board: the run's warm-up ends on it.
  setup.heated = true;
  // The fans turn with their drive, so the fan monitor reads their speed.
  setup.fans_turn = true;
  const auto family = options.chip == "bm1366" ? sim::chain::ChipFamily::Bm1366 : sim::chain::ChipFamily::Bm1362;
  for (unsigned k = 0; k < options.boards; ++k) {
    setup.slots[k] = sim::BoardSetup{sim::BoardKind::BC, family, options.chips, {}};
  }
  return setup;
}

// The machine from the environment: KESTROM_SIM_CHIP (bm1362 or bm1366), KESTROM_SIM_BOARDS
// (0 to 3), KESTROM_SIM_CHIPS (per board) and KESTROM_SIM_DIVISOR (of every hardware wait).
// KESTROM_SIM_WATCH names a file where the machine records what its PICs and supply see
// (device_watch.hpp), for a bench watching from outside.
std::optional<Options> options_from_environment() {
  Options options;
  if (const char *chip = std::getenv("KESTROM_SIM_CHIP")) {
    options.chip = chip;
  }
  if (const char *watch = std::getenv("KESTROM_SIM_WATCH")) {
    options.watch = watch;
  }
  auto number = [](const char *name, unsigned &value, unsigned low, unsigned high) {
    const char *text = std::getenv(name);
    if (text == nullptr) {
      return true;
    }
    char *end = nullptr;
    const auto parsed = std::strtoul(text, &end, 10);
    if (*text == '\0' || *end != '\0' || parsed < low || parsed > high) {
      std::fprintf(stderr, "%s must be a number from %u to %u\n", name, low, high);
      return false;
    }
    value = static_cast<unsigned>(parsed);
    return true;
  };
  if (options.chip != "bm1362" && options.chip != "bm1366") {
    std::fprintf(stderr, "KESTROM_SIM_CHIP must be bm1362 or bm1366\n");
    return std::nullopt;
  }
  if (!number("KESTROM_SIM_BOARDS", options.boards, 0, 3) || !number("KESTROM_SIM_CHIPS", options.chips, 1, 127) ||
      !number("KESTROM_SIM_DIVISOR", options.divisor, 1, 50)) {
    return std::nullopt;
  }
  return options;
}

// The board's disk: KESTROM_SIM_ROOT, or a folder in the temporary directory that is kept
// between runs as a board keeps its files.
std::filesystem::path board_root() {
  if (const char *root = std::getenv("KESTROM_SIM_ROOT")) {
    return root;
  }
  return std::filesystem::temp_directory_path() / "kestrom-sim-root";
}

// The chip's OTP as Linux shows it: 96 words, of which only the unique id's 12 bytes at 52 can
// be read; the secure world keeps the others. The daemon's device id comes from them, as on the
// board.
constexpr std::string_view OTP_DEVICE = "/sys/bus/nvmem/devices/stm32-romem0/nvmem";
constexpr std::size_t OTP_BYTES = 384;
constexpr platform_sim::ReadableBytes UID_BYTES{52, 12};

std::vector<std::uint8_t> otp_words() {
  const std::vector<std::uint8_t> uid{0x33, 0x00, 0x2a, 0x00, 0x13, 0x51, 0x36, 0x30, 0x31, 0x38, 0x35, 0x39};
  std::vector<std::uint8_t> otp(OTP_BYTES, 0);
  std::copy(uid.begin(), uid.end(), otp.begin() + static_cast<std::ptrdiff_t>(UID_BYTES.first));
  return otp;
}

} // namespace

// The daemon's own main on the simulated machine; the machine is described by the environment.
int main(int argc, char **argv) {
  const auto options = options_from_environment();
  if (!options) {
    return 2;
  }
  const auto root = board_root();
  sim::install_board_files(root);
  platform::set_root(root);
  const common::ScaledClock scaled(options->divisor);
  sim::StandIns stand_ins(root);
  const platform_sim::SimNvmem otp(OTP_DEVICE, otp_words(), UID_BYTES);
  // The machine's threads start only in the process that works, after any fork.
  auto make_board = [&options, &stand_ins] {
    auto machine = std::make_shared<sim::SimMachine>(machine_setup(*options));
    if (options->watch) {
      if (auto watch = sim::DeviceWatch::open(*options->watch)) {
        sim::DeviceWatch::watch(*watch, *machine);
      } else {
        std::fprintf(stderr, "KESTROM_SIM_WATCH %s: %s\n", options->watch->c_str(), watch.error().message().c_str());
      }
    }
    auto board = machine->platform();
    // The board's system commands run as the stand-ins, never as this machine's own.
    board.commands = stand_ins.commands(platform_linux::system_commands());
    return kestrom::main::Board{std::move(board), kestrom::main::serve_api, machine};
  };
  return kestrom::main::run_daemon(argc, argv, make_board);
}
