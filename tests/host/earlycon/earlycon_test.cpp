// Early consoles from the "earlycon" option and from the device tree's
// stdout path, and the PL011 early write path.
#include "fakes.h"
#include "tree.h"
#include <host/layer.h>
#include <norix/console.h>
#include <norix/serial_core.h>
#include <norix/of_fdt.h>
#include <norix/init.h>
#include <norix/errno.h>
#include <libfdt.h>

extern "C" const struct obs_kernel_param __start_norix_setup[], __stop_norix_setup[];

namespace {

// What the test entries' set-up functions saw.
struct SetupCall {
    int entry;
    bool had_options;
    std::string options;
};
std::vector<SetupCall> setup_calls;
int setup_result;
bool setup_leaves_write_unset;

void test_write(struct console *, const char *, unsigned) {}

int record_setup(int entry, struct earlycon_device *dev, const char *opt)
{
    fake_earlycon_dev = dev;
    setup_calls.push_back({entry, opt != nullptr, opt ? opt : ""});
    if (!setup_leaves_write_unset)
        dev->con->write = test_write;
    return setup_result;
}

int tst_setup1(struct earlycon_device *d, const char *o) { return record_setup(1, d, o); }
int tst_setup2(struct earlycon_device *d, const char *o) { return record_setup(2, d, o); }
int tst_setup3(struct earlycon_device *d, const char *o) { return record_setup(3, d, o); }
int named_setup(struct earlycon_device *d, const char *o) { return record_setup(9, d, o); }

// A name shared by three tree-matched entries, and one selectable by name.
OF_EARLYCON_DECLARE(tstuart, "test,uart-a", tst_setup1);
OF_EARLYCON_DECLARE(tstuart, "test,uart-b", tst_setup2);
OF_EARLYCON_DECLARE(tstuart, "test,uart-c", tst_setup3);
EARLYCON_DECLARE(named, named_setup);

// The handler the "earlycon" option is registered with.
int param(const char *value)
{
    for (const struct obs_kernel_param *p = __start_norix_setup; p < __stop_norix_setup; p++) {
        if (!strcmp(p->str, "earlycon")) {
            std::string copy = value ? value : "";
            return p->setup_func(value ? copy.data() : nullptr);
        }
    }
    ADD_FAILURE() << "no earlycon option";
    return -1;
}

class EarlyconTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakes_reset();
        setup_calls.clear();
        setup_result = 0;
        setup_leaves_write_unset = false;
        plain_log();
    }
    void TearDown() override { fakes_reset(); }

    struct console *con() { return fakes.consoles.empty() ? nullptr : fakes.consoles.back(); }
    struct earlycon_device *dev() { return static_cast<struct earlycon_device *>(con()->data); }
    std::string name() { return std::string(con()->name) + std::to_string(con()->index); }
    int setup(const char *text)
    {
        std::string copy = text;
        return setup_earlycon(copy.data());
    }
};

TEST_F(EarlyconTest, NameSharedByTreeEntriesTakesTheFirstInTheSecondPass)
{
    EXPECT_EQ(0, param("tstuart,0x40010000,115200"));
    ASSERT_EQ(1u, setup_calls.size());
    EXPECT_EQ(1, setup_calls[0].entry);
    // An address form is consumed: the set-up sees no options.
    EXPECT_FALSE(setup_calls[0].had_options);
    ASSERT_NE(nullptr, con());
    EXPECT_EQ("tstuart0", name());
    EXPECT_EQ(CON_PRINTBUFFER | CON_BOOT, con()->flags & (CON_PRINTBUFFER | CON_BOOT));
    EXPECT_EQ(UART_IO_MMIO, dev()->port.iotype);
    EXPECT_EQ(0x40010000u, dev()->port.mapbase);
    EXPECT_EQ(fake_uart_page, dev()->port.membase);
    EXPECT_EQ(115200u, dev()->baud);
    EXPECT_STREQ("115200", dev()->options);
    EXPECT_EQ(1843200u, dev()->port.uartclk);
    EXPECT_EQ(std::vector<phys_addr_t>{0x40010000}, fakes.fixmaps);
}

