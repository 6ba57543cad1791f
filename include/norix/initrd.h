#pragma once
#include <norix/types.h>
// The boot loader's RAM disk, as virtual addresses (0 when there is none).
extern unsigned long initrd_start, initrd_end;
// Its physical placement, as the boot loader reported it.
extern phys_addr_t phys_initrd_start;
extern unsigned long phys_initrd_size;
// Set when the RAM disk may lie below the first free page frame.
extern int initrd_below_start_ok;

void setup_boot_config(void);

// The initial RAM file system (init/initramfs.cpp): the region checks and
// reservation during memory set-up, the architecture's release of the
// region once unpacked, and the wait for the unpacking.
void reserve_initrd_mem(void);
void free_initrd_mem(unsigned long start, unsigned long end);
void wait_for_initramfs(void);
// Unpacks an archive in memory into the current root: NULL or the error.
char *unpack_to_rootfs(char *buf, unsigned long len);
