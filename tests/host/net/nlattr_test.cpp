// Attribute validation against policies, in the liberal and strict modes,
// and the writers' room checks.
#include <net/netlink.h>
#include <norix/slab.h>
#include "skb_fixture.h"
#include <host/layer.h>
#include <gtest/gtest.h>
#include <vector>
#include <string>
#include <cstring>

namespace {

// A stream of attributes built byte by byte, so malformed ones can be made.
struct Stream {
    std::vector<u8> bytes;
    Stream &attr(u16 type, const void *data, u16 len)
    {
        size_t at = bytes.size();
        bytes.resize(at + NLA_ALIGN(4 + len));
        u16 total = 4 + len;
        memcpy(&bytes[at], &total, 2);
        memcpy(&bytes[at + 2], &type, 2);
        if (len)
            memcpy(&bytes[at + 4], data, len);
        return *this;
    }
    Stream &str(u16 type, const char *s, bool nul = true) { return attr(type, s, strlen(s) + (nul ? 1 : 0)); }
    Stream &u32v(u16 type, u32 v) { return attr(type, &v, 4); }
    Stream &nest(u16 type, const Stream &inner)
    {
        return attr(type, inner.bytes.data(), (u16)inner.bytes.size());
    }
    Stream &raw(std::initializer_list<u8> b)
    {
        bytes.insert(bytes.end(), b);
        return *this;
    }
    const struct nlattr *head() const { return (const struct nlattr *)bytes.data(); }
    int len() const { return (int)bytes.size(); }
};

enum { A_U32 = 1, A_STR, A_NULSTR, A_FLAG, A_NEST, A_BIN, A_RANGE, A_MASK, A_S8, A_BITS, A_REJECT, A_WARNBIN, A_ARRAY, A_MAX = A_ARRAY };

const struct nla_policy inner_policy[3] = {
    [1] = {.type = NLA_U32},
    [2] = {.type = NLA_STRING, .len = 3},
};

const struct nla_policy policy[A_MAX + 1] = {
    [A_U32] = {.type = NLA_U32},
    [A_STR] = {.type = NLA_STRING, .len = 15},
    [A_NULSTR] = {.type = NLA_NUL_STRING},
    [A_FLAG] = {.type = NLA_FLAG},
    [A_NEST] = NLA_POLICY_NESTED(inner_policy),
    [A_BIN] = {.type = NLA_BINARY, .len = 4},
    [A_RANGE] = NLA_POLICY_RANGE(NLA_U8, 10, 20),
    [A_MASK] = NLA_POLICY_MASK(NLA_U16, 0x00f0),
    [A_S8] = NLA_POLICY_MIN(NLA_S8, -5),
    [A_BITS] = {.type = NLA_BITFIELD32, .bitfield32_valid = 0x3},
    [A_REJECT] = NLA_POLICY_REJECT_MSG("no longer supported"),
    [A_WARNBIN] = {.type = NLA_BINARY, .validation_type = NLA_VALIDATE_RANGE_WARN_TOO_LONG, .min = 0, .max = 4},
    [A_ARRAY] = {.type = NLA_NESTED_ARRAY, .len = 2, .nested_policy = inner_policy},
};

struct Result {
    int err;
    std::string msg;
    const struct nlattr *bad;
    std::string log;
};

Result parse(const Stream &s, unsigned validate, struct nlattr **tb = nullptr)
{
    struct nlattr *local[A_MAX + 1];
    struct netlink_ext_ack ack = {};
    host_take_log();
    int err = __nla_parse(tb ? tb : local, A_MAX, s.head(), s.len(), policy, validate, &ack);
    return {err, ack._msg ? ack._msg : "", ack.bad_attr, host_take_log()};
}

const char *invalid_length = "attribute type 1 has an invalid length";

TEST(Nlattr, PolicyCasesLiberalAndStrict)
{
    u8 six[6] = {1, 0, 0, 0, 9, 9}, two[2] = {}, one[1] = {}, bits_ok[8] = {1, 0, 0, 0, 3, 0, 0, 0},
       bits_bad[8] = {4, 0, 0, 0, 4, 0, 0, 0}, unsel[8] = {2, 0, 0, 0, 1, 0, 0, 0};
    u8 r5 = 5, r15 = 15;
    u16 m_ok = 0x30, m_bad = 0x101;
    s8 sm = -6;
    struct Case {
        const char *name;
        Stream s;
        int liberal, strict;
        const char *msg; // the strict failure's text, when it fails
    } cases[] = {
        {"u32 with 6 bytes", Stream().attr(A_U32, six, 6), 0, -EINVAL, "invalid attribute length"},
        {"u32 with 2 bytes", Stream().attr(A_U32, two, 2), -ERANGE, -EINVAL, "invalid attribute length"},
        {"string of 15", Stream().str(A_STR, "abcdefghijklmno"), 0, 0, nullptr},
        {"string of 16", Stream().str(A_STR, "abcdefghijklmnop"), -ERANGE, -ERANGE,
         "Attribute failed policy validation"},
        {"nul string without nul", Stream().str(A_NULSTR, "abc", false), -EINVAL, -EINVAL,
         "Attribute failed policy validation"},
        {"flag with payload", Stream().attr(A_FLAG, one, 1), -ERANGE, -ERANGE, "Attribute failed policy validation"},
        {"nest of 2 bytes", Stream().attr(A_NEST | NLA_F_NESTED, two, 2), -ERANGE, -ERANGE,
         "Attribute failed policy validation"},
        {"empty nest", Stream().attr(A_NEST | NLA_F_NESTED, nullptr, 0), 0, 0, nullptr},
        {"nest without flag", Stream().nest(A_NEST, Stream().u32v(1, 7)), 0, -EINVAL, "NLA_F_NESTED is missing"},
        {"flag on a u32", Stream().attr(A_U32 | NLA_F_NESTED, six, 4), 0, -EINVAL, "NLA_F_NESTED not expected"},
        {"inner string too long", Stream().nest(A_NEST | NLA_F_NESTED, Stream().str(2, "abcd")), -ERANGE, -ERANGE,
         "Attribute failed policy validation"},
        {"binary over len", Stream().attr(A_BIN, six, 5), -ERANGE, -ERANGE, "Attribute failed policy validation"},
        {"range below", Stream().attr(A_RANGE, &r5, 1), -ERANGE, -ERANGE, "integer out of range"},
        {"range inside", Stream().attr(A_RANGE, &r15, 1), 0, 0, nullptr},
        {"mask ok", Stream().attr(A_MASK, &m_ok, 2), 0, 0, nullptr},
        {"mask reserved bit", Stream().attr(A_MASK, &m_bad, 2), -EINVAL, -EINVAL, "reserved bit set"},
        {"signed minimum", Stream().attr(A_S8, &sm, 1), -ERANGE, -ERANGE, "integer out of range"},
        {"bitfield ok", Stream().attr(A_BITS, bits_ok, 8), 0, 0, nullptr},
        {"bitfield outside mask", Stream().attr(A_BITS, bits_bad, 8), -EINVAL, -EINVAL,
         "Attribute failed policy validation"},
        {"bitfield value not selected", Stream().attr(A_BITS, unsel, 8), -EINVAL, -EINVAL,
         "Attribute failed policy validation"},
        {"rejected", Stream().u32v(A_REJECT, 1), -EINVAL, -EINVAL, "no longer supported"},
        {"over-long binary warns", Stream().attr(A_WARNBIN, six, 6), 0, -EINVAL, "invalid attribute length"},
        {"unknown type", Stream().u32v(40, 1), 0, -EINVAL, "Unknown attribute type"},
        {"type zero", Stream().u32v(0, 1), 0, -EINVAL, "Unknown attribute type"},
        {"trailing 2 bytes", Stream().u32v(A_U32, 1).raw({1, 2}), 0, -EINVAL,
         "bytes leftover after parsing attributes"},
        {"array element too short", Stream().nest(A_ARRAY | NLA_F_NESTED, Stream().attr(1, two, 2)), -ERANGE,
         -ERANGE, "Array element too short"},
        {"array element checked",
         Stream().nest(A_ARRAY | NLA_F_NESTED, Stream().nest(7, Stream().str(2, "toolong"))), -ERANGE, -ERANGE,
         "Attribute failed policy validation"},
        {"array with empty element", Stream().nest(A_ARRAY | NLA_F_NESTED, Stream().attr(9, nullptr, 0)), 0, 0,
         nullptr},
    };
    for (auto &c : cases) {
        Result l = parse(c.s, NL_VALIDATE_LIBERAL);
        EXPECT_EQ(l.err, c.liberal) << c.name;
        Result s = parse(c.s, NL_VALIDATE_STRICT);
        EXPECT_EQ(s.err, c.strict) << c.name;
        if (c.strict && c.msg)
            EXPECT_EQ(s.msg, c.msg) << c.name;
    }
}

TEST(Nlattr, WrongFixedLengthWarnsInLiberalMode)
{
    u8 six[6] = {7, 0, 0, 0, 9, 9};
    struct nlattr *tb[A_MAX + 1];
    Stream s = Stream().attr(A_U32, six, 6);
    Result r = parse(s, NL_VALIDATE_LIBERAL, tb);
    EXPECT_EQ(r.err, 0);
    EXPECT_NE(r.log.find(invalid_length), std::string::npos) << r.log;
    ASSERT_NE(tb[A_U32], nullptr);
    EXPECT_EQ(nla_get_u32(tb[A_U32]), 7u);
}

TEST(Nlattr, LeftoverIsAWarningWhenLiberal)
{
    Result r = parse(Stream().u32v(A_U32, 1).raw({1, 2}), NL_VALIDATE_LIBERAL);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.msg, "bytes leftover after parsing attributes");
    EXPECT_NE(r.log.find("2 bytes leftover after parsing attributes in process"), std::string::npos) << r.log;
}

