/* A test program: one block at the load address, header first. */
ENTRY(_start)
SECTIONS
{
    . = 0x10000;
    .header : { KEEP(*(.header)) }
    .text : { *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    . = ALIGN(8);
    .data : { *(.data .data.*) }
    .bss : { *(.bss .bss.* COMMON) }
    . = ALIGN(8);
    __end = .;
    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) }
}
