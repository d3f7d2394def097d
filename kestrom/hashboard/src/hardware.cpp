// The board's own hardware: its reset line, EEPROM and PIC, and the record of its sensors.
#include <array>
#include <chrono>

#include "common/log.hpp"
#include "kestrom/hashboard/hashboard.hpp"
#include "platform/path.hpp"

namespace kestrom::hashboard {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One step of the reset sequence: the level driven on the reset line and how long to hold it
// before the next step.
struct ResetStep {
  std::uint8_t level;
  std::chrono::milliseconds wait;
};

// The chips run from the last step on.
constexpr std::array<ResetStep, 5> RESET_PULSES{{{1, 1ms}, {0, 1ms}, {1, 1ms}, {0, 1ms}, {1, 100ms}}};

// The bytes are read one register at a time, and each index from 0 to 255 fits the uint8_t
// register cast.
constexpr std::size_t EEPROM_SIZE = 256;

// Stops at the first failed one-byte read and returns its error, discarding the bytes read so far,
// so the caller gets either all 256 bytes or none.
std::expected<std::vector<std::uint8_t>, std::error_code> read_i2c_256(I2cDevice &device) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(EEPROM_SIZE);
  for (std::size_t index = 0; index < EEPROM_SIZE; ++index) {
    std::array<std::uint8_t, 1> byte{};
    if (auto read = device.read_register(static_cast<std::uint8_t>(index), byte); !read) {
      return std::unexpected(read.error());
    }
    bytes.push_back(byte[0]);
  }
  return bytes;
}

} // namespace

// With no reset line this fails with GpioSetValues and bad_file_descriptor, without touching any
// hardware.
std::expected<void, platform::Error> Hashboard::set_reset(std::uint8_t level) {
  if (!reset_line) {
    return std::unexpected(
        platform::Error{platform::Error::Kind::GpioSetValues, std::make_error_code(std::errc::bad_file_descriptor), 0});
  }
  return reset_line->set_value(level);
}

// Drives the steps in order, each held for its scaled wait. The first failed set is returned at
// once, leaving the line at the last level that was set.
asio::awaitable<std::expected<void, platform::Error>> Hashboard::reset_asics() {
  for (const auto &step : RESET_PULSES) {
    if (auto set = set_reset(step.level); !set) {
      co_return set;
    }
    co_await platform::sleep_for(platform::scaled(step.wait));
  }
  co_return std::expected<void, platform::Error>();
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, std::error_code>> Hashboard::get_eeprom_data() {
  // The EEPROM's write lock is held for the whole blocking read. The lambda's raw pointer stays
  // valid because `device` lives until run_blocking completes.
  auto device = co_await eeprom->write();
  auto read = [dev = &*device] { return read_i2c_256(*dev); };
  co_return co_await platform::run_blocking(blocking, std::move(read));
}

asio::awaitable<std::expected<void, pic::I2cError>> Hashboard::init_pic() {
  const std::string board = name;
  {
    // The PIC lock is taken once for the version query, whose failure is not reported, and then
    // again for the init sequence, whose result is returned.
    auto device = co_await pic->write();
    if (auto version = co_await pic::get_pic_version(*device)) {
      common::logger(board)->info("PIC version {}", *version);
    }
  }
  auto device = co_await pic->write();
  co_return co_await pic::pic_init_sequence(*device);
}

// Replaces the shared temperature sensor info with type Board and `count`, under its write lock.
asio::awaitable<void> set_temp_sensor_info(miner_utils::data::MinerData &data, std::uint32_t count) {
  auto info = co_await data.temp_sensor_info.write();
  *info = miner_utils::data::TempSensorInfo{miner_utils::data::TempSensorType::Board, count};
}

} // namespace kestrom::hashboard
