#pragma once
// ZIP archives made entry by entry, with the compression method of each: what a system update
// upload carries.

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class ZipMethod : std::uint16_t { Stored = 0, Deflate = 8, Bzip2 = 12, Zstd = 93 };

struct ZipEntry {
  std::string name;
  std::string data;
  ZipMethod method = ZipMethod::Deflate;
  // The Unix type and permission bits; 0: a file, or a folder when the name ends in '/'.
  std::uint32_t unix_mode = 0;
};

// A whole archive: local headers with the data, then the central directory.
[[nodiscard]] std::string make_zip(const std::vector<ZipEntry> &entries);

} // namespace sim
