// Linux's messages to the co-processor firmware: text commands on the virtual serial line and
// buffer maps on the shared-data-buffer channel, run through the firmware's loop on the host
// port with a shared region mapped where the maps may point. Each message is one byte whose low
// bit picks the channel, one length byte, then that many bytes.
#include <vector>

#include "fuzz/target.hpp"
#include "portwright_core/firmware.hpp"
#include "portwright_core/rpmsg_channels.hpp"
#include "portwright_core/trace.hpp"
#include "portwright_host/ipc.hpp"
#include "portwright_host/shared_memory.hpp"
#include "portwright_host/system.hpp"

namespace {

constexpr std::uint32_t SHARED_BASE = 0x20000000;
constexpr std::size_t SHARED_SIZE = 64 * 1024;

} // namespace

KESTROM_FUZZ_TARGET(firmware_messages) {
  namespace core = portwright::core;
  namespace host = portwright::host;
  static std::vector<std::uint8_t> shared(SHARED_SIZE);
  host::reset();
  core::reset();
  core::boot();
  std::fill(shared.begin(), shared.end(), 0);
  if (!host::map_shared(SHARED_BASE, shared)) {
    return;
  }
  std::string_view rest = fuzz::text(data);
  while (rest.size() >= 2) {
    const char *endpoint = (rest[0] & 1) != 0 ? core::SDB_ENDPOINT : core::TTY_ENDPOINT;
    const std::size_t size = std::min<std::size_t>(static_cast<unsigned char>(rest[1]), rest.size() - 2);
    const auto payload = rest.substr(2, size);
    rest.remove_prefix(2 + size);
    if (host::post_message(endpoint, payload)) {
      core::loop_once();
    }
  }
  for (int i = 0; i < 4; ++i) {
    core::loop_once();
  }
  core::trace_reset();
  host::reset();
}
