#pragma once
// ZIP archives made in the test, entry by entry, with the compression method of each: what an
// update upload carries.

#include <cstdint>
#include <string>
#include <vector>

namespace miner_utils::api::testing {

enum class ZipMethod : std::uint16_t { Stored = 0, Deflate = 8, Bzip2 = 12, Zstd = 93 };

struct ZipEntry {
  std::string name;
  std::string data;
  ZipMethod method = ZipMethod::Deflate;
};

// A whole archive: local headers with the data, then the central directory.
[[nodiscard]] std::string make_zip(const std::vector<ZipEntry> &entries);

} // namespace miner_utils::api::testing
