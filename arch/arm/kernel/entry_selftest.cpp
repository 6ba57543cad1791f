// Boot self-checks of the exception entry ("entry_selftest=" on the
// command line): softirqs raised from interrupt context, exception-table
// fix-ups, the branch-history vector variants, the user helpers, and the reports of a kernel NULL write and of a kernel stack
// overflow on the boot task's, the overflow or a vmalloc-area stack.
#include <asm/traps_entry.h>
#include <norix/interrupt.h>
#include <norix/hardirq.h>
#include <norix/irqflags.h>
#include <norix/vmalloc.h>
#include <norix/gfp.h>
#include <norix/memblock.h>
#include <norix/init.h>
#include <norix/printk.h>
#include <norix/string.h>
#include <norix/errno.h>
#include <norix/sched.h>
#include <norix/reboot.h>
#include <norix/delay.h>

#undef pr_fmt
#define pr_fmt(fmt) "entry_selftest: " fmt

static char *selftest_mode;

static int __init entry_selftest_setup(char *str)
{
    selftest_mode = str;
    return 1;
}
__setup("entry_selftest=", entry_selftest_setup);

// Reads a word that may fault: -EFAULT through the exception table.
static int probe_read(unsigned long addr, unsigned long *val)
{
    int err = 0;
    unsigned long v = 0;
    __asm__ __volatile__("1:  ldr %1, [%2]\n"
                         "2:\n"
                         "    .pushsection .fixup, \"ax\"\n"
                         "    .align 2\n"
                         "3:  mov %0, %3\n"
                         "    b 2b\n"
                         "    .popsection\n"
                         "    .pushsection __ex_table, \"a\"\n"
                         "    .align 3\n"
                         "    .long 1b, 3b\n"
                         "    .popsection"
                         : "+r"(err), "=&r"(v)
                         : "r"(addr), "i"(-EFAULT)
                         : "memory");
    *val = v;
    return err;
}

static u32 read_dacr(void)
{
    u32 v;
    __asm__ __volatile__("mrc p15, 0, %0, c3, c0, 0" : "=r"(v));
    return v;
}

static void write_dacr(u32 v) { __asm__ __volatile__("mcr p15, 0, %0, c3, c0, 0\n\tisb" : : "r"(v) : "memory"); }

struct softirq_seen {
    int runs;
    bool in_softirq_context;
    bool irqs_on;
};
static struct softirq_seen seen;
static int tasklet_runs;

static void selftest_softirq(struct softirq_action *)
{
    seen.runs++;
    seen.in_softirq_context = in_serving_softirq() && !in_hardirq();
    seen.irqs_on = !irqs_disabled();
}

static void selftest_tasklet(struct tasklet_struct *) { tasklet_runs++; }
static DECLARE_TASKLET(test_tasklet, selftest_tasklet);

static bool check(bool ok, const char *what)
{
    pr_info("%s: %s\n", what, ok ? "ok" : "FAILED");
    return ok;
}

static void run_softirq_checks(void)
{
    bool ok = true;
    // A vector nothing else uses in this system.
    open_softirq(IRQ_POLL_SOFTIRQ, selftest_softirq);

    local_irq_disable();
    irq_enter();
    ok &= check(in_hardirq() && in_interrupt() && !in_task(), "hard interrupt context");
    raise_softirq_irqoff(IRQ_POLL_SOFTIRQ);
    tasklet_schedule(&test_tasklet);
    ok &= check(seen.runs == 0 && tasklet_runs == 0, "softirq waits for interrupt exit");
    irq_exit();
    ok &= check(irqs_disabled() && !in_interrupt(), "interrupt exit restores the context");
    local_irq_enable();
    ok &= check(seen.runs == 1 && seen.in_softirq_context && seen.irqs_on, "softirq raised from interrupt");
    ok &= check(tasklet_runs == 1, "tasklet scheduled from interrupt");

    // The boot task is already the idle task, which runs with preemption
    // disabled once.
    int count_before = preempt_count();
    local_bh_disable();
    raise_softirq(IRQ_POLL_SOFTIRQ);
    ok &= check(seen.runs == 1 && in_softirq() && !in_serving_softirq(), "bottom halves held off");
    local_bh_enable();
    ok &= check(seen.runs == 2 && preempt_count() == count_before, "bottom-half enable runs softirqs");

    unsigned long v;
    ok &= check(probe_read(0, &v) == -EFAULT, "exception table fix-up");

    // A fault inside a user-memory access returns to the open user domain;
    // any other kernel entry returns with the domain it interrupted.
    write_dacr(0x55);
    bool fixed = probe_read(0, &v) == -EFAULT;
    u32 after = read_dacr();
    write_dacr(0x51);
    ok &= check(fixed && after == 0x55, "user access stays open across a fault");
    ok &= check(probe_read(0, &v) == -EFAULT && read_dacr() == 0x51, "kernel domain kept across a fault");
    pr_info("%s\n", ok ? "softirq checks passed" : "softirq checks FAILED");
}

