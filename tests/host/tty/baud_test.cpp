// Speed fields of terminal settings: decoding codes and numbers, and the
// encoding with its 2 % tolerance and the BOTHER rules.
#include <norix/termios.h>
#include <host/layer.h>
#include <gtest/gtest.h>

namespace {

struct EncodeCase {
    const char *what;
    tcflag_t cflag_before; // speed fields before encoding
    speed_t ibaud, obaud;
    tcflag_t out_field, in_field; // expected CBAUD and CIBAUD>>16
    speed_t ispeed, ospeed;
};

const EncodeCase encode_cases[] = {
    {"same speeds, no input requested", B38400, 9600, 9600, B9600, 0, 9600, 9600},
    {"different input speed", B38400, 4800, 9600, B9600, B4800, 4800, 9600},
    {"within 2 percent", B38400, 115000, 115000, B115200, 0, 115000, 115000},
    {"no table entry", B38400, 100000, 100000, BOTHER, 0, 100000, 100000},
    {"output BOTHER has no tolerance", BOTHER, 115000, 115000, BOTHER, 0, 115000, 115000},
    {"output 0 is hang-up", B38400, 0, 0, B0, 0, 0, 0},
    {"input requested keeps its field", B38400 | (B9600 << IBSHIFT), 9600, 9600, B9600, B9600, 9600, 9600},
};

TEST(TtyBaud, EncodeTable)
{
    for (const auto &c : encode_cases) {
        struct ktermios t = {};
        t.c_cflag = c.cflag_before | CS8;
        tty_termios_encode_baud_rate(&t, c.ibaud, c.obaud);
        EXPECT_EQ(t.c_cflag & CBAUD, c.out_field) << c.what;
        EXPECT_EQ((t.c_cflag & CIBAUD) >> IBSHIFT, c.in_field) << c.what;
        EXPECT_EQ(t.c_ispeed, c.ispeed) << c.what;
        EXPECT_EQ(t.c_ospeed, c.ospeed) << c.what;
        EXPECT_EQ(t.c_cflag & CSIZE, CS8) << c.what;
    }
}

TEST(TtyBaud, DecodeCodesAndNumbers)
{
    struct ktermios t = {};
    const struct { tcflag_t code; speed_t speed; } table[] = {
        {B0, 0}, {B50, 50}, {B9600, 9600}, {B38400, 38400}, {B57600, 57600},
        {B115200, 115200}, {B1500000, 1500000}, {B4000000, 4000000},
    };
    for (const auto &e : table) {
        t.c_cflag = e.code;
        EXPECT_EQ(tty_termios_baud_rate(&t), e.speed);
        // A zero input field reads as the output speed.
        EXPECT_EQ(tty_termios_input_baud_rate(&t), e.speed);
    }
    t.c_cflag = BOTHER | (BOTHER << IBSHIFT);
    t.c_ospeed = 12345;
    t.c_ispeed = 678;
    EXPECT_EQ(tty_termios_baud_rate(&t), 12345u);
    EXPECT_EQ(tty_termios_input_baud_rate(&t), 678u);
}

TEST(TtyBaud, StandardSettingsAndFrameSize)
{
    EXPECT_EQ(tty_std_termios.c_iflag, 0x500u);
    EXPECT_EQ(tty_std_termios.c_oflag, 0x5u);
    EXPECT_EQ(tty_std_termios.c_cflag, 0x4BFu);
    EXPECT_EQ(tty_std_termios.c_lflag, 0x8A3Bu);
    EXPECT_EQ(tty_termios_baud_rate(&tty_std_termios), 38400u);
    EXPECT_EQ(tty_get_frame_size(CS8), 10);
    EXPECT_EQ(tty_get_frame_size(CS7 | PARENB | CSTOPB), 11);
    EXPECT_EQ(tty_get_frame_size(CS5 | ADDRB), 8);
}

} // namespace
