// Bit searches against a std::vector<bool> model, with sizes on both
// sides of 32- and 64-bit word boundaries (the image's long is 32 bits,
// the host's 64).
#include <norix/bitmap.h>

namespace {

constexpr unsigned sizes[] = {1, 2, 31, 32, 33, 63, 64, 65, 95, 96, 127, 128, 129, 200};

struct Model {
    unsigned n;
    std::vector<unsigned long> words;
    std::vector<bool> bits;

    Model(unsigned n, std::mt19937 &rng, unsigned density_pct) : n(n), words(BITS_TO_LONGS(n) + 1), bits(n)
    {
        // Garbage in the tail bits: searches must never report them.
        for (auto &w : words)
            w = ((unsigned long)rng() << 32) ^ rng();
        for (unsigned i = 0; i < n; i++) {
            bool b = rng() % 100 < density_pct;
            bits[i] = b;
            if (b)
                words[i / BITS_PER_LONG] |= 1UL << (i % BITS_PER_LONG);
            else
                words[i / BITS_PER_LONG] &= ~(1UL << (i % BITS_PER_LONG));
        }
    }
    const unsigned long *p() const { return words.data(); }
};

template <typename Pred>
unsigned long ref_next(unsigned n, unsigned long start, Pred pred)
{
    for (unsigned long i = start; i < n; i++)
        if (pred(i))
            return i;
    return n;
}

template <typename Pred>
unsigned long ref_nth(unsigned n, unsigned long nth, Pred pred)
{
    for (unsigned long i = 0; i < n; i++)
        if (pred(i) && nth-- == 0)
            return i;
    return n;
}

} // namespace

TEST(FindBit, RandomAgainstModel)
{
    std::mt19937 rng(1234);
    for (unsigned n : sizes) {
        for (unsigned density : {0u, 3u, 50u, 97u, 100u}) {
            Model a(n, rng, density), b(n, rng, 50), c(n, rng, 30);
            auto A = [&](unsigned long i) { return (bool)a.bits[i]; };
            auto AND = [&](unsigned long i) { return a.bits[i] && b.bits[i]; };
            auto ANDNOT = [&](unsigned long i) { return a.bits[i] && !b.bits[i]; };
            auto OR = [&](unsigned long i) { return a.bits[i] || b.bits[i]; };
            auto AAN = [&](unsigned long i) { return a.bits[i] && b.bits[i] && !c.bits[i]; };
            SCOPED_TRACE(testing::Message() << "n=" << n << " density=" << density);

            EXPECT_EQ(find_first_bit(a.p(), n), ref_next(n, 0, A));
            EXPECT_EQ(find_first_zero_bit(a.p(), n), ref_next(n, 0, [&](unsigned long i) { return !a.bits[i]; }));
            EXPECT_EQ(find_first_and_bit(a.p(), b.p(), n), ref_next(n, 0, AND));
            unsigned long last = n;
            for (unsigned long i = 0; i < n; i++)
                if (a.bits[i])
                    last = i;
            EXPECT_EQ(find_last_bit(a.p(), n), last);

            for (unsigned long s = 0; s <= n + 2; s++) {
                SCOPED_TRACE(s);
                ASSERT_EQ(find_next_bit(a.p(), n, s), ref_next(n, s, A));
                ASSERT_EQ(find_next_zero_bit(a.p(), n, s), ref_next(n, s, [&](unsigned long i) { return !a.bits[i]; }));
                ASSERT_EQ(find_next_and_bit(a.p(), b.p(), n, s), ref_next(n, s, AND));
                ASSERT_EQ(find_next_andnot_bit(a.p(), b.p(), n, s), ref_next(n, s, ANDNOT));
                ASSERT_EQ(find_next_or_bit(a.p(), b.p(), n, s), ref_next(n, s, OR));
                ASSERT_EQ(find_nth_bit(a.p(), n, s), ref_nth(n, s, A));
                ASSERT_EQ(find_nth_and_bit(a.p(), b.p(), n, s), ref_nth(n, s, AND));
                ASSERT_EQ(find_nth_andnot_bit(a.p(), b.p(), n, s), ref_nth(n, s, ANDNOT));
                ASSERT_EQ(find_nth_and_andnot_bit(a.p(), b.p(), c.p(), n, s), ref_nth(n, s, AAN));
            }
        }
    }
}

