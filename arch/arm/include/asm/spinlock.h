#pragma once
// The ticket lock and the reader-writer lock on LDREX/STREX. Waiters sleep
// in WFE and are woken by the SEV of an unlock. These inline forms do not
// touch the preemption count; the kernel's lock functions wrap them.
#include <asm/spinlock_types.h>
#include <asm/barrier.h>
#include <asm/processor.h>
#include <norix/compiler.h>

// The section holding the out-of-line lock functions (see in_lock_functions).
#define LOCK_TEXT_SECTION ".spinlock.text"

// An instruction with its uniprocessor replacement recorded in the SMP
// alternatives table, which the boot code applies on a one-CPU system.
#define __ALT_SMP_ASM(smp, up)                 \
    "9998:\t" smp "\n\t"                       \
    ".pushsection \".alt.smp.init\", \"a\"\n\t" \
    ".align 2\n\t"                             \
    ".long 9998b - .\n\t"                      \
    up "\n\t"                                  \
    ".popsection\n\t"

static __always_inline void prefetchw(const void *ptr)
{
    __asm__ __volatile__(__ALT_SMP_ASM("pldw\t%a0", "pld\t%a0") : : "p"(ptr));
}

// DSB ISHST then SEV: the unlock's store is visible before the waiters
// wake to reread it.
static __always_inline void dsb_sev(void)
{
    dsb(ishst);
    __asm__ __volatile__(__ALT_SMP_ASM("sev", "nop") ::: "memory");
}

// The WFE of the reader and writer loops; on one CPU nobody else can
// release the lock, so it becomes a NOP there.
static __always_inline void rw_wfe(void)
{
    __asm__ __volatile__(__ALT_SMP_ASM("wfe", "nop") ::: "memory");
}

static __always_inline void arch_spin_lock(arch_spinlock_t *lock)
{
    unsigned long tmp;
    u32 newval;
    arch_spinlock_t lockval;

    prefetchw(&lock->slock);
    __asm__ __volatile__("1:\tldrex\t%0, [%3]\n\t"
                         "add\t%1, %0, %4\n\t"
                         "strex\t%2, %1, [%3]\n\t"
                         "teq\t%2, #0\n\t"
                         "bne\t1b"
                         : "=&r"(lockval.slock), "=&r"(newval), "=&r"(tmp)
                         : "r"(&lock->slock), "I"(1 << TICKET_SHIFT)
                         : "cc", "memory");

    while (lockval.tickets.next != lockval.tickets.owner) {
        wfe();
        lockval.tickets.owner = READ_ONCE(lock->tickets.owner);
    }
    smp_mb();
}

static __always_inline int arch_spin_trylock(arch_spinlock_t *lock)
{
    unsigned long contended, res;
    u32 slock;

    prefetchw(&lock->slock);
    do {
        // contended = owner != next, as word - (word ror 16).
        __asm__ __volatile__("ldrex\t%0, [%3]\n\t"
                             "mov\t%2, #0\n\t"
                             "subs\t%1, %0, %0, ror #16\n\t"
                             "addeq\t%0, %0, %4\n\t"
                             "strexeq\t%2, %0, [%3]"
                             : "=&r"(slock), "=&r"(contended), "=&r"(res)
                             : "r"(&lock->slock), "I"(1 << TICKET_SHIFT)
                             : "cc");
    } while (res);

    if (!contended) {
        smp_mb();
        return 1;
    }
    return 0;
}

static __always_inline void arch_spin_unlock(arch_spinlock_t *lock)
{
    smp_mb();
    lock->tickets.owner++;
    dsb_sev();
}

static __always_inline int arch_spin_value_unlocked(arch_spinlock_t lock)
{
    return lock.tickets.owner == lock.tickets.next;
}

static __always_inline int arch_spin_is_locked(arch_spinlock_t *lock)
{
    arch_spinlock_t lockval;
    lockval.slock = READ_ONCE(lock->slock);
    return lockval.tickets.owner != lockval.tickets.next;
}

