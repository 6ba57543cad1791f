// Placeholders for calls into work of other areas that has not landed yet.
#include <norix/uaccess.h>
#include <norix/mm.h>

// mm: touches one byte of every page of the range.
__attribute__((weak)) size_t fault_in_readable(const void *uaddr, size_t size)
{
    if (!size)
        return 0;
    if (!access_ok(uaddr, size))
        return size;
    unsigned long start = (unsigned long)uaddr, end = start + size;
    for (unsigned long p = start; p < end; p = (p & PAGE_MASK) + PAGE_SIZE) {
        unsigned char c;
        if (get_user(c, (const unsigned char *)p))
            return end - p;
    }
    return 0;
}

// mm: without address spaces no page can be faulted in for writing; the
// range is only read, so that at least an unmapped page is found.
__attribute__((weak)) size_t fault_in_safe_writeable(const void *uaddr, size_t size)
{
    return fault_in_readable(uaddr, size);
}

// power management: the CPU PM notifier chain; no CPU is suspended yet.
struct notifier_block;
__attribute__((weak)) int cpu_pm_register_notifier(struct notifier_block *nb) { return 0; }

// mm: the dumpable mode lives in the address space's flags.
struct mm_struct;
__attribute__((weak)) void set_dumpable(struct mm_struct *mm, int value) {}
// exec and core dumps (still to come): the fs.suid_dumpable setting.
__attribute__((weak)) int suid_dumpable = 0;

// proc (signal delivery and frames, not part of this kernel yet): nothing
// is dequeued; the pending flag is cleared so that the return to user
// does not loop (the signals stay queued).
#include <norix/signal.h>
#include <norix/bitops.h>
__attribute__((weak)) bool get_signal(struct ksignal *ksig)
{
    clear_bit(TIF_SIGPENDING, &current->thread_info.flags);
    return false;
}
struct pt_regs;
__attribute__((weak)) void handle_signal(struct ksignal *ksig, struct pt_regs *regs) {}
