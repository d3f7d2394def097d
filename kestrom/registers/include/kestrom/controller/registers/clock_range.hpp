#pragma once
// The core clocks a chip's PLL can be set to, for those who must refuse a clock before the
// divider search would.

namespace kestrom::controller::registers {

// Whether the PLL can run a chip at `clk` MHz: its whole MHz within 50..1600 (NaN is not).
[[nodiscard]] bool settable_clock(float clk);

} // namespace kestrom::controller::registers
