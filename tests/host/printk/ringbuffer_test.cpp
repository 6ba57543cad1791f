// The lock-less log ring on its own: sequence numbers and slots, block
// placement and wrapping, readers falling behind, extending the newest
// record, and writers and readers racing on host threads.
#include "printk_ringbuffer.h"

#include <host/layer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

template <unsigned TextBits, unsigned DescBits>
struct TestRing {
    static constexpr u32 size = 1u << TextBits;
    static constexpr u32 descs_count = 1u << DescBits;
    alignas(8) char text[size];
    prb_desc descs[descs_count];
    printk_info infos[descs_count];
    printk_ringbuffer rb;

    TestRing() { prb_init(&rb, text, TextBits, descs, DescBits, infos); }

    // Write one finalized record; false if the ring refused it.
    bool write(const std::string &s, u32 caller = 0, bool final = true)
    {
        prb_reserved_entry e;
        printk_record r;
        prb_rec_init_wr(&r, s.size());
        if (!prb_reserve(&e, &rb, &r))
            return false;
        if (r.text_buf)
            std::memcpy(r.text_buf, s.data(), s.size());
        r.info->text_len = s.size();
        r.info->caller_id = caller;
        if (final)
            prb_final_commit(&e);
        else
            prb_commit(&e);
        return true;
    }

    bool read(u64 seq, u64 *got, std::string *text)
    {
        static thread_local char buf[1u << TextBits];
        printk_info info;
        printk_record r;
        prb_rec_init_rd(&r, &info, buf, sizeof(buf));
        if (!prb_read_valid(&rb, seq, &r))
            return false;
        *got = info.seq;
        *text = std::string(buf, info.text_len);
        return true;
    }
};

TEST(RingBuffer, FirstRecordAndSlotReuse)
{
    auto *t = new TestRing<10, 3>;
    ASSERT_TRUE(t->write("first"));
    EXPECT_EQ(t->descs[0].state_var, DESC_SV(0x3ffffff8u, desc_finalized));
    EXPECT_EQ(t->infos[0].seq, 0u);
    // With the built-in geometry the first ID is 0x3ffff800 at index 0.
    EXPECT_EQ(DESC_ID(DESC0_ID(11) + 1), 0x3ffff800u);

    for (int i = 1; i < 8; i++)
        ASSERT_TRUE(t->write("r" + std::to_string(i)));
    ASSERT_TRUE(t->write("again"));
    EXPECT_EQ(t->infos[0].seq, 8u) << "slot 0 reused with seq = DESCS";

    u64 seq;
    std::string text;
    ASSERT_TRUE(t->read(8, &seq, &text));
    EXPECT_EQ(text, "again");
    // The oldest readable record is now 1.
    EXPECT_EQ(prb_first_valid_seq(&t->rb), 1u);
    delete t;
}

TEST(RingBuffer, EmptyTextIsNotLost)
{
    auto *t = new TestRing<10, 3>;
    ASSERT_TRUE(t->write(""));
    EXPECT_EQ(t->descs[0].text_blk_lpos.begin, EMPTY_LINE_LPOS);
    EXPECT_EQ(t->descs[0].text_blk_lpos.next, EMPTY_LINE_LPOS);
    u64 seq = 99;
    std::string text = "x";
    ASSERT_TRUE(t->read(0, &seq, &text));
    EXPECT_EQ(seq, 0u);
    EXPECT_EQ(text, "");
    delete t;
}

TEST(RingBuffer, SizeLimits)
{
    auto *t = new TestRing<10, 3>;
    const u32 size = 1u << 10;
    EXPECT_TRUE(t->write(std::string(size - 8, 'a'))) << "block of SIZE-4 fits";
    EXPECT_FALSE(t->write(std::string(size - 7, 'b'))) << "must leave room for the next ID";
    EXPECT_EQ(t->rb.fail, 0) << "refused before touching the descriptors";
    delete t;
}

