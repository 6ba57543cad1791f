// The output helpers: what they write, and the overflow rule (count ==
// size) that makes the reader retry with a larger buffer.
#include "seq_file_fixture.h"
#include <norix/seq_buf.h>
#include <norix/sbitmap.h>
#include <norix/hexdump.h>
#include <norix/dcache.h>
#include <norix/string.h>
#include <climits>

TEST(SeqOutput, Decimals)
{
    struct {
        const char *delim;
        long long num;
        const char *text;
    } signed_cases[] = {
        { "", LLONG_MIN, "-9223372036854775808" }, { " ", -7, " -7" }, { ", ", 42, ", 42" }, { "", 0, "0" },
    };
    for (auto &c : signed_cases) {
        SeqBuffer b(64);
        seq_put_decimal_ll(&b.m, c.delim, c.num);
        EXPECT_EQ(b.text(), c.text);
    }
    SeqBuffer b(64);
    seq_put_decimal_ull_width(&b.m, " ", 5, 4);
    seq_put_decimal_ull(&b.m, "", 18446744073709551615ULL);
    seq_put_hex_ll(&b.m, "", 0, 0);
    seq_put_hex_ll(&b.m, ":", 0xbeef, 8);
    EXPECT_EQ(b.text(), "    518446744073709551615" "0:0000beef");
}

TEST(SeqOutput, OverflowMarksTheRecord)
{
    SeqBuffer b(8);
    seq_puts(&b.m, "1234567"); // needs room for 7 + 1
    EXPECT_FALSE(b.overflowed());
    seq_putc(&b.m, 'x'); // fits in the last byte
    EXPECT_EQ(b.text(), "1234567x");
    seq_putc(&b.m, 'y'); // full: dropped, and no new overflow by itself
    EXPECT_EQ(b.m.count, 8u);

    SeqBuffer c(8);
    seq_putc(&c.m, 'a');
    seq_putc(&c.m, 'b');
    EXPECT_FALSE(c.overflowed());
    for (int i = 0; i < 6; i++)
        seq_putc(&c.m, 'c');
    EXPECT_EQ(c.m.count, 8u); // putc may fill the buffer to its end

    struct {
        const char *name;
        void (*write)(struct seq_file *);
    } cases[] = {
        { "printf", [](struct seq_file *m) { seq_printf(m, "%s", "123456789"); } },
        { "puts", [](struct seq_file *m) { seq_puts(m, "12345678"); } },
        { "write", [](struct seq_file *m) { EXPECT_EQ(seq_write(m, "12345678", 8), -1); } },
        { "decimal", [](struct seq_file *m) { seq_put_decimal_ull(m, "", 123456789); } },
        { "hex", [](struct seq_file *m) { seq_put_hex_ll(m, "", 0x123456789ULL, 0); } },
        { "pad", [](struct seq_file *m) { seq_setwidth(m, 20); seq_pad(m, 0); } },
        { "escape", [](struct seq_file *m) { seq_escape(m, "a b c d", " "); } },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        SeqBuffer s(8);
        c.write(&s.m);
        EXPECT_TRUE(s.overflowed());
    }
}

TEST(SeqOutput, PadAndEscape)
{
    SeqBuffer b(64);
    seq_setwidth(&b.m, 6);
    seq_puts(&b.m, "ab");
    seq_pad(&b.m, '|');
    seq_escape(&b.m, "a b\\c", " \\");
    EXPECT_EQ(b.text(), "ab    |a\\040b\\134c");
}

TEST(SeqOutput, MangleAndPaths)
{
    char s[32] = "xxxxxxxxa b\tc";
    char *end = mangle_path(s, s + 8, " \t\n\\");
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(std::string(s, (size_t)(end - s)), "a\\040b\\011c");
    // No room to escape in place: the escape would overtake the source.
    char t[8] = "a b";
    EXPECT_EQ(mangle_path(t, t, " "), nullptr);

    struct dentry d {};
    struct path p = { nullptr, &d };
    const char *names[] = { "/mnt/my disk", "outside" };
    d.d_name.name = (const unsigned char *)names[0];
    SeqBuffer b(64);
    EXPECT_EQ(seq_path(&b.m, &p, " "), 15);
    EXPECT_EQ(b.text(), "/mnt/my\\040disk");
    EXPECT_EQ(seq_path_root(&b.m, &p, &p, " "), 0);
    d.d_name.name = (const unsigned char *)names[1];
    size_t before = b.m.count;
    EXPECT_EQ(seq_path_root(&b.m, &p, &p, " "), SEQ_SKIP);
    EXPECT_EQ(b.m.count, before);

    d.d_name.name = (const unsigned char *)names[0];
    SeqBuffer tight(10);
    EXPECT_EQ(seq_path(&tight.m, &p, " "), -1);
    EXPECT_TRUE(tight.overflowed());
    SeqBuffer tight2(10);
    EXPECT_EQ(seq_path_root(&tight2.m, &p, &p, " "), 0);
    EXPECT_TRUE(tight2.overflowed());
}