TEST_F(EarlyconTest, Mmio32FormWithClock)
{
    EXPECT_EQ(0, param("pl011,mmio32,0x9000000,115200,24000000"));
    ASSERT_NE(nullptr, con());
    EXPECT_EQ("pl11", name());
    EXPECT_EQ(UART_IO_MMIO32, dev()->port.iotype);
    EXPECT_EQ(2, dev()->port.regshift);
    EXPECT_EQ(115200u, dev()->baud);
    EXPECT_EQ(24000000u, dev()->port.uartclk);
    EXPECT_STREQ("115200,24000000", dev()->options);
    std::string log = plain_log();
    EXPECT_NE(std::string::npos, log.find("earlycon: pl11 at MMIO32 ")) << log;
    EXPECT_NE(std::string::npos, log.find("(options '115200,24000000')\n")) << log;
}

TEST_F(EarlyconTest, BadClockTextWarnsAndKeepsTheDefault)
{
    EXPECT_EQ(0, setup("pl011,mmio32,0x9000000,115200,fast"));
    EXPECT_NE(std::string::npos,
              plain_log().find("earlycon: [115200,fast] unsupported earlycon uart clkrate option\n"));
    EXPECT_EQ(1843200u, dev()->port.uartclk);
}

TEST_F(EarlyconTest, OptionsStopAtABlankAndFitTheirBuffer)
{
    EXPECT_EQ(0, setup("tstuart,0x1000,9600n8 rest"));
    EXPECT_STREQ("9600n8", dev()->options);
    fakes_reset();
    std::string long_opts = "tstuart,0x1000,115200" + std::string(60, 'x');
    EXPECT_EQ(0, setup(long_opts.c_str()));
    EXPECT_EQ(31u, strlen(dev()->options));
}

TEST_F(EarlyconTest, NameOnlyEntryMatchesInTheFirstPass)
{
    EXPECT_EQ(0, setup("qdf2400_e44,0x9000000"));
    ASSERT_NE(nullptr, con());
    EXPECT_EQ("qdf2400_e44", name());
}

TEST_F(EarlyconTest, TextThatIsNoAddressReachesTheSetup)
{
    EXPECT_EQ(0, setup("named,foo=1"));
    ASSERT_EQ(1u, setup_calls.size());
    EXPECT_EQ(9, setup_calls[0].entry);
    EXPECT_EQ("foo=1", setup_calls[0].options);
}

TEST_F(EarlyconTest, NoOptionsMeansNoAddress)
{
    EXPECT_EQ(0, setup("tstuart"));
    ASSERT_EQ(1u, setup_calls.size());
    EXPECT_FALSE(setup_calls[0].had_options);
    EXPECT_NE(std::string::npos, plain_log().find("earlycon: tstuart0 at I/O port 0x0 (options '')\n"));
    EXPECT_TRUE(fakes.fixmaps.empty());
}

TEST_F(EarlyconTest, RefusalsAndTheirResults)
{
    EXPECT_EQ(-ENOENT, setup("pl011x"));
    EXPECT_EQ(0, param("pl011x"));
    EXPECT_EQ(-EINVAL, param(""));
    EXPECT_TRUE(fakes.consoles.empty());

    // A PL011 without an address has no registers to write to.
    EXPECT_EQ(-ENODEV, setup("pl011"));
    EXPECT_TRUE(fakes.consoles.empty());
    EXPECT_NE(std::string::npos, plain_log().find("earlycon: pl11 at I/O port 0x0"));

    setup_result = -EIO;
    EXPECT_EQ(-EIO, param("tstuart,0x1000"));
    setup_result = 0;
    setup_leaves_write_unset = true;
    EXPECT_EQ(-ENODEV, setup("named"));
    EXPECT_TRUE(fakes.consoles.empty());
}

TEST_F(EarlyconTest, OnlyOneEarlyConsole)
{
    EXPECT_EQ(0, setup("tstuart,0x1000"));
    EXPECT_EQ(-EALREADY, setup("named"));
    EXPECT_EQ(0, param("named"));
    EXPECT_EQ(1u, setup_calls.size());
    EXPECT_EQ(1u, fakes.consoles.size());
}

TEST_F(EarlyconTest, Pl011WritesTranslateLineFeeds)
{
    struct Case {
        const char *option;
        int width;
    } cases[] = {{"pl011,0x9000000", 2}, {"pl011,mmio32,0x9000000", 4}, {"qdf2400_e44,0x9000000", 4}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.option);
        fakes_reset();
        fakes.fr_value = 0x80; // transmit FIFO empty, not busy
        ASSERT_EQ(0, setup(c.option));
        con()->write(con(), "a\nb", 3);
        EXPECT_EQ("a\r\nb", fakes.uart_out);
        EXPECT_EQ(std::vector<int>(4, c.width), fakes.dr_widths);
    }
}