TEST(Nlattr, LaterDuplicateWinsAndFailureStopsStoring)
{
    struct nlattr *tb[A_MAX + 1];
    Stream s = Stream().u32v(A_U32, 1).u32v(A_U32, 2);
    ASSERT_EQ(parse(s, NL_VALIDATE_STRICT, tb).err, 0);
    EXPECT_EQ(nla_get_u32(tb[A_U32]), 2u);

    u8 r5 = 5;
    Stream bad = Stream().u32v(A_U32, 3).attr(A_RANGE, &r5, 1).str(A_STR, "late");
    Result r = parse(bad, NL_VALIDATE_LIBERAL, tb);
    EXPECT_EQ(r.err, -ERANGE);
    EXPECT_EQ(r.bad, (const struct nlattr *)(bad.bytes.data() + 8));
    EXPECT_NE(tb[A_U32], nullptr);
    EXPECT_EQ(tb[A_STR], nullptr);
}

// A policy that nests itself, so depth is limited only by the recursion guard.
extern const struct nla_policy self_policy[2];
const struct nla_policy self_policy[2] = {[1] = {.type = NLA_NESTED, .len = 1, .nested_policy = self_policy}};

TEST(Nlattr, RecursionDepthLimit)
{
    auto nested = [](int levels) {
        Stream s = Stream().u32v(2, 0);
        for (int i = 0; i < levels; i++)
            s = Stream().nest(1 | NLA_F_NESTED, s);
        return s;
    };
    struct netlink_ext_ack ack = {};
    Stream ok = nested(9);
    EXPECT_EQ(__nla_validate(ok.head(), ok.len(), 1, self_policy, NL_VALIDATE_LIBERAL, &ack), 0);
    Stream deep = nested(10);
    EXPECT_EQ(__nla_validate(deep.head(), deep.len(), 1, self_policy, NL_VALIDATE_LIBERAL, &ack), -EINVAL);
    EXPECT_STREQ(ack._msg, "allowed policy recursion depth exceeded");
}

