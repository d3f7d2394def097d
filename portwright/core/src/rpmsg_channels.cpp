/*
 * Binds the SDB and TTY endpoints to their handles: each endpoint's priv points back at its
 * handle, and an arriving message is stored in the handle and passed to its registered callback.
 */
#include "portwright_core/rpmsg_channels.hpp"

namespace portwright::core {
namespace {

// Payloads are far smaller than this; a longer one is cut rather than wrapped.
std::uint16_t clamp_size(std::uint32_t len) { return static_cast<std::uint16_t>(len > 0xFFFF ? 0xFFFF : len); }

template <typename Handle> int receive(hal::Endpoint &endpoint, const std::uint8_t *data, std::uint32_t len) {
  Handle &handle = *static_cast<Handle *>(endpoint.priv);
  handle.rx_data = data;
  // rx_data is valid only during the callback; a payload over 65535 bytes is reported as 65535.
  handle.rx_size = clamp_size(len);
  if (handle.rx_callback != nullptr) {
    handle.rx_callback(handle);
  }
  return 0;
}

template <typename Handle> int create(Handle &handle, const char *name) {
  // Set before creation so receive can find the handle; a negative result becomes 1.
  handle.ept.priv = &handle;
  return hal::ipc_create_endpoint(handle.ept, name, receive<Handle>) < 0 ? 1 : 0;
}

} // namespace

int RPMSG_HDR_Init(SdbChannel &channel) { return create(channel, SDB_ENDPOINT); }

int RPMSG_HDR_RegisterCallback(SdbChannel &channel, std::uint32_t callback_id, void (*callback)(SdbChannel &)) {
  // Only callback id 0 exists; any other leaves the callback unchanged.
  if (callback_id != 0) {
    return 1;
  }
  channel.rx_callback = callback;
  return 0;
}

int VIRT_UART_Init(VirtUart &vuart) { return create(vuart, TTY_ENDPOINT); }

int virt_uart_register_callback(VirtUart &vuart, void (*callback)(VirtUart &)) {
  vuart.rx_callback = callback;
  return 0;
}

} // namespace portwright::core