static __always_inline int arch_spin_is_contended(arch_spinlock_t *lock)
{
    arch_spinlock_t lockval;
    lockval.slock = READ_ONCE(lock->slock);
    return (u16)(lockval.tickets.next - lockval.tickets.owner) > 1;
}

static __always_inline void arch_write_lock(arch_rwlock_t *rw)
{
    unsigned long tmp;

    prefetchw(&rw->lock);
    __asm__ __volatile__("1:\tldrex\t%0, [%1]\n\t"
                         "teq\t%0, #0\n\t"
                         __ALT_SMP_ASM("wfene", "nop")
                         "strexeq\t%0, %2, [%1]\n\t"
                         "teq\t%0, #0\n\t"
                         "bne\t1b"
                         : "=&r"(tmp)
                         : "r"(&rw->lock), "r"(0x80000000)
                         : "cc");
    smp_mb();
}

static __always_inline int arch_write_trylock(arch_rwlock_t *rw)
{
    unsigned long contended, res;

    prefetchw(&rw->lock);
    do {
        __asm__ __volatile__("ldrex\t%0, [%2]\n\t"
                             "mov\t%1, #0\n\t"
                             "teq\t%0, #0\n\t"
                             "strexeq\t%1, %3, [%2]"
                             : "=&r"(contended), "=&r"(res)
                             : "r"(&rw->lock), "r"(0x80000000)
                             : "cc");
    } while (res);

    if (!contended) {
        smp_mb();
        return 1;
    }
    return 0;
}

static __always_inline void arch_write_unlock(arch_rwlock_t *rw)
{
    smp_mb();
    __asm__ __volatile__("str\t%1, [%0]" : : "r"(&rw->lock), "r"(0) : "cc", "memory");
    dsb_sev();
}

static __always_inline void arch_read_lock(arch_rwlock_t *rw)
{
    unsigned long tmp, tmp2;

    prefetchw(&rw->lock);
    __asm__ __volatile__("1:\tldrex\t%0, [%2]\n\t"
                         "adds\t%0, %0, #1\n\t"
                         "strexpl\t%1, %0, [%2]\n\t"
                         __ALT_SMP_ASM("wfemi", "nop")
                         "rsbspl\t%0, %1, #0\n\t"
                         "bmi\t1b"
                         : "=&r"(tmp), "=&r"(tmp2)
                         : "r"(&rw->lock)
                         : "cc");
    smp_mb();
}

static __always_inline void arch_read_unlock(arch_rwlock_t *rw)
{
    unsigned long tmp, tmp2;

    smp_mb();
    prefetchw(&rw->lock);
    __asm__ __volatile__("1:\tldrex\t%0, [%2]\n\t"
                         "sub\t%0, %0, #1\n\t"
                         "strex\t%1, %0, [%2]\n\t"
                         "teq\t%1, #0\n\t"
                         "bne\t1b"
                         : "=&r"(tmp), "=&r"(tmp2)
                         : "r"(&rw->lock)
                         : "cc");
    // Only the last reader can let a writer in.
    if (tmp == 0)
        dsb_sev();
}

static __always_inline int arch_read_trylock(arch_rwlock_t *rw)
{
    unsigned long contended, res;

    prefetchw(&rw->lock);
    do {
        __asm__ __volatile__("ldrex\t%0, [%2]\n\t"
                             "mov\t%1, #0\n\t"
                             "adds\t%0, %0, #1\n\t"
                             "strexpl\t%1, %0, [%2]"
                             : "=&r"(contended), "=&r"(res)
                             : "r"(&rw->lock)
                             : "cc");
    } while (res);

    // A sum with bit 31 set means a writer holds the lock.
    if (contended < 0x80000000) {
        smp_mb();
        return 1;
    }
    return 0;
}