TEST(Nlattr, StrictStartType)
{
    const struct nla_policy pol[6] = {
        [0] = {.strict_start_type = 5},
        [4] = {.type = NLA_U32},
        [5] = {.type = NLA_U32},
    };
    u8 six[6] = {};
    struct netlink_ext_ack ack = {};
    Stream four = Stream().attr(4, six, 6);
    EXPECT_EQ(__nla_validate(four.head(), four.len(), 5, pol, NL_VALIDATE_LIBERAL, &ack), 0);
    Stream five = Stream().attr(5, six, 6);
    EXPECT_EQ(__nla_validate(five.head(), five.len(), 5, pol, NL_VALIDATE_LIBERAL, &ack), -EINVAL);
}

TEST(Nlattr, StringCopiesAndCompares)
{
    Stream s = Stream().str(1, "abc");
    const struct nlattr *a = s.head();
    char buf[8];
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(nla_strscpy(buf, a, 4), 3);
    EXPECT_STREQ(buf, "abc");
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(nla_strscpy(buf, a, 3), -E2BIG);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(nla_strscpy(buf, a, 0), -E2BIG);
    EXPECT_EQ(nla_strcmp(a, "abc"), 0);
    EXPECT_NE(nla_strcmp(a, "abcd"), 0);
    Stream two_nuls = Stream().attr(1, "ab\0", 4);
    EXPECT_EQ(nla_strcmp(two_nuls.head(), "ab"), 0);
    char *dup = nla_strdup(a, GFP_KERNEL);
    EXPECT_STREQ(dup, "abc");
    kfree(dup);
    u8 out[6];
    memset(out, 0xff, sizeof(out));
    EXPECT_EQ(nla_memcpy(out, a, 6), 4);
    EXPECT_EQ(out[4], 0);
    EXPECT_EQ(out[5], 0);
    EXPECT_EQ(nla_memcmp(a, "abc", 4), 0);
    EXPECT_NE(nla_memcmp(a, "abc", 3), 0);
}

