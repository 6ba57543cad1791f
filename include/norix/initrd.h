#pragma once
// The boot loader's RAM disk, as virtual addresses (0 when there is none).
extern unsigned long initrd_start, initrd_end;
// Set when the RAM disk may lie below the first free page frame.
extern int initrd_below_start_ok;

void setup_boot_config(void);
