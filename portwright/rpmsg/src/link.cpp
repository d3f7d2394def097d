/*
 * Binds HAL endpoints to rpmsg endpoints kept in a fixed table of MAX_ENDPOINTS slots. Each rpmsg
 * endpoint carries a pointer to its HAL endpoint, and forward hands incoming data to that
 * endpoint's receive function. link_reset clears the OpenAMP state and every slot.
 */
#include "portwright_rpmsg/link.hpp"

#include "portwright_core/trace.hpp"
#include "portwright_rpmsg/openamp.hpp"

namespace portwright::rpmsg {
namespace {

constinit Endpoint endpoints[MAX_ENDPOINTS];
constinit bool in_use[MAX_ENDPOINTS];

// The private pointer is the HAL endpoint stored at creation, and the source address is dropped.
int forward(Endpoint &, const void *data, std::uint32_t len, std::uint32_t, void *priv) {
  hal::Endpoint &endpoint = *static_cast<hal::Endpoint *>(priv);
  return endpoint.receive(endpoint, static_cast<const std::uint8_t *>(data), len);
}

} // namespace

int link_start() { return openamp_init(Role::Remote, nullptr); }

int link_create_endpoint(hal::Endpoint &endpoint, const char *name, hal::EndpointReceive receive) {
  for (std::uint8_t i = 0; i < MAX_ENDPOINTS; ++i) {
    if (in_use[i]) {
      continue;
    }
    endpoint.name = name;
    endpoint.receive = receive;
    endpoints[i] = {};
    endpoints[i].priv = &endpoint;
    const int result = openamp_create_endpoint(endpoints[i], name, ADDR_ANY, forward, nullptr);
    // A slot is marked used only when creation succeeds, so a failed attempt leaves it free for
    // the next call.
    in_use[i] = result == 0;
    return result;
  }
  core::log_err("rpmsg: no room for endpoint %s\r\n", name);
  return code(Error::NoEndpointSlot);
}

void link_poll() { openamp_poll(); }

void link_reset() {
  openamp_reset();
  for (std::uint8_t i = 0; i < MAX_ENDPOINTS; ++i) {
    endpoints[i] = {};
    in_use[i] = false;
  }
}

} // namespace portwright::rpmsg
