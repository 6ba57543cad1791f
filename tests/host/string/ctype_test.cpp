#include <norix/ctype.h>
#include <norix/string.h>

TEST(Ctype, Latin1Classes)
{
    // White space is exactly 0x09-0x0d, 0x20 and 0xa0.
    for (int c = 0; c < 256; c++) {
        bool space = (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0;
        EXPECT_EQ(isspace(c), space) << c;
    }
    // Upper case: A-Z, 0xc0-0xd6, 0xd8-0xde; each folds by +0x20.
    for (int c = 0; c < 256; c++) {
        bool up = (c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xd6) || (c >= 0xd8 && c <= 0xde);
        EXPECT_EQ(isupper(c), up) << c;
        EXPECT_EQ(tolower(c), up ? c + 0x20 : c) << c;
        if (up)
            EXPECT_EQ(toupper(c + 0x20), c) << c;
    }
    EXPECT_FALSE(isupper(0xd7));
    EXPECT_FALSE(islower(0xf7));
    EXPECT_TRUE(isxdigit('f'));
    EXPECT_TRUE(isxdigit('F'));
    EXPECT_FALSE(isxdigit('g'));
    EXPECT_TRUE(isprint(' '));
    EXPECT_TRUE(isprint(0xa0));
    EXPECT_TRUE(isprint(0xe9));
    EXPECT_FALSE(isprint(0x7f));
    EXPECT_FALSE(isprint(0x85));
    EXPECT_FALSE(isgraph(' '));
    EXPECT_TRUE(iscntrl('\n'));
    EXPECT_TRUE(ispunct('~'));
}
