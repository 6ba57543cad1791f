// The lookup3 hash against its published values, the word form against
// the byte form, and the sizing of bucket lock arrays.
#include <norix/bucket_locks.h>
#include <norix/cpumask.h>
#include <norix/jhash.h>
#include <host/layer.h>

namespace {

TEST(Jhash, PublishedValues)
{
    EXPECT_EQ(jhash("", 0, 0), 0xdeadbeefu);
    const char *text = "Four score and seven years ago";
    EXPECT_EQ(jhash(text, 30, 0), 0x17770551u);
    EXPECT_EQ(jhash(text, 30, 1), 0xcd628161u);
}

TEST(Jhash, WordsHashLikeTheirBytesAndKeysNeedNoAlignment)
{
    u32 words[9];
    for (u32 i = 0; i < 9; i++)
        words[i] = 0x01020304u * (i + 1) ^ 0xa5a5a5a5u;
    alignas(4) u8 shifted[40];
    for (u32 n = 0; n <= 9; n++) {
        EXPECT_EQ(jhash2(words, n, 77), jhash(words, n * 4, 77)) << n;
        memcpy(shifted + 1, words, n * 4);
        EXPECT_EQ(jhash(shifted + 1, n * 4, 77), jhash(words, n * 4, 77)) << n;
    }
    // Every tail length changes the result.
    std::set<u32> seen;
    for (u32 len = 0; len <= 36; len++)
        seen.insert(jhash(words, len, 0));
    EXPECT_EQ(seen.size(), 37u);
    EXPECT_NE(jhash_1word(1, 0), jhash_1word(2, 0));
    EXPECT_EQ(jhash_3words(words[0], words[1], words[2], 5), jhash2(words, 3, 5));
}

TEST(BucketLocks, SizedByPossibleCpus)
{
    set_cpu_possible(0, true);
    set_cpu_possible(1, true);
    ASSERT_EQ(num_possible_cpus(), 2u);
    struct row {
        size_t max_size;
        unsigned int cpu_mult;
        int err;
        unsigned int mask;
    };
    const row rows[] = {
        { 64, 4, 0, 7 },        // min(2 x 4, 64)
        { 4, 4, 0, 3 },         // capped by max_size
        { 16, 0, 0, 15 },       // no multiplier: max_size
        { 1u << 30, 0, -ENOMEM, 0 },
        { 1u << 30, 4, 0, 7 },  // the multiplier keeps it small
        // An empty array would pair with an all-ones mask.
        { 0, 0, -ENOMEM, 0 },
        { 0, 4, -ENOMEM, 0 },
    };
    for (const row &r : rows) {
        spinlock_t *locks = nullptr;
        unsigned int mask = 12345;
        EXPECT_EQ(alloc_bucket_spinlocks(&locks, &mask, r.max_size, r.cpu_mult, GFP_KERNEL), r.err)
            << r.max_size << " " << r.cpu_mult;
        if (r.err) {
            EXPECT_EQ(locks, nullptr);
            continue;
        }
        EXPECT_EQ(mask, r.mask);
        for (unsigned int i = 0; i <= mask; i++) {
            EXPECT_FALSE(spin_is_locked(&locks[i]));
            spin_lock(&locks[i]);
            spin_unlock(&locks[i]);
        }
        free_bucket_spinlocks(locks);
    }
    spinlock_t *locks = nullptr;
    unsigned int mask;
    host_fail_alloc_after(0);
    EXPECT_EQ(alloc_bucket_spinlocks(&locks, &mask, 64, 4, GFP_KERNEL), -ENOMEM);
    host_fail_alloc_after(-1);
}

} // namespace
