/*
 * Declares with C linkage the name of every handler in the vector table, so the files that define
 * them and the table share unmangled symbols.
 */
#pragma once
// Every handler of the vector table.

extern "C" {
[[noreturn]] void reset_handler();
void default_handler();
void fault_handler();
void return_handler();
void systick_irq();
void rcc_wakeup_irq();
void ipcc_rx1_irq();
void ipcc_tx1_irq();
void usart2_irq();
void usart3_irq();
void usart6_irq();
void uart5_irq();
void tim6_irq();
void tim7_irq();
void tim13_irq();
void tim14_irq();
void dma2_stream0_irq();
void dma2_stream1_irq();
void dma2_stream2_irq();
void dma2_stream3_irq();
void dma2_stream4_irq();
void dma2_stream5_irq();
void dma2_stream6_irq();
void dma2_stream7_irq();
}
