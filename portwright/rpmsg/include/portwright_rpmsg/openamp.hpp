#pragma once
// Start of the message link with Linux, as the remote processor: the virtio device and its two vrings come
// from the resource table, in the shared memory, once Linux has marked the device ready.

#include <cstdint>

#include "portwright_rpmsg/rpmsg.hpp"

namespace portwright::rpmsg {

enum class Role : std::uint8_t {
  Remote,
};

// 0, or a negative Error; each failure is logged with its code. Waits for Linux without limit: Linux's
// remote-processor framework marks the device ready once it has started the core.
int openamp_init(Role role, NsBindCallback bind);

// An endpoint on the firmware's rpmsg device with a local address chosen here, announced to Linux.
// 0, or a negative Error.
int openamp_create_endpoint(Endpoint &endpoint, const char *name, std::uint32_t dest, EndpointCallback callback,
                            UnbindCallback unbind);

// One message from the endpoint to its destination. 0, or a negative Error.
int openamp_send(const Endpoint &endpoint, const void *data, std::uint32_t len);

// Delivers whatever Linux has signalled since the last call; once per main-loop pass.
void openamp_poll();

// The link back to its boot state.
void openamp_reset();

} // namespace portwright::rpmsg
