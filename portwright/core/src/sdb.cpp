#include "portwright_core/sdb.hpp"

#include <cstring>

#include "portwright_core/channel.hpp"
#include "portwright_core/parse.hpp"
#include "portwright_core/shared_state.hpp"
#include "portwright_core/trace.hpp"
#include "portwright_core/uart.hpp"

namespace portwright::core {

namespace {

// Linux's driver sends one map message per buffer, in a burst; every one of them that arrives before the
// loop gets to parse them must survive. Each message is kept zero-terminated.
constexpr std::uint8_t QUEUE_DEPTH = SDB_BUFFER_COUNT;
constexpr std::size_t MESSAGE_TEXT = SDB_MESSAGE_SIZE - 1;

char sdb_messages[QUEUE_DEPTH][SDB_MESSAGE_SIZE];
std::uint8_t queue_head = 0;
std::uint8_t queue_count = 0;

constexpr std::size_t ADDRESS_AT = 5;
constexpr std::size_t LENGTH_AT = 14;
constexpr int HEX_DIGITS = 8;

bool has_prefix(const std::uint8_t *data, std::size_t size, const char *prefix) {
  for (std::size_t i = 0; prefix[i] != '\0'; ++i) {
    if (i >= size || data[i] != static_cast<std::uint8_t>(prefix[i])) {
      return false;
    }
  }
  return true;
}

void clear_table() {
  for (SdbBuffer &buffer : shared.sdb_buffers) {
    buffer = {};
  }
}

// Messages queued before "init" or "deinit" would only be undone by it.
void drop_pending() {
  queue_head = 0;
  queue_count = 0;
}

void enqueue(const std::uint8_t *data, std::size_t size) {
  if (queue_count == QUEUE_DEPTH) {
    log_err("Msg received on SDB0 channel before previous message was parsed \r\n");
    queue_head = static_cast<std::uint8_t>((queue_head + 1) % QUEUE_DEPTH);
    --queue_count;
  }
  // Cleared first, so a short message is never read with what an earlier one left behind.
  char *slot = sdb_messages[(queue_head + queue_count) % QUEUE_DEPTH];
  std::memset(slot, 0, SDB_MESSAGE_SIZE);
  if (size != 0) {
    std::memcpy(slot, data, size);
  }
  ++queue_count;
}

// The pumps index whole 16-byte records and 128-byte slots through masks, so a buffer must be a power of two
// of at least one slot, end inside the 32-bit address space, and be word-aligned for the control words.
bool usable(std::uint32_t addr, std::uint32_t len) {
  const bool power_of_two = len != 0 && (len & (len - 1)) == 0;
  return power_of_two && len >= SLOT_SIZE && addr % 4 == 0 && std::uint64_t{addr} + len <= 0x100000000ULL;
}

void treatSDBMapEvent(const char *m, std::uint32_t id) {
  if (m[4] != 'A') {
    log_err("CM4 : treatSDBMapEvent ERROR wrong buffer address tag:%c instead of:A\n", m[4]);
    return;
  }
  if (m[13] != 'L') {
    log_err("CM4 : treatSDBMapEvent ERROR wrong buffer length tag:%c instead of:L\n", m[13]);
    return;
  }
  for (int i = 0; i < HEX_DIGITS; ++i) {
    if (!is_lower_hex_digit(m[ADDRESS_AT + i])) {
      log_err("CM4 : treatSDBMapEvent ERROR wrong address digit:%c at offset:%d\n", m[ADDRESS_AT + i],
              static_cast<int>(ADDRESS_AT) + i);
      return;
    }
    if (!is_lower_hex_digit(m[LENGTH_AT + i])) {
      log_err("CM4 : treatSDBMapEvent ERROR wrong length digit:%c at offset:%d\n", m[LENGTH_AT + i],
              static_cast<int>(LENGTH_AT) + i);
      return;
    }
  }
  std::uint32_t addr = 0;
  std::uint32_t len = 0;
  (void)parse_hex(m + ADDRESS_AT, HEX_DIGITS, addr);
  (void)parse_hex(m + LENGTH_AT, HEX_DIGITS, len);
  if (!usable(addr, len)) {
    log_err("CM4 : treatSDBMapEvent ERROR unusable buffer address:%08lx length:%08lx\n",
            static_cast<unsigned long>(addr), static_cast<unsigned long>(len));
    return;
  }
  shared.sdb_buffers[id] = {addr, len, len / RECORD_SIZE - 1, len / SLOT_SIZE - 1};
}

void treatSDBUnmapEvent(std::uint32_t id) {
  shared.sdb_buffers[id] = {};
  log_info("CM4 : treatSDBUnmapEvent unmap %d\n", static_cast<int>(id));
}

} // namespace

void sdb_rx_callback(SdbChannel &channel) {
  const std::size_t size = channel.rx_size < MESSAGE_TEXT ? channel.rx_size : MESSAGE_TEXT;
  if (has_prefix(channel.rx_data, size, "init")) {
    log_info("init received on SDB0\n\r");
    clear_table();
    drop_pending();
    return;
  }
  if (has_prefix(channel.rx_data, size, "deinit")) {
    log_info("deinit received on SDB0\n\r");
    clear_table();
    drop_pending();
    shared.started = false;
    uart_stop_all();
    return;
  }
  enqueue(channel.rx_data, size);
}

std::uint8_t sdb_pending() { return queue_count; }

void treatSDBEvent() {
  if (queue_count == 0) {
    return;
  }
  // Taken off the queue first; nothing can arrive while it is parsed, so the text stays as it is.
  const char *m = sdb_messages[queue_head];
  queue_head = static_cast<std::uint8_t>((queue_head + 1) % QUEUE_DEPTH);
  --queue_count;

  if (m[1] != 'B') {
    log_err("CM4 : treatSDBEvent ERROR wrong buffer command:%c\n", m[0]);
    return;
  }
  std::uint32_t id = 0;
  if (!parse_hex(m + 2, 2, id)) {
    log_err("CM4 : sscanf failed (bufId)\n");
    return;
  }
  if (id >= SDB_BUFFER_COUNT) {
    log_err("CM4 : treatSDBEvent ERROR wrong buffer index (bufId): %u\n", static_cast<unsigned>(id));
    return;
  }
  if (m[0] == 'M') {
    treatSDBMapEvent(m, id);
  } else if (m[0] == 'U') {
    treatSDBUnmapEvent(id);
  } else {
    log_err("CM4 : treatSDBEvent ERROR wrong command:%c\n", m[0]);
  }
}

void sdb_reset() {
  clear_table();
  drop_pending();
  for (auto &message : sdb_messages) {
    std::memset(message, 0, SDB_MESSAGE_SIZE);
  }
}

} // namespace portwright::core
