// The fifo core: sizes, element copies against a deque model across the
// counter and buffer wrap, and one producer with one consumer unlocked.
#include <norix/kfifo.h>
#include <norix/errno.h>
#include <host/layer.h>
#include <gtest/gtest.h>
#include <atomic>
#include <deque>
#include <random>
#include <thread>
#include <vector>

namespace {

TEST(Kfifo, AllocRoundsUpToPowerOfTwo)
{
    struct Case {
        unsigned int size;
        size_t esize;
        int rc;
        unsigned int mask;
    };
    const Case cases[] = {
        {5, 4, 0, 7},
        {2, 1, 0, 1},
        {3, 1, 0, 3},
        {1024, 1, 0, 1023},
        {1025, 2, 0, 2047},
        {1, 4, -EINVAL, 0},
        {0, 1, -EINVAL, 0},
        {4, 0, -EINVAL, 0},           // zero-sized elements
        {0x80000001u, 1, -ENOMEM, 0}, // rounds to 2^32 elements
        {0x40000000u, 4, -ENOMEM, 0}, // 2^32 bytes
        {0x10000000u, 0x100000000ull, -ENOMEM, 0},
    };
    for (const Case &c : cases) {
        struct __kfifo f;
        memset(&f, 0xa5, sizeof(f));
        int rc = __kfifo_alloc(&f, c.size, c.esize, GFP_KERNEL);
        EXPECT_EQ(rc, c.rc) << c.size << " x " << c.esize;
        EXPECT_EQ(f.mask, c.mask) << c.size << " x " << c.esize;
        EXPECT_EQ(f.in, 0u);
        EXPECT_EQ(f.out, 0u);
        if (rc == 0) {
            EXPECT_EQ(f.esize, c.esize);
            // The whole buffer is usable (ASan checks the size).
            memset(f.data, 0, size_t(f.mask + 1) * f.esize);
        } else {
            EXPECT_EQ(f.data, nullptr);
        }
        __kfifo_free(&f);
        EXPECT_EQ(f.data, nullptr);
        EXPECT_EQ(f.mask, 0u);
    }

    struct __kfifo f;
    host_fail_alloc_after(0);
    EXPECT_EQ(__kfifo_alloc(&f, 16, 1, GFP_KERNEL), -ENOMEM);
    host_fail_alloc_after(-1);
    EXPECT_EQ(f.mask, 0u);
    EXPECT_EQ(f.data, nullptr);
}

TEST(Kfifo, InitRoundsDownToPowerOfTwo)
{
    struct Case {
        unsigned int bytes;
        size_t esize;
        int rc;
        unsigned int mask;
    };
    const Case cases[] = {
        {100, 4, 0, 15}, {8, 4, 0, 1}, {7, 4, -EINVAL, 0}, {3, 4, -EINVAL, 0},
        {64, 1, 0, 63},  {1, 1, -EINVAL, 0}, {100, 0, -EINVAL, 0},
    };
    alignas(8) unsigned char buf[128];
    for (const Case &c : cases) {
        struct __kfifo f;
        memset(&f, 0xa5, sizeof(f));
        EXPECT_EQ(__kfifo_init(&f, buf, c.bytes, c.esize), c.rc) << c.bytes << " / " << c.esize;
        EXPECT_EQ(f.mask, c.mask);
        EXPECT_EQ(f.data, buf);
        EXPECT_EQ(f.in, 0u);
        EXPECT_EQ(f.out, 0u);
        EXPECT_EQ(f.esize, c.esize);
    }
}

// Elements of 3 bytes, so that byte and element offsets differ.
struct Elem {
    unsigned char b[3];
    bool operator==(const Elem &o) const { return memcmp(b, o.b, 3) == 0; }
};
Elem elem(unsigned int v) { return Elem{{u8(v), u8(v >> 8), u8(v >> 16)}}; }

// Writing 6 elements into 8 slots from in = 2^32 - 2 wraps the counter and
// splits the copy at the end of the buffer.
TEST(Kfifo, CopySplitsAtBufferEndAcrossCounterWrap)
{
    struct __kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 8, sizeof(Elem), GFP_KERNEL), 0);
    f.in = f.out = 0xFFFFFFFEu;
    Elem src[6], dst[8];
    for (unsigned int i = 0; i < 6; i++)
        src[i] = elem(i + 1);

    EXPECT_EQ(__kfifo_in(&f, src, 6), 6u);
    EXPECT_EQ(f.in, 4u);
    const Elem *slots = static_cast<const Elem *>(f.data);
    const unsigned int slot_of[6] = {6, 7, 0, 1, 2, 3};
    for (unsigned int i = 0; i < 6; i++)
        EXPECT_EQ(slots[slot_of[i]], src[i]) << i;

    // Only 2 more fit.
    EXPECT_EQ(__kfifo_in(&f, src, 6), 2u);
    EXPECT_EQ(__kfifo_out_peek(&f, dst, 3), 3u);
    EXPECT_EQ(f.out, 0xFFFFFFFEu);
    EXPECT_EQ(__kfifo_out(&f, dst, 8), 8u);
    for (unsigned int i = 0; i < 6; i++)
        EXPECT_EQ(dst[i], src[i]);
    EXPECT_EQ(dst[6], src[0]);
    EXPECT_EQ(dst[7], src[1]);
    EXPECT_EQ(f.out, f.in);
    EXPECT_EQ(__kfifo_out(&f, dst, 8), 0u);
    __kfifo_free(&f);
}

