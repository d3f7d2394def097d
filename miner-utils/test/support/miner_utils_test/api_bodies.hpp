#pragma once
// Reply bodies as the daemon's API writes them, with the values the autotune manager reads
// left to the test.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace miner_utils::test {

struct SummaryValues {
  std::optional<std::uint32_t> fans_speed = 50;
  float shutdown_temp = 85.0F;
  // The first board's; no board at all when absent.
  std::optional<float> core_clock_avg = 487.5F;
  float input_voltage = 12.5F;
};

// GET /summary, one line, with a trailing line feed as the server sends it.
[[nodiscard]] std::string summary_body(const SummaryValues &values = {});

// GET /temps or /voltages: one entry per board, `Index` counting from 0.
[[nodiscard]] std::string hb_f32_body(const std::vector<std::vector<float>> &boards);

// {"result":<result>,"error":null}
[[nodiscard]] std::string json_response_body(bool result);

} // namespace miner_utils::test
