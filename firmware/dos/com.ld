/* SPDX-License-Identifier: GPL-2.0-or-later */
/* TEMBRA.COM in its one segment: the image from 100h, .bss after it, the records at
   RECORDS_OFFSET, the stack below STACK_TOP. The build defines those symbols from com_abi.h. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

SECTIONS
{
  . = COM_ORIGIN;
  .text : { *(.text.start) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .init_array : {
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  }
  __image_end = .;
  .bss (NOLOAD) : ALIGN(4) {
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    __bss_end = .;
  }
  /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) *(.got*) *(.interp) *(.dynamic) }
}

ASSERT(__image_end - COM_ORIGIN <= COM_MAX_SIZE, "TEMBRA.COM is larger than its limit")
ASSERT(__bss_end <= RECORDS_OFFSET, "the program's storage runs into its records")
