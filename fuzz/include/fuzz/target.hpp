#pragma once
// One fuzz target per file: KESTROM_FUZZ_TARGET(name) { ... } over `data`, the input bytes.
// Built by clang with libFuzzer, the body is the fuzzer's entry; in the g++ replay program it is
// registered under its name, so that CTest can run every checked-in corpus through it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace fuzz {

using Bytes = std::span<const std::uint8_t>;
using Entry = void (*)(Bytes);

// For the replay program; always true.
bool register_target(std::string_view name, Entry entry);

[[nodiscard]] inline std::string_view text(Bytes data) {
  return {reinterpret_cast<const char *>(data.data()), data.size()};
}

} // namespace fuzz

#ifdef KESTROM_FUZZ_REPLAY
#define KESTROM_FUZZ_TARGET(name)                                                                                      \
  static void fuzz_##name(fuzz::Bytes data);                                                                           \
  [[maybe_unused]] static const bool fuzz_registered_##name = fuzz::register_target(#name, fuzz_##name);               \
  static void fuzz_##name(fuzz::Bytes data)
#else
#define KESTROM_FUZZ_TARGET(name)                                                                                      \
  static void fuzz_##name(fuzz::Bytes data);                                                                           \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {                                 \
    fuzz_##name(fuzz::Bytes(bytes, size));                                                                             \
    return 0;                                                                                                          \
  }                                                                                                                    \
  static void fuzz_##name(fuzz::Bytes data)
#endif
