// The record store and the console text form: levels and prefixes,
// continuation lines, device messages, the size limit and the per-line
// prefixes of a formatted record.
#include "test_support.h"

#include <host/layer.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

struct Stored {
    std::vector<test_record> recs;
    int ret;
};

Stored store(const char *fmt, ...) __printf(1, 2);
Stored store(const char *fmt, ...)
{
    u64 from = prb_next_seq(prb);
    va_list args;
    va_start(args, fmt);
    int ret = vprintk(fmt, args);
    va_end(args);
    // Finalize a record left open for continuation so readers see it.
    printk(KERN_INFO "end\n");
    Stored s{ {}, ret };
    s.recs = test_records_from(from);
    return s;
}

// Close any open line so one test's record cannot be continued by another.
void close_line() { printk("\n"); }

TEST(PrintkStore, LevelsAndPrefixes)
{
    struct {
        const char *msg;
        int level;
        const char *text;
        bool newline;
    } cases[] = {
        { "plain\n", 4, "plain", true },
        { KERN_INFO "hello\n", 6, "hello", true },
        { KERN_ERR KERN_DEBUG "first level wins\n", 3, "first level wins", true },
        { KERN_EMERG "two\n\n", 0, "two\n", true },
        { "\001x not a level\n", 4, "\001x not a level", true },
        { KERN_INFO "", 6, "", false },
    };
    for (auto &c : cases) {
        close_line();
        u64 from = prb_next_seq(prb);
        printk("%s", c.msg);
        printk(KERN_INFO "end\n"); // finalizes an open record
        auto recs = test_records_from(from);
        ASSERT_GE(recs.size(), 2u) << c.msg;
        EXPECT_EQ(recs[0].level, c.level) << c.msg;
        EXPECT_EQ(recs[0].text, c.text) << c.msg;
        EXPECT_EQ(!!(recs[0].flags & LOG_NEWLINE), c.newline) << c.msg;
    }
}

TEST(PrintkStore, ContinuationSameAndOtherCaller)
{
    close_line();
    u64 from = prb_next_seq(prb);
    test_task_pid = 10;
    EXPECT_EQ(printk(KERN_INFO "hello "), 6);
    EXPECT_EQ(printk(KERN_CONT "world\n"), 5);
    auto recs = test_records_from(from);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, "hello world");
    EXPECT_EQ(recs[0].level, 6);
    EXPECT_TRUE(recs[0].flags & LOG_NEWLINE);

    from = prb_next_seq(prb);
    printk(KERN_INFO "hello ");
    test_task_pid = 11;
    printk(KERN_CONT "world\n");
    test_task_pid = 10;
    recs = test_records_from(from);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].text, "hello ");
    EXPECT_EQ(recs[1].text, "world");
    EXPECT_EQ(recs[1].level, 4) << "a separate record gets the default level";
    EXPECT_EQ(recs[1].caller_id, 11u);
    test_task_pid = 0;
}

int emit(const struct dev_printk_info *dev, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = vprintk_emit(0, LOGLEVEL_DEFAULT, dev, fmt, args);
    va_end(args);
    return r;
}

TEST(PrintkStore, DeviceMessageIsNeverContinued)
{
    close_line();
    struct dev_printk_info dev = {};
    std::strcpy(dev.subsystem, "platform");
    std::strcpy(dev.device, "+platform:uart0");
    u64 from = prb_next_seq(prb);
    emit(&dev, KERN_INFO "uart0: ready");
    printk(KERN_CONT "more\n");
    auto recs = test_records_from(from);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].text, "uart0: ready");
    EXPECT_EQ(recs[1].text, "more");

    struct printk_info info;
    ASSERT_TRUE(prb_read_valid_info(prb, recs[0].seq, &info, nullptr));
    EXPECT_STREQ(info.dev_info.device, "+platform:uart0");
}

TEST(PrintkStore, LongMessageIsCutAt1024)
{
    close_line();
    std::string big(5000, 'z');
    auto s = store("%s\n", big.c_str());
    ASSERT_EQ(s.recs.size(), 2u);
    EXPECT_EQ(s.recs[0].text.size(), 1023u) << "1,024 reserved, minus room for the NUL";
    EXPECT_FALSE(s.recs[0].flags & LOG_NEWLINE) << "the newline was cut off";
    EXPECT_EQ(s.ret, 1023);
    EXPECT_EQ(s.recs[0].text.find("<truncated>"), std::string::npos);
}

TEST(PrintkStore, ContinuationLimitedTo1024)
{
    close_line();
    u64 from = prb_next_seq(prb);
    std::string part(600, 'p');
    printk(KERN_INFO "%s", part.c_str());
    printk(KERN_CONT "%s\n", part.c_str());
    auto recs = test_records_from(from);
    ASSERT_EQ(recs.size(), 2u) << "the second piece no longer fits the record";
    EXPECT_EQ(recs[0].text.size(), 600u);
    EXPECT_EQ(recs[1].text.size(), 600u);
}

