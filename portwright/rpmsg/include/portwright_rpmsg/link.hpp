#pragma once
// The firmware's message interface (portwright_hal/ipc.hpp) carried by this rpmsg layer: ports whose messages
// come over the mailbox and the shared memory implement ipc_start, ipc_create_endpoint and ipc_poll with
// these.

#include "portwright_hal/ipc.hpp"

namespace portwright::rpmsg {

// openamp_init as the remote, without a name-service bind callback. 0, or a negative Error.
int link_start();

// An rpmsg endpoint for `endpoint`, whose receive function gets each message. 0, or a negative Error.
int link_create_endpoint(hal::Endpoint &endpoint, const char *name, hal::EndpointReceive receive);

void link_poll();

// Every variable of the link back to its boot value.
void link_reset();

} // namespace portwright::rpmsg
