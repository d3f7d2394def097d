// Cost of building chip frames with their CRCs, beside a plain copy of the same bytes.

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "kestrom/controller/registers/pll_register.hpp"
#include "kestrom/types/uart_data.hpp"

namespace {

using kestrom::types::ChipCmd;
using kestrom::types::UartData;

// A job frame carries an 80-byte block header, tag in the chip byte, register 0x08.
std::vector<std::uint8_t> job_data() {
  std::vector<std::uint8_t> data(80);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  return data;
}

const kestrom::controller::registers::ClkDividers PLL{.refdiv = 1, .fbdiv = 39, .div1 = 2, .div2 = 1, .refclk = 25.0f};

void BM_JobFrame(benchmark::State &state) {
  const std::vector<std::uint8_t> data = job_data();
  for (auto _ : state) {
    UartData job = UartData::create(ChipCmd::WORK, 0x18, 0x08, data);
    benchmark::DoNotOptimize(job.frame.data());
  }
}
BENCHMARK(BM_JobFrame);

void BM_JobFrameCopy(benchmark::State &state) {
  const std::vector<std::uint8_t> frame = UartData::create(ChipCmd::WORK, 0x18, 0x08, job_data()).frame;
  for (auto _ : state) {
    std::vector<std::uint8_t> copy(frame.begin(), frame.end());
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_JobFrameCopy);

void BM_RegisterFrame(benchmark::State &state) {
  for (auto _ : state) {
    auto cmds = kestrom::controller::registers::pll_write_cmds(true, 3, PLL);
    benchmark::DoNotOptimize(cmds.front().frame.data());
  }
}
BENCHMARK(BM_RegisterFrame);

void BM_RegisterFrameCopy(benchmark::State &state) {
  const std::vector<std::uint8_t> frame = kestrom::controller::registers::pll_write_cmds(true, 3, PLL).front().frame;
  for (auto _ : state) {
    std::vector<std::uint8_t> copy(frame.begin(), frame.end());
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_RegisterFrameCopy);

} // namespace
