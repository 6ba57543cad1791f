// Sequence buffers: sticky overflow, hex output, dumps and logging.
#include <norix/seq_buf.h>
#include <norix/hexdump.h>
#include <norix/printk.h>
#include <norix/string.h>
#include <host/layer.h>

namespace {

struct SeqBuf : ::testing::Test {
    char storage[16];
    struct seq_buf s;
    void SetUp() override
    {
        memset(storage, '#', sizeof(storage));
        seq_buf_init(&s, storage, sizeof(storage));
    }
    std::string text() const { return std::string(storage, seq_buf_used(&s)); }
};

TEST_F(SeqBuf, PrintfNeedsRoomForTheNul)
{
    EXPECT_EQ(seq_buf_printf(&s, "%s", "0123456789"), 0);
    EXPECT_EQ(seq_buf_printf(&s, "%d", 123456), -1);   // would fill the last byte
    EXPECT_TRUE(seq_buf_has_overflowed(&s));
    EXPECT_EQ(seq_buf_used(&s), 16u);
    EXPECT_EQ(seq_buf_buffer_left(&s), 0u);
    // Sticky: even one byte fails now.
    EXPECT_EQ(seq_buf_putc(&s, 'x'), -1);
    EXPECT_EQ(seq_buf_puts(&s, ""), -1);
}

TEST_F(SeqBuf, PutsStoresButDoesNotCountTheNul)
{
    EXPECT_EQ(seq_buf_putmem(&s, "0123456789ab", 12), 0);
    EXPECT_EQ(seq_buf_puts(&s, "xyz"), 0);
    EXPECT_EQ(s.len, 15u);
    EXPECT_EQ(storage[15], '\0');
    EXPECT_EQ(seq_buf_putc(&s, '!'), 0);
    EXPECT_EQ(text(), "0123456789abxyz!");
    EXPECT_FALSE(seq_buf_has_overflowed(&s));
    EXPECT_EQ(seq_buf_putmem(&s, "", 0), 0);
    EXPECT_EQ(seq_buf_putc(&s, '?'), -1);
}

TEST_F(SeqBuf, PutmemHexChunks)
{
    const u8 three[] = {1, 2, 3};
    EXPECT_EQ(seq_buf_putmem_hex(&s, three, 3), 0);
    EXPECT_EQ(text(), "030201 ");

    char big[64];
    struct seq_buf b;
    seq_buf_init(&b, big, sizeof(big));
    const u8 ten[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(seq_buf_putmem_hex(&b, ten, 10), 0);
    EXPECT_EQ(std::string(big, seq_buf_used(&b)), "0807060504030201 0a09 ");

    seq_buf_clear(&s);
    EXPECT_EQ(seq_buf_putmem_hex(&s, ten, 10), -1);
    EXPECT_TRUE(seq_buf_has_overflowed(&s));
}

TEST_F(SeqBuf, TerminateAndPrintk)
{
    seq_buf_puts(&s, "a\nb");
    host_take_log();
    seq_buf_do_printk(&s, KERN_INFO);
    EXPECT_EQ(host_take_log(), KERN_INFO "a\n" KERN_INFO "b\n");

    seq_buf_clear(&s);
    seq_buf_do_printk(&s, KERN_INFO);
    EXPECT_EQ(host_take_log(), "");

    // Full buffer: the terminator takes the last byte.
    seq_buf_putmem(&s, "0123456789abcde\n", 16);
    seq_buf_terminate(&s);
    EXPECT_EQ(storage[15], '\0');
    seq_buf_do_printk(&s, "");
    EXPECT_EQ(host_take_log(), "0123456789abcde\n");
}

TEST(SeqBufHexDump, LinesAndOverflow)
{
    char big[256];
    struct seq_buf b;
    seq_buf_init(&b, big, sizeof(big));
    u8 bytes[20];
    for (int i = 0; i < 20; i++)
        bytes[i] = (u8)(0x40 + i);
    EXPECT_EQ(seq_buf_hex_dump(&b, "> ", DUMP_PREFIX_OFFSET, 16, 1, bytes, sizeof(bytes), false), 0);
    EXPECT_EQ(std::string(big, seq_buf_used(&b)),
              "> 00000000: 40 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f\n"
              "> 00000010: 50 51 52 53\n");

    char small[40];
    seq_buf_init(&b, small, sizeof(small));
    EXPECT_EQ(seq_buf_hex_dump(&b, "", DUMP_PREFIX_NONE, 16, 1, bytes, sizeof(bytes), false), -1);
    EXPECT_TRUE(seq_buf_has_overflowed(&b));
}

TEST(SeqBufZeroSize, Warns)
{
    struct seq_buf z;
    seq_buf_init(&z, nullptr, 0);
    unsigned long warns = host_warn_count();
    EXPECT_EQ(seq_buf_putc(&z, 'x'), -1);
    EXPECT_EQ(host_warn_count(), warns + 1);
    seq_buf_do_printk(&z, "");
    host_take_log();
}

} // namespace
