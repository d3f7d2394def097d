/* Image of the co-processor firmware as Linux's remote-processor loader places it. Every section is loaded
   where it runs (AT > DATA keeps the linker from putting the later data sections behind the code), except
   the initial values of the data region, which follow the code and are copied by the reset handler. */

ENTRY(reset_handler)

MEMORY
{
  VECTORS (rx) : ORIGIN = 0x00000000, LENGTH = 0x298   /* stack pointer and 165 vectors */
  CODE (rx)    : ORIGIN = 0x10000000, LENGTH = 128K
  DATA (rw)    : ORIGIN = 0x10020000, LENGTH = 128K
  /* "STM32_SHM": vrings and rpmsg buffers, placed by Linux; nothing of the image goes there. */
  SHM (rw)     : ORIGIN = 0x10040000, LENGTH = 64K
}

_stack_top = ORIGIN(DATA) + LENGTH(DATA);
_heap_stack_reserve = 0x600;

SECTIONS
{
  .isr_vector :
  {
    KEEP(*(.isr_vector))
  } > VECTORS

  .text :
  {
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > CODE

  .ARM.exidx :
  {
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
  } > CODE

  .init_array :
  {
    . = ALIGN(4);
    __preinit_array_start = .;
    KEEP(*(.preinit_array*))
    __preinit_array_end = .;
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array*))
    __init_array_end = .;
    . = ALIGN(4);
  } > CODE

  .data :
  {
    . = ALIGN(4);
    _data_start = .;
    *(.data .data.*)
    . = ALIGN(4);
    _data_end = .;
  } > DATA AT > CODE
  _data_load = LOADADDR(.data);

  /* Linux writes the vring addresses into it before the start: never part of the copied data. */
  .resource_table :
  {
    . = ALIGN(4);
    KEEP(*(.resource_table))
    . = ALIGN(4);
  } > DATA AT > DATA

  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    _bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    _bss_end = .;
  } > DATA AT > DATA

  /* Heap and stack; the stack grows down from the top of the data region. */
  .heap_stack_reserve (NOLOAD) :
  {
    . = ALIGN(8);
    . = . + _heap_stack_reserve;
  } > DATA AT > DATA

  .ARM.attributes 0 : { *(.ARM.attributes) }
}

ASSERT(SIZEOF(.resource_table) == 140, "the resource table must be 140 bytes")
