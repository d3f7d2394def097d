/*
 * Removes the temporary files left by interrupted atomic stores of the hardware config, the
 * autotune config and, when the command line names one, the main config file. It logs each file
 * that had any and returns their total.
 */
#include "miner_utils/config/store_files.hpp"

#include <filesystem>
#include <vector>

#include "common/file.hpp"
#include "log.hpp"
#include "miner_utils/config/autotune_config.hpp"
#include "miner_utils/config/hw_config.hpp"

namespace miner_utils::config {

std::size_t remove_interrupted_stores(const MinerCLI &cli) {
  std::vector<std::filesystem::path> files{hw_config_path(), autotune_config_path()};
  if (cli.config) {
    files.emplace_back(*cli.config);
  }
  std::size_t total = 0;
  for (const auto &file : files) {
    if (const std::size_t removed = common::remove_stale_temp_files(file); removed > 0) {
      log->info("removed {} temporary file(s) of an interrupted store of {}", removed, file.string());
      total += removed;
    }
  }
  return total;
}

} // namespace miner_utils::config
