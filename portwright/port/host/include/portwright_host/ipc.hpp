#pragma once
// Linux's side of the message link on the host. A posted message waits until the firmware's next poll,
// which hands it to the endpoint in the thread that runs the main loop; messages keep their order and their
// boundaries. Any thread may post.

#include <cstddef>
#include <string_view>

namespace portwright::host {

// False when the firmware has no endpoint of that name (it announces them at boot).
bool post_message(std::string_view endpoint, std::string_view payload);

[[nodiscard]] bool endpoint_exists(std::string_view name);

// Messages posted and not yet delivered.
[[nodiscard]] std::size_t pending_messages();

} // namespace portwright::host
