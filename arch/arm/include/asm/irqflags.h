#pragma once
// CPSR I bit: IRQs masked on this CPU while set.
#define PSR_I_BIT 0x00000080u
#define PSR_F_BIT 0x00000040u
#define PSR_A_BIT 0x00000100u

static inline unsigned long arch_local_save_flags(void)
{
    unsigned long flags;
    __asm__ __volatile__("mrs %0, cpsr" : "=r"(flags) : : "memory", "cc");
    return flags;
}
static inline unsigned long arch_local_irq_save(void)
{
    unsigned long flags;
    __asm__ __volatile__("mrs %0, cpsr\n\tcpsid i" : "=r"(flags) : : "memory", "cc");
    return flags;
}
static inline void arch_local_irq_enable(void) { __asm__ __volatile__("cpsie i" ::: "memory", "cc"); }
static inline void arch_local_irq_disable(void) { __asm__ __volatile__("cpsid i" ::: "memory", "cc"); }
static inline void arch_local_irq_restore(unsigned long flags)
{
    __asm__ __volatile__("msr cpsr_c, %0" : : "r"(flags) : "memory", "cc");
}
static inline bool arch_irqs_disabled_flags(unsigned long flags) { return flags & PSR_I_BIT; }
static inline bool arch_irqs_disabled(void) { return arch_irqs_disabled_flags(arch_local_save_flags()); }
