// Address text parsers: what they accept, what they refuse, where they stop.
#include <norix/inet.h>
#include <norix/byteorder.h>
#include <gtest/gtest.h>
#include <cstring>

namespace {

TEST(NetUtils, Ipv4Text)
{
    struct Case {
        const char *text;
        int ok;
        u8 addr[4];
    } cases[] = {
        {"0.0.0.0", 1, {0, 0, 0, 0}},
        {"255.255.255.255", 1, {255, 255, 255, 255}},
        {"10.0.2.15", 1, {10, 0, 2, 15}},
        {"010.1.1.1", 1, {10, 1, 1, 1}},
        {"256.1.1.1", 0, {}},
        {"1.2.3", 0, {}},
        {"1.2.3.4.5", 0, {}},
        {"1..2.3", 0, {}},
        {"1.2.3.a", 0, {}},
    };
    for (auto &c : cases) {
        u8 out[4] = {9, 9, 9, 9};
        EXPECT_EQ(in4_pton(c.text, -1, out, -1, nullptr), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(0, memcmp(out, c.addr, 4)) << c.text;
        else
            EXPECT_EQ(out[0], 9) << "a refused text writes nothing: " << c.text;
    }
    const char *end = nullptr;
    u8 out[4];
    const char *text = "1.2.3.4 rest";
    EXPECT_EQ(in4_pton(text, -1, out, -1, &end), 1);
    EXPECT_EQ(end, text + 7);
    EXPECT_EQ(in_aton("10.0.2.2"), cpu_to_be32(0x0a000202));
}

TEST(NetUtils, Ipv6Text)
{
    struct Case {
        const char *text;
        int ok;
        u8 first, last;
    } cases[] = {
        {"::", 1, 0, 0},
        {"::1", 1, 0, 1},
        {"fe80::1", 1, 0xfe, 1},
        {"1:2:3:4:5:6:7:8", 1, 0, 8},
        {"::ffff:1.2.3.4", 1, 0, 4},
        {"1::2::3", 0, 0, 0},
        {"12345::", 0, 0, 0},
        {"1:2:3:4:5:6:7:8:9", 0, 0, 0},
    };
    for (auto &c : cases) {
        u8 out[16];
        memset(out, 0xEE, 16);
        EXPECT_EQ(in6_pton(c.text, -1, out, -1, nullptr), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out[0], c.first) << c.text;
            EXPECT_EQ(out[15], c.last) << c.text;
        }
    }
    u8 mapped[16];
    ASSERT_EQ(in6_pton("::ffff:1.2.3.4", -1, mapped, -1, nullptr), 1);
    EXPECT_EQ(mapped[10], 0xff);
    EXPECT_EQ(mapped[12], 1);
}

TEST(NetUtils, PtonWithScope)
{
    struct sockaddr_storage ss;
    EXPECT_EQ(inet_pton_with_scope(nullptr, AF_UNSPEC, "fe80::1%7", "80", &ss), 0);
    auto *a6 = (struct sockaddr_in6 *)&ss;
    EXPECT_EQ(a6->sin6_family, AF_INET6);
    EXPECT_EQ(a6->sin6_scope_id, 7u);
    EXPECT_EQ(a6->sin6_port, cpu_to_be16(80));
    EXPECT_EQ(inet_pton_with_scope(nullptr, AF_UNSPEC, "fe80::1%nosuchdev", nullptr, &ss), -EINVAL);
    // 17 characters with AF_INET fail even though they would parse.
    EXPECT_EQ(inet_pton_with_scope(nullptr, AF_INET, "001.002.003.004.5", nullptr, &ss), -EINVAL);
    EXPECT_EQ(inet_pton_with_scope(nullptr, AF_INET, "10.0.2.15", "68", &ss), 0);
    EXPECT_TRUE(inet_addr_is_any((struct sockaddr *)&ss) == false);
}

} // namespace
