/* A test program: a static ELF executable at 0x10000 with one loadable
 * segment (code and data, readable, writable and executable, as the
 * programs have always had it) and a non-executable stack. */
ENTRY(_start)
PHDRS
{
    image PT_LOAD FILEHDR PHDRS FLAGS(7);
    stack PT_GNU_STACK FLAGS(6);
}
SECTIONS
{
    . = 0x10000 + SIZEOF_HEADERS;
    .text : { *(.text .text.*) } :image
    .rodata : { *(.rodata .rodata.*) } :image
    . = ALIGN(8);
    .data : { *(.data .data.*) } :image
    .bss : { *(.bss .bss.* COMMON) } :image
    . = ALIGN(8);
    __end = .;
    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) }
}
