// Linux's messages come over the firmware's own rpmsg remote (portwright_rpmsg).

#include "portwright_hal/ipc.hpp"

#include "portwright_rpmsg/link.hpp"

namespace portwright::hal {

int ipc_start() { return rpmsg::link_start(); }

int ipc_create_endpoint(Endpoint &endpoint, const char *name, EndpointReceive receive) {
  return rpmsg::link_create_endpoint(endpoint, name, receive);
}

void ipc_poll() { rpmsg::link_poll(); }

} // namespace portwright::hal