class StdoutPathTest : public EarlyconTest {
protected:
    void load(const char *stdout_path)
    {
        blob_ = load_dtb("board.dtb");
        int chosen = fdt_path_offset(blob_.data(), "/chosen");
        if (stdout_path)
            ASSERT_EQ(0, fdt_setprop_string(blob_.data(), chosen, "stdout-path", stdout_path));
        else
            ASSERT_EQ(0, fdt_delprop(blob_.data(), chosen, "stdout-path"));
        ASSERT_TRUE(early_init_dt_verify(blob_.data()));
        plain_log();
    }
    std::vector<char> blob_;
};

TEST_F(StdoutPathTest, StartsTheConsoleNamedByTheTree)
{
    load("/pl011@9000000:115200n8");
    EXPECT_EQ(0, param(nullptr));
    ASSERT_NE(nullptr, con());
    EXPECT_EQ("pl11", name());
    EXPECT_EQ(std::vector<phys_addr_t>{0x9000000}, fakes.fixmaps);
    EXPECT_EQ(UART_IO_MMIO, dev()->port.iotype);
    EXPECT_EQ(115200u, dev()->baud);
    EXPECT_STREQ("115200n8", dev()->options);
    // No default clock for a console from the tree.
    EXPECT_EQ(0u, dev()->port.uartclk);
}

TEST_F(StdoutPathTest, AliasAndRegisterProperties)
{
    load("serial0");
    EXPECT_EQ(0, early_init_dt_scan_chosen_stdout());
    ASSERT_NE(nullptr, con());
    EXPECT_EQ(0x9000000u, dev()->port.mapbase);
    EXPECT_STREQ("", dev()->options);

    fakes_reset();
    load("/soc/uart@2000:9600");
    EXPECT_EQ(0, early_init_dt_scan_chosen_stdout());
    ASSERT_NE(nullptr, con());
    EXPECT_EQ(0x10002000u, dev()->port.mapbase);
    EXPECT_EQ(UART_IO_MMIO32, dev()->port.iotype);
    EXPECT_EQ(9600u, dev()->baud);
}

TEST_F(StdoutPathTest, RegOffsetShiftSpeedAndClock)
{
    blob_ = Tree()
                .node("chosen")
                .str("stdout-path", "/uart@1000")
                .end()
                .node("uart@1000")
                .str("compatible", "arm,sbsa-uart")
                .cells("reg", {0x1000, 0x100})
                .cells("reg-offset", {0x40})
                .cells("reg-shift", {2})
                .cells("reg-io-width", {4})
                .flag("big-endian")
                .cells("current-speed", {57600})
                .cells("clock-frequency", {24000000})
                .end()
                .finish();
    ASSERT_TRUE(early_init_dt_verify(blob_.data()));
    EXPECT_EQ(0, early_init_dt_scan_chosen_stdout());
    ASSERT_NE(nullptr, con());
    EXPECT_EQ(0x1040u, dev()->port.mapbase);
    EXPECT_EQ(fake_uart_page + 0x40, dev()->port.membase);
    EXPECT_EQ(2, dev()->port.regshift);
    EXPECT_EQ(UART_IO_MMIO32BE, dev()->port.iotype);
    EXPECT_EQ(57600u, dev()->baud);
    EXPECT_EQ(24000000u, dev()->port.uartclk);
}

