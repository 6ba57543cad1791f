// Console flushing and registration with fake consoles that capture what
// they are given: replay of the log, console level, round-robin service,
// the dropped notice, the owner hand-over, boot consoles and panic flush.
#include "test_support.h"

#include <host/layer.h>
#include <norix/smp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

std::mutex order_lock;
std::vector<std::string> order; // "<console>:<line>" in write order

struct FakeConsole {
    struct console con;
    std::string out;
    std::vector<unsigned> cpus; // CPU of each write
    std::atomic<bool> *gate = nullptr;
    std::atomic<bool> in_write{ false };

    FakeConsole(const char *name, short flags, short index = -1)
    {
        std::memset(&con, 0, sizeof(con));
        std::strcpy(con.name, name);
        con.flags = flags;
        con.index = index;
        con.write = write;
    }
    ~FakeConsole()
    {
        if (console_is_registered(&con))
            unregister_console(&con);
    }

    static void write(struct console *c, const char *text, unsigned int n)
    {
        auto *f = container_of(c, FakeConsole, con);
        f->in_write = true;
        if (f->gate && std::string(text, n).find("block") != std::string::npos)
            while (!f->gate->load())
                std::this_thread::yield();
        f->out.append(text, n);
        f->cpus.push_back(raw_smp_processor_id());
        std::lock_guard<std::mutex> g(order_lock);
        order.push_back(std::string(c->name) + ":" + std::string(text, n));
        f->in_write = false;
    }
};

struct tty_driver *fake_device(struct console *c, int *index)
{
    *index = c->index;
    return reinterpret_cast<struct tty_driver *>(c);
}

bool contains(const std::string &s, const std::string &what) { return s.find(what) != std::string::npos; }

int console_count()
{
    int n = 0;
    struct console *c;
    console_list_lock();
    for_each_console(c)
        n++;
    console_list_unlock();
    return n;
}

TEST(Console, ReplayOnRegisterAndOnlyNewWithout)
{
    printk(KERN_INFO "early message\n");
    FakeConsole all("all", CON_PRINTBUFFER);
    register_console(&all.con);
    EXPECT_TRUE(all.con.flags & CON_ENABLED);
    EXPECT_TRUE(all.con.flags & CON_CONSDEV) << "first console heads the list";
    EXPECT_EQ(all.con.index, 0);
    EXPECT_TRUE(contains(all.out, "[    0.000000] early message\n")) << all.out;
    EXPECT_TRUE(contains(all.out, "[    0.000000] printk: console [all0] enabled\n")) << all.out;

    FakeConsole late("late", 0);
    register_console(&late.con);
    EXPECT_FALSE(contains(late.out, "early message"));
    printk(KERN_INFO "after both\n");
    EXPECT_TRUE(contains(late.out, "printk: console [late0] enabled\n")) << late.out;
    EXPECT_TRUE(contains(late.out, "] after both\n"));
    EXPECT_TRUE(contains(all.out, "] after both\n"));

    EXPECT_EQ(unregister_console(&late.con), 0);
    EXPECT_EQ(unregister_console(&late.con), -ENODEV);
    EXPECT_FALSE(late.con.flags & CON_ENABLED);
    EXPECT_EQ(unregister_console(&all.con), 0);
    EXPECT_EQ(console_count(), 0);
}

TEST(Console, ConsoleLevelSkipsWithoutDropping)
{
    FakeConsole c("lvl", 0);
    register_console(&c.con);
    c.out.clear();
    console_loglevel = 4;
    printk(KERN_WARNING "quiet warning\n");
    printk(KERN_DEBUG "quiet debug\n");
    printk(KERN_ERR "loud error\n");
    console_loglevel = CONSOLE_LOGLEVEL_DEFAULT;
    EXPECT_EQ(c.out, "[    0.000000] loud error\n");
    EXPECT_EQ(c.con.seq, prb_next_seq(prb));
    EXPECT_EQ(c.con.dropped, 0u);

    ignore_loglevel = true;
    console_loglevel = 1;
    printk(KERN_DEBUG "ignored level\n");
    console_loglevel = CONSOLE_LOGLEVEL_DEFAULT;
    ignore_loglevel = false;
    EXPECT_TRUE(contains(c.out, "ignored level"));
}

TEST(Console, RoundRobinOneRecordPerRound)
{
    FakeConsole a("rra", 0), b("rrb", 0);
    register_console(&a.con);
    register_console(&b.con);
    console_lock();
    printk(KERN_INFO "r1\n");
    printk(KERN_INFO "r2\n");
    printk(KERN_INFO "r3\n");
    EXPECT_TRUE(is_console_locked());
    {
        std::lock_guard<std::mutex> g(order_lock);
        order.clear();
    }
    console_unlock();
    EXPECT_FALSE(is_console_locked());
    std::vector<std::string> want;
    for (const char *r : { "r1", "r2", "r3" })
        for (const char *n : { "rra", "rrb" })
            want.push_back(std::string(n) + ":[    0.000000] " + r + "\n");
    EXPECT_EQ(order, want);
}

TEST(Console, DroppedNoticeForOverwrittenRecord)
{
    FakeConsole c("drop", 0);
    register_console(&c.con);
    c.out.clear();
    const int descs = 1 << 11;
    console_lock();
    for (int i = 0; i <= descs; i++)
        printk(KERN_INFO "m%d\n", i);
    console_unlock();
    EXPECT_EQ(c.out.rfind("** 1 printk messages dropped **\n[    0.000000] m1\n", 0), 0u) << c.out.substr(0, 80);
    EXPECT_TRUE(contains(c.out, "] m2048\n"));
    EXPECT_EQ(c.con.dropped, 0u);
}

