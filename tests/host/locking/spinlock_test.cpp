#include <norix/spinlock.h>
#include <norix/preempt.h>
#include <host/layer.h>
#include <thread>
#include <vector>

extern thread_local unsigned long host_irq_flags;
extern "C" char __lock_text_start[], __lock_text_end[];

namespace {

arch_spinlock_t ticket(u16 owner, u16 next)
{
    arch_spinlock_t l;
    l.tickets.owner = owner;
    l.tickets.next = next;
    return l;
}

TEST(Spinlock, TrylockOnHeldLockLeavesWordAndCount)
{
    for (auto start : {ticket(0, 1), ticket(5, 8), ticket(0xffff, 2)}) {
        raw_spinlock_t l;
        l.raw_lock = start;
        EXPECT_FALSE(raw_spin_trylock(&l));
        EXPECT_EQ(l.raw_lock.slock, start.slock);
        EXPECT_EQ(preempt_count(), 0);
    }
}

// Every form holds preemption off exactly while the lock is held.
TEST(Spinlock, PreemptionOffWhileHeld)
{
    DEFINE_SPINLOCK(l);
    DEFINE_RWLOCK(rw);
    unsigned long flags;

    spin_lock(&l);
    EXPECT_EQ(preempt_count(), 1);
    spin_unlock(&l);
    spin_lock_irqsave(&l, flags);
    EXPECT_EQ(preempt_count(), 1);
    spin_unlock_irqrestore(&l, flags);
    EXPECT_TRUE(spin_trylock(&l));
    EXPECT_EQ(preempt_count(), 1);
    spin_unlock(&l);
    read_lock(&rw);
    read_lock_irq(&rw);
    EXPECT_EQ(preempt_count(), 2);
    read_unlock_irq(&rw);
    read_unlock(&rw);
    EXPECT_EQ(preempt_count(), 0);
    write_lock(&rw);
    EXPECT_FALSE(read_trylock(&rw));
    EXPECT_FALSE(write_trylock(&rw));
    EXPECT_EQ(preempt_count(), 1);
    write_unlock(&rw);
    EXPECT_EQ(preempt_count(), 0);
}

TEST(Spinlock, TicketsWrapAt65536)
{
    raw_spinlock_t l;
    l.raw_lock = ticket(0xffff, 0xffff);
    EXPECT_FALSE(raw_spin_is_locked(&l));
    raw_spin_lock(&l);
    EXPECT_TRUE(raw_spin_is_locked(&l));
    EXPECT_EQ(l.raw_lock.tickets.next, 0);
    EXPECT_FALSE(raw_spin_is_contended(&l));
    raw_spin_unlock(&l);
    EXPECT_EQ(l.raw_lock.tickets.owner, 0);
    EXPECT_FALSE(raw_spin_is_locked(&l));

    // Outstanding tickets are counted modulo 65536 across the wrap.
    struct {
        u16 owner, next;
        bool contended;
    } cases[] = {{0xfffe, 0x0001, true}, {0xffff, 0x0000, false}, {0xffff, 0xffff, false}, {7, 9, true}};
    for (auto c : cases) {
        l.raw_lock = ticket(c.owner, c.next);
        EXPECT_EQ(raw_spin_is_contended(&l), c.contended) << c.owner << " " << c.next;
    }
}

TEST(Spinlock, IrqsaveRestoresMaskedState)
{
    DEFINE_SPINLOCK(l);
    unsigned long flags;

    host_irq_flags = 1;
    spin_lock_irqsave(&l, flags);
    spin_unlock_irqrestore(&l, flags);
    EXPECT_EQ(host_irq_flags, 1u);

    host_irq_flags = 0;
    spin_lock_irqsave(&l, flags);
    EXPECT_EQ(host_irq_flags, 1u);
    spin_unlock_irqrestore(&l, flags);
    EXPECT_EQ(host_irq_flags, 0u);

    spin_lock_irq(&l);
    EXPECT_EQ(host_irq_flags, 1u);
    spin_unlock_irq(&l);
    EXPECT_EQ(host_irq_flags, 0u);
}

TEST(Spinlock, ExcludesAndServesEveryThread)
{
    DEFINE_SPINLOCK(l);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                guard<spinlock_t> g(&l);
                long seen = counter;
                std::atomic_signal_fence(std::memory_order_seq_cst);
                counter = seen + 1;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(counter, 80000);
    EXPECT_EQ(l.rlock.raw_lock.tickets.owner, l.rlock.raw_lock.tickets.next);
}

TEST(Spinlock, BottomHalfFormsCount0x201)
{
    DEFINE_SPINLOCK(l);
    DEFINE_RWLOCK(rw);

    spin_lock_bh(&l);
    EXPECT_EQ(preempt_count(), 0x201);
    // A failed trylock leaves the count as it was.
    EXPECT_FALSE(spin_trylock_bh(&l));
    EXPECT_EQ(preempt_count(), 0x201);
    spin_unlock_bh(&l);
    EXPECT_EQ(preempt_count(), 0);

    EXPECT_TRUE(spin_trylock_bh(&l));
    EXPECT_EQ(preempt_count(), 0x201);
    spin_unlock_bh(&l);

    read_lock_bh(&rw);
    EXPECT_EQ(preempt_count(), 0x201);
    read_unlock_bh(&rw);
    write_lock_bh(&rw);
    EXPECT_EQ(preempt_count(), 0x201);
    write_unlock_bh(&rw);
    EXPECT_EQ(preempt_count(), 0);
}

TEST(Rwlock, ReadersShareWritersExclude)
{
    DEFINE_RWLOCK(rw);

    read_lock(&rw);
    EXPECT_TRUE(read_trylock(&rw));
    EXPECT_EQ(rw.raw_lock.lock, 2u);
    EXPECT_FALSE(write_trylock(&rw));
    read_unlock(&rw);
    EXPECT_EQ(rw.raw_lock.lock, 1u);
    read_unlock(&rw);
    EXPECT_EQ(rw.raw_lock.lock, 0u);

    EXPECT_TRUE(write_trylock(&rw));
    EXPECT_EQ(rw.raw_lock.lock, 0x80000000u);
    EXPECT_FALSE(read_trylock(&rw));
    EXPECT_FALSE(write_trylock(&rw));
    EXPECT_EQ(rw.raw_lock.lock, 0x80000000u);
    write_unlock(&rw);
    EXPECT_EQ(rw.raw_lock.lock, 0u);
}

// Readers take precedence: a reader gets in while a writer waits.
TEST(Rwlock, ReaderEntersWhileWriterSpins)
{
    DEFINE_RWLOCK(rw);
    std::atomic<bool> written{false};

    read_lock(&rw);
    std::thread writer([&] {
        write_lock(&rw);
        written = true;
        write_unlock(&rw);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(read_trylock(&rw));
    EXPECT_FALSE(written);
    read_unlock(&rw);
    read_unlock(&rw);
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(rw.raw_lock.lock, 0u);
}

TEST(LockText, BoundsAreHalfOpen)
{
    EXPECT_TRUE(in_lock_functions((unsigned long)__lock_text_start));
    EXPECT_FALSE(in_lock_functions((unsigned long)__lock_text_end));
    EXPECT_FALSE(in_lock_functions((unsigned long)__lock_text_end + 1));
    EXPECT_TRUE(in_lock_functions((unsigned long)&_raw_spin_lock));
    EXPECT_TRUE(in_lock_functions((unsigned long)&_raw_write_unlock_irqrestore));
    EXPECT_FALSE(in_lock_functions((unsigned long)&in_lock_functions));
}

} // namespace
