// One side of the crash soak (scripts/crash-soak): stores one of two settings after the other,
// through the daemon's own store code, until it is killed; or checks afterwards that the stored
// file is whole, exactly one of the two as its reader sees it.
//
//   store_crash write STORE ROOT   stores a, b, a, ... under ROOT; creates ROOT/ready once both
//                                  have been stored
//   store_crash check STORE ROOT   prints "a" or "b" and the number of temporary files an
//                                  interrupted store left (removed, as the daemon's start does);
//                                  exit 1 with the reason when the file is neither
//
// STORE: global, hw, autotune, network, pid.

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include "common/file.hpp"
#include "kestrom/main/daemonize.hpp"
#include "miner_utils/config/autotune_config.hpp"
#include "miner_utils/config/cipher.hpp"
#include "miner_utils/config/global_config.hpp"
#include "miner_utils/config/hw_config.hpp"
#include "miner_utils/data/network_config.hpp"
#include "platform/path.hpp"

namespace {

namespace config = miner_utils::config;
namespace data = miner_utils::data;

// The text a store writes, as its reader gives it back; empty when it cannot be read.
using Reader = std::function<std::string(const std::string &stored)>;

struct Store {
  std::filesystem::path path;
  // Stores setting 0 or 1; false when the store failed.
  std::function<bool(int)> store;
  // The two texts the reader should find.
  std::string texts[2];
  Reader read;
};

std::string plain(const std::string &stored) { return stored; }

std::string decrypted(const std::string &stored) { return config::decrypt_config_text(stored).value_or(""); }

config::GlobalConfig global_setting(int which, const std::filesystem::path &path) {
  config::GlobalConfig c;
  c.path = path.string();
  c.stratum_configs = {{"stratum+tcp://pool.example:3333", "acct.rig1", "x"}};
  if (which == 1) {
    c.autotune = true;
    for (int i = 0; i < 40; ++i) {
      c.stratum_configs.push_back({fmt::format("pool{}.example:3333", i), "acct.rig2", "y"});
    }
  }
  return c;
}

config::HwConfig hw_setting(int which) {
  config::HwConfig c;
  if (which == 1) {
    // A board's worth of per-chip clocks: a file many times larger than the other.
    c.voltages = {13500, 13500};
    for (auto &board : c.core_clk) {
      board.assign(126, config::Clocks{500.0F, 525.0F});
    }
  }
  return c;
}

config::AutotuneConfig autotune_setting(int which) {
  config::AutotuneConfig c;
  if (which == 1) {
    c.algo = config::AutotuneAlgorithm::ChipTune;
    c.operating_temp = 72.5F;
  }
  return c;
}

data::NetworkInfo network_setting(int which) {
  if (which == 0) {
    return data::DhcpNetworkInfo{};
  }
  return data::StaticNetworkInfo{{192, 168, 1, 20}, {255, 255, 255, 0}, {192, 168, 1, 1}, {1, 1, 1, 1}, {{8, 8, 8, 8}}};
}

// resolvconf always succeeds; nothing runs.
class NoCommands final : public platform::SystemCommands {
public:
  std::expected<platform::CommandResult, platform::Error> run(const platform::Command &) override {
    return platform::CommandResult{.exit_code = 0};
  }
};

std::optional<Store> make_store(std::string_view name) {
  static NoCommands commands;
  if (name == "global") {
    const auto path = platform::path("/etc/miner/global.toml");
    return Store{
        path,
        [path](int which) {
          auto c = global_setting(which, path);
          return config::store_global_config(c).has_value();
        },
        {*config::global_config_toml(global_setting(0, path)), *config::global_config_toml(global_setting(1, path))},
        plain};
  }
  if (name == "hw") {
    return Store{config::hw_config_path(),
                 [](int which) { return config::store_hw_config(hw_setting(which)).has_value(); },
                 {config::hw_config_toml(hw_setting(0)), config::hw_config_toml(hw_setting(1))},
                 decrypted};
  }
  if (name == "autotune") {
    return Store{config::autotune_config_path(),
                 [](int which) { return config::store_autotune_config(autotune_setting(which)).has_value(); },
                 {config::autotune_config_toml(autotune_setting(0)), config::autotune_config_toml(autotune_setting(1))},
                 decrypted};
  }
  if (name == "network") {
    return Store{platform::path(data::INTERFACES_FILE),
                 [](int which) { return data::write_network_config(commands, network_setting(which)).has_value(); },
                 {data::interfaces_text(network_setting(0)), data::interfaces_text(network_setting(1))},
                 plain};
  }
  if (name == "pid") {
    // Both settings are this process's id: what matters is that the file is never cut short.
    const auto path = platform::path("/run/kestrom.pid");
    const std::string text = fmt::format("{}\n", ::getpid());
    return Store{path, [path](int) { return kestrom::main::write_pid_file(path).has_value(); }, {text, text}, plain};
  }
  return std::nullopt;
}

int write_loop(Store &store, const std::filesystem::path &root) {
  std::filesystem::create_directories(store.path.parent_path());
  for (int which = 0;; which ^= 1) {
    if (!store.store(which)) {
      std::fprintf(stderr, "store %s failed\n", store.path.c_str());
      return 1;
    }
    if (which == 1 && !std::filesystem::exists(root / "ready")) {
      std::ofstream(root / "ready").put('\n');
    }
  }
}

int check(Store &store, const std::string &pid_text) {
  const std::size_t stale = common::remove_stale_temp_files(store.path);
  const auto stored = common::read_file(store.path);
  if (!stored) {
    std::printf("missing: %s\n", stored.error().message().c_str());
    return 1;
  }
  const std::string text = store.read(*stored);
  for (int which = 0; which < 2; ++which) {
    if (text == (pid_text.empty() ? store.texts[which] : pid_text)) {
      std::printf("%c %zu\n", which == 0 ? 'a' : 'b', stale);
      return 0;
    }
  }
  std::printf("neither setting: %zu bytes stored\n", stored->size());
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 4 || (std::string_view(argv[1]) != "write" && std::string_view(argv[1]) != "check")) {
    std::fprintf(stderr, "usage: %s write|check global|hw|autotune|network|pid ROOT [PID]\n", argv[0]);
    return 2;
  }
  platform::set_root(argv[3]);
  auto store = make_store(argv[2]);
  if (!store) {
    std::fprintf(stderr, "no store named %s\n", argv[2]);
    return 2;
  }
  if (std::string_view(argv[1]) == "write") {
    return write_loop(*store, argv[3]);
  }
  // The pid file holds the id of the writer that was killed.
  return check(*store, argc > 4 ? fmt::format("{}\n", argv[4]) : std::string());
}
