// The typed front: fifos with their own buffer and with allocated or
// supplied ones, element and record forms, and the spinlocked forms with
// several producers.
#include <norix/kfifo.h>
#include <norix/errno.h>
#include <host/layer.h>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

struct Sample {
    int a;
    short b;
    bool operator==(const Sample &o) const { return a == o.a && b == o.b; }
};

DEFINE_KFIFO(global_fifo, Sample, 8);

template <typename F>
concept can_alloc = requires(F *f) { kfifo_alloc(f, 4u, GFP_KERNEL); };
template <typename F>
concept can_init = requires(F *f, void *p) { kfifo_init(f, p, 4u); };
// Only fifos without a buffer of their own can be given one.
static_assert(can_alloc<struct kfifo> && can_init<struct kfifo_rec_ptr_2>);
static_assert(!can_alloc<STRUCT_KFIFO(int, 4)> && !can_init<STRUCT_KFIFO_REC_1(16)>);

TEST(KfifoTyped, DefinedFifoIsReadyAndElementWise)
{
    EXPECT_TRUE(kfifo_initialized(&global_fifo));
    EXPECT_EQ(kfifo_size(&global_fifo), 8u);
    EXPECT_EQ(kfifo_esize(&global_fifo), sizeof(Sample));
    EXPECT_EQ(kfifo_recsize(&global_fifo), 0u);
    EXPECT_TRUE(kfifo_is_empty(&global_fifo));

    for (int i = 0; i < 10; i++)
        EXPECT_EQ(kfifo_put(&global_fifo, Sample{i, short(-i)}), i < 8 ? 1u : 0u);
    EXPECT_TRUE(kfifo_is_full(&global_fifo));
    EXPECT_EQ(kfifo_avail(&global_fifo), 0u);
    EXPECT_EQ(kfifo_len(&global_fifo), 8u);

    Sample s;
    EXPECT_EQ(kfifo_peek(&global_fifo, &s), 1u);
    EXPECT_EQ(s, (Sample{0, 0}));
    EXPECT_EQ(kfifo_get(&global_fifo, &s), 1u);
    EXPECT_EQ(s, (Sample{0, 0}));
    kfifo_skip(&global_fifo);
    EXPECT_EQ(kfifo_peek_len(&global_fifo), 6u);

    Sample out[8];
    EXPECT_EQ(kfifo_out_peek(&global_fifo, out, 2), 2u);
    EXPECT_EQ(out[1], (Sample{3, -3}));
    EXPECT_EQ(kfifo_out(&global_fifo, out, 8), 6u);
    EXPECT_EQ(out[5], (Sample{7, -7}));
    EXPECT_EQ(kfifo_get(&global_fifo, &s), 0u);

    // Skipping on an empty fifo must not push `out` past `in`.
    kfifo_skip(&global_fifo);
    EXPECT_TRUE(kfifo_is_empty(&global_fifo));
    EXPECT_EQ(kfifo_avail(&global_fifo), 8u);

    EXPECT_EQ(kfifo_in(&global_fifo, out, 3), 3u);
    kfifo_reset_out(&global_fifo);
    EXPECT_TRUE(kfifo_is_empty(&global_fifo));
    kfifo_reset(&global_fifo);
    EXPECT_EQ(global_fifo.core.in, 0u);
}

TEST(KfifoTyped, DeclaredFifosNeedInit)
{
    DECLARE_KFIFO(own, u16, 4);
    INIT_KFIFO(own);
    EXPECT_EQ(kfifo_size(&own), 4u);
    EXPECT_EQ(own.core.data, own.buf);

    DECLARE_KFIFO_PTR(ptr, u32);
    INIT_KFIFO(ptr);
    EXPECT_FALSE(kfifo_initialized(&ptr));
    EXPECT_EQ(kfifo_alloc(&ptr, 5, GFP_KERNEL), 0);
    EXPECT_EQ(kfifo_size(&ptr), 8u);
    const u32 v[3] = {7, 8, 9};
    EXPECT_EQ(kfifo_in(&ptr, v, 3), 3u);
    u32 w;
    EXPECT_EQ(kfifo_get(&ptr, &w), 1u);
    EXPECT_EQ(w, 7u);
    kfifo_free(&ptr);
    EXPECT_FALSE(kfifo_initialized(&ptr));

    // A byte fifo over a caller's buffer takes any bytes.
    struct kfifo bytes;
    char store[10];
    EXPECT_EQ(kfifo_init(&bytes, store, sizeof(store)), 0);
    EXPECT_EQ(kfifo_size(&bytes), 8u);
    EXPECT_EQ(kfifo_in(&bytes, "hello, world", 12), 8u);
    char out[9] = {};
    EXPECT_EQ(kfifo_out(&bytes, out, 8), 8u);
    EXPECT_STREQ(out, "hello, w");
    EXPECT_EQ(kfifo_init(&bytes, store, 1), -EINVAL);
}