TEST(Console, OwnerHandsOverToSpinningWaiter)
{
    std::atomic<bool> gate{ false };
    FakeConsole c("hand", 0);
    register_console(&c.con);
    c.out.clear();
    c.cpus.clear();
    c.gate = &gate;

    std::atomic<bool> first_done{ false };
    std::thread owner([&] {
        host_set_cpu(0);
        printk(KERN_INFO "block here\n");
        first_done = true;
    });
    while (!c.in_write)
        std::this_thread::yield();
    u64 before = prb_next_seq(prb);
    std::thread waiter([&] {
        host_set_cpu(1);
        printk(KERN_INFO "second\n");
    });
    // Once its record is stored the second printer is a few steps from
    // becoming the waiter.
    while (prb_next_seq(prb) == before)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(first_done.load());
    gate = true;
    owner.join();
    waiter.join();
    c.gate = nullptr;

    EXPECT_EQ(c.out, "[    0.000000] block here\n[    0.000000] second\n");
    ASSERT_EQ(c.cpus.size(), 2u);
    EXPECT_EQ(c.cpus[0], 0u);
    EXPECT_EQ(c.cpus[1], 1u) << "the waiter printed after the hand-over";
    ASSERT_TRUE(console_trylock()) << "the lock was released in the end";
    console_unlock();
}

TEST(Console, DoubleRegistrationWarns)
{
    FakeConsole c("twice", 0);
    register_console(&c.con);
    unsigned long warns = host_warn_count();
    register_console(&c.con);
    EXPECT_EQ(host_warn_count(), warns + 1);
    EXPECT_EQ(console_count(), 1);
}

TEST(Console, BootConsoleRetiredByRealOne)
{
    FakeConsole boot("boot", CON_BOOT | CON_PRINTBUFFER);
    register_console(&boot.con);
    EXPECT_TRUE(contains(boot.out, "printk: bootconsole [boot0] enabled\n"));
    printk(KERN_INFO "seen by boot\n");

    FakeConsole real("real", CON_PRINTBUFFER);
    real.con.device = fake_device;
    register_console(&real.con);
    EXPECT_TRUE(real.con.flags & CON_CONSDEV);
    EXPECT_FALSE(real.con.flags & CON_PRINTBUFFER) << "the boot console already showed the log";
    EXPECT_FALSE(contains(real.out, "seen by boot"));
    EXPECT_TRUE(contains(real.out, "printk: console [real0] enabled\n"));
    EXPECT_TRUE(contains(real.out, "printk: bootconsole [boot0] disabled\n"));
    // The hand-over lines go to the real console only: both usually drive
    // one UART, where they would show twice.
    EXPECT_FALSE(contains(boot.out, "printk: console [real0] enabled\n"));
    EXPECT_FALSE(contains(boot.out, "printk: bootconsole [boot0] disabled\n"));
    EXPECT_FALSE(console_is_registered(&boot.con));
    EXPECT_FALSE(boot.con.flags & CON_ENABLED);

    u64 from = prb_next_seq(prb);
    FakeConsole late_boot("lboot", CON_BOOT);
    register_console(&late_boot.con);
    EXPECT_FALSE(console_is_registered(&late_boot.con));
    auto recs = test_records_from(from);
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs[0].text, "printk: Too late to register bootconsole lboot-1");

    // With a console that has a TTY at the head, others need a choice.
    FakeConsole other("other", 0);
    register_console(&other.con);
    EXPECT_FALSE(console_is_registered(&other.con));
}

TEST(Console, StopHoldsBackStartCatchesUp)
{
    FakeConsole c("stop", 0);
    register_console(&c.con);
    console_stop(&c.con);
    EXPECT_FALSE(c.con.flags & CON_ENABLED);
    c.out.clear();
    printk(KERN_INFO "while stopped\n");
    EXPECT_EQ(c.out, "");
    console_start(&c.con);
    EXPECT_EQ(c.out, "[    0.000000] while stopped\n");
}

TEST(Console, PanicOnOtherCpuAndReplay)
{
    FakeConsole c("pan", 0);
    register_console(&c.con);
    c.out.clear();

    panic_cpu = 1; // another CPU panics
    EXPECT_FALSE(console_trylock());
    printk(KERN_INFO "stored only\n");
    EXPECT_EQ(c.out, "");
    panic_cpu = 0; // now this CPU owns the panic
    console_flush_on_panic(CONSOLE_FLUSH_PENDING);
    EXPECT_EQ(c.out, "[    0.000000] stored only\n");
    c.out.clear();
    console_flush_on_panic(CONSOLE_REPLAY_ALL);
    EXPECT_TRUE(contains(c.out, "] stored only\n"));
    EXPECT_GT(c.out.size(), 100u) << "the whole log again";
    panic_cpu = PANIC_CPU_INVALID;
}

TEST(Console, VerboseAndSyslogFormat)
{
    FakeConsole c("fmt", 0);
    register_console(&c.con);
    c.out.clear();
    ASSERT_EQ(test_run_setup("console_msg_format=", "syslog"), 1);
    printk(KERN_NOTICE "tagged\n");
    ASSERT_EQ(test_run_setup("console_msg_format=", "default"), 1);
    printk_time = false;
    printk(KERN_NOTICE "bare\n");
    printk_time = true;
    EXPECT_EQ(c.out, "<5>[    0.000000] tagged\nbare\n");

    console_verbose();
    EXPECT_EQ(console_loglevel, CONSOLE_LOGLEVEL_MOTORMOUTH);
    console_loglevel = CONSOLE_LOGLEVEL_DEFAULT;
}

} // namespace