TEST(RingBuffer, WrappingBlockStoresTextAtStart)
{
    auto *t = new TestRing<8, 4>; // 256 bytes
    ASSERT_TRUE(t->write(std::string(196, 'a'))); // block 200 at index 0
    prb_reserved_entry e;
    printk_record r;
    prb_rec_init_wr(&r, 100); // block 104 would cross the end at 200
    ASSERT_TRUE(prb_reserve(&e, &t->rb, &r));
    EXPECT_EQ(r.text_buf, t->text + 4) << "wrapped text lives at index 0 + 4";
    EXPECT_EQ(prb_record_text_space(&e), 104u + 56u) << "includes the wasted end";
    std::memset(r.text_buf, 'w', 100);
    r.info->text_len = 100;
    prb_final_commit(&e);

    u64 seq;
    std::string text;
    EXPECT_TRUE(t->read(0, &seq, &text));
    EXPECT_EQ(seq, 1u) << "the first record was recycled to make room";
    EXPECT_EQ(text, std::string(100, 'w'));
    delete t;
}

TEST(RingBuffer, ReadersBehindAndAhead)
{
    auto *t = new TestRing<10, 3>;
    for (int i = 0; i < 20; i++)
        ASSERT_TRUE(t->write("m" + std::to_string(i)));
    u64 seq;
    std::string text;
    ASSERT_TRUE(t->read(2, &seq, &text));
    EXPECT_EQ(seq, 12u) << "moved to the tail";
    EXPECT_EQ(text, "m12");
    EXPECT_FALSE(t->read(20, &seq, &text)) << "not written yet";
    EXPECT_EQ(prb_next_seq(&t->rb), 20u);
    delete t;
}

TEST(RingBuffer, CommittedNewestIsInvisibleUntilNextReserve)
{
    auto *t = new TestRing<10, 3>;
    ASSERT_TRUE(t->write("done"));
    ASSERT_TRUE(t->write("open", 7, false));
    u64 seq;
    std::string text;
    EXPECT_EQ(prb_next_seq(&t->rb), 1u);
    EXPECT_FALSE(t->read(1, &seq, &text));
    ASSERT_TRUE(t->write("next"));
    EXPECT_EQ(prb_next_seq(&t->rb), 3u);
    ASSERT_TRUE(t->read(1, &seq, &text));
    EXPECT_EQ(text, "open");
    delete t;
}

TEST(RingBuffer, ReserveInLast)
{
    auto *t = new TestRing<8, 4>;
    prb_reserved_entry e;
    printk_record r;

    ASSERT_TRUE(t->write("hello ", 5, false));
    prb_rec_init_wr(&r, 5);
    EXPECT_FALSE(prb_reserve_in_last(&e, &t->rb, &r, 6, 1024)) << "other caller";
    EXPECT_EQ(r.text_buf, nullptr);

    prb_rec_init_wr(&r, 5);
    ASSERT_TRUE(prb_reserve_in_last(&e, &t->rb, &r, 5, 1024));
    EXPECT_EQ(r.text_buf_size, 11u);
    std::memcpy(r.text_buf + r.info->text_len, "world", 5);
    r.info->text_len += 5;
    prb_final_commit(&e);

    prb_rec_init_wr(&r, 1);
    EXPECT_FALSE(prb_reserve_in_last(&e, &t->rb, &r, 5, 1024)) << "already finalized";

    u64 seq;
    std::string text;
    ASSERT_TRUE(t->read(0, &seq, &text));
    EXPECT_EQ(text, "hello world");

    // Growing across the array end moves the text to the start.
    ASSERT_TRUE(t->write(std::string(180, 'x'))); // fills up to near the end
    ASSERT_TRUE(t->write("abcd", 9, false));
    prb_rec_init_wr(&r, 60);
    ASSERT_TRUE(prb_reserve_in_last(&e, &t->rb, &r, 9, 1024));
    EXPECT_EQ(r.text_buf, t->text + 4);
    std::memset(r.text_buf + 4, 'y', 60);
    r.info->text_len = 64;
    prb_final_commit(&e);
    u64 last = prb_next_seq(&t->rb) - 1;
    ASSERT_TRUE(t->read(last, &seq, &text));
    EXPECT_EQ(text, "abcd" + std::string(60, 'y'));

    // The maximum size applies to the whole text.
    ASSERT_TRUE(t->write("12345678", 3, false));
    prb_rec_init_wr(&r, 10);
    EXPECT_FALSE(prb_reserve_in_last(&e, &t->rb, &r, 3, 16));
    delete t;
}

