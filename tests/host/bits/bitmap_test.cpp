// Whole-bitmap operations against a std::vector<bool> model with fixed
// seeds, plus the edge cases the operations are known for.
#include <norix/bitmap.h>
#include <host/layer.h>

namespace {

using Bits = std::vector<bool>;

constexpr unsigned sizes[] = {1, 5, 31, 32, 33, 40, 63, 64, 65, 96, 100, 128, 129, 191};

struct Map {
    unsigned n;
    std::vector<unsigned long> w;
    explicit Map(unsigned n) : n(n), w(BITS_TO_LONGS(n) + 1, 0) {}
    unsigned long *p() { return w.data(); }
    const unsigned long *p() const { return w.data(); }
    bool get(unsigned i) const { return test_bit(i, w.data()); }
    Bits bits() const
    {
        Bits b(n);
        for (unsigned i = 0; i < n; i++)
            b[i] = get(i);
        return b;
    }
    // Random contents, tail bits included.
    static Map random(unsigned n, std::mt19937 &rng)
    {
        Map m(n);
        for (auto &x : m.w)
            x = ((unsigned long)rng() << 32) ^ rng();
        return m;
    }
    static Map of(unsigned n, std::initializer_list<unsigned> set)
    {
        Map m(n);
        for (unsigned b : set)
            __set_bit(b, m.p());
        return m;
    }
};

unsigned tail_bits(unsigned n) { return BITS_TO_LONGS(n) * BITS_PER_LONG; }

} // namespace

TEST(Bitmap, WholeOperationsAgainstModel)
{
    std::mt19937 rng(42);
    for (unsigned n : sizes) {
        for (int round = 0; round < 20; round++) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " round=" << round);
            Map a = Map::random(n, rng), b = Map::random(n, rng), c = Map::random(n, rng);
            if (round % 4 == 1)
                b = a;  // equal in range, tails differ
            if (round % 4 == 2)
                for (unsigned i = 0; i < n; i++)
                    if (!a.get(i))
                        __clear_bit(i, b.p());  // b subset of a
            Bits A = a.bits(), B = b.bits(), C = c.bits();

            bool eq = A == B, inter = false, sub = true, oreq = true;
            unsigned weight = 0, weight_and = 0;
            Bits AND(n), ANDNOT(n), OR(n), XOR(n);
            for (unsigned i = 0; i < n; i++) {
                AND[i] = A[i] && B[i];
                ANDNOT[i] = A[i] && !B[i];
                OR[i] = A[i] || B[i];
                XOR[i] = A[i] != B[i];
                inter |= AND[i];
                sub &= !B[i] || A[i];
                oreq &= (A[i] || B[i]) == C[i];
                weight += A[i];
                weight_and += AND[i];
            }
            EXPECT_EQ(bitmap_equal(a.p(), b.p(), n), eq);
            EXPECT_EQ(bitmap_intersects(a.p(), b.p(), n), inter);
            EXPECT_EQ(bitmap_subset(b.p(), a.p(), n), sub);
            EXPECT_EQ(bitmap_or_equal(a.p(), b.p(), c.p(), n), oreq);
            EXPECT_EQ(bitmap_weight(a.p(), n), weight);
            EXPECT_EQ(bitmap_weight_and(a.p(), b.p(), n), weight_and);
            EXPECT_EQ(bitmap_empty(a.p(), n), weight == 0);
            EXPECT_EQ(bitmap_full(a.p(), n), weight == n);

            Map d = Map::random(n, rng);
            EXPECT_EQ(bitmap_and(d.p(), a.p(), b.p(), n), inter);
            EXPECT_EQ(d.bits(), AND);
            bool any = false;
            for (bool x : ANDNOT)
                any |= x;
            EXPECT_EQ(bitmap_andnot(d.p(), a.p(), b.p(), n), any);
            EXPECT_EQ(d.bits(), ANDNOT);
            bitmap_or(d.p(), a.p(), b.p(), n);
            EXPECT_EQ(d.bits(), OR);
            bitmap_xor(d.p(), a.p(), b.p(), n);
            EXPECT_EQ(d.bits(), XOR);
            bitmap_complement(d.p(), a.p(), n);
            for (unsigned i = 0; i < n; i++)
                ASSERT_EQ(d.get(i), !A[i]);
            bitmap_replace(d.p(), a.p(), b.p(), c.p(), n);
            for (unsigned i = 0; i < n; i++)
                ASSERT_EQ(d.get(i), C[i] ? B[i] : A[i]);
        }
    }
}

TEST(Bitmap, TailBitsMaskedOrComputed)
{
    // 40-bit bitmaps: bits 40 and up are tail bits.
    unsigned long a[2] = {0, 0}, b[2] = {0, 0}, d[2] = {~0UL, ~0UL};
    __set_bit(45, a);
    __set_bit(45, b);
    __set_bit(50, a);
    __set_bit(50, b);
    EXPECT_FALSE(__bitmap_and(d, a, b, 40));
    EXPECT_FALSE(test_bit(45, d));
    EXPECT_FALSE(test_bit(50, d));

    unsigned long e[2] = {0, 0}, f[2] = {0, 0};
    __set_bit(45, f);
    EXPECT_TRUE(__bitmap_equal(e, f, 40));
    __bitmap_complement(f, e, 40);
    for (unsigned i = 40; i < 64; i++)
        EXPECT_TRUE(test_bit(i, f)) << i;
}

