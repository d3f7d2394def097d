#pragma once
// Every absolute system path goes through `platform::path`, which prepends the platform's
// root: "/" on the board, a scratch folder in the simulator and in tests.
// Hardware settle times and deadlines go through `platform::scaled`, which divides them by the
// installed clock's divisor (common/clock.hpp); a deadline that only guards against a dead device
// goes through `platform::stretched` instead.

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

// A deadline that only guards against a dead device, on a machine `slowness` times slower to answer
// than the board (`Platform::slowness`): the board's value on the board, longer on a slower machine,
// never shortened by a divisor.
[[nodiscard]] constexpr std::chrono::milliseconds stretched(std::chrono::milliseconds wait, unsigned slowness) {
  return wait * (slowness > 0 ? slowness : 1);
}

} // namespace platform
