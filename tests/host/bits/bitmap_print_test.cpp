// Printing bitmaps into a sysfs page: both text forms, bounded by the end
// of the page the buffer lies in, and parsed back by the parsers.
#include <norix/bitmap.h>

namespace {

struct Page {
    alignas(4096) char bytes[4096 * 2];
};

} // namespace

TEST(BitmapPrint, BothFormsAndBackAgain)
{
    static Page page;
    unsigned long m[2] = {0, 0};
    ASSERT_EQ(bitmap_parselist("0-3,8,40", m, 64), 0);

    int n = bitmap_print_to_pagebuf(true, page.bytes, m, 64);
    EXPECT_EQ(std::string(page.bytes, n), "0-3,8,40\n");
    n = bitmap_print_to_pagebuf(false, page.bytes, m, 64);
    EXPECT_EQ(std::string(page.bytes, n), "00000100,0000010f\n");

    unsigned long back[2];
    ASSERT_EQ(bitmap_parse(page.bytes, ~0U, back, 64), 0);
    EXPECT_TRUE(bitmap_equal(back, m, 64));
}

TEST(BitmapPrint, StopsAtTheEndOfThePage)
{
    static Page page;
    unsigned long m[2] = {~0UL, ~0UL};
    memset(page.bytes, 'x', sizeof(page.bytes));
    // 6 bytes left in the page: 5 characters and the NUL.
    char *buf = page.bytes + 4096 - 6;
    int n = bitmap_print_to_pagebuf(false, buf, m, 64);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(std::string(buf, 6), std::string("fffff\0", 6));
    EXPECT_EQ(page.bytes[4096], 'x');
}
