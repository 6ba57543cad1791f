// Boot self-check of the locks, run only with "locking_selftest" on the
// command line: the machine forms of the ticket and reader-writer locks
// (word transitions, trylock failures, the ticket wrap, interrupt state),
// the lock text's bounds, and the uncontended paths of the sleeping locks
// and the wake queue. Contention needs other tasks and is left to the
// scheduler's checks.
#include <norix/init.h>
#include <norix/mutex.h>
#include <norix/printk.h>
#include <norix/rwsem.h>
#include <norix/sched.h>
#include <norix/semaphore.h>
#include <norix/spinlock.h>

static bool locking_selftest_enabled;

static int __init early_locking_selftest(char *arg)
{
    locking_selftest_enabled = true;
    return 0;
}
early_param("locking_selftest", early_locking_selftest);

extern "C" char __lock_text_start[], __lock_text_end[];

namespace {

#define CHECK(cond)                  \
    do {                             \
        if (!(cond))                 \
            return #cond;            \
    } while (0)

const char *check_ticket_lock(void)
{
    DEFINE_RAW_SPINLOCK(l);
    unsigned long flags;

    raw_spin_lock(&l);
    CHECK(l.raw_lock.slock == 0x00010000);
    CHECK(!raw_spin_trylock(&l));
    CHECK(l.raw_lock.slock == 0x00010000);
    CHECK(!raw_spin_is_contended(&l));
    raw_spin_unlock(&l);
    CHECK(l.raw_lock.slock == 0x00010001);
    CHECK(raw_spin_trylock(&l));
    CHECK(raw_spin_is_locked(&l));
    raw_spin_unlock(&l);

    // Both halves wrap at 65536.
    l.raw_lock.slock = 0xffffffff;
    raw_spin_lock(&l);
    CHECK(l.raw_lock.slock == 0x0000ffff);
    raw_spin_unlock(&l);
    CHECK(l.raw_lock.slock == 0x00000000);
    l.raw_lock.slock = 0x0001fffe;
    CHECK(raw_spin_is_contended(&l));

    // Interrupts masked already stay masked across the irqsave forms.
    l.raw_lock.slock = 0;
    raw_spin_lock_irqsave(&l, flags);
    CHECK(irqs_disabled());
    raw_spin_unlock_irqrestore(&l, flags);
    CHECK(irqs_disabled());
    return nullptr;
}

const char *check_rwlock(void)
{
    DEFINE_RWLOCK(rw);
    unsigned long flags;

    read_lock(&rw);
    CHECK(read_trylock(&rw));
    CHECK(rw.raw_lock.lock == 2);
    CHECK(!write_trylock(&rw));
    read_unlock(&rw);
    read_unlock(&rw);
    CHECK(rw.raw_lock.lock == 0);

    write_lock_irqsave(&rw, flags);
    CHECK(rw.raw_lock.lock == 0x80000000);
    CHECK(!read_trylock(&rw));
    CHECK(!write_trylock(&rw));
    CHECK(rw.raw_lock.lock == 0x80000000);
    write_unlock_irqrestore(&rw, flags);
    CHECK(rw.raw_lock.lock == 0);
    CHECK(write_trylock(&rw));
    write_unlock(&rw);
    CHECK(rw.raw_lock.lock == 0);
    return nullptr;
}

const char *check_lock_text(void)
{
    CHECK(in_lock_functions((unsigned long)__lock_text_start));
    CHECK(!in_lock_functions((unsigned long)__lock_text_end));
    CHECK(in_lock_functions((unsigned long)&_raw_spin_lock));
    CHECK(in_lock_functions((unsigned long)&_raw_read_unlock));
    CHECK(!in_lock_functions((unsigned long)&mutex_lock));
    return nullptr;
}

const char *check_sleeping_locks(void)
{
    DEFINE_MUTEX(m);
    struct rw_semaphore sem;
    struct semaphore s;
    atomic_t cnt = ATOMIC_INIT(1);

    mutex_lock(&m);
    CHECK(atomic_long_read(&m.owner) == (long)current);
    CHECK(!mutex_trylock(&m));
    mutex_unlock(&m);
    CHECK(atomic_long_read(&m.owner) == 0);
    CHECK(m.wait_lock.raw_lock.slock == 0);
    CHECK(atomic_dec_and_mutex_lock(&cnt, &m) == 1);
    mutex_unlock(&m);

    init_rwsem(&sem);
    down_read(&sem);
    CHECK(down_read_trylock(&sem));
    CHECK(!down_write_trylock(&sem));
    up_read(&sem);
    up_read(&sem);
    down_write(&sem);
    CHECK(!down_read_trylock(&sem));
    downgrade_write(&sem);
    CHECK(atomic_long_read(&sem.count) == (long)RWSEM_READER_BIAS);
    up_read(&sem);
    CHECK(atomic_long_read(&sem.count) == 0);

    sema_init(&s, 1);
    down(&s);
    CHECK(down_trylock(&s) == 1);
    CHECK(down_timeout(&s, 0) == -ETIME);
    up(&s);
    CHECK(s.count == 1);

    DEFINE_WAKE_Q(wake_q);
    wake_q_add(&wake_q, current);
    wake_q_add(&wake_q, current);
    CHECK(wake_q.first == &current->wake_q && current->wake_q.next == WAKE_Q_TAIL);
    wake_up_q(&wake_q);
    CHECK(current->wake_q.next == nullptr);
    return nullptr;
}

} // namespace

int locking_selftest(void)
{
    const char *(*const checks[])(void) = {check_ticket_lock, check_rwlock, check_lock_text, check_sleeping_locks};

    if (!locking_selftest_enabled)
        return 0;
    for (auto check : checks) {
        const char *err = check();
        if (err) {
            pr_err("locking selftest: FAILED: %s\n", err);
            return -EINVAL;
        }
    }
    pr_info("locking selftest: passed\n");
    return 0;
}