TEST(PrintkStore, SuppressedAndDeferred)
{
    close_line();
    u64 from = prb_next_seq(prb);
    suppress_printk = 1;
    EXPECT_EQ(printk("dropped\n"), 0);
    suppress_printk = 0;
    EXPECT_EQ(printk_deferred(KERN_WARNING "kept %d\n", 1), 6);
    auto recs = test_records_from(from);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, "kept 1");
}

TEST(PrintkStore, TimeAndCallerTakenAtCall)
{
    close_line();
    test_clock_ns = 5000123456ull;
    u64 from = prb_next_seq(prb);
    printk(KERN_INFO "timed\n");
    test_clock_ns = 0;
    struct printk_info info;
    ASSERT_TRUE(prb_read_valid_info(prb, from, &info, nullptr));
    EXPECT_EQ(info.ts_nsec, 5000123456ull);
}

// The console text form of a record built by hand.
std::string format(const char *text, size_t buf_size, bool syslog, bool time, u64 ts = 5000123456ull)
{
    struct printk_info info = {};
    info.level = 6;
    info.ts_nsec = ts;
    info.text_len = std::strlen(text);
    std::vector<char> buf(buf_size + 1, '#');
    std::memcpy(buf.data(), text, std::min(buf_size, std::strlen(text)));
    struct printk_record r;
    prb_rec_init_rd(&r, &info, buf.data(), buf_size);
    size_t len = record_print_text(&r, syslog, time);
    EXPECT_EQ(buf[buf_size], '#') << "wrote past the buffer";
    if (buf_size) {
        EXPECT_EQ(buf[len], '\0');
    }
    return std::string(buf.data(), len);
}

TEST(PrintkFormat, RecordText)
{
    struct {
        const char *text;
        size_t size;
        bool syslog, time;
        const char *want;
    } cases[] = {
        { "a\nb", 100, false, true, "[    5.000123] a\n[    5.000123] b\n" },
        { "a\nb", 100, true, true, "<6>[    5.000123] a\n<6>[    5.000123] b\n" },
        { "a\nb", 100, true, false, "<6>a\n<6>b\n" },
        { "plain", 100, false, false, "plain\n" },
        { "", 100, false, true, "[    5.000123] \n" },
        // Cut: the line that no longer fits is shortened, the rest dropped.
        { "abcdef\nghijkl", 15, false, false, "abcdef\nghijkl\n" },
        { "abcdef\nghijkl", 12, false, false, "abcdef\nghi\n" },
        { "abcdef\nghijkl", 30, false, true, "[    5.000123] abcdef\n" },
        { "abcdef", 16, false, true, "" },
        { "abc", 0, false, false, "" },
    };
    for (auto &c : cases)
        EXPECT_EQ(format(c.text, c.size, c.syslog, c.time), c.want) << c.text << " in " << c.size;
}

TEST(PrintkFormat, TimePrefix)
{
    EXPECT_EQ(format("x", 64, false, true, 0), "[    0.000000] x\n");
    EXPECT_EQ(format("x", 64, false, true, 123456789012345678ull), "[123456789.012345] x\n");
    EXPECT_EQ(format("x", 64, false, true, 999999999ull), "[    0.999999] x\n");
}

TEST(PrintkFormat, ParsePrefix)
{
    int level = LOGLEVEL_DEFAULT;
    enum printk_info_flags flags = static_cast<printk_info_flags>(0);
    EXPECT_EQ(printk_parse_prefix(KERN_CONT KERN_ERR "x", &level, &flags), 4);
    EXPECT_EQ(level, 3);
    EXPECT_TRUE(flags & LOG_CONT);
    level = 5;
    EXPECT_EQ(printk_parse_prefix(KERN_ERR "x", &level, nullptr), 2);
    EXPECT_EQ(level, 5) << "a level already chosen is kept";
}

} // namespace

namespace {

TEST(PrintkCpuSync, ReentrantOnOwnerExclusiveElsewhere)
{
    auto try_on_cpu1 = [] {
        int got = -1;
        std::thread t([&] {
            host_set_cpu(1);
            got = __printk_cpu_sync_try_get();
            if (got)
                __printk_cpu_sync_put();
        });
        t.join();
        return got;
    };
    host_set_cpu(0);
    ASSERT_EQ(__printk_cpu_sync_try_get(), 1);
    ASSERT_EQ(__printk_cpu_sync_try_get(), 1) << "nested on the owner";
    EXPECT_EQ(try_on_cpu1(), 0);
    __printk_cpu_sync_put();
    EXPECT_EQ(try_on_cpu1(), 0) << "still held once";
    __printk_cpu_sync_put();
    EXPECT_EQ(try_on_cpu1(), 1);
}

} // namespace
