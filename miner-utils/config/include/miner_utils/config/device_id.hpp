#pragma once
// The device id names the per-device configuration files ("miner" + id in lowercase hex,
// no leading zeros) and appears in worker names. It is derived from the chip's 96-bit unique
// id, which Linux exposes as 12 bytes at offset 52 of the nvmem device
// "/sys/bus/nvmem/devices/stm32-romem0/nvmem".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

namespace miner_utils::config {

inline constexpr std::size_t DEVICE_UID_LEN = 12;

// Used whenever the unique id cannot be read.
inline constexpr std::uint32_t FALLBACK_DEVICE_ID = 0xdacfdacf;

// Fills `uid` with the unique id. Errors are the system's; a device that ends before the 12th
// byte gives std::errc::io_error.
[[nodiscard]] std::expected<void, std::error_code> read_device_uid(std::span<std::uint8_t, DEVICE_UID_LEN> uid);

// Bytes 0, 2, 4 and 6 of the unique id, byte 0 lowest. Reads the device anew on every call and
// never fails: any read error gives FALLBACK_DEVICE_ID, silently.
[[nodiscard]] std::uint32_t device_id();

} // namespace miner_utils::config
