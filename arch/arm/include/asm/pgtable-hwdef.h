#pragma once
// Short-descriptor first-level entries as the boot code and the early
// mappings write them.
#define PMD_TYPE_TABLE 0x1
#define PMD_TYPE_SECT 0x2
#define PMD_SECT_BUFFERABLE 0x4
#define PMD_SECT_CACHEABLE 0x8
#define PMD_SECT_XN 0x10
#define PMD_SECT_AP_WRITE 0x400
#define PMD_SECT_AP_READ 0x800
#define PMD_SECT_S 0x10000
#define PMD_DOMAIN(d) ((d) << 5)

#define SECTION_SHIFT 20
#define SECTION_SIZE (1 << SECTION_SHIFT)
#define PGDIR_SHIFT 21
#define PTRS_PER_PGD 2048
#define PTRS_PER_PTE 512

// Kernel first-level table words for a second-level table (domain 0).
#define PMD_KERNEL_TABLE 0x11

// Page-table attribute bits for TTBR0/TTBR1: inner and outer write-back
// write-allocate, shareable, inner shareable.
#define TTB_FLAGS_SMP 0x6a

// Domain access: client for kernel (0), I/O (2) and vectors (3), none for
// user (1) while the kernel runs.
#define DACR_KERNEL 0x51

// Memory-region remap registers for the software memory-type index.
#define PRRR_VALUE 0xff0a81a8
#define NMRR_VALUE 0x40e040e0
