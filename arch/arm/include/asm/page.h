#pragma once
// Page geometry of the ARMv7-A short-descriptor format: 4 KiB pages.
#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))

#ifndef __ASSEMBLY__
// Copies exactly one page; both addresses page aligned (arch/arm/lib).
void copy_page(void *to, const void *from);
#endif