TEST(Bitmap, SetAndClearRanges)
{
    std::mt19937 rng(5);
    for (unsigned n : sizes) {
        for (int round = 0; round < 50; round++) {
            Map m = Map::random(n, rng);
            Bits M = m.bits();
            unsigned start = rng() % n, len = rng() % (n - start + 1);
            bool set = rng() & 1;
            if (set)
                bitmap_set(m.p(), start, len);
            else
                bitmap_clear(m.p(), start, len);
            for (unsigned i = start; i < start + len; i++)
                M[i] = set;
            ASSERT_EQ(m.bits(), M) << "n=" << n << " start=" << start << " len=" << len;
        }
    }
    // Across a word boundary, and len 0.
    for (unsigned at : {30u, (unsigned)BITS_PER_LONG - 2}) {
        Map m(128);
        __bitmap_set(m.p(), at, 4);
        EXPECT_EQ(m.bits(), Map::of(128, {at, at + 1, at + 2, at + 3}).bits());
        __bitmap_set(m.p(), 100, 0);
        __bitmap_clear(m.p(), at, 0);
        EXPECT_EQ(bitmap_weight(m.p(), 128), 4u);
        __bitmap_clear(m.p(), at + 1, 2);
        EXPECT_EQ(m.bits(), Map::of(128, {at, at + 3}).bits());
    }
}

TEST(Bitmap, Shifts)
{
    std::mt19937 rng(9);
    for (unsigned n : sizes) {
        for (unsigned shift : {0u, 1u, 7u, 31u, 32u, 33u, 63u, 64u, 65u, 130u}) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " shift=" << shift);
            Map s = Map::random(n, rng);
            Bits S = s.bits();
            Map r(n);
            __bitmap_shift_right(r.p(), s.p(), shift, n);
            for (unsigned i = 0; i < n; i++)
                ASSERT_EQ(r.get(i), i + shift < n ? (bool)S[i + shift] : false) << i;
            Map l(n);
            __bitmap_shift_left(l.p(), s.p(), shift, n);
            for (unsigned i = 0; i < n; i++)
                ASSERT_EQ(l.get(i), i >= shift ? (bool)S[i - shift] : false) << i;
            // In place.
            Map ip = s;
            __bitmap_shift_left(ip.p(), ip.p(), shift, n);
            EXPECT_EQ(ip.bits(), l.bits());
            ip = s;
            __bitmap_shift_right(ip.p(), ip.p(), shift, n);
            EXPECT_EQ(ip.bits(), r.bits());
        }
    }
}

TEST(Bitmap, Cut)
{
    // The worked example: bits 4..7 of 8, first 2, cut 3 -> bits 2..4.
    unsigned long m = 0xf0, d = 0;
    bitmap_cut(&d, &m, 2, 3, 8);
    EXPECT_EQ(d & 0xff, 0x1cUL);

    std::mt19937 rng(11);
    for (unsigned n : sizes) {
        for (int round = 0; round < 40; round++) {
            Map s = Map::random(n, rng);  // random tails too
            Bits S = s.bits();
            unsigned first = rng() % (n + 1), cut = rng() % (n + 3);
            Bits want(n);
            for (unsigned i = 0; i < n; i++)
                want[i] = i < first ? (bool)S[i] : (i + (u64)cut < n ? (bool)S[i + cut] : false);
            SCOPED_TRACE(testing::Message() << "n=" << n << " first=" << first << " cut=" << cut);
            Map d2(n);
            bitmap_cut(d2.p(), s.p(), first, cut, n);
            ASSERT_EQ(d2.bits(), want);
            bitmap_cut(s.p(), s.p(), first, cut, n);
            ASSERT_EQ(s.bits(), want);
        }
    }
}

TEST(Bitmap, ZeroAreaAndRegions)
{
    unsigned long m[2] = {0x1f, 0};
    EXPECT_EQ(bitmap_find_next_zero_area_off(m, 64, 0, 4, 7, 0), 8UL);
    EXPECT_EQ(bitmap_find_next_zero_area(m, 64, 0, 4, 0), 5UL);
    // Alignment offset: aligned to 8 relative to -2, i.e. 6, 14, ...
    EXPECT_EQ(bitmap_find_next_zero_area_off(m, 64, 0, 4, 7, 2), 6UL);
    // Does not fit: index + nr, beyond size.
    EXPECT_GT(bitmap_find_next_zero_area(m, 8, 0, 4, 0), 8UL);
    // A set bit inside the candidate restarts the search after it.
    __set_bit(7, m);
    EXPECT_EQ(bitmap_find_next_zero_area(m, 64, 0, 4, 0), 8UL);

    unsigned long r[2] = {0, 0};
    __set_bit(1, r);
    __set_bit(6, r);
    EXPECT_EQ(bitmap_find_free_region(r, 64, 2), 8);
    EXPECT_EQ(r[0], 0xf42UL);
    EXPECT_EQ(bitmap_allocate_region(r, 4, 2), -EBUSY);
    EXPECT_EQ(bitmap_allocate_region(r, 12, 2), 0);
    bitmap_release_region(r, 8, 2);
    EXPECT_EQ(r[0], 0xf042UL);
    // Regions bigger than a word, and no room.
    unsigned long big[4] = {0, 0, 0, 0};
    EXPECT_EQ(bitmap_find_free_region(big, 4 * BITS_PER_LONG, __builtin_ctz(2 * BITS_PER_LONG)), 0);
    EXPECT_EQ(big[0], ~0UL);
    EXPECT_EQ(big[1], ~0UL);
    EXPECT_EQ(big[2], 0UL);
    EXPECT_EQ(bitmap_find_free_region(big, 4 * BITS_PER_LONG, __builtin_ctz(4 * BITS_PER_LONG)), -ENOMEM);
    unsigned long small = 0;
    EXPECT_EQ(bitmap_find_free_region(&small, 3, 2), -ENOMEM);
}

