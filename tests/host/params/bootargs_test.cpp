// The start-up passes over the boot command line: early options, the option
// table and the first program's arguments and environment.
#include "bootargs.h"

#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/initrd.h>
#include <norix/moduleparam.h>
#include <norix/utsname.h>
#include <norix/string.h>
#include <host/layer.h>

#include <list>

int console_printk[4] = {7, 4, 1, 7};
struct uts_namespace init_uts_ns;

namespace {

// The log without the level prefixes.
std::string take_log()
{
    std::string log = host_take_log(), out;
    for (size_t i = 0; i < log.size(); i++) {
        if (log[i] == '\001' && i + 1 < log.size())
            i++;
        else
            out += log[i];
    }
    return out;
}


std::vector<std::string> calls;

int root_setup(char *s)
{
    calls.push_back(std::string("root=") + s);
    return 1;
}
__setup("root=", root_setup);

int rootwait_timeout_setup(char *s)
{
    calls.push_back(std::string("rootwait=") + s);
    return 1;
}
__setup("rootwait=", rootwait_timeout_setup);

// Options without a value decline any trailing text.
int rootwait_setup(char *s)
{
    if (*s)
        return 0;
    calls.push_back("rootwait");
    return 1;
}
__setup("rootwait", rootwait_setup);

int ro_setup(char *s)
{
    if (*s)
        return 0;
    calls.push_back("ro");
    return 1;
}
__setup("ro", ro_setup);

int fatal_signals_setup(char *s)
{
    calls.push_back(std::string("print-fatal-signals=") + s);
    return 1;
}
__setup("print-fatal-signals=", fatal_signals_setup);

__setup_param("oldopt", oldopt, nullptr, 0);

int earlycon_setup(char *s)
{
    calls.push_back(std::string("earlycon:") + (s ? s : "<null>"));
    return 0;
}
early_param("earlycon", earlycon_setup);

using Strings = std::vector<std::string>;

Strings vec(const char *const *v)
{
    Strings out;
    for (; *v; v++)
        out.push_back(*v);
    return out;
}

struct BootArgs : ::testing::Test {
    void SetUp() override
    {
        std::fill(std::begin(argv_init), std::end(argv_init), nullptr);
        std::fill(std::begin(envp_init), std::end(envp_init), nullptr);
        argv_init[0] = "init";
        envp_init[0] = "HOME=/";
        envp_init[1] = "TERM=norix";
        panic_later = panic_param = nullptr;
        execute_command = nullptr;
        ramdisk_execute_command = "/init";
        reset_devices = 0;
        calls.clear();
        console_loglevel = 7;
        rodata_enabled = true;
        strcpy(init_uts_ns.name.nodename, "(none)");
        take_log();
    }

    // The main pass of start-up and, after a "--", the pass for the rest.
    char *boot(const std::string &line)
    {
        lines.emplace_back(line.begin(), line.end());
        lines.back().push_back('\0');
        char *after = parse_args("Booting kernel", lines.back().data(), nullptr, 0, -1, -1, nullptr,
                                 unknown_bootoption);
        if (!IS_ERR_OR_NULL(after))
            parse_args("Setting init args", after, nullptr, 0, -1, -1, nullptr, set_init_arg);
        return after;
    }

    void early(const std::string &line)
    {
        lines.emplace_back(line.begin(), line.end());
        lines.back().push_back('\0');
        parse_early_options(lines.back().data());
    }

