/*
 * Builds a ZIP archive in memory from named entries. Each entry is compressed by its method and
 * written as a local header, its name and its data. A matching central directory record is
 * gathered on the side, and the directory and the end record follow the last entry. Sizes and
 * offsets are 32-bit and counts 16-bit, with no ZIP64 records.
 */
#include "sim/zip_archive.hpp"

#include <stdexcept>

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

namespace sim {
namespace {

// ZIP fields are little-endian.
void put16(std::string &out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string &out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

std::string deflate_raw(const std::string &data) {
  z_stream z{};
  // Window bits of -15 give raw deflate with no zlib header or checksum, the form ZIP's deflate
  // method holds.
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The buffer is sized by deflateBound so that the single Z_FINISH call can complete the stream.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string compress(const ZipEntry &entry) {
  switch (entry.method) {
  case ZipMethod::Stored: return entry.data;
  case ZipMethod::Deflate: return deflate_raw(entry.data);
  case ZipMethod::Bzip2: {
    // Room for the input plus one percent plus 600 bytes, the output bound bzip2 allows for; block
    // size 9 and the default work factor are used.
    std::string out(entry.data.size() + entry.data.size() / 100 + 600, '\0');
    auto size = static_cast<unsigned>(out.size());
    if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char *>(entry.data.data()),
                                 static_cast<unsigned>(entry.data.size()), 9, 0, 0) != BZ_OK) {
      throw std::runtime_error("bzip2");
    }
    out.resize(size);
    return out;
  }
  case ZipMethod::Zstd: {
    std::string out(ZSTD_compressBound(entry.data.size()), '\0');
    // Compression level 3, with the buffer cut to the size ZSTD_compress returns.
    out.resize(ZSTD_compress(out.data(), out.size(), entry.data.data(), entry.data.size(), 3));
    return out;
  }
  }
  // Reached only for a method value outside the enumerators, and that data is stored as is.
  return entry.data;
}

// The version a reader needs for the method: 2.0, 4.6 for bzip2, 6.3 for zstd.
std::uint16_t version_needed(ZipMethod method) {
  switch (method) {
  case ZipMethod::Bzip2: return 46;
  case ZipMethod::Zstd: return 63;
  default: return 20;
  }
}

} // namespace

std::string make_zip(const std::vector<ZipEntry> &entries) {
  std::string archive, directory;
  for (const auto &entry : entries) {
    const auto packed = compress(entry);
    // The CRC covers the uncompressed data.
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef *>(entry.data.data()), static_cast<uInt>(entry.data.size())));
    const auto offset = static_cast<std::uint32_t>(archive.size());
    // The enum's value is written as the method number.
    const auto method = static_cast<std::uint16_t>(entry.method);
    // The local header and the directory record share these fields in this order.
    auto common_fields = [&](std::string &out) {
      put16(out, version_needed(entry.method));
      put16(out, 0); // flags
      put16(out, method);
      put16(out, 0);    // time
      put16(out, 0x21); // date: 1980-01-01
      put32(out, crc);
      put32(out, static_cast<std::uint32_t>(packed.size()));
      put32(out, static_cast<std::uint32_t>(entry.data.size()));
      put16(out, static_cast<std::uint32_t>(entry.name.size()));
      put16(out, 0); // extra field
    };
    put32(archive, 0x04034b50);
    common_fields(archive);
    archive += entry.name;
    archive += packed;

    put32(directory, 0x02014b50);
    put16(directory, 0x0314); // made by: Unix, 2.0
    common_fields(directory);
    put16(directory, 0); // comment
    put16(directory, 0); // disk
    put16(directory, 0); // internal attributes
    // The high half of the external attributes holds a Unix mode. Without one, a name ending in
    // '/' gets the default directory value and any other name the default file value.
    if (entry.unix_mode != 0) {
      put32(directory, entry.unix_mode << 16);
    } else {
      put32(directory, entry.name.ends_with('/') ? 0x41ED0010 : 0x81A40000);
    }
    put32(directory, offset);
    directory += entry.name;
  }
  // The directory starts right after the last entry's data.
  const auto directory_offset = static_cast<std::uint32_t>(archive.size());
  archive += directory;
  put32(archive, 0x06054b50);
  // Disk numbers come first, then the entry count for this disk and in total, the directory's size
  // and offset, and an empty comment.
  put16(archive, 0);
  put16(archive, 0);
  put16(archive, static_cast<std::uint32_t>(entries.size()));
  put16(archive, static_cast<std::uint32_t>(entries.size()));
  put32(archive, static_cast<std::uint32_t>(directory.size()));
  put32(archive, directory_offset);
  put16(archive, 0);
  return archive;
}

} // namespace sim
