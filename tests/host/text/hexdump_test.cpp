// Hexadecimal conversion and hex dump lines.
#include <norix/hexdump.h>
#include <norix/printk.h>
#include <norix/string.h>
#include <host/layer.h>

namespace {

TEST(HexToBin, EveryByte)
{
    for (int c = 0; c < 256; c++) {
        int want = -1;
        if (c >= '0' && c <= '9')
            want = c - '0';
        else if (c >= 'a' && c <= 'f')
            want = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            want = c - 'A' + 10;
        EXPECT_EQ(hex_to_bin((unsigned char)c), want) << c;
    }
}

TEST(Hex2Bin, ConvertsAndRejects)
{
    u8 out[2] = {};
    EXPECT_EQ(hex2bin(out, "0aFf", 2), 0);
    EXPECT_EQ(out[0], 0x0a);
    EXPECT_EQ(out[1], 0xff);
    EXPECT_EQ(hex2bin(out, "0x", 1), -EINVAL);
    EXPECT_EQ(hex2bin(out, "x0", 1), -EINVAL);

    char buf[5] = {};
    const u8 dead[] = {0xde, 0xad};
    EXPECT_EQ(bin2hex(buf, dead, 2), buf + 4);
    EXPECT_STREQ(buf, "dead");
}

std::string line(const std::vector<u8> &bytes, int rowsize, int groupsize, bool ascii, size_t buflen = 200,
                 int *ret = nullptr)
{
    std::vector<char> buf(buflen + 1, '#');
    int n = hex_dump_to_buffer(bytes.data(), bytes.size(), rowsize, groupsize, buf.data(), buflen, ascii);
    if (ret)
        *ret = n;
    return buflen ? std::string(buf.data()) : std::string();
}

TEST(HexDumpToBuffer, Lines)
{
    int ret;
    std::string l = line({0x41, 0x42, 0x00}, 16, 1, true, 200, &ret);
    EXPECT_EQ(l, "41 42 00" + std::string(49 - 8, ' ') + "AB.");
    EXPECT_EQ(ret, (int)l.size());

    EXPECT_EQ(line({0x01, 0x02}, 16, 2, false), "0201");
    EXPECT_EQ(line({1, 2, 3, 4, 5, 6, 7, 8}, 16, 4, false), "04030201 08070605");
    EXPECT_EQ(line({1, 2, 3, 4, 5, 6, 7, 8}, 16, 8, false), "0807060504030201");
    // 6 bytes do not split into groups of 4.
    EXPECT_EQ(line({1, 2, 3, 4, 5, 6}, 16, 4, false), "01 02 03 04 05 06");
    EXPECT_EQ(line({1, 2, 3}, 16, 3, false), "01 02 03");
    // An odd row size falls back to 16 and the length to one row.
    std::vector<u8> many(40, 0xaa);
    EXPECT_EQ(line(many, 7, 1, false).size(), 16u * 3 - 1);
    EXPECT_EQ(line(many, 32, 1, false).size(), 32u * 3 - 1);
    EXPECT_EQ(line({}, 16, 1, true, 200, &ret), "");
    EXPECT_EQ(ret, 0);
}

TEST(HexDumpToBuffer, Overflow)
{
    int ret;
    // Room for "41 42" and its NUL only.
    EXPECT_EQ(line({0x41, 0x42, 0x43}, 16, 1, false, 6, &ret), "41 42");
    EXPECT_EQ(ret, 8);
    EXPECT_EQ(line({0x41, 0x42, 0x43}, 16, 1, true, 20, &ret).size(), 19u);
    EXPECT_EQ(ret, 49 + 3);
    line({1, 2, 3, 4}, 16, 4, false, 0, &ret);
    EXPECT_EQ(ret, 8);
    line({1, 2, 3, 4, 5, 6, 7, 8}, 16, 4, false, 10, &ret);
    EXPECT_EQ(ret, 17);
}

TEST(PrintHexDump, OffsetPrefixedRows)
{
    std::vector<u8> bytes(40);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = (u8)i;
    host_take_log();
    print_hex_dump(KERN_INFO, "p: ", DUMP_PREFIX_OFFSET, 16, 1, bytes.data(), bytes.size(), false);
    std::string log = host_take_log();
    EXPECT_EQ(log, KERN_INFO "p: 00000000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n"
                   KERN_INFO "p: 00000010: 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f\n"
                   KERN_INFO "p: 00000020: 20 21 22 23 24 25 26 27\n");

    print_hex_dump(KERN_INFO, "", DUMP_PREFIX_NONE, 32, 1, bytes.data(), 2, true);
    EXPECT_EQ(host_take_log(), KERN_INFO "00 01" + std::string(2 * 32 + 32 + 1 - 5, ' ') + "..\n");
}

} // namespace
