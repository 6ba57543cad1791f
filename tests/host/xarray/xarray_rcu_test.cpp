// Readers on other threads walk the array under RCU while a writer grows,
// shrinks and destroys it; the address sanitizer catches a reader touching
// a node freed before its grace period.
#include "xa_check.h"
#include <host/layer.h>
#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(XaRcu, ReadersSeeOnlyStoredEntriesWhileTheTreeChanges)
{
    DEFINE_XARRAY(xa);
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> reads{0};
    std::atomic<int> bad{0};

    auto reader = [&](unsigned int cpu) {
        host_set_cpu(cpu);
        unsigned long n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            unsigned long i = (n * 7919) % 5000;
            if (n % 3 == 0)
                i = ULONG_MAX - (n % 70);
            void *e = xa_load(&xa, i);
            // Only index-valued entries are ever stored.
            if (e && e != xa_mk_value(i & 0xFFFFFF))
                bad++;
            if (n % 50 == 0) {
                unsigned long index;
                void *entry;
                xa_for_each(&xa, index, entry) {
                    if (entry != xa_mk_value(index & 0xFFFFFF))
                        bad++;
                }
                unsigned long idx = 0;
                while (xa_find(&xa, &idx, ULONG_MAX, XA_MARK_1)) {
                    if (++idx == 0)
                        break;
                }
            }
            n++;
        }
        reads += n;
    };

    std::vector<std::thread> threads;
    for (unsigned int cpu = 1; cpu <= 2; cpu++)
        threads.emplace_back(reader, cpu);

    for (int round = 0; round < 30; round++) {
        for (unsigned long i = 0; i < 5000; i += 1 + round % 5) {
            xa_store(&xa, i, xa_mk_value(i), GFP_KERNEL);
            if (i % 11 == 0)
                xa_set_mark(&xa, i, XA_MARK_1);
        }
        for (unsigned long i = 0; i < 70; i++)
            xa_store(&xa, ULONG_MAX - i, xa_mk_value((ULONG_MAX - i) & 0xFFFFFF), GFP_KERNEL);
        for (unsigned long i = 0; i < 5000; i += 2)
            xa_erase(&xa, i);
        if (round % 3 == 0)
            xa_destroy(&xa);
        else
            for (unsigned long i = 0; i < 70; i++)
                xa_erase(&xa, ULONG_MAX - i);
        host_rcu_flush();
    }
    stop = true;
    for (auto &t : threads)
        t.join();
    xa_destroy(&xa);
    host_rcu_flush();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reads.load(), 0UL);
}

} // namespace
