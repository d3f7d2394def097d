// An uploaded system update: the archive's entry list read and its three images unpacked, into
// a scratch root.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "common/file.hpp"
#include "common/log.hpp"
#include "fuzz/target.hpp"
#include "platform/path.hpp"
#include "update_steps.hpp"

KESTROM_FUZZ_TARGET(update_archive) {
  static const bool rooted = [] {
    const auto root = std::filesystem::temp_directory_path() / ("fuzz_update_" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "tmp");
    platform::set_root(root);
    common::logger("miner_utils::api")->set_level(spdlog::level::off);
    return true;
  }();
  (void)rooted;
  const int fd = ::memfd_create("update", MFD_CLOEXEC);
  if (fd < 0) {
    std::abort();
  }
  const auto bytes = fuzz::text(data);
  if (common::write_all(fd, bytes)) {
    // A bounded room: an archive that expands far stops early, as on a small /tmp.
    (void)miner_utils::api::update::unpack_update(fd, std::uintmax_t{1} << 24);
  }
  ::close(fd);
}
