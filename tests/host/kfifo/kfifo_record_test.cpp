// Record fifos: 1- and 2-byte length headers against a model, across the
// wrap; truncating reads, peek, skip and length of the next record; records
// longer than a header can describe; two threads without a lock.
#include <norix/kfifo.h>
#include <norix/errno.h>
#include <host/layer.h>
#include <gtest/gtest.h>
#include <deque>
#include <random>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes pattern(unsigned int len, unsigned int seed)
{
    Bytes b(len);
    for (unsigned int i = 0; i < len; i++)
        b[i] = u8(seed * 31 + i * 7);
    return b;
}

struct RecFifo {
    struct __kfifo f;
    size_t recsize;
    RecFifo(unsigned int size, size_t rs) : recsize(rs) { EXPECT_EQ(__kfifo_alloc(&f, size, 1, GFP_KERNEL), 0); }
    ~RecFifo() { __kfifo_free(&f); }
    unsigned int used() const { return f.in - f.out; }
};

class KfifoRecord : public ::testing::TestWithParam<size_t> {};

TEST_P(KfifoRecord, HeaderLayoutIsLowByteFirst)
{
    size_t rs = GetParam();
    RecFifo r(64, rs);
    Bytes rec = pattern(20, 1);
    EXPECT_EQ(__kfifo_in_r(&r.f, rec.data(), 20, rs), 20u);
    EXPECT_EQ(r.used(), 20 + rs);
    const unsigned char *d = static_cast<const unsigned char *>(r.f.data);
    EXPECT_EQ(d[0], 20);
    if (rs == 2)
        EXPECT_EQ(d[1], 0);
    EXPECT_EQ(Bytes(d + rs, d + rs + 20), rec);
    EXPECT_EQ(__kfifo_len_r(&r.f, rs), 20u);

    // A 10-byte buffer takes the first half of a 20-byte record; the rest
    // is dropped with it.
    Bytes out(10);
    EXPECT_EQ(__kfifo_out_r(&r.f, out.data(), 10, rs), 10u);
    EXPECT_EQ(out, Bytes(rec.begin(), rec.begin() + 10));
    EXPECT_EQ(r.used(), 0u);
}

TEST_P(KfifoRecord, RandomRecordsAgainstModel)
{
    size_t rs = GetParam();
    for (unsigned int start : {0u, 0xFFFFFFC0u}) {
        RecFifo r(256, rs);
        r.f.in = r.f.out = start;
        std::deque<Bytes> model;
        unsigned int bytes_used = 0;
        std::mt19937 rng(unsigned(rs * 100 + start));

        for (int step = 0; step < 20000; step++) {
            unsigned int len = rng() % 3 == 0 ? 0 : rng() % 90;
            unsigned int op = rng() % 5;
            Bytes buf(100);
            if (op < 2) {
                Bytes rec = pattern(len, unsigned(step));
                bool fits = len + rs <= 256 - bytes_used;
                ASSERT_EQ(__kfifo_in_r(&r.f, rec.data(), len, rs), fits ? len : 0u);
                if (fits) {
                    model.push_back(rec);
                    bytes_used += len + unsigned(rs);
                }
            } else if (model.empty()) {
                ASSERT_EQ(__kfifo_out_r(&r.f, buf.data(), len, rs), 0u);
                ASSERT_EQ(__kfifo_out_peek_r(&r.f, buf.data(), len, rs), 0u);
                ASSERT_EQ(__kfifo_len_r(&r.f, rs), 0u);
                __kfifo_skip_r(&r.f, rs);
            } else {
                const Bytes &next = model.front();
                unsigned int want = std::min<size_t>(len, next.size());
                ASSERT_EQ(__kfifo_len_r(&r.f, rs), next.size());
                switch (op) {
                case 2:
                    ASSERT_EQ(__kfifo_out_peek_r(&r.f, buf.data(), len, rs), want);
                    ASSERT_EQ(Bytes(buf.begin(), buf.begin() + want), Bytes(next.begin(), next.begin() + want));
                    break;
                case 3:
                    ASSERT_EQ(__kfifo_out_r(&r.f, buf.data(), len, rs), want);
                    ASSERT_EQ(Bytes(buf.begin(), buf.begin() + want), Bytes(next.begin(), next.begin() + want));
                    bytes_used -= unsigned(next.size() + rs);
                    model.pop_front();
                    break;
                case 4:
                    __kfifo_skip_r(&r.f, rs);
                    bytes_used -= unsigned(next.size() + rs);
                    model.pop_front();
                    break;
                }
            }
            ASSERT_EQ(r.used(), bytes_used) << "step " << step;
        }
    }
}

