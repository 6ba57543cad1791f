#pragma once
// The initial RAM disk the boot loader placed in memory: its physical
// bounds, and its virtual bounds once known (0 when there is none).
#include <norix/types.h>

extern phys_addr_t phys_initrd_start;
extern unsigned long phys_initrd_size;
extern unsigned long initrd_start;
extern unsigned long initrd_end;
// Set when the disk may lie below the kernel's start.
extern int initrd_below_start_ok;
