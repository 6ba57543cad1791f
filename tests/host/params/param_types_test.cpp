// The standard parameter types: parsing, errors and the text read back.
#include <norix/moduleparam.h>
#include <norix/errno.h>
#include <host/layer.h>
#include <gtest/gtest.h>

#include <norix/sprintf.h>
#include <norix/slab.h>
#include <cstdarg>
#include <string>

// The kernel's formatter is not linked in: the C library prints these
// formats the same way.
#undef vsnprintf
int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = ::vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n < (int)size ? n : (int)size - 1;
}
int sprintf(char *buf, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = ::vsnprintf(buf, 4096, fmt, ap);
    va_end(ap);
    return n;
}

namespace {

struct Kp {
    struct kernel_param kp;
    Kp(const struct kernel_param_ops *ops, void *arg)
        : kp{ .name = "test.p", .mod = nullptr, .ops = ops, .perm = 0644, .level = -1, .flags = 0, .arg = arg }
    {
    }
    int set(const char *val) { return kp.ops->set(val, &kp); }
    std::string get()
    {
        static char page[4096];
        int n = kp.ops->get(page, &kp);
        return n < 0 ? "error " + std::to_string(n) : std::string(page, n);
    }
};

TEST(ParamTypes, NumbersParseAndReadBack)
{
    struct Case {
        const struct kernel_param_ops *ops;
        const char *val;
        int err;
        const char *shown;
    };
    union {
        unsigned long long ull;
        unsigned int u;
        int i;
        short s;
        unsigned char b;
    } v{};
    const Case cases[] = {
        { &param_ops_byte, "0x7f", 0, "127\n" },
        { &param_ops_byte, "256", -ERANGE, nullptr },
        { &param_ops_short, "-2", 0, "-2\n" },
        { &param_ops_ushort, "65535\n", 0, "65535\n" },
        { &param_ops_int, "010", 0, "8\n" },
        { &param_ops_int, "1x", -EINVAL, nullptr },
        { &param_ops_int, nullptr, -EINVAL, nullptr },
        { &param_ops_uint, "4294967295", 0, "4294967295\n" },
        { &param_ops_uint, "-1", -EINVAL, nullptr },
        { &param_ops_ulong, "7", 0, "7\n" },
        { &param_ops_long, "-7", 0, "-7\n" },
        { &param_ops_ullong, "18446744073709551615", 0, "18446744073709551615\n" },
        { &param_ops_hexint, "255", 0, "0x0000ff\n" },
    };
    for (const Case &c : cases) {
        v.ull = 0;
        Kp p(c.ops, &v);
        SCOPED_TRACE(c.val ? c.val : "(none)");
        EXPECT_EQ(p.set(c.val), c.err);
        if (c.shown)
            EXPECT_EQ(p.get(), c.shown);
    }
}

TEST(ParamTypes, BooleanKinds)
{
    bool b = false;
    Kp pb(&param_ops_bool, &b);
    for (const char *yes : { "Y\n", "1", "on", "true" }) {
        b = false;
        EXPECT_EQ(pb.set(yes), 0);
        EXPECT_EQ(pb.get(), "Y\n");
    }
    EXPECT_EQ(pb.set("maybe"), -EINVAL);
    b = false;
    EXPECT_EQ(pb.set(nullptr), 0); // a bare word
    EXPECT_TRUE(b);

    Kp pinv(&param_ops_invbool, &b);
    EXPECT_EQ(pinv.set("1"), 0);
    EXPECT_FALSE(b);
    EXPECT_EQ(pinv.get(), "Y\n");

    int bi = 5;
    Kp pbint(&param_ops_bint, &bi);
    EXPECT_EQ(pbint.set("y"), 0);
    EXPECT_EQ(pbint.get(), "1\n");

    // On at run time, never off again.
    bool once = false;
    Kp pon(&param_ops_bool_enable_only, &once);
    EXPECT_EQ(pon.set("0"), 0);
    EXPECT_FALSE(once);
    EXPECT_EQ(pon.set("1"), 0);
    EXPECT_EQ(pon.set("0"), -EROFS);
    EXPECT_TRUE(once);
}

TEST(ParamTypes, StringsAndCharp)
{
    char buf[6] = "";
    struct kparam_string kps = { sizeof(buf), buf };
    struct kernel_param kp = { .name = "test.s", .mod = nullptr, .ops = &param_ops_string, .perm = 0644,
                               .level = -1, .flags = 0, .str = &kps };
    host_take_log();
    EXPECT_EQ(param_ops_string.set("hello", &kp), 0);
    EXPECT_EQ(param_ops_string.set("hello!", &kp), -ENOSPC);
    EXPECT_NE(host_take_log().find("test.s: string doesn't fit in 5 chars."), std::string::npos);
    EXPECT_STREQ(buf, "hello");

    // A static default is left alone; run-time copies are freed on the
    // next set (the sanitizer reports a leak or double free otherwise).
    static char dflt[] = "default";
    char *cp = dflt;
    Kp pc(&param_ops_charp, &cp);
    EXPECT_EQ(pc.set("one"), 0);
    EXPECT_NE(cp, dflt);
    EXPECT_EQ(pc.set("two"), 0);
    EXPECT_EQ(pc.get(), "two\n");
    EXPECT_STREQ(dflt, "default");
    std::string longer(1025, 'x');
    EXPECT_EQ(pc.set(longer.c_str()), -ENOSPC);
    EXPECT_NE(host_take_log().find("test.p: string parameter too long"), std::string::npos);
    param_free_charp(&cp);
}

TEST(ParamTypes, Arrays)
{
    int elems[4] = {};
    unsigned int num = 0;
    struct kparam_array arr = { 4, sizeof(int), &num, &param_ops_int, elems };
    struct kernel_param kp = { .name = "test.a", .mod = nullptr, .ops = &param_ops_array, .perm = 0644,
                               .level = -1, .flags = 0, .arr = &arr };
    static char page[4096];
    EXPECT_EQ(param_ops_array.set("1,2,3", &kp), 0);
    EXPECT_EQ(num, 3u);
    int n = param_ops_array.get(page, &kp);
    EXPECT_EQ(std::string(page, n), "1,2,3\n");

    host_take_log();
    EXPECT_EQ(param_ops_array.set("1,2,3,4,5", &kp), -EINVAL);
    EXPECT_NE(host_take_log().find("test.a: can only take 4 arguments"), std::string::npos);
    EXPECT_EQ(num, 4u);
    EXPECT_EQ(elems[3], 4);

    // An element error names the array and keeps what was stored.
    EXPECT_EQ(param_ops_array.set("9,x", &kp), -EINVAL);
    EXPECT_EQ(num, 1u);
    EXPECT_EQ(elems[0], 9);
}

TEST(ParamTypes, UintMinMax)
{
    unsigned int v = 3;
    Kp p(&param_ops_uint, &v);
    EXPECT_EQ(param_set_uint_minmax("5", &p.kp, 1, 8), 0);
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(param_set_uint_minmax("9", &p.kp, 1, 8), -EINVAL);
    EXPECT_EQ(param_set_uint_minmax("0", &p.kp, 1, 8), -EINVAL);
    EXPECT_EQ(param_set_uint_minmax(nullptr, &p.kp, 1, 8), -EINVAL);
    EXPECT_EQ(param_set_uint_minmax("z", &p.kp, 1, 8), -EINVAL);
    EXPECT_EQ(v, 5u);
}

} // namespace