TEST(Bitmap, Remap)
{
    Map old = Map::of(64, {1, 3, 5}), nw = Map::of(64, {10, 20});
    EXPECT_EQ(bitmap_pos_to_ord(old.p(), 5, 64), 2);
    EXPECT_EQ(bitmap_pos_to_ord(old.p(), 4, 64), -1);
    EXPECT_EQ(bitmap_pos_to_ord(old.p(), 5, 5), -1);
    EXPECT_EQ(bitmap_bitremap(5, old.p(), nw.p(), 64), 10);
    EXPECT_EQ(bitmap_bitremap(3, old.p(), nw.p(), 64), 20);
    EXPECT_EQ(bitmap_bitremap(1, old.p(), nw.p(), 64), 10);
    EXPECT_EQ(bitmap_bitremap(4, old.p(), nw.p(), 64), 4);
    Map empty(64);
    EXPECT_EQ(bitmap_bitremap(3, old.p(), empty.p(), 64), 3);

    Map src = Map::of(64, {3, 4, 5, 40}), dst(64);
    dst.w[0] = ~0UL;
    bitmap_remap(dst.p(), src.p(), old.p(), nw.p(), 64);
    EXPECT_EQ(dst.bits(), Map::of(64, {4, 10, 20, 40}).bits());
    // In place is refused and leaves the bitmap alone.
    Map same = src;
    bitmap_remap(same.p(), same.p(), old.p(), nw.p(), 64);
    EXPECT_EQ(same.bits(), src.bits());
}

TEST(Bitmap, Arr64RoundTrip)
{
    for (unsigned n : {1u, 32u, 33u, 40u, 64u, 65u, 96u, 100u, 128u}) {
        SCOPED_TRACE(n);
        u64 in[3] = {0x0123456789abcdefULL, 0xfedcba9876543210ULL, ~0ULL};
        std::vector<unsigned long> map(BITS_TO_LONGS(n) + 1, ~0UL);
        bitmap_from_arr64(map.data(), in, n);
        for (unsigned i = 0; i < n; i++)
            ASSERT_EQ(test_bit(i, map.data()), (bool)((in[i / 64] >> (i % 64)) & 1)) << i;
        // Tail of the last word is cleared.
        for (unsigned i = n; i < tail_bits(n); i++)
            ASSERT_FALSE(test_bit(i, map.data())) << i;
        u64 out[3] = {~0ULL, ~0ULL, ~0ULL};
        map[BITS_TO_LONGS(n) - 1] |= ~BITMAP_LAST_WORD_MASK(n);
        bitmap_to_arr64(out, map.data(), n);
        for (unsigned i = 0; i < BITS_TO_U64(n) * 64; i++)
            ASSERT_EQ((out[i / 64] >> (i % 64)) & 1, i < n ? (in[i / 64] >> (i % 64)) & 1 : 0) << i;
    }
}

TEST(Bitmap, Memweight)
{
    alignas(16) unsigned char buf[40];
    memset(buf, 0, sizeof(buf));
    memset(buf + 1, 0xff, 7);
    EXPECT_EQ(memweight(buf + 1, 7), 56u);
    std::mt19937 rng(3);
    for (auto &c : buf)
        c = rng();
    for (unsigned off = 0; off < 8; off++)
        for (unsigned len = 0; len + off <= sizeof(buf); len += 5) {
            size_t want = 0;
            for (unsigned i = 0; i < len; i++)
                want += __builtin_popcount(buf[off + i]);
            ASSERT_EQ(memweight(buf + off, len), want) << off << " " << len;
        }
}

TEST(Bitmap, Alloc)
{
    long live = host_live_allocs();
    unsigned long *m = bitmap_zalloc(100, GFP_KERNEL);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(bitmap_empty(m, 100));
    bitmap_fill(m, 100);
    EXPECT_TRUE(bitmap_full(m, 100));
    bitmap_free(m);
    host_fail_alloc_after(0);
    EXPECT_EQ(bitmap_alloc(10, GFP_KERNEL), nullptr);
    EXPECT_EQ(host_live_allocs(), live);
}