// Each branch-history variant of the vectors takes aborts and interrupts
// exception entry like the plain one; an unknown method changes nothing.
static void run_bhb_checks(void)
{
    bool ok = true;
    unsigned long v;
    auto *vectors = static_cast<u32 *>(vectors_page);
    u32 plain_dabt = vectors[4];

    ok &= check(spectre_bhb_update_vectors(0x7) == 2 && vectors[4] == plain_dabt, "unknown method refused");
    ok &= check(spectre_bhb_update_vectors(0x10) == 1 && vectors[4] != plain_dabt, "loop8 vectors installed");
    ok &= check(probe_read(0, &v) == -EFAULT, "abort through the loop8 entry");
    u32 loop8_dabt = vectors[4];
    ok &= check(spectre_bhb_update_vectors(0x01) == 1 && vectors[4] != loop8_dabt && vectors[4] != plain_dabt,
                "bpiall vectors installed");
    ok &= check(probe_read(0, &v) == -EFAULT, "abort through the bpiall entry");
    pr_info("%s\n", ok ? "vector variant checks passed" : "vector variant checks FAILED");
}

// The user helpers at the top of the vector page, called from the kernel
// (the page is executable there too): the contract user code relies on.
#define KUSER_CMPXCHG64 0xffff0f60UL
#define KUSER_CMPXCHG 0xffff0fc0UL
#define KUSER_GET_TLS 0xffff0fe0UL
#define KUSER_VERSION 0xffff0ffcUL
#define PSR_C 0x20000000u

static u32 kuser_call(unsigned long fn, u32 a0, u32 a1, u32 a2, bool *carry)
{
    register u32 r0 __asm__("r0") = a0;
    register u32 r1 __asm__("r1") = a1;
    register u32 r2 __asm__("r2") = a2;
    u32 psr;
    __asm__ __volatile__("blx %[fn]\n\t"
                         "mrs %[psr], cpsr"
                         : "+r"(r0), "+r"(r1), "+r"(r2), [psr] "=r"(psr)
                         : [fn] "r"(fn)
                         : "r3", "lr", "cc", "memory");
    if (carry)
        *carry = psr & PSR_C;
    return r0;
}

static void run_kuser_checks(void)
{
    bool ok = true, carry;
    volatile u32 word = 5;
    ok &= check(*(volatile u32 *)KUSER_VERSION == 5, "helper version 5");

    u32 r = kuser_call(KUSER_CMPXCHG, 4, 9, (u32)(unsigned long)&word, &carry);
    ok &= check(r != 0 && !carry && word == 5, "cmpxchg mismatch leaves memory");
    r = kuser_call(KUSER_CMPXCHG, 5, 9, (u32)(unsigned long)&word, &carry);
    ok &= check(r == 0 && carry && word == 9, "cmpxchg match stores");

    volatile u64 target = 0x1122334455667788ULL;
    u64 old = 0x1122334455667788ULL, wrong = 1, repl = 0xaabbccdd00112233ULL;
    r = kuser_call(KUSER_CMPXCHG64, (u32)(unsigned long)&wrong, (u32)(unsigned long)&repl,
                   (u32)(unsigned long)&target, &carry);
    ok &= check(r != 0 && !carry && target == old, "cmpxchg64 mismatch leaves memory");
    r = kuser_call(KUSER_CMPXCHG64, (u32)(unsigned long)&old, (u32)(unsigned long)&repl,
                   (u32)(unsigned long)&target, &carry);
    ok &= check(r == 0 && carry && target == repl, "cmpxchg64 match stores");

    // In the kernel TPIDRURO holds the current task.
    r = kuser_call(KUSER_GET_TLS, 0, 0, 0, nullptr);
    ok &= check(r == (u32)(unsigned long)current, "get_tls reads TPIDRURO");
    pr_info("%s\n", ok ? "user helper checks passed" : "user helper checks FAILED");
}

// Recursion whose every level takes a fixed-up abort, so that the kernel
// entry sees the stack pointer leave the stack.
static noinline int recurse(int depth)
{
    volatile char pad[96];
    unsigned long v;
    pad[0] = (char)depth;
    if (probe_read(0, &v) == 0) // never: address 0 is not mapped
        return 0;
    return recurse(depth + 1) + pad[0];
}

static void recurse_entry(void *) { recurse(0); }

void entry_selftest(void)
{
    if (!selftest_mode)
        return;
    if (!strcmp(selftest_mode, "softirq")) {
        run_softirq_checks();
    } else if (!strcmp(selftest_mode, "restart")) {
        // No restart handler exists on this board: the restart reports
        // its failure after a second and halts.
        pr_info("restarting\n");
        machine_restart(nullptr);
    } else if (!strcmp(selftest_mode, "kuser")) {
        run_kuser_checks();
    } else if (!strcmp(selftest_mode, "bhb")) {
        run_bhb_checks();
    } else if (!strcmp(selftest_mode, "nullwrite")) {
        pr_info("kernel write to address 0\n");
        *(volatile int *)nullptr = 0;
    } else if (!strcmp(selftest_mode, "overflow")) {
        pr_info("overflowing the boot task's stack\n");
        recurse(0);
    } else if (!strcmp(selftest_mode, "vstack")) {
        pr_info("overflowing a vmalloc-area stack\n");
        void *stack = __vmalloc_node(THREAD_SIZE, THREAD_ALIGN, GFP_KERNEL, NUMA_NO_NODE,
                                     __builtin_return_address(0));
        if (stack)
            call_with_stack(recurse_entry, nullptr, (char *)stack + THREAD_START_SP);
    } else if (!strcmp(selftest_mode, "ovfstack")) {
        // The overflow stack is in the linear map too: running off it must
        // be caught like any other stack.
        pr_info("overflowing the overflow stack\n");
        call_with_stack(recurse_entry, nullptr, (void *)this_cpu_overflow_stack_top());
    } else {
        pr_err("unknown mode \"%s\"\n", selftest_mode);
    }
}
