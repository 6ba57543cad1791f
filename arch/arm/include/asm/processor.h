#pragma once
#define cpu_relax() __asm__ __volatile__("" ::: "memory")
static inline void wfe(void) { __asm__ __volatile__("wfe" ::: "memory"); }
static inline void sev(void) { __asm__ __volatile__("dsb ishst\n\tsev" ::: "memory"); }
static inline void wfi(void) { __asm__ __volatile__("wfi" ::: "memory"); }

#include <asm/thread_struct.h>
