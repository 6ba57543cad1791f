#pragma once
// Host build: each test thread plays one CPU; "interrupts masked" is a flag.
extern thread_local unsigned long host_irq_flags;

static inline unsigned long arch_local_save_flags(void) { return host_irq_flags; }
static inline unsigned long arch_local_irq_save(void)
{
    unsigned long f = host_irq_flags;
    host_irq_flags = 1;
    return f;
}
static inline void arch_local_irq_enable(void) { host_irq_flags = 0; }
static inline void arch_local_irq_disable(void) { host_irq_flags = 1; }
static inline void arch_local_irq_restore(unsigned long flags) { host_irq_flags = flags; }
static inline bool arch_irqs_disabled_flags(unsigned long flags) { return flags != 0; }
static inline bool arch_irqs_disabled(void) { return host_irq_flags != 0; }
