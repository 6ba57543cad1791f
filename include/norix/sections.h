#pragma once
// Bounds of the kernel image's sections, defined by the linker script.
extern "C" char _text[], _stext[], _etext[];
extern "C" char __start_rodata[], __end_rodata[];
extern "C" char _sdata[], _edata[];
extern "C" char __init_begin[], __init_end[], _sinittext[], _einittext[];
extern "C" char __bss_start[], __bss_stop[];
extern "C" char __idmap_text_start[], __idmap_text_end[];
extern "C" char _end[];

// True for an address in the kernel's read-only data (mm/util.cpp).
bool is_kernel_rodata(unsigned long addr);
