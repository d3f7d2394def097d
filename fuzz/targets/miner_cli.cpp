// The daemon's command line: the input's NUL-separated words after the program's name.
#include <string>
#include <vector>

#include "fuzz/target.hpp"
#include "miner_utils/config/cli_parser.hpp"

KESTROM_FUZZ_TARGET(miner_cli) {
  std::vector<std::string> args{"kestrom"};
  std::string_view rest = fuzz::text(data);
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  (void)miner_utils::config::parse_miner_cli(args);
}
