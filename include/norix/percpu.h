#pragma once
// Per-CPU variables: one copy per possible CPU. The link-time copy lives in
// its own section; CPU n's copy is at the variable's address plus
// __per_cpu_offset[n]. Until the per-CPU areas are set up every offset is 0
// and the boot CPU uses the link-time copy.
#include <norix/smp.h>
#include <norix/irqflags.h>
#include <asm/percpu.h>

extern unsigned long __per_cpu_offset[NR_CPUS];

#define DECLARE_PER_CPU(type, name) extern __typeof__(type) name
#define DEFINE_PER_CPU(type, name) __section(PER_CPU_SECTION) __typeof__(type) name
#define DEFINE_PER_CPU_ALIGNED(type, name) __section(PER_CPU_SECTION) __aligned(64) __typeof__(type) name
#define DEFINE_PER_CPU_READ_MOSTLY(type, name) DEFINE_PER_CPU(type, name)

#define per_cpu_offset(cpu) (__per_cpu_offset[(cpu)])
#define per_cpu_ptr(ptr, cpu) ((__typeof__(ptr))((unsigned long)(ptr) + per_cpu_offset(cpu)))
#define raw_cpu_ptr(ptr) per_cpu_ptr(ptr, raw_smp_processor_id())
#define this_cpu_ptr(ptr) raw_cpu_ptr(ptr)
#define per_cpu(var, cpu) (*per_cpu_ptr(&(var), cpu))
#define get_cpu_ptr(ptr) ({ preempt_disable(); this_cpu_ptr(ptr); })
#define put_cpu_ptr(ptr) preempt_enable()

#define __this_cpu_read(pcp) (*raw_cpu_ptr(&(pcp)))
#define __this_cpu_write(pcp, val) (*raw_cpu_ptr(&(pcp)) = (val))
#define __this_cpu_add(pcp, val) (*raw_cpu_ptr(&(pcp)) += (val))
#define __this_cpu_sub(pcp, val) (*raw_cpu_ptr(&(pcp)) -= (val))
#define __this_cpu_inc(pcp) __this_cpu_add(pcp, 1)
#define __this_cpu_dec(pcp) __this_cpu_sub(pcp, 1)
#define raw_cpu_read __this_cpu_read
#define raw_cpu_write __this_cpu_write

// this_cpu_* operations are safe against interrupts on the same CPU.
#define __this_cpu_irqsafe(expr)              \
    ({                                        \
        unsigned long __pcp_flags;            \
        local_irq_save(__pcp_flags);          \
        auto __pcp_ret = (expr);              \
        local_irq_restore(__pcp_flags);       \
        __pcp_ret;                            \
    })
#define this_cpu_read(pcp) __this_cpu_irqsafe(__this_cpu_read(pcp))
#define this_cpu_write(pcp, val) ((void)__this_cpu_irqsafe(__this_cpu_write(pcp, val)))
#define this_cpu_add(pcp, val) ((void)__this_cpu_irqsafe(__this_cpu_add(pcp, val)))
#define this_cpu_sub(pcp, val) ((void)__this_cpu_irqsafe(__this_cpu_sub(pcp, val)))
#define this_cpu_inc(pcp) this_cpu_add(pcp, 1)
#define this_cpu_dec(pcp) this_cpu_sub(pcp, 1)
#define this_cpu_add_return(pcp, val) __this_cpu_irqsafe(__this_cpu_add(pcp, val))
#define this_cpu_inc_return(pcp) this_cpu_add_return(pcp, 1)
#define this_cpu_dec_return(pcp) this_cpu_add_return(pcp, -1)

void *__alloc_percpu(size_t size, size_t align);
void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
void free_percpu(void *ptr);
#define alloc_percpu(type) ((__typeof__(type) *)__alloc_percpu(sizeof(type), alignof(type)))
#define alloc_percpu_gfp(type, gfp) ((__typeof__(type) *)__alloc_percpu_gfp(sizeof(type), alignof(type), gfp))

// Start-up: lays out the per-CPU areas and sets every CPU's offset.
void setup_per_cpu_areas(void);
void *__alloc_reserved_percpu(size_t size, size_t align);
bool __is_kernel_percpu_address(unsigned long addr, unsigned long *can_addr);
bool is_kernel_percpu_address(unsigned long addr);
phys_addr_t per_cpu_ptr_to_phys(void *addr);
unsigned long pcpu_nr_pages(void);
