// UUID/GUID text, base64 (RFC 4648 vectors and the host's base64 tool) and
// Ethernet address parsing.
#include <gtest/gtest.h>
#include <norix/uuid.h>
#include <norix/base64.h>
#include <norix/etherdevice.h>
#include <norix/errno.h>
#include <cstdio>
#include <random>
#include <string>

static u8 next_random = 0;
void get_random_bytes(void *buf, size_t len)
{
    // All ones or all zeros, so the forced bits show in both directions.
    memset(buf, next_random, len);
}

namespace {

TEST(Uuid, ParseAndValidity)
{
    const char *text = "00112233-4455-6677-8899-aabbccddeeff";
    uuid_t u;
    guid_t g;
    ASSERT_EQ(uuid_parse(text, &u), 0);
    const u8 want_u[16] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff };
    EXPECT_EQ(memcmp(u.b, want_u, 16), 0);
    ASSERT_EQ(guid_parse("00112233-4455-6677-8899-AABBCCDDEEFF and more", &g), 0);
    const u8 want_g[16] = { 0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff };
    EXPECT_EQ(memcmp(g.b, want_g, 16), 0);

    struct {
        const char *text;
        bool valid;
    } cases[] = {
        { "00112233-4455-6677-8899-aabbccddeeff", true },
        { "00112233_4455-6677-8899-aabbccddeeff", false },
        { "00112233-4455-6677-8899-aabbccddeefg", false },
        { "0011223-34455-6677-8899-aabbccddeeff", false },
        { "00112233-4455-6677-8899-aabbccddeef", false }, // short: NUL at 35
        { "", false },
    };
    for (auto &c : cases) {
        EXPECT_EQ(uuid_is_valid(c.text), c.valid) << c.text;
        uuid_t out;
        memset(out.b, 0x5a, 16);
        int r = uuid_parse(c.text, &out);
        if (!c.valid) {
            EXPECT_EQ(r, -EINVAL) << c.text;
            EXPECT_EQ(out.b[0], 0x5a) << "output untouched on error";
        }
    }
}

TEST(Uuid, GenerationSetsVersionAndVariant)
{
    for (u8 fill : { 0x00, 0xff }) {
        next_random = fill;
        uuid_t u;
        guid_t g;
        uuid_gen(&u);
        guid_gen(&g);
        EXPECT_EQ(u.b[6], (fill & 0x0f) | 0x40);
        EXPECT_EQ(u.b[8], (fill & 0x3f) | 0x80);
        EXPECT_EQ(u.b[7], fill);
        EXPECT_EQ(g.b[7], (fill & 0x0f) | 0x40);
        EXPECT_EQ(g.b[8], (fill & 0x3f) | 0x80);
        EXPECT_EQ(g.b[6], fill);
    }
}

std::string enc(const std::string &s)
{
    char out[512];
    int n = base64_encode((const u8 *)s.data(), (int)s.size(), out);
    return std::string(out, n);
}

// Returns the decoded bytes, or "<fail>".
std::string dec(const std::string &s)
{
    u8 out[512];
    int n = base64_decode(s.data(), (int)s.size(), out);
    return n < 0 ? "<fail>" : std::string((char *)out, n);
}

TEST(Base64, Rfc4648Vectors)
{
    const char *vec[][2] = { { "", "" },         { "f", "Zg==" },         { "fo", "Zm8=" },
                             { "foo", "Zm9v" },  { "foob", "Zm9vYg==" }, { "fooba", "Zm9vYmE=" },
                             { "foobar", "Zm9vYmFy" } };
    for (auto &v : vec) {
        EXPECT_EQ(enc(v[0]), v[1]);
        EXPECT_EQ(dec(v[1]), v[0]);
    }
    EXPECT_EQ(enc("a"), "YQ==");
    EXPECT_EQ(enc("ab"), "YWI=");
    EXPECT_EQ(enc("abc"), "YWJj");
    EXPECT_EQ(base64_encode((const u8 *)"abc", -1, nullptr), 0);
    EXPECT_EQ(base64_decode("YWJj", -3, nullptr), 0);
}

TEST(Base64, DecodeRules)
{
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        { "YQ", "a" },        // padding optional
        { "YQ==", "a" },
        { "YR==", "a" },      // leftover bits are shifted out by the padding first
        { "YR", "<fail>" },   // without padding the stray bit stays
        { "YW I=", "<fail>" },
        { "Y\x80==", "<fail>" },
        { "=YQ", "\x01\x84" }, // a leading "=" is six zero bits like any other
        { "+/+/", "\xfb\xff\xbf" },
    };
    for (auto &c : cases)
        EXPECT_EQ(dec(c.in), c.out) << c.in;
    // An embedded NUL is never part of the alphabet.
    EXPECT_EQ(dec(std::string("YQ\0=", 4)), "<fail>");
}

TEST(Base64, MatchesHostTool)
{
    std::mt19937 rng(5);
    for (size_t len : { 1u, 2u, 3u, 50u, 301u }) {
        std::string data(len, 0);
        for (auto &c : data)
            c = (char)rng();
        char path[] = "/tmp/b64XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, data.data(), len), (ssize_t)len);
        close(fd);
        std::string cmd = std::string("base64 -w0 < ") + path;
        FILE *f = popen(cmd.c_str(), "r");
        char line[1024] = {};
        ASSERT_NE(fgets(line, sizeof(line), f), nullptr);
        pclose(f);
        unlink(path);
        EXPECT_EQ(enc(data), line) << len;
        EXPECT_EQ(dec(line), data) << len;
    }
}

TEST(MacAddress, Parse)
{
    struct {
        const char *text;
        bool ok;
    } cases[] = {
        { "00:1a:2B:3c:4D:ff", true },
        { "00:1a:2b:3c:4d:ff trailing", true },
        { "00-1a-2b-3c-4d-ff", false },
        { "0:1a:2b:3c:4d:ff0", false },
        { "00:1a:2b:3c:4d:f", false },
        { "00:1a:2b:3c:4d", false },
        { "00:1a:2b:3c:4d:fg", false },
        { "", false },
    };
    for (auto &c : cases) {
        u8 mac[6] = { 9, 9, 9, 9, 9, 9 };
        EXPECT_EQ(mac_pton(c.text, mac), c.ok) << c.text;
        if (c.ok) {
            const u8 want[6] = { 0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0xff };
            EXPECT_EQ(memcmp(mac, want, 6), 0);
        } else {
            EXPECT_EQ(mac[0], 9) << "untouched on failure";
        }
    }
}

} // namespace
