#pragma once
// The parsed command line of the daemon: one field per argument, in declaration order.
// Built once at start-up and never changed; the configuration loaders and the API start read it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "miner_utils/config/coin.hpp"

namespace miner_utils::config {

struct MinerCLI {
  bool autostart = false;
  std::optional<std::vector<float>> clk;
  std::optional<Coin> coin;
  // Path of the global configuration file (the positional argument).
  std::optional<std::string> config;
  bool daemon = false;
  bool encrypted_config = false;
  bool hw_config_file = false;
  std::optional<std::uint32_t> load;
  std::optional<std::string> login;
  bool log_file = false;
  std::size_t log_num = 2;
  std::uint64_t log_size = 1;
  std::optional<std::string> pass;
  std::optional<std::string> pid_file;
  std::optional<std::string> pool;
  std::size_t select = 7;
  std::uint32_t setfans = 100;
  std::uint32_t uart_baudrate = 3125000;
  bool unique_id_worker = false;
  bool valtest = false;
  float vcoclk = 1200.0F;
  std::size_t verbose = 0;
  bool version = false;
  std::optional<std::size_t> voltage;
  bool watchdog = false;
};

} // namespace miner_utils::config
