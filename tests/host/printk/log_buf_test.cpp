// Growing the log buffer at boot: the size option, the switch to the new
// ring and the copy of the records stored so far. The boot allocator and
// the size parser are test stand-ins here.
#include "test_support.h"

#include <host/layer.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
                             int nid)
{
    return std::calloc(1, size);
}

void memblock_free(void *ptr, size_t size) { std::free(ptr); }

unsigned long long memparse(const char *ptr, char **retptr)
{
    char *end;
    unsigned long long v = std::strtoull(ptr, &end, 0);
    switch (*end) {
    case 'G': case 'g': v <<= 10; fallthrough;
    case 'M': case 'm': v <<= 10; fallthrough;
    case 'K': case 'k': v <<= 10; end++;
    }
    if (retptr)
        *retptr = end;
    return v;
}

namespace {

bool has_record(u64 from, const std::string &text)
{
    for (auto &r : test_records_from(from))
        if (r.text == text)
            return true;
    return false;
}

TEST(LogBuf, GrowAtBootKeepsRecords)
{
    for (int i = 0; i < 50; i++)
        printk(KERN_INFO "before %d\n", i);
    u64 next = prb_next_seq(prb);
    char *old_buf = log_buf_addr_get();

    // Not larger than the built-in 64 KiB: nothing changes.
    EXPECT_EQ(test_run_setup("log_buf_len", "32k"), 0);
    setup_log_buf(1);
    EXPECT_EQ(log_buf_len_get(), 65536u);
    EXPECT_EQ(log_buf_addr_get(), old_buf);

    EXPECT_EQ(test_run_setup("log_buf_len", "100k"), 0);
    setup_log_buf(0);
    EXPECT_TRUE(printk_percpu_data_ready());
    EXPECT_EQ(log_buf_len_get(), 131072u) << "rounded up to a power of two";
    EXPECT_NE(log_buf_addr_get(), old_buf);

    // Every record made it across with its sequence number.
    auto recs = test_records_from(0);
    ASSERT_GE(recs.size(), 50u);
    EXPECT_EQ(recs[0].seq, 0u);
    EXPECT_TRUE(has_record(0, "before 0"));
    EXPECT_TRUE(has_record(0, "before 49"));
    EXPECT_TRUE(has_record(next, "printk: log_buf_len: 131072 bytes"));
    bool free_line = false;
    for (auto &r : test_records_from(next))
        free_line |= r.text.rfind("printk: early log buf free: ", 0) == 0;
    EXPECT_TRUE(free_line);

    // Only once: a later request is ignored.
    EXPECT_EQ(test_run_setup("log_buf_len", "1M"), 0);
    setup_log_buf(0);
    EXPECT_EQ(log_buf_len_get(), 131072u);

    EXPECT_EQ(test_run_setup("log_buf_len", ""), 0) << "an empty size requests nothing";
}

} // namespace