// A record longer than the header can describe is stored cut to the
// longest length the header holds, and the records after it stay intact.
TEST_P(KfifoRecord, OverlongRecordIsStoredAtTheHeaderLimit)
{
    size_t rs = GetParam();
    unsigned int max = rs == 1 ? 255 : 65535;
    EXPECT_EQ(__kfifo_max_r(max + 1, rs), max);
    EXPECT_EQ(__kfifo_max_r(max, rs), max);
    EXPECT_EQ(__kfifo_max_r(7, rs), 7u);

    RecFifo r(rs == 1 ? 1024 : 262144, rs);
    Bytes big = pattern(max + 45, 3);
    Bytes small = pattern(5, 4);
    EXPECT_EQ(__kfifo_in_r(&r.f, big.data(), max + 45, rs), max);
    EXPECT_EQ(__kfifo_in_r(&r.f, small.data(), 5, rs), 5u);
    EXPECT_EQ(r.used(), max + 5 + 2 * rs);

    Bytes out(max + 45);
    EXPECT_EQ(__kfifo_len_r(&r.f, rs), max);
    EXPECT_EQ(__kfifo_out_r(&r.f, out.data(), max + 45, rs), max);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + max), Bytes(big.begin(), big.begin() + max));
    EXPECT_EQ(__kfifo_out_r(&r.f, out.data(), max + 45, rs), 5u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), small);
    EXPECT_EQ(r.used(), 0u);
}

// Records are all or nothing: one that does not fit with its header is
// refused and leaves the fifo as it was.
TEST_P(KfifoRecord, RecordThatDoesNotFitIsRefused)
{
    size_t rs = GetParam();
    RecFifo r(32, rs);
    Bytes rec = pattern(32, 5);
    EXPECT_EQ(__kfifo_in_r(&r.f, rec.data(), unsigned(32 - rs + 1), rs), 0u);
    EXPECT_EQ(r.used(), 0u);
    EXPECT_EQ(__kfifo_in_r(&r.f, rec.data(), unsigned(32 - rs), rs), 32 - rs);
    EXPECT_EQ(r.used(), 32u);
    EXPECT_EQ(__kfifo_in_r(&r.f, rec.data(), 0, rs), 0u);
    EXPECT_EQ(r.used(), 32u);
}

// An empty fifo has no next record: its length is 0 and skipping does not
// move `out` past `in`, even over stale header bytes.
TEST_P(KfifoRecord, EmptyFifoHasNoNextRecord)
{
    size_t rs = GetParam();
    RecFifo r(64, rs);
    Bytes rec = pattern(30, 6), out(64);
    ASSERT_EQ(__kfifo_in_r(&r.f, rec.data(), 30, rs), 30u);
    ASSERT_EQ(__kfifo_out_r(&r.f, out.data(), 64, rs), 30u);
    r.f.out = r.f.in = 0; // the stale header (30) is at position 0 again
    EXPECT_EQ(__kfifo_len_r(&r.f, rs), 0u);
    __kfifo_skip_r(&r.f, rs);
    EXPECT_EQ(r.f.out, 0u);
    EXPECT_EQ(__kfifo_out_peek_r(&r.f, out.data(), 64, rs), 0u);
    EXPECT_EQ(__kfifo_out_r(&r.f, out.data(), 64, rs), 0u);
    EXPECT_EQ(r.used(), 0u);
}

// Header and data must both be visible before the consumer sees the
// record: variable-length records through a small ring on two threads.
TEST_P(KfifoRecord, OneProducerOneConsumerWithoutLock)
{
    size_t rs = GetParam();
    constexpr unsigned int records = 100000;
    RecFifo r(128, rs);
    r.f.in = r.f.out = 0xFFFFFF80u;

    std::thread producer([&] {
        for (unsigned int i = 0; i < records;) {
            Bytes rec = pattern(i % 50, i);
            if (__kfifo_in_r(&r.f, rec.data(), unsigned(rec.size()), rs) == rec.size())
                i++;
        }
    });
    unsigned long bad = 0;
    Bytes out(64);
    for (unsigned int i = 0; i < records;) {
        // Empty records exist, so a 0 from the read cannot tell an empty
        // fifo; wait for one that is not.
        if (__atomic_load_n(&r.f.in, __ATOMIC_ACQUIRE) == r.f.out)
            continue;
        unsigned int want = i % 50;
        unsigned int got = __kfifo_out_r(&r.f, out.data(), 64, rs);
        if ((got != want || Bytes(out.begin(), out.begin() + got) != pattern(want, i)) && bad++ == 0)
            ADD_FAILURE() << "record " << i << " length " << got;
        i++;
    }
    producer.join();
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(r.used(), 0u);
}

INSTANTIATE_TEST_SUITE_P(HeaderSize, KfifoRecord, ::testing::Values(size_t(1), size_t(2)),
                         [](const auto &info) { return "recsize" + std::to_string(info.param); });

} // namespace