TEST_F(StdoutPathTest, Failures)
{
    load("/nope@1:115200");
    EXPECT_EQ(0, early_init_dt_scan_chosen_stdout());
    EXPECT_NE(std::string::npos, plain_log().find("OF: fdt: earlycon: stdout-path /nope@1 not found\n"));
    EXPECT_TRUE(fakes.consoles.empty());

    load(nullptr);
    EXPECT_EQ(-ENOENT, early_init_dt_scan_chosen_stdout());

    load("/soc/outside@200000");
    EXPECT_EQ(-ENODEV, early_init_dt_scan_chosen_stdout());

    load("/soc/flat/uart@3000");
    EXPECT_EQ(-ENODEV, early_init_dt_scan_chosen_stdout());
    EXPECT_NE(std::string::npos, plain_log().find("earlycon: [pl011] unsupported reg-io-width\n"));

    load("/soc/closed/uart@4000");
    EXPECT_EQ(-ENODEV, early_init_dt_scan_chosen_stdout());
    EXPECT_NE(std::string::npos, plain_log().find("earlycon: [pl011] bad address\n"));
    EXPECT_TRUE(fakes.consoles.empty());

    // An early console already running ends the walk quietly.
    load("/pl011@9000000");
    EXPECT_EQ(0, setup("tstuart,0x1000"));
    EXPECT_EQ(0, early_init_dt_scan_chosen_stdout());
    EXPECT_EQ(1u, fakes.consoles.size());
}

TEST(UartParse, Options)
{
    struct Case {
        const char *text;
        int baud, parity, bits, flow;
    } cases[] = {
        {"115200n8r", 115200, 'n', 8, 'r'},
        {"9600", 9600, 'x', -1, -2},
        {"38400e7", 38400, 'e', 7, -2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        int baud = 0, parity = 'x', bits = -1, flow = -2;
        uart_parse_options(c.text, &baud, &parity, &bits, &flow);
        EXPECT_EQ(c.baud, baud);
        EXPECT_EQ(c.parity, parity);
        EXPECT_EQ(c.bits, bits);
        EXPECT_EQ(c.flow, flow);
    }
}

TEST(UartParse, EarlyconAddressForms)
{
    struct Case {
        const char *text;
        int result;
        unsigned char iotype;
        resource_size_t addr;
        const char *options;
    } cases[] = {
        {"mmio,0x1000,115200", 0, UART_IO_MMIO, 0x1000, "115200"},
        {"mmio16,0x1000", 0, UART_IO_MMIO16, 0x1000, nullptr},
        {"mmio32,4096,9600", 0, UART_IO_MMIO32, 4096, "9600"},
        {"mmio32be,0x2000,1,2", 0, UART_IO_MMIO32BE, 0x2000, "1,2"},
        {"mmio32native,0x3000", 0, UART_IO_MMIO32, 0x3000, nullptr},
        {"io,0x3f8,115200", 0, UART_IO_PORT, 0x3f8, "115200"},
        {"0x9000000,115200", 0, UART_IO_MMIO, 0x9000000, "115200"},
        {"mmio8,0x1000", -EINVAL, 0, 0, nullptr},
        {"115200", -EINVAL, 0, 0, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string copy = c.text;
        unsigned char iotype = 0;
        resource_size_t addr = 0;
        char *options = nullptr;
        ASSERT_EQ(c.result, uart_parse_earlycon(copy.data(), &iotype, &addr, &options));
        if (c.result)
            continue;
        EXPECT_EQ(c.iotype, iotype);
        EXPECT_EQ(c.addr, addr);
        if (c.options)
            EXPECT_STREQ(c.options, options);
        else
            EXPECT_EQ(nullptr, options);
    }
}

TEST(UartConsoleWrite, LineFeedsBecomeCrLf)
{
    static std::string out;
    out.clear();
    struct uart_port port = {};
    uart_console_write(&port, "a\nb\n", 4, [](struct uart_port *, unsigned char c) { out += (char)c; });
    EXPECT_EQ("a\r\nb\r\n", out);
}

} // namespace

// The console's port: its own index when that port has an address, else
// the first port with one; with no port at all, no port (not the one past
// the end) and the index past the ports.
TEST(UartConsole, GetConsoleChoosesAPortWithAnAddress)
{
    struct uart_port ports[3] = {};
    struct console con = {};
    ports[1].membase = (unsigned char *)0x1000;
    ports[2].iobase = 0x3f8;

    con.index = 2;
    EXPECT_EQ(uart_get_console(ports, 3, &con), &ports[2]);
    EXPECT_EQ(con.index, 2);
    con.index = 5;
    EXPECT_EQ(uart_get_console(ports, 3, &con), &ports[1]);
    EXPECT_EQ(con.index, 1);
    con.index = 0;
    EXPECT_EQ(uart_get_console(ports, 3, &con), &ports[1]);

    struct uart_port none[2] = {};
    con.index = 0;
    EXPECT_EQ(uart_get_console(none, 2, &con), nullptr);
    EXPECT_EQ(con.index, 2);
}
