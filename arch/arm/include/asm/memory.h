#pragma once
// Kernel virtual layout and the linear map between physical and virtual
// addresses of low memory.
//
// The image is linked at PAGE_OFFSET + TEXT_OFFSET but the RAM base is only
// known at boot. Conversions therefore compile to ADD/SUB instructions whose
// immediates are placeholders; each is listed in the .pv_table section and
// rewritten by the boot code with the real offset (PHYS_OFFSET - PAGE_OFFSET)
// before the MMU is on. The offset is a multiple of 2 MiB, so two immediates
// (bits 31-24 and bits 23-20) carry all of it.
#include <asm/page.h>

#ifdef __ASSEMBLY__
#define UL(x) x
#else
#define UL(x) x##UL
#endif

#define PAGE_OFFSET UL(0xc0000000)
#define TEXT_OFFSET 0x00008000
#define TASK_SIZE UL(0xbf000000)
#define TASK_UNMAPPED_BASE UL(0x40000000)
#define MODULES_VADDR UL(0xbf000000)
#define MODULES_END UL(0xbfe00000)
#define PKMAP_BASE UL(0xbfe00000)
#define VMALLOC_END UL(0xff800000)
// The vmalloc window needs at least this much above the linear map.
#define VMALLOC_MIN_SIZE (UL(240) << 20)
// The boot code maps the device-tree blob's 2 MiB here (read-only later).
#define FDT_FIXED_BASE UL(0xff800000)
#define FDT_FIXED_SIZE (UL(2) << 20)

// Placeholder immediates: 0x81 spans eight bits, so the assembler has only
// one encoding for each, with the rotation field the patcher relies on
// (bit 11 clear: bits 31-24; bit 11 set: bits 23-16).
#define __PV_BITS_31_24 0x81000000
#define __PV_BITS_23_16 0x00810000

#ifndef __ASSEMBLY__
#include <norix/types.h>

extern "C" {
// Page frame number of the RAM base and PHYS_OFFSET - PAGE_OFFSET, written by
// the boot code before anything reads them.
extern unsigned long __pv_phys_pfn_offset;
extern u64 __pv_offset;
}

#define PHYS_PFN_OFFSET (__pv_phys_pfn_offset)
#define PHYS_OFFSET ((phys_addr_t)__pv_phys_pfn_offset << PAGE_SHIFT)
#define ARCH_PFN_OFFSET PHYS_PFN_OFFSET

#define __pv_stub(from, to, instr, imm)                     \
    __asm__("@ __pv_stub\n"                                 \
            "1:	" instr "	%0, %1, %2\n"                  \
            "	.pushsection .pv_table,\"a\"\n"             \
            "	.long	1b - .\n"                           \
            "	.popsection\n"                              \
            : "=r"(to)                                      \
            : "r"(from), "I"(imm))

static inline phys_addr_t __virt_to_phys_nodebug(unsigned long x)
{
    unsigned long t;
    __pv_stub(x, t, "add", __PV_BITS_31_24);
    __pv_stub(t, t, "add", __PV_BITS_23_16);
    return t;
}

static inline unsigned long __phys_to_virt(phys_addr_t x)
{
    unsigned long t;
    __pv_stub(x, t, "sub", __PV_BITS_31_24);
    __pv_stub(t, t, "sub", __PV_BITS_23_16);
    return t;
}

#define __virt_to_phys(x) __virt_to_phys_nodebug(x)
#define __pa(x) __virt_to_phys((unsigned long)(x))
#define __va(x) ((void *)__phys_to_virt((phys_addr_t)(x)))
static inline phys_addr_t virt_to_phys(const volatile void *x) { return __pa(x); }
static inline void *phys_to_virt(phys_addr_t x) { return __va(x); }
#define __pa_symbol(x) __pa(x)
#define pfn_to_kaddr(pfn) __va((phys_addr_t)(pfn) << PAGE_SHIFT)
#define virt_to_pfn(kaddr) (__pa(kaddr) >> PAGE_SHIFT)
#endif
