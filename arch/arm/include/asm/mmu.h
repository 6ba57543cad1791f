#pragma once
// The architecture's part of an address space.

// Offset of context.id inside struct mm_struct, for cpu_v7_switch_mm; the
// definition of mm_struct must keep it true (static_assert there).
#define MM_CONTEXT_ID 0

#ifndef __ASSEMBLY__
#include <norix/atomic.h>

typedef struct {
    atomic64_t id;          // generation in bits 63:8, ASID in bits 7:0
    atomic_t vmalloc_seq;   // kernel-mapping generation last copied in
    unsigned long sigpage;  // user address of the signal-return page
    unsigned long vdso;
} mm_context_t;

#define ASID_BITS 8
#define ASID_MASK ((~0ULL) << ASID_BITS)
#define ASID_FIRST_VERSION (1ULL << ASID_BITS)
#define NUM_USER_ASIDS ASID_FIRST_VERSION
#define ASID(ctx) ((unsigned int)(atomic64_read(&(ctx)->id) & ~ASID_MASK))
#endif
