#pragma once
// Test stand-in for the direct map: RAM at 0x40000000 seen at 0xc0000000.
#define PAGE_OFFSET 0xc0000000UL
#define PHYS_OFFSET 0x40000000UL
#define __pa(x) ((unsigned long)(x) - PAGE_OFFSET + PHYS_OFFSET)
#define __va(x) ((void *)((unsigned long)(x) - PHYS_OFFSET + PAGE_OFFSET))
