// The vector table at address 0: the initial stack pointer, then 165 exception and interrupt vectors.

#include <array>
#include <cstdint>

#include "handlers.hpp"

// Top of the data region, from the linker script: the stack grows down from there.
extern "C" std::uint32_t _stack_top[];

namespace portwright::cm4 {
namespace {

using Handler = void (*)();

constexpr std::size_t VECTOR_COUNT = 165;
constexpr std::size_t FIRST_IRQ = 15;

struct VectorTable {
  const std::uint32_t *stack_top;
  std::array<Handler, VECTOR_COUNT> vectors;
};

constexpr std::array<Handler, VECTOR_COUNT> make_vectors() {
  std::array<Handler, VECTOR_COUNT> v{};
  v.fill(default_handler);
  v[0] = reset_handler;
  for (const std::size_t fault : {1, 2, 3, 4, 5}) { // NMI, HardFault, MemManage, BusFault, UsageFault
    v[fault] = fault_handler;
  }
  for (const std::size_t quiet : {10, 11, 13}) { // SVCall, DebugMonitor, PendSV
    v[quiet] = return_handler;
  }
  v[14] = systick_irq;
  const auto irq = [&v](std::size_t number, Handler handler) { v[FIRST_IRQ + number] = handler; };
  irq(38, usart2_irq);
  irq(39, usart3_irq);
  irq(53, uart5_irq);
  irq(71, usart6_irq);
  irq(54, tim6_irq);
  irq(55, tim7_irq);
  irq(130, tim13_irq);
  irq(131, tim14_irq);
  irq(56, dma2_stream0_irq);
  irq(57, dma2_stream1_irq);
  irq(58, dma2_stream2_irq);
  irq(59, dma2_stream3_irq);
  irq(60, dma2_stream4_irq);
  irq(68, dma2_stream5_irq);
  irq(69, dma2_stream6_irq);
  irq(70, dma2_stream7_irq);
  irq(103, ipcc_rx1_irq);
  irq(104, ipcc_tx1_irq);
  irq(145, rcc_wakeup_irq);
  return v;
}

[[gnu::section(".isr_vector"), gnu::used]] constinit const VectorTable vector_table{_stack_top, make_vectors()};

} // namespace
} // namespace portwright::cm4