TEST(RingBuffer, StaticInitialiserMatchesInit)
{
    static constinit prb_static_rings<4> rings;
    static char text[256];
    static printk_ringbuffer srb = PRB_STATIC_INIT(rings, 4, text, 8);
    auto *t = new TestRing<8, 4>;
    EXPECT_EQ(srb.desc_ring.head_id, t->rb.desc_ring.head_id);
    EXPECT_EQ(srb.desc_ring.tail_id, t->rb.desc_ring.tail_id);
    EXPECT_EQ(srb.text_data_ring.head_lpos, 0xffffff00u);
    EXPECT_EQ(srb.text_data_ring.tail_lpos, t->rb.text_data_ring.tail_lpos);
    EXPECT_EQ(0, std::memcmp(rings.descs, t->descs, sizeof(t->descs)));
    EXPECT_EQ(0, std::memcmp(rings.infos, t->infos, sizeof(t->infos)));
    delete t;
}

// Every record carries its writer, its number and a body derived from
// both; a reader that ever sees a mixed-up record has caught a fault.
std::string make_text(int writer, int n)
{
    std::string s = std::to_string(writer) + ":" + std::to_string(n) + ":";
    s += std::string(1 + (n * 7 + writer) % 40, (char)('a' + (n + writer) % 26));
    return s;
}

bool valid_text(const std::string &s, int *writer, int *n)
{
    if (std::sscanf(s.c_str(), "%d:%d:", writer, n) != 2)
        return false;
    return s == make_text(*writer, *n);
}

TEST(RingBuffer, ConcurrentWritersAndReaders)
{
    auto *t = new TestRing<12, 7>; // 4 KiB, 128 descriptors: wraps many times
    constexpr int writers = 4, per_writer = 20000;
    std::atomic<int> done{ 0 };
    std::atomic<long> written{ 0 };
    std::atomic<long> bad{ 0 }, reads{ 0 };
    unsigned long warns = host_warn_count();

    std::vector<std::thread> threads;
    for (int w = 0; w < writers; w++) {
        threads.emplace_back([&, w] {
            host_set_cpu(w % 2);
            int lost = 0;
            for (int n = 0; n < per_writer; n++)
                if (!t->write(make_text(w, n), w))
                    lost++;
            // A reservation fails while another writer holds the tail; a
            // host thread can be descheduled there, so only count them.
            written += per_writer - lost;
            done++;
        });
    }
    for (int rd = 0; rd < 2; rd++) {
        threads.emplace_back([&] {
            u64 seq = 0, got;
            std::string text;
            std::vector<int> last(writers, -1);
            for (;;) {
                // After the writers finish, one last sweep to the end.
                bool finished = done.load() == writers;
                if (!t->read(seq, &got, &text)) {
                    if (finished)
                        break;
                    continue;
                }
                if (got < seq)
                    bad++;
                int w, n;
                if (!valid_text(text, &w, &n) || w >= writers || n <= last[w])
                    bad++;
                else
                    last[w] = n;
                reads++;
                seq = got + 1;
            }
        });
    }
    for (auto &th : threads)
        th.join();

    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_GT(written.load(), 0);
    EXPECT_EQ(host_warn_count(), warns);

    // Afterwards the readable records are consecutive and intact.
    u64 seq = prb_first_valid_seq(&t->rb), got, expect = seq;
    std::string text;
    int count = 0;
    while (t->read(seq, &got, &text)) {
        EXPECT_EQ(got, expect);
        int w, n;
        EXPECT_TRUE(valid_text(text, &w, &n)) << text;
        seq = expect = got + 1;
        count++;
    }
    EXPECT_GT(count, 10);
    EXPECT_EQ(seq, prb_next_seq(&t->rb));
    delete t;
}

} // namespace
