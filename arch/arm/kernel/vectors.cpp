// The vector page, the per-CPU exception-mode stacks and the overflow
// stacks that the kernel-mode entry falls back on when a task or IRQ stack
// runs out.
#include <asm/traps_entry.h>
#include <asm/cacheflush.h>
#include <asm/proc-fns.h>
#include <asm/ptrace.h>
#include <norix/percpu.h>
#include <norix/cpumask.h>
#include <norix/gfp.h>
#include <norix/mm.h>
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/printk.h>
#include <norix/sched.h>
#include <norix/smp.h>
#include <norix/string.h>
#include <norix/bug.h>
#include <norix/sched/task.h>

#define VECTOR_FILL 0xe7fddef1u // undefined in ARM and, as two halves, in Thumb
#define KUSER_HELPER_SIZE 160
#define KUSER_TLS_LOAD 0xfe0
#define KUSER_TLS_MRC 0xfe8
#define OVERFLOW_BLOCK_ORDER 2 // 16 KiB

#define VECTORS_SIZE 32
#define BHB_LOOP8 0x10
#define BHB_BPIALL 0x01
#define SPECTRE_MITIGATED 1
#define SPECTRE_VULNERABLE 2

// The three variants of the first 32 bytes of the vector page.
extern "C" const char __vectors_load_start[], __vectors_bhb_loop8_load[], __vectors_bhb_bpiall_load[];
extern "C" const char __stubs_load_start[], __stubs_load_end[];
extern "C" const char __kuser_helper_start[], __kuser_helper_end[];

struct stack stacks[NR_CPUS];

// The task this CPU last switched to: entry from user mode reloads
// TPIDRURO from it. Read by the entry code through __per_cpu_offset.
DEFINE_PER_CPU(struct task_struct *, __entry_task) = &init_task;
DEFINE_PER_CPU(unsigned long, irq_stack_ptr);
DEFINE_PER_CPU(unsigned long, overflow_stack_ptr);

unsigned long cpu_irq_stack_top(unsigned int cpu) { return per_cpu(irq_stack_ptr, cpu); }
unsigned long cpu_overflow_stack_top(unsigned int cpu) { return per_cpu(overflow_stack_ptr, cpu); }
unsigned long this_cpu_irq_stack_top(void) { return cpu_irq_stack_top(raw_smp_processor_id()); }
unsigned long this_cpu_overflow_stack_top(void) { return cpu_overflow_stack_top(raw_smp_processor_id()); }

void __init early_trap_init(void *vectors_base)
{
    auto base = static_cast<char *>(vectors_base);
    vectors_page = vectors_base;

    for (unsigned int i = 0; i < PAGE_SIZE / 4; i++)
        reinterpret_cast<u32 *>(base)[i] = VECTOR_FILL;
    memcpy(base, __vectors_load_start, VECTORS_SIZE);
    memcpy(base + PAGE_SIZE, __stubs_load_start, __stubs_load_end - __stubs_load_start);
    WARN_ON(__kuser_helper_end - __kuser_helper_start != KUSER_HELPER_SIZE);
    memcpy(base + PAGE_SIZE - KUSER_HELPER_SIZE, __kuser_helper_start, KUSER_HELPER_SIZE);
    // Every processor here has TPIDRURO: read the hardware register.
    memcpy(base + KUSER_TLS_LOAD, base + KUSER_TLS_MRC, 4);

    flush_icache_range((unsigned long)base, (unsigned long)base + 2 * PAGE_SIZE);
}

int spectre_bhb_update_vectors(unsigned int method)
{
    // Init memory, which holds the variants, may already be gone.
    if (system_state > SYSTEM_SCHEDULING) {
        pr_err("CPU%u: Spectre BHB workaround too late - system vulnerable\n", smp_processor_id());
        return SPECTRE_VULNERABLE;
    }
    const char *variant;
    switch (method) {
    case BHB_LOOP8:
        variant = __vectors_bhb_loop8_load;
        break;
    case BHB_BPIALL:
        variant = __vectors_bhb_bpiall_load;
        break;
    default:
        pr_err("CPU%u: unknown Spectre BHB state %d\n", smp_processor_id(), method);
        return SPECTRE_VULNERABLE;
    }
    // The stubs page holds every variant's entry points: only the
    // vectors themselves change.
    auto base = static_cast<char *>(vectors_page);
    memcpy(base, variant, VECTORS_SIZE);
    flush_icache_range((unsigned long)base, (unsigned long)base + VECTORS_SIZE);
    return SPECTRE_MITIGATED;
}

static void set_mode_stack(unsigned int mode, u32 *sp)
{
    // Switch to the mode with IRQ and FIQ masked, set its SP, come back.
    // Low registers only: FIQ mode banks r8-r12.
    register unsigned int r0 __asm__("r0") = mode | PSR_I_BIT | PSR_F_BIT;
    register u32 *r1 __asm__("r1") = sp;
    register unsigned int r2 __asm__("r2") = SVC_MODE | PSR_I_BIT | PSR_F_BIT;
    __asm__ __volatile__("msr cpsr_c, %0\n\t"
                         "mov sp, %1\n\t"
                         "msr cpsr_c, %2"
                         :
                         : "r"(r0), "r"(r1), "r"(r2)
                         : "memory", "cc");
}

void cpu_init(void)
{
    unsigned int cpu = raw_smp_processor_id();
    if (cpu >= NR_CPUS) {
        pr_crit("CPU%u: bad primary CPU number\n", cpu);
        BUG();
    }
    __asm__ __volatile__("mcr p15, 0, %0, c13, c0, 4" : : "r"(per_cpu_offset(cpu)) : "memory");
    cpu_proc_init();

    struct stack *stk = &stacks[cpu];
    set_mode_stack(IRQ_MODE, stk->irq);
    set_mode_stack(ABT_MODE, stk->abt);
    set_mode_stack(UND_MODE, stk->und);
    set_mode_stack(FIQ_MODE, stk->fiq);
}

static void set_overflow_top(unsigned int cpu, unsigned long top)
{
    per_cpu(overflow_stack_ptr, cpu) = top;
    // The kernel-mode entry's overflow check reads it through the mode stack.
    stacks[cpu].irq[4] = stacks[cpu].abt[4] = stacks[cpu].und[4] = stacks[cpu].fiq[4] = top;
}

// One page per possible CPU from the linear map. The page is the first of
// a 16 KiB-aligned block (the rest is freed), so that running off its
// bottom sets bit 13 of SP as on every other kernel stack, and the next
// kernel entry reports it.
int allocate_overflow_stacks(void)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        if (per_cpu(overflow_stack_ptr, cpu))
            continue;
        unsigned long block = __get_free_pages(GFP_KERNEL, OVERFLOW_BLOCK_ORDER);
        if (WARN_ON(!block))
            return -ENOMEM;
        // Keep the first page; the rest of the block goes back.
        split_page(virt_to_page((void *)block), OVERFLOW_BLOCK_ORDER);
        for (unsigned int i = 1; i < (1u << OVERFLOW_BLOCK_ORDER); i++)
            free_page(block + i * PAGE_SIZE);
        set_overflow_top(cpu, block + OVERFLOW_STACK_SIZE);
    }
    return 0;
}

bool cpu_exception_stacks_ready(unsigned int cpu)
{
    return per_cpu(overflow_stack_ptr, cpu) && per_cpu(irq_stack_ptr, cpu);
}

extern "C" void __bad_user_psr(void)
{
    pr_crit("Returning to usermode but unexpected PSR bits set?\n");
    BUG();
}