// The inline one-word forms (constant size) must agree with the
// out-of-line ones.
TEST(FindBit, ConstantSizeInlineForms)
{
    unsigned long w = 0b10110000UL | (1UL << 20);
    EXPECT_EQ(find_first_bit(&w, 20), 4u);
    EXPECT_EQ(find_next_bit(&w, 20, 8), 20u);  // bit 20 is past the size
    EXPECT_EQ(find_next_bit(&w, 21, 8), 20u);
    EXPECT_EQ(find_next_zero_bit(&w, 8, 4), 6u);
    EXPECT_EQ(find_last_bit(&w, 20), 7u);
    EXPECT_EQ(find_nth_bit(&w, 8, 2), 7u);
    EXPECT_EQ(find_nth_bit(&w, 8, 3), 8u);
    unsigned long all = ~0UL;
    EXPECT_EQ(find_first_zero_bit(&all, 5), 5u);
}

TEST(FindBit, EdgeCases)
{
    unsigned long m[3] = {0b1011, 0, 0};
    // n-th bit of 0b1011.
    EXPECT_EQ(__find_nth_bit(m, 100, 2), 3u);
    EXPECT_EQ(__find_nth_bit(m, 100, 3), 100u);
    EXPECT_EQ(_find_last_bit(m, 0), 0u);
    // start >= size, and a match only in the tail of the last word.
    unsigned long a[2] = {~0UL, ~0UL}, b[2] = {0, 1UL << 10};
    EXPECT_EQ(_find_next_and_bit(a, b, BITS_PER_LONG + 5, BITS_PER_LONG + 5), BITS_PER_LONG + 5u);
    EXPECT_EQ(_find_next_and_bit(a, b, BITS_PER_LONG + 5, 0), BITS_PER_LONG + 5u);
    EXPECT_EQ(_find_next_and_bit(a, b, BITS_PER_LONG + 11, 0), BITS_PER_LONG + 10u);
}

TEST(FindBit, Clump8)
{
    unsigned long map[2] = {0, 0};
    __set_bit(13, map);
    __set_bit(14, map);
    __set_bit(70, map);
    unsigned long clump = 0, start;
    std::vector<std::pair<unsigned long, unsigned long>> seen;
    for_each_set_clump8(start, clump, map, 80)
        seen.push_back({start, clump});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(8UL, 0x60UL));
    EXPECT_EQ(seen[1], std::make_pair(64UL, 0x40UL));
}

TEST(BitOps, AtomicAndPlainSingleBits)
{
    unsigned long m[2] = {0, 0};
    EXPECT_FALSE(test_and_set_bit(BITS_PER_LONG + 3, m));
    EXPECT_TRUE(test_and_set_bit(BITS_PER_LONG + 3, m));
    EXPECT_EQ(m[1], 8UL);
    EXPECT_TRUE(test_and_clear_bit(BITS_PER_LONG + 3, m));
    EXPECT_FALSE(test_and_clear_bit(BITS_PER_LONG + 3, m));
    EXPECT_FALSE(test_and_change_bit(0, m));
    EXPECT_TRUE(test_bit(0, m));
    EXPECT_FALSE(__test_and_set_bit(BITS_PER_LONG - 1, m));
    EXPECT_TRUE(__test_and_clear_bit(BITS_PER_LONG - 1, m));
    EXPECT_EQ(m[0], 1UL);

    // Concurrent set_bit and clear_bit on one word lose no update.
    unsigned long word = 0;
    std::vector<std::thread> t;
    for (unsigned i = 0; i < 8; i++)
        t.emplace_back([&word, i] {
            for (int k = 0; k < 20000; k++) {
                set_bit(i, &word);
                clear_bit(i, &word);
            }
            set_bit(i, &word);
        });
    for (auto &th : t)
        th.join();
    EXPECT_EQ(word, 0xffUL);
}

TEST(BitOps, ScansAndCounts)
{
    EXPECT_EQ(fls(0), 0);
    EXPECT_EQ(fls(1), 1);
    EXPECT_EQ(fls(0x80000000u), 32);
    EXPECT_EQ(fls64(1ULL << 40), 41);
    EXPECT_EQ(__ffs(0x100UL), 8u);
    EXPECT_EQ(ffz(0xffUL), 8u);
    EXPECT_EQ(GENMASK(7, 4), 0xf0UL);
    EXPECT_EQ(GENMASK_ULL(39, 32), 0xff00000000ULL);
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; i++) {
        unsigned int w = rng();
        u64 q = ((u64)rng() << 32) | rng();
        ASSERT_EQ(__sw_hweight32(w), (unsigned)__builtin_popcount(w));
        ASSERT_EQ(__sw_hweight16(w), (unsigned)__builtin_popcount(w & 0xffff));
        ASSERT_EQ(__sw_hweight8(w), (unsigned)__builtin_popcount(w & 0xff));
        ASSERT_EQ(__sw_hweight64(q), (unsigned long)__builtin_popcountll(q));
    }
}
