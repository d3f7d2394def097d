#pragma once
// The message link with Linux: named endpoints that receive text messages. Linux's messages are queued as
// they arrive and handed to the endpoints only by ipc_poll, in order, in the thread that polls.

#include <cstdint>

#include "portwright_hal/status.hpp"

namespace portwright::hal {

struct Endpoint;

// Called by ipc_poll with one message; the payload is valid only during the call. Returns 0.
using EndpointReceive = int (*)(Endpoint &endpoint, const std::uint8_t *data, std::uint32_t len);

// `priv` belongs to the endpoint's owner, which sets it before creating the endpoint.
struct Endpoint {
  const char *name;
  EndpointReceive receive;
  void *priv;
};

// Hardware semaphore clock and the inter-processor mailbox.
[[nodiscard]] Status ipc_init();

// The message layer over the mailbox, as the remote processor. 0, or a negative error.
int ipc_start();

// Creates and announces the endpoint `name` (any local address, any destination). 0, or negative on failure.
int ipc_create_endpoint(Endpoint &endpoint, const char *name, EndpointReceive receive);

// Delivers every message that arrived since the last poll.
void ipc_poll();

} // namespace portwright::hal
