// The two vrings and the rpmsg buffers as Linux leaves them in the shared memory: the input is
// the shared window's first bytes (rings at 0 and 0x400, sixteen entries aligned to sixteen,
// then buffers), read by the remote side of rpmsg. One endpoint echoes what it receives, so the
// firmware's sends take buffers from the same hostile rings, or wait for one in vain.
#include <algorithm>
#include <vector>

#include "fuzz/target.hpp"
#include "portwright_host/shared_memory.hpp"
#include "portwright_host/system.hpp"
#include "portwright_rpmsg/rpmsg.hpp"
#include "portwright_rpmsg/shm.hpp"

namespace {

namespace rpmsg = portwright::rpmsg;

constexpr std::uint32_t TX_RING = 0;
constexpr std::uint32_t RX_RING = 0x400;
constexpr std::uint16_t RING_ENTRIES = 16;
constexpr std::uint32_t RING_ALIGN = 16;

rpmsg::RpmsgDevice *device = nullptr;

int echo(rpmsg::Endpoint &endpoint, const void *data, std::uint32_t len, std::uint32_t, void *) {
  return device->send(endpoint, data, len);
}

struct NoBufferWait {};

int no_notify(void *, std::uint32_t) { return 0; }

void no_bind(const char *, std::uint32_t) {}

} // namespace

KESTROM_FUZZ_TARGET(rpmsg_vrings) {
  static std::vector<std::uint8_t> shared(rpmsg::SHM_SIZE);
  portwright::host::reset();
  std::fill(shared.begin(), shared.end(), 0);
  std::copy_n(data.begin(), std::min<std::size_t>(data.size(), shared.size()), shared.begin());
  if (!portwright::host::map_shared(rpmsg::SHM_ADDR, shared)) {
    portwright::host::reset();
    return;
  }
  // A send that finds no buffer waits a thousand turns for Linux to give one back. Nobody does
  // here: the first turn ends the input.
  portwright::host::set_idle_hook([] { throw NoBufferWait{}; });
  rpmsg::RpmsgDevice dev;
  device = &dev;
  try {
    dev.tx_ring().attach(shared.data() + TX_RING, RING_ENTRIES, RING_ALIGN);
    dev.rx_ring().attach(shared.data() + RX_RING, RING_ENTRIES, RING_ALIGN);
    rpmsg::VringBuffer offered{};
    dev.start(dev.tx_ring().peek(offered) == rpmsg::Virtqueue::Take::Buffer, no_notify, 0, 1, no_bind);
    rpmsg::Endpoint endpoint;
    (void)dev.create_endpoint(endpoint, "rpmsg-tty", rpmsg::ADDR_ANY, rpmsg::ADDR_ANY, echo, nullptr);
    dev.receive();
  } catch (const NoBufferWait &) {
  }
  device = nullptr;
  portwright::host::reset();
}
