#pragma once
// Every absolute system path goes through `platform::path`, which prepends the platform's
// root: "/" on the board, a scratch folder in the simulator and in tests.
// Hardware settle times and deadlines go through `platform::scaled`, which divides them by the
// installed clock's divisor (common/clock.hpp).

#include <chrono>
#include <filesystem>
#include <string_view>

namespace platform {

// Resolves an absolute system path ("/etc/miner") under the current root.
[[nodiscard]] std::filesystem::path path(std::string_view absolute);

// The root every system path resolves under; "/" unless set.
[[nodiscard]] std::filesystem::path root();
void set_root(std::filesystem::path root);

// A named hardware wait as it is waited: the same on the board, shortened by the divisor of the
// simulator's scaled clock (never below 1 ms unless zero).
[[nodiscard]] std::chrono::milliseconds scaled(std::chrono::milliseconds wait);

// A wait for the chips' answer, shortened like the others but never below ANSWER_FLOOR (or `wait`
// itself when shorter): a simulated answer crosses threads of the host, which a divisor does not
// speed up, and on a busy host that takes milliseconds.
inline constexpr std::chrono::milliseconds ANSWER_FLOOR{100};
[[nodiscard]] std::chrono::milliseconds answer_deadline(std::chrono::milliseconds wait);

} // namespace platform
