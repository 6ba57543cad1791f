// syslog(2) over the real log store: reading everything that fits, read and
// clear, the destructive reader with its partial records, the console-level
// actions and who may use which action; the /dev/kmsg record form and its
// write policy.
#include "test_support.h"

#include <norix/devkmsg.h>
#include <norix/syslog.h>
#include <norix/sysctl.h>
#include <norix/init.h>
#include <norix/pid.h>
#include <norix/uio.h>
#include <norix/capability.h>
#include <host/layer.h>
#include <norix/uaccess.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

// The tests choose the caller's capabilities.
static bool have_syslog = true, have_sys_admin = true;
bool capable(int cap)
{
    if (cap == CAP_SYSLOG)
        return have_syslog;
    if (cap == CAP_SYS_ADMIN)
        return have_sys_admin;
    return true;
}

// Services of the start-up road, the sysctl tables and the iterators that
// the syslog and /dev/kmsg files call and these tests do not exercise.
enum system_states system_state = SYSTEM_RUNNING;
pid_t task_pid_nr(struct task_struct *tsk) { return 1; }
int proc_dostring(const struct ctl_table *, int, void *, size_t *, loff_t *) { return 0; }
int proc_dointvec_minmax(const struct ctl_table *, int, void *, size_t *, loff_t *) { return 0; }
void __register_sysctl_init(const char *, const struct ctl_table *, const char *, size_t) {}
size_t _copy_from_iter(void *, size_t, struct iov_iter *) { return 0; }
ssize_t strscpy(char *dst, const char *src, size_t size)
{
    size_t n = strnlen(src, size);
    if (n == size) {
        memcpy(dst, src, size - 1);
        dst[size - 1] = '\0';
        return -E2BIG;
    }
    memcpy(dst, src, n + 1);
    return n;
}
const int sysctl_vals[] = { 0, 1, 2, 3, 4, 100, 200, 1000, 3000, INT_MAX, 65535, -1 };

namespace {

constexpr unsigned long UBUF = 0x10000;
char ubuf_mem[16384];
char *const ubuf = reinterpret_cast<char *>(UBUF);

struct Syslog : ::testing::Test {
    void SetUp() override
    {
        host_user_unmap_all();
        host_user_map(UBUF, ubuf_mem, sizeof(ubuf_mem));
        have_syslog = have_sys_admin = true;
        dmesg_restrict = 0;
        printk("\n");
        // Start every test with nothing unread and nothing before the clear.
        do_syslog(SYSLOG_ACTION_CLEAR, nullptr, 0, SYSLOG_FROM_READER);
        while (do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER) > 0)
            do_syslog(SYSLOG_ACTION_READ, ubuf, sizeof(ubuf_mem), SYSLOG_FROM_READER);
    }
    std::string got(int n) { return n > 0 ? std::string(ubuf_mem, n) : std::string(); }
};

TEST_F(Syslog, ReadAllReturnsTheNewestWholeRecordsThatFit)
{
    printk_time = false;
    printk(KERN_INFO "first\n");
    printk(KERN_ERR "second\n");
    printk(KERN_INFO "third\n");
    int n = do_syslog(SYSLOG_ACTION_READ_ALL, ubuf, sizeof(ubuf_mem), SYSLOG_FROM_READER);
    EXPECT_EQ(got(n), "<6>first\n<3>second\n<6>third\n");
    // "<3>second\n" and "<6>third\n" are 19 bytes: 27 holds them and not
    // the first, 18 only the last.
    n = do_syslog(SYSLOG_ACTION_READ_ALL, ubuf, 27, SYSLOG_FROM_READER);
    EXPECT_EQ(got(n), "<3>second\n<6>third\n");
    n = do_syslog(SYSLOG_ACTION_READ_ALL, ubuf, 18, SYSLOG_FROM_READER);
    EXPECT_EQ(got(n), "<6>third\n");

    // Read and clear: what was returned is not returned again.
    n = do_syslog(SYSLOG_ACTION_READ_CLEAR, ubuf, sizeof(ubuf_mem), SYSLOG_FROM_READER);
    EXPECT_EQ(n, 28);
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, ubuf, sizeof(ubuf_mem), SYSLOG_FROM_READER), 0);
    printk(KERN_INFO "fourth\n");
    n = do_syslog(SYSLOG_ACTION_READ_ALL, ubuf, sizeof(ubuf_mem), SYSLOG_FROM_READER);
    EXPECT_EQ(got(n), "<6>fourth\n");
    printk_time = true;
}

TEST_F(Syslog, DestructiveReaderSplitsOnlyARecordTooLargeForTheBuffer)
{
    printk_time = false;
    printk(KERN_INFO "alpha\n");
    printk(KERN_INFO "beta\n");
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER), 9 + 8);
    // The first record fits, the second does not: it waits whole.
    int n = do_syslog(SYSLOG_ACTION_READ, ubuf, 12, SYSLOG_FROM_READER);
    EXPECT_EQ(got(n), "<6>alpha\n");
    // Alone and too large, it goes out in pieces.
    n = do_syslog(SYSLOG_ACTION_READ, ubuf, 5, SYSLOG_FROM_READER);
    EXPECT_EQ(got(n), "<6>be");
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER), 3);
    n = do_syslog(SYSLOG_ACTION_READ, ubuf, 100, SYSLOG_FROM_READER);
    EXPECT_EQ(got(n), "ta\n");
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER), 0);
    printk_time = true;
}

