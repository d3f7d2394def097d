#pragma once
// Linux's side of the message link on the host. A posted message waits until the firmware's next poll,
// which hands it to the endpoint in the thread that runs the main loop; messages keep their order and their
// boundaries. Any thread may post.
//
// That is the direct link, the default. The rpmsg link instead runs the firmware's own rpmsg remote
// (portwright_rpmsg) over the mailbox (mailbox.hpp) and the shared memory "STM32_SHM", whose Linux side the
// caller plays: it maps the shared memory, sets up the vrings through the resource table, marks the device
// ready while the firmware waits at boot, and exchanges buffers. With the rpmsg link the functions below see
// no endpoints.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace portwright::host {

enum class Link : std::uint8_t {
  Direct,
  Rpmsg,
};

// Where the trace buffer "cm4_log" lies on the bus with the rpmsg link, as the resource table says.
inline constexpr std::uint32_t TRACE_BUS_ADDRESS = 0x10030000;

// Chosen before boot; reset() returns to the direct link. The rpmsg link maps the trace buffer at
// TRACE_BUS_ADDRESS. False when that address is already mapped.
bool set_link(Link link);

// False when the firmware has no endpoint of that name (it announces them at boot).
bool post_message(std::string_view endpoint, std::string_view payload);

[[nodiscard]] bool endpoint_exists(std::string_view name);

// Messages posted and not yet delivered.
[[nodiscard]] std::size_t pending_messages();

} // namespace portwright::host