TEST(Kfifo, RandomInOutAgainstDeque)
{
    for (unsigned int start : {0u, 0xFFFFFF00u}) {
        struct __kfifo f;
        ASSERT_EQ(__kfifo_alloc(&f, 13, sizeof(Elem), GFP_KERNEL), 0);
        ASSERT_EQ(f.mask, 15u);
        f.in = f.out = start;
        std::deque<Elem> model;
        std::mt19937 rng(start);
        unsigned int next = 0;

        for (int step = 0; step < 5000; step++) {
            unsigned int n = rng() % 20;
            Elem buf[20];
            switch (rng() % 3) {
            case 0: {
                for (unsigned int i = 0; i < n; i++)
                    buf[i] = elem(next + i);
                unsigned int want = std::min<size_t>(n, 16 - model.size());
                ASSERT_EQ(__kfifo_in(&f, buf, n), want);
                for (unsigned int i = 0; i < want; i++)
                    model.push_back(buf[i]);
                next += want;
                break;
            }
            case 1:
            case 2: {
                bool peek = rng() % 3 == 0;
                unsigned int want = std::min<size_t>(n, model.size());
                unsigned int got = peek ? __kfifo_out_peek(&f, buf, n) : __kfifo_out(&f, buf, n);
                ASSERT_EQ(got, want);
                for (unsigned int i = 0; i < got; i++)
                    ASSERT_EQ(buf[i], model[i]) << "step " << step;
                if (!peek)
                    model.erase(model.begin(), model.begin() + got);
                break;
            }
            }
            ASSERT_EQ(f.in - f.out, model.size());
        }
        __kfifo_free(&f);
    }
}

// The lock-free promise: one producer and one consumer on two threads,
// random chunk sizes, a small ring so that it wraps constantly.
TEST(Kfifo, OneProducerOneConsumerWithoutLock)
{
    constexpr unsigned int total = 2000000;
    struct __kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 64, sizeof(u32), GFP_KERNEL), 0);
    f.in = f.out = 0xFFFFF000u;

    std::thread producer([&] {
        std::mt19937 rng(1);
        u32 buf[40];
        for (u32 next = 0; next < total;) {
            unsigned int n = std::min<unsigned int>(rng() % 40 + 1, total - next);
            for (unsigned int i = 0; i < n; i++)
                buf[i] = next + i;
            next += __kfifo_in(&f, buf, n);
        }
    });

    std::mt19937 rng(2);
    u32 buf[40];
    u32 expect = 0;
    unsigned long bad = 0;
    // Keep draining after a mismatch so that the producer can finish.
    while (expect < total) {
        unsigned int got = __kfifo_out(&f, buf, rng() % 40 + 1);
        for (unsigned int i = 0; i < got; i++) {
            if (buf[i] != expect + i && bad++ == 0)
                ADD_FAILURE() << "at " << expect + i << " got " << buf[i];
        }
        expect += got;
    }
    EXPECT_EQ(bad, 0u);
    producer.join();
    EXPECT_EQ(expect, total);
    EXPECT_EQ(f.in, f.out);
    __kfifo_free(&f);
}

} // namespace