TEST(SeqOutput, HexDumpRowsAndSeqBuf)
{
    const unsigned char data[20] = { 0x00, 0x11, 0x41, 0x42 };
    SeqBuffer b(256);
    seq_hex_dump(&b.m, "p ", DUMP_PREFIX_OFFSET, 20, 4, data, sizeof(data), false);
    EXPECT_EQ(b.text(), "p 00000000: 42411100 00000000 00000000 00000000\n"
                        "p 00000010: 00000000\n");

    char raw[16];
    struct seq_buf sb;
    seq_buf_init(&sb, raw, sizeof(raw));
    seq_buf_puts(&sb, "from seq_buf");
    SeqBuffer c(64);
    EXPECT_EQ(seq_buf_print_seq(&c.m, &sb), 0);
    EXPECT_EQ(c.text(), "from seq_buf");
}

TEST(SeqOutput, ListIterators)
{
    struct item {
        struct list_head lh;
        struct hlist_node hn;
    } items[3];
    LIST_HEAD(head);
    struct hlist_head hhead = {};
    for (auto &i : items)
        list_add_tail(&i.lh, &head);
    for (int i = 2; i >= 0; i--)
        hlist_add_head(&items[i].hn, &hhead);

    EXPECT_EQ(seq_list_start(&head, 2), &items[2].lh);
    EXPECT_EQ(seq_list_start(&head, 3), nullptr);
    EXPECT_EQ(seq_list_start_head(&head, 0), &head);
    EXPECT_EQ(seq_list_start_head(&head, 1), &items[0].lh);
    loff_t pos = 1;
    EXPECT_EQ(seq_list_next(&items[2].lh, &head, &pos), nullptr);
    EXPECT_EQ(pos, 2);

    EXPECT_EQ(seq_hlist_start_head(&hhead, 0), (struct hlist_node *)SEQ_START_TOKEN);
    EXPECT_EQ(seq_hlist_start_head(&hhead, 3), &items[2].hn);
    pos = 0;
    EXPECT_EQ(seq_hlist_next(SEQ_START_TOKEN, &hhead, &pos), &items[0].hn);
    EXPECT_EQ(seq_hlist_next(&items[2].hn, &hhead, &pos), nullptr);
    EXPECT_EQ(pos, 2);
}

TEST(SeqOutput, SbitmapText)
{
    struct sbitmap_queue sbq;
    ASSERT_EQ(sbitmap_queue_init_node(&sbq, 20, 3, false, GFP_KERNEL, -1), 0);
    // Bits 0, 9 and 19 allocated; bit 9 freed but still pending.
    sbitmap_set_bit(&sbq.sb, 0);
    sbitmap_set_bit(&sbq.sb, 9);
    sbitmap_set_bit(&sbq.sb, 19);
    sbitmap_deferred_clear_bit(&sbq.sb, 9);
    SeqBuffer b(1024);
    sbitmap_show(&sbq.sb, &b.m);
    EXPECT_EQ(b.text(), "depth=20\nbusy=2\ncleared=1\nbits_per_word=8\nmap_nr=3\n");

    SeqBuffer d(256);
    sbitmap_bitmap_show(&sbq.sb, &d.m);
    EXPECT_EQ(d.text(), "00000000: 0100 08\n");

    SeqBuffer q(1024);
    sbitmap_queue_show(&sbq, &q.m);
    std::string t = q.text();
    EXPECT_EQ(t.rfind("depth=20\n", 0), 0u);
    EXPECT_NE(t.find("alloc_hint={"), std::string::npos);
    EXPECT_NE(t.find("ws={\n\t{.wait=inactive},\n"), std::string::npos);
    EXPECT_NE(t.find("round_robin=0\nmin_shallow_depth="), std::string::npos);
    sbitmap_queue_free(&sbq);
}