TEST_F(Syslog, ArgumentsAndActions)
{
    struct {
        int type;
        char *buf;
        int len;
        int result;
    } cases[] = {
        { -1, nullptr, 0, -EINVAL },
        { 11, nullptr, 0, -EINVAL },
        { SYSLOG_ACTION_READ_ALL, nullptr, 10, -EINVAL },
        { SYSLOG_ACTION_READ_ALL, ubuf, -1, -EINVAL },
        { SYSLOG_ACTION_READ_ALL, ubuf, 0, 0 },
        { SYSLOG_ACTION_READ, reinterpret_cast<char *>(0xbf000000UL), 10, -EFAULT },
        { SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 0, -EINVAL },
        { SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 9, -EINVAL },
        { SYSLOG_ACTION_OPEN, nullptr, 0, 0 },
        { SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, (int)log_buf_len_get() },
    };
    for (auto &c : cases)
        EXPECT_EQ(do_syslog(c.type, c.buf, c.len, SYSLOG_FROM_READER), c.result) << c.type << " " << c.len;
}

TEST_F(Syslog, ConsoleLevelActions)
{
    int before = console_loglevel;
    int minimum = minimum_console_loglevel;
    // Off twice, then on: the level before the first off comes back.
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0, SYSLOG_FROM_READER), 0);
    EXPECT_EQ(console_loglevel, minimum);
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0, SYSLOG_FROM_READER), 0);
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_ON, nullptr, 0, SYSLOG_FROM_READER), 0);
    EXPECT_EQ(console_loglevel, before);
    // A level below the minimum is raised to it; a set level survives "on".
    minimum_console_loglevel = 3;
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 1, SYSLOG_FROM_READER), 0);
    EXPECT_EQ(console_loglevel, 3);
    do_syslog(SYSLOG_ACTION_CONSOLE_ON, nullptr, 0, SYSLOG_FROM_READER);
    EXPECT_EQ(console_loglevel, 3);
    minimum_console_loglevel = minimum;
    console_loglevel = before;
}

TEST_F(Syslog, Permissions)
{
    have_syslog = have_sys_admin = false;
    printk(KERN_INFO "readable by all\n");
    EXPECT_GT(do_syslog(SYSLOG_ACTION_READ_ALL, ubuf, sizeof(ubuf_mem), SYSLOG_FROM_READER), 0);
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER), (int)log_buf_len_get());
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_CLEAR, nullptr, 0, SYSLOG_FROM_READER), -EPERM);
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ, ubuf, 10, SYSLOG_FROM_READER), -EPERM);
    // /proc/kmsg checked its opener already.
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC), 1);
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC), -EPERM);

    dmesg_restrict = 1;
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, ubuf, 10, SYSLOG_FROM_READER), -EPERM);
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER), -EPERM);
    // CAP_SYS_ADMIN alone still works (and is warned about once).
    have_sys_admin = true;
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER), (int)log_buf_len_get());
}

TEST(Devkmsg, RecordForm)
{
    struct printk_info info = {};
    info.seq = 42;
    info.ts_nsec = 1234567890;
    info.facility = 1;
    info.level = 6;
    char buf[256];
    size_t n = info_print_ext_header(buf, sizeof(buf), &info);
    EXPECT_EQ(std::string(buf, n), "14,42,1234567,-;");
    info.flags = LOG_CONT;
    info.facility = 0;
    info.level = 3;
    n = info_print_ext_header(buf, sizeof(buf), &info);
    EXPECT_EQ(std::string(buf, n), "3,42,1234567,c;");

    // Control bytes, bytes above '~' and the backslash are escaped; device
    // lines follow for non-empty values only.
    const char text[] = "a\\b\nc\td\x7f\xe9";
    struct dev_printk_info dev = {};
    n = msg_print_ext_body(buf, sizeof(buf), text, sizeof(text) - 1, &dev);
    EXPECT_EQ(std::string(buf, n), "a\\x5cb\\x0ac\\x09d\\x7f\\xe9\n");
    std::strcpy(dev.subsystem, "tty");
    std::strcpy(dev.device, "c4:64");
    n = msg_print_ext_body(buf, sizeof(buf), "x", 1, &dev);
    EXPECT_EQ(std::string(buf, n), "x\n SUBSYSTEM=tty\n DEVICE=c4:64\n");
    // Output that does not fit is cut.
    n = msg_print_ext_body(buf, 4, "abcdef", 6, nullptr);
    EXPECT_EQ(n, 4u);
}

TEST(Devkmsg, PolicyWords)
{
    struct {
        const char *word;
        int result;
        int log;
    } cases[] = {
        { "on", 2, DEVKMSG_LOG_MASK_ON },
        { "off", 3, DEVKMSG_LOG_MASK_OFF },
        { "ratelimit", 9, DEVKMSG_LOG_MASK_DEFAULT },
        { "onward", 2, DEVKMSG_LOG_MASK_ON },
        { "rate", -EINVAL, -1 },
        { "", -EINVAL, -1 },
        { nullptr, -EINVAL, -1 },
    };
    for (auto &c : cases) {
        devkmsg_log = 77;
        EXPECT_EQ(__control_devkmsg(c.word), c.result) << (c.word ? c.word : "(null)");
        EXPECT_EQ(devkmsg_log, c.log < 0 ? 77 : c.log) << (c.word ? c.word : "(null)");
    }
    devkmsg_log = DEVKMSG_LOG_MASK_DEFAULT;
}

} // namespace