TEST(Nlattr, FindStopsAtMalformed)
{
    Stream s = Stream().u32v(1, 1).u32v(2, 2).raw({40, 0, 3, 0}).u32v(3, 3);
    EXPECT_NE(nla_find(s.head(), s.len(), 2), nullptr);
    EXPECT_EQ(nla_find(s.head(), s.len(), 3), nullptr);
}

class NlattrSkb : public SkbTest {};

TEST_F(NlattrSkb, WritersCheckRoomAndPad)
{
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    int room = skb_tailroom(skb);
    ASSERT_EQ(nla_put(skb, 7, 3, "xyz"), 0);
    EXPECT_EQ(skb->len, 8u);
    EXPECT_EQ(skb->data[7], 0); // padding is zero
    EXPECT_EQ(((struct nlattr *)skb->data)->nla_len, 7);
    unsigned before = skb->len;
    EXPECT_EQ(nla_put(skb, 8, room, nullptr), -EMSGSIZE);
    EXPECT_EQ(skb->len, before);
    EXPECT_EQ(nla_reserve(skb, 8, room), nullptr);
    EXPECT_EQ(skb->len, before);

    struct nlattr *nest = nla_nest_start(skb, 9);
    ASSERT_EQ(nla_put_u32(skb, 1, 5), 0);
    nla_nest_end(skb, nest);
    EXPECT_EQ(nest->nla_len, 12);
    EXPECT_EQ(nest->nla_type, 9 | NLA_F_NESTED);
    ASSERT_EQ(nla_append(skb, 2, "ab"), 0);
    EXPECT_EQ(skb->len, before + 12 + 2);
    kfree_skb(skb);
}

TEST(Nlattr, PolicyLenAndRanges)
{
    const struct nla_policy p[3] = {{.type = NLA_U8}, {.type = NLA_STRING, .len = 10}, {.type = NLA_MSECS}};
    EXPECT_EQ(nla_policy_len(p, 3), 8 + 16 + 12);
    struct netlink_range_validation r;
    const struct nla_policy u8p = {.type = NLA_U8};
    nla_get_range_unsigned(&u8p, &r);
    EXPECT_EQ(r.min, 0u);
    EXPECT_EQ(r.max, 255u);
    struct netlink_range_validation_signed rs;
    nla_get_range_signed(&policy[A_S8], &rs);
    EXPECT_EQ(rs.min, -5);
    EXPECT_EQ(rs.max, 127);
}

} // namespace
