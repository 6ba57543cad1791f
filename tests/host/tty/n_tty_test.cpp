// N_TTY against tables: canonical editing and reads, echo with output
// processing, raw reads with VMIN, errors marked in-band, and the 4096-byte
// ring that keeps taking the last character of an over-long line.
#include "tty_env.h"
#include <norix/fcntl.h>
#include <host/layer.h>
#include <gtest/gtest.h>

namespace {

struct ktermios settings(tcflag_t iflag_set, tcflag_t lflag_clear, tcflag_t lflag_set = 0)
{
    struct ktermios t = tty_std_termios;
    t.c_iflag |= iflag_set;
    t.c_lflag = (t.c_lflag & ~lflag_clear) | lflag_set;
    return t;
}

struct CanonCase {
    const char *what;
    std::string typed;
    std::string first_read; // one 100-byte read
    std::string echoed;
};

const CanonCase canon_cases[] = {
    {"erase drops one character", "ab\x7f" "c\n", "ac\n", "ab\b \bc\r\n"},
    {"word erase takes the word and its trailing blanks", "foo bar  \x17x\n", "foo x\n",
     "foo bar  \b \b\b \b\b \b\b \b\b \bx\r\n"},
    {"kill empties the line", "abc\x15" "d\n", "d\n", "abc\b \b\b \b\b \bd\r\n"},
    {"carriage return becomes newline", "hi\r", "hi\n", "hi\r\n"},
    {"end of file alone reads as 0 bytes", "\x04", "", ""},
    {"end of file ends a line without being returned", "ab\x04", "ab", "ab"},
    {"a read ends at the first line", "ab\ncd\n", "ab\n", "ab\r\ncd\r\n"},
    {"control characters echo as caret letters", "\x01\n", "\x01\n", "^A\r\n"},
    {"literal next keeps the erase character", "a\x16\x7f\n", "a\x7f\n", "a^\b^?\r\n"},
};

TEST(NTty, CanonicalTable)
{
    for (const auto &c : canon_cases) {
        FakeTty t;
        EXPECT_EQ(t.type(c.typed), c.typed.size()) << c.what;
        std::string got;
        EXPECT_EQ(t.read(got, 100), (ssize_t)c.first_read.size()) << c.what;
        EXPECT_EQ(got, c.first_read) << c.what;
        EXPECT_EQ(t.take_output(), c.echoed) << c.what;
    }
}

TEST(NTty, CanonicalSmallBufferSplitsTheLine)
{
    FakeTty t;
    t.type("abc\n");
    std::string got;
    EXPECT_EQ(t.read(got, 2), 2);
    EXPECT_EQ(got, "ab");
    EXPECT_EQ(t.read(got, 2), 2);
    EXPECT_EQ(got, "c\n");
}

TEST(NTty, EraseTabBacksUpItsColumns)
{
    FakeTty t;
    t.type("ab\t");
    t.take_output();
    t.type("\x7f");
    // The tab took columns 2 to 7: six backspaces.
    EXPECT_EQ(t.take_output(), std::string(6, '\b'));
}

TEST(NTty, OverlongLineKeepsTheLatestCharacter)
{
    FakeTty t(settings(0, ECHO));
    std::string line(5000, 'x');
    line[4999] = 'y';
    EXPECT_EQ(t.type(line), line.size());
    t.type("\n");
    std::string got;
    EXPECT_EQ(t.read(got, 8192), 4096);
    EXPECT_EQ(got.substr(0, 4095), std::string(4095, 'x'));
    EXPECT_EQ(got[4095], '\n');
}

TEST(NTty, SwitchToCanonicalMakesPendingInputALine)
{
    FakeTty t(settings(0, ICANON | ECHO));
    t.type("xyz");
    t.set(settings(0, ECHO));
    std::string got;
    EXPECT_EQ(t.read(got, 10), 3);
    EXPECT_EQ(got, "xyz");
}

TEST(NTty, RawReadsTakeWhatIsThere)
{
    struct ktermios raw = settings(0, ICANON | ECHO | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    FakeTty t(raw);
    t.type("\x03q\r");
    std::string got;
    // No signal, no translation but ICRNL: one read returns all three.
    EXPECT_EQ(t.read(got, 10), 3);
    EXPECT_EQ(got, std::string("\x03q\n"));

    // VMIN 0, VTIME 0: returns at once with nothing.
    raw.c_cc[VMIN] = 0;
    t.set(raw);
    t.file.f_flags = 0;
    EXPECT_EQ(t.read(got, 10), 0);
}

TEST(NTty, ErrorsAreMarkedInBand)
{
    FakeTty t(settings(INPCK | PARMRK, ICANON | ECHO));
    const u8 flags[] = {TTY_PARITY, TTY_NORMAL, TTY_BREAK};
    t.type(std::string("x\xff" "a", 3), flags);
    std::string got;
    // Parity error on x: 0xff 0 x; a data 0xff doubled; a break: 0xff 0 0.
    const std::string want("\xff\0x\xff\xff\xff\0\0", 8);
    EXPECT_EQ(t.read(got, 20), 8);
    EXPECT_EQ(got, want);
}

TEST(NTty, OutputProcessing)
{
    FakeTty t;
    struct tty_ldisc *ld = t.tty.ldisc;
    EXPECT_EQ(ld->ops->write(&t.tty, &t.file, (const u8 *)"a\nb", 3), 3);
    EXPECT_EQ(t.take_output(), "a\r\nb");
    struct ktermios xt = tty_std_termios;
    xt.c_oflag |= XTABS;
    t.set(xt);
    EXPECT_EQ(ld->ops->write(&t.tty, &t.file, (const u8 *)"\rabc\t|", 6), 6);
    // The tab at column 3 is five spaces.
    EXPECT_EQ(t.take_output(), "\rabc     |");
}

} // namespace