    // The vectors keep pointers into the parsed lines.
    std::list<std::vector<char>> lines;
};

TEST_F(BootArgs, OptionsClaimTheirWords)
{
    boot("root=/dev/mmcblk0p2 rootwait ro rootwait=5 print_fatal_signals=1 reset_devices quiet");
    EXPECT_EQ(calls, (Strings{"root=/dev/mmcblk0p2", "rootwait", "ro", "rootwait=5", "print-fatal-signals=1"}));
    EXPECT_EQ(reset_devices, 1);
    EXPECT_EQ(vec(argv_init), (Strings{"init"}));
    EXPECT_EQ(vec(envp_init), (Strings{"HOME=/", "TERM=norix"}));
    EXPECT_EQ(take_log().find("Unknown"), std::string::npos);
}

TEST_F(BootArgs, UnclaimedWordsGoToTheFirstProgram)
{
    boot("quiet_mode=1 FOO=1 single FOO=2 HOME=/root TERM=vt100 roo mod.param=1 foo.bar -x");
    EXPECT_EQ(vec(argv_init), (Strings{"init", "single", "roo", "-x"}));
    EXPECT_EQ(vec(envp_init), (Strings{"HOME=/root", "TERM=vt100", "quiet_mode=1", "FOO=2"}));
    EXPECT_TRUE(calls.empty());
}

TEST_F(BootArgs, QuotedValueIsJoinedWithoutQuotes)
{
    boot("dyndbg=\"file a.c +p\" \"x=y z\" tail");
    EXPECT_EQ(vec(envp_init), (Strings{"HOME=/", "TERM=norix", "dyndbg=file a.c +p", "x=y z"}));
    EXPECT_EQ(vec(argv_init), (Strings{"init", "tail"}));
}

TEST_F(BootArgs, ObsoleteOptionIsReported)
{
    boot("oldopt");
    EXPECT_NE(take_log().find("Parameter oldopt is obsolete, ignored\n"), std::string::npos);
    EXPECT_EQ(vec(argv_init), (Strings{"init"}));
}

TEST_F(BootArgs, WordsAfterDashesAreArguments)
{
    char *after = boot("a -- b=1 c.d root=/x --");
    ASSERT_FALSE(IS_ERR_OR_NULL(after));
    // The pass over the rest stops at a second "--" like any pass.
    EXPECT_EQ(vec(argv_init), (Strings{"init", "a", "b=1", "c.d", "root=/x"}));
    EXPECT_EQ(vec(envp_init), (Strings{"HOME=/", "TERM=norix"}));
    EXPECT_TRUE(calls.empty());
}

TEST_F(BootArgs, InitAndRdinitKeepOnlyLaterWords)
{
    boot("a b init=/bin/sh c");
    EXPECT_STREQ(execute_command, "/bin/sh");
    EXPECT_EQ(vec(argv_init), (Strings{"init", "c"}));

    boot("rdinit=/sbin/x d");
    EXPECT_STREQ(ramdisk_execute_command, "/sbin/x");
    EXPECT_EQ(vec(argv_init), (Strings{"init", "d"}));
}

TEST_F(BootArgs, TooManyArgumentsArmAPanic)
{
    std::string line;
    for (int i = 0; i < 33; i++)
        line += "a" + std::to_string(i) + " ";
    line += "later";
    boot(line);
    EXPECT_STREQ(panic_later, "init");
    EXPECT_STREQ(panic_param, "a32");
    EXPECT_EQ(argv_init[MAX_INIT_ARGS], std::string("a31"));
    // The vector stays terminated.
    EXPECT_EQ(argv_init[MAX_INIT_ARGS + 1], nullptr);
}

TEST_F(BootArgs, TooManyVariablesArmAPanic)
{
    std::string line;
    for (int i = 0; i < 31; i++)
        line += "V" + std::to_string(i) + "=1 ";
    line += "V0=2 OVER=1 MORE=1";
    boot(line);
    EXPECT_STREQ(panic_later, "env");
    EXPECT_STREQ(panic_param, "OVER=1");
    // The repeated V0 replaced its first value before the overflow.
    EXPECT_STREQ(envp_init[2], "V0=2");
    EXPECT_EQ(envp_init[MAX_INIT_ENVS + 1], nullptr);
}

TEST_F(BootArgs, TooManyArgumentsAfterDashes)
{
    std::string line = "--";
    for (int i = 0; i < 33; i++)
        line += " w" + std::to_string(i);
    boot(line);
    EXPECT_STREQ(panic_later, "init");
    EXPECT_STREQ(panic_param, "w32");
    EXPECT_EQ(argv_init[MAX_INIT_ARGS + 1], nullptr);
}

TEST_F(BootArgs, EarlyOptions)
{
    early("loglevel=3 nothere=1 console=ttyAMA0 earlycon rodata=off");
    EXPECT_EQ(console_loglevel, 3);
    EXPECT_FALSE(rodata_enabled);
    EXPECT_EQ(calls, (Strings{"earlycon:ttyAMA0", "earlycon:<null>"}));
    EXPECT_EQ(take_log(), "");

    early("debug");
    EXPECT_EQ(console_loglevel, 10);
    early("quiet");
    EXPECT_EQ(console_loglevel, 4);
    // Only the exact option name is early.
    early("quiet_mode=1 debugx");
    EXPECT_EQ(console_loglevel, 4);
    early("-- loglevel=1");
    EXPECT_EQ(console_loglevel, 4);
}

TEST_F(BootArgs, MalformedEarlyOptions)
{
    early("loglevel loglevel=x");
    EXPECT_EQ(console_loglevel, 7);
    std::string log = take_log();
    EXPECT_EQ(log, "Malformed early option 'loglevel'\nMalformed early option 'loglevel'\n");

    early("rodata=maybe bootconfig");
    EXPECT_TRUE(rodata_enabled);
    log = take_log();
    EXPECT_NE(log.find("Invalid option string for rodata: 'maybe'\n"), std::string::npos);
    EXPECT_NE(log.find("WARNING: 'bootconfig' found on the kernel command line but CONFIG_BOOT_CONFIG is not set.\n"),
              std::string::npos);
    EXPECT_EQ(log.find("Malformed"), std::string::npos);
}

TEST_F(BootArgs, Hostname)
{
    early("hostname=box");
    EXPECT_STREQ(init_uts_ns.name.nodename, "box");
    EXPECT_EQ(take_log(), "");

    std::string name64(64, 'h'), name70(70, 'n');
    early("hostname=" + name64);
    EXPECT_EQ(init_uts_ns.name.nodename, name64);
    EXPECT_EQ(take_log(), "");
    early("hostname=" + name70);
    EXPECT_EQ(init_uts_ns.name.nodename, name70.substr(0, 64));
    EXPECT_NE(take_log().find("hostname parameter exceeds 64 characters and will be truncated"),
              std::string::npos);
}

// A RAM disk image with an optional configuration block at its end.
struct Initrd {
    std::vector<u8> bytes;
    Initrd(size_t payload, const std::string &config, int trailing, int csum_delta = 0, u32 size_delta = 0)
    {
        bytes.assign(payload, 0x11);
        u32 sum = 0;
        for (unsigned char c : config)
            sum += c;
        bytes.insert(bytes.end(), config.begin(), config.end());
        u32 words[2] = {(u32)config.size() + size_delta, sum + csum_delta};
        for (u32 w : words)
            for (int i = 0; i < 4; i++)
                bytes.push_back((w >> (8 * i)) & 0xff);
        const char *magic = "#BOOTCONFIG\n";
        bytes.insert(bytes.end(), magic, magic + 12);
        bytes.insert(bytes.end(), trailing, 0);
    }
    void install()
    {
        initrd_start = (unsigned long)bytes.data();
        initrd_end = initrd_start + bytes.size();
    }
};

TEST_F(BootArgs, BootConfigIsStrippedFromTheRamDisk)
{
    for (int trailing = 0; trailing < 4; trailing++) {
        Initrd rd(100, "key = value\n", trailing);
        rd.install();
        setup_boot_config();
        EXPECT_EQ(initrd_end - initrd_start, 100u) << trailing;
    }
    EXPECT_EQ(take_log(), "");

    // Four trailing bytes put the magic out of reach.
    Initrd far(100, "k\n", 4);
    far.install();
    setup_boot_config();
    EXPECT_EQ(initrd_end - initrd_start, far.bytes.size());
}

TEST_F(BootArgs, BadBootConfigLeavesTheRamDisk)
{
    Initrd bad(50, "a = b\n", 1, 1);
    bad.install();
    setup_boot_config();
    EXPECT_EQ(initrd_end - initrd_start, bad.bytes.size());
    EXPECT_EQ(take_log(), "bootconfig checksum failed\n");

    Initrd big(10, "abc\n", 0, 0, 100);
    big.install();
    setup_boot_config();
    EXPECT_EQ(initrd_end - initrd_start, big.bytes.size());
    EXPECT_EQ(take_log(), "bootconfig size 104 is greater than initrd size 34\n");

    // Sizes that would wrap below address 0 are too large as well.
    Initrd huge(10, "abc\n", 0, 0, 0xfffffff0u);
    huge.install();
    setup_boot_config();
    EXPECT_EQ(initrd_end - initrd_start, huge.bytes.size());
    EXPECT_NE(take_log().find("is greater than initrd size"), std::string::npos);
}

TEST_F(BootArgs, TinyRamDiskIsNotOverread)
{
    std::unique_ptr<u8[]> tiny(new u8[5]());
    initrd_start = (unsigned long)tiny.get();
    initrd_end = initrd_start + 5;
    setup_boot_config();
    EXPECT_EQ(initrd_end - initrd_start, 5u);
    initrd_start = initrd_end = 0;
    setup_boot_config();
    EXPECT_EQ(initrd_end, 0u);
}

} // namespace