TEST(KfifoTyped, RecordFifos)
{
    STRUCT_KFIFO_REC_1(32) r1;
    INIT_KFIFO(r1);
    EXPECT_EQ(kfifo_recsize(&r1), 1u);
    // 32 bytes: the longest record that fits is 31 behind its header.
    EXPECT_EQ(kfifo_avail(&r1), 31u);
    EXPECT_EQ(kfifo_in(&r1, "abcdef", 6), 6u);
    EXPECT_EQ(kfifo_in(&r1, "xy", 2), 2u);
    EXPECT_EQ(kfifo_avail(&r1), 21u);
    EXPECT_EQ(kfifo_peek_len(&r1), 6u);
    char buf[8] = {};
    EXPECT_EQ(kfifo_out(&r1, buf, 4), 4u);
    EXPECT_STREQ(buf, "abcd");
    kfifo_skip(&r1);
    EXPECT_TRUE(kfifo_is_empty(&r1));
    EXPECT_EQ(kfifo_peek_len(&r1), 0u);

    struct kfifo_rec_ptr_2 r2;
    ASSERT_EQ(kfifo_alloc(&r2, 1 << 17, GFP_KERNEL), 0);
    // Plenty of room, but no record can be longer than the header says.
    EXPECT_EQ(kfifo_avail(&r2), 65535u);
    std::vector<char> big(70000, 'q');
    EXPECT_EQ(kfifo_in(&r2, big.data(), 70000), 65535u);
    EXPECT_EQ(kfifo_peek_len(&r2), 65535u);
    kfifo_free(&r2);

    // A 2-byte-header fifo too small for any record beyond its header.
    STRUCT_KFIFO_REC_2(2) tiny;
    INIT_KFIFO(tiny);
    EXPECT_EQ(kfifo_avail(&tiny), 0u);
}

// Several producers share a lock; the one consumer needs none. Kept small:
// ticket locks convoy badly when the host has fewer CPUs free than threads.
TEST(KfifoTyped, SpinlockedProducers)
{
    constexpr int producers = 3, each = 2000;
    DECLARE_KFIFO(f, u32, 64);
    INIT_KFIFO(f);
    DEFINE_SPINLOCK(lock);

    std::vector<std::thread> threads;
    for (int p = 0; p < producers; p++) {
        threads.emplace_back([&, p] {
            for (u32 i = 0; i < each;) {
                u32 v = u32(p) << 24 | i;
                unsigned int n = p % 2 ? kfifo_in_spinlocked(&f, &v, 1, &lock)
                                       : kfifo_in_spinlocked_noirqsave(&f, &v, 1, &lock);
                if (!n)
                    std::this_thread::yield();
                i += n;
            }
        });
    }
    std::vector<u32> next(producers, 0);
    unsigned long bad = 0;
    for (int got = 0; got < producers * each;) {
        u32 v[16];
        unsigned int n = got % 3 ? kfifo_out(&f, v, 16) : kfifo_out_spinlocked(&f, v, 16, &lock);
        for (unsigned int i = 0; i < n; i++) {
            u32 p = v[i] >> 24;
            if ((p >= producers || (v[i] & 0xffffff) != next[p]++) && bad++ == 0)
                ADD_FAILURE() << "value " << std::hex << v[i];
        }
        got += int(n);
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(bad, 0u);
    EXPECT_TRUE(kfifo_is_empty_spinlocked(&f, &lock));
    EXPECT_TRUE(kfifo_is_empty_spinlocked_noirqsave(&f, &lock));
}

} // namespace
