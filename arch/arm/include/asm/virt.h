#pragma once
// The mode CPUs were entered in, and the hypervisor stub left behind when
// that was HYP mode.
#include <norix/types.h>

#define BOOT_CPU_MODE_MISMATCH (1u << 31)
#define HYP_MODE 0x1a
#define SVC_MODE 0x13
#define HVC_STUB_ERR 0x0badca11   // the stub's refusal (hyp-stub.S)

extern "C" {
extern u32 __boot_cpu_mode;
// Returns the stub's answer: it refuses, with HVC_STUB_ERR.
unsigned long __hyp_set_vectors(unsigned long vectors);
void __hyp_soft_restart(unsigned long addr);
void __hyp_stub_install_secondary(void);
}

// Secondary CPUs record a mismatch with the MMU off: read past the cache.
static inline void sync_boot_mode(void)
{
    __asm__ __volatile__("mcr p15, 0, %0, c7, c14, 1\n\t" // DCCIMVAC
                         "dsb ish"
                         :
                         : "r"(&__boot_cpu_mode)
                         : "memory");
}

static inline bool is_hyp_mode_available(void)
{
    sync_boot_mode();
    return (__boot_cpu_mode & 0x1f) == HYP_MODE && !(__boot_cpu_mode & BOOT_CPU_MODE_MISMATCH);
}

static inline bool is_hyp_mode_mismatched(void)
{
    sync_boot_mode();
    return !!(__boot_cpu_mode & BOOT_CPU_MODE_MISMATCH);
}

void hyp_mode_check(void);
