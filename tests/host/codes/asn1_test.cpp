// The BER decoder over small hand-assembled machines, on hand-built BER,
// including damaged inputs (DER made by openssl is a real-peer test); the
// OID registry.
#include <gtest/gtest.h>
#include <host/layer.h>
#include <norix/asn1_ber_bytecode.h>
#include <norix/asn1_decoder.h>
#include <norix/errno.h>
#include <norix/oid_registry.h>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using bytes = std::vector<u8>;

struct ctx {
    std::vector<std::pair<u8, bytes>> seen; // tag and contents per action call
    std::vector<size_t> hdrlens;
    int fail = 0;
};

int record(void *c, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    auto *x = static_cast<ctx *>(c);
    if (x->fail)
        return x->fail;
    const u8 *v = static_cast<const u8 *>(value);
    x->seen.push_back({ tag, bytes(v, v + vlen) });
    x->hdrlens.push_back(hdrlen);
    return 0;
}

const asn1_action_t actions[] = { record, record };

const u8 SEQ = _tag(UNIV, CONS, SEQ);
const u8 INT = _tag(UNIV, PRIM, INT);
const u8 OIDT = _tag(UNIV, PRIM, OID);

// SEQUENCE { OBJECT IDENTIFIER, INTEGER OPTIONAL }
const u8 m_oid_int[] = { ASN1_OP_MATCH, SEQ,
                         ASN1_OP_MATCH_ACT, OIDT, 0,
                         ASN1_OP_MATCH_ACT_OR_SKIP, INT, 1,
                         ASN1_OP_END_SEQ,
                         ASN1_OP_COMPLETE };
// SEQUENCE OF INTEGER, with an action on the whole
const u8 m_seq_of[] = { ASN1_OP_MATCH, SEQ,
                        ASN1_OP_MATCH_ACT, INT, 0,
                        ASN1_OP_END_SEQ_OF_ACT, 2, 1,
                        ASN1_OP_COMPLETE };

int decode(const u8 *m, size_t mlen, const bytes &data, ctx &c)
{
    asn1_decoder d = { m, mlen, actions };
    // An exact-size heap copy: ASan catches any read past the end.
    u8 *copy = (u8 *)malloc(data.size() ? data.size() : 1);
    if (!data.empty())
        memcpy(copy, data.data(), data.size());
    int r = asn1_ber_decoder(&d, &c, copy, data.size());
    free(copy);
    return r;
}
template <size_t N>
int decode(const u8 (&m)[N], const bytes &data, ctx &c)
{
    return decode(m, N, data, c);
}

TEST(Asn1, SequenceOfDefiniteAndIndefinite)
{
    // Three members, definite length.
    ctx c;
    bytes def = { 0x30, 0x09, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03 };
    ASSERT_EQ(decode(m_seq_of, def, c), 0);
    ASSERT_EQ(c.seen.size(), 4u);
    EXPECT_EQ(c.seen[2].second, bytes{ 0x03 });
    EXPECT_EQ(c.seen[3].first, 0); // the END action
    EXPECT_EQ(c.seen[3].second.size(), 9u);
    EXPECT_EQ(c.hdrlens[3], 2u);

    // The same with indefinite length: stops at the EOC, which the END
    // action's contents leave out.
    ctx ci;
    bytes indef = { 0x30, 0x80, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03, 0x00, 0x00 };
    ASSERT_EQ(decode(m_seq_of, indef, ci), 0);
    ASSERT_EQ(ci.seen.size(), 4u);
    EXPECT_EQ(ci.seen[3].second.size(), 9u);
    for (size_t cut = 0; cut < indef.size(); cut++) {
        ctx t;
        EXPECT_EQ(decode(m_seq_of, bytes(indef.begin(), indef.begin() + cut), t), -EBADMSG) << cut;
    }
    bytes bad_eoc = indef;
    bad_eoc.back() = 0x01;
    EXPECT_EQ(decode(m_seq_of, bad_eoc, ci), -EBADMSG);
}

struct bad_case {
    const char *what;
    bytes data;
    const char *msg;
};

TEST(Asn1, MalformedInputs)
{
    host_take_log();
    const bad_case cases[] = {
        { "three-byte length", { 0x30, 0x83, 0x00, 0x00, 0x03, 0x02, 0x01, 0x01 }, "Unsupported length" },
        { "indefinite primitive", { 0x30, 0x05, 0x02, 0x80, 0x01, 0x00, 0x00 }, "Indefinite len primitive not permitted" },
        { "long tag", { 0x30, 0x04, 0x1f, 0x81, 0x01, 0x00 }, "Long tag not supported" },
        { "wrong tag", { 0x31, 0x03, 0x02, 0x01, 0x01 }, "Unexpected tag" },
        { "length past data", { 0x30, 0x05, 0x02, 0x01, 0x01 }, "Data overrun error" },
        { "member ends early", { 0x30, 0x04, 0x02, 0x01, 0x01, 0x05, 0x00 }, "Data overrun error" },
        { "missing EOC", { 0x30, 0x80, 0x02, 0x01, 0x01 }, "Data overrun error" },
    };
    for (auto &bc : cases) {
        ctx c;
        EXPECT_EQ(decode(m_seq_of, bc.data, c), -EBADMSG) << bc.what;
        EXPECT_NE(host_take_log().find(bc.msg), std::string::npos) << bc.what;
    }
    // A definite SEQUENCE whose members end one byte before its end.
    ctx c;
    EXPECT_EQ(decode(m_oid_int, bytes{ 0x30, 0x07, 0x06, 0x01, 0x2a, 0x02, 0x01, 0x05, 0x05 }, c), -EBADMSG);
    EXPECT_NE(host_take_log().find("Cons length error"), std::string::npos);

    // Too large for the 16-bit stacks: refused before any opcode runs.
    bytes big(65536, 0);
    c = {};
    EXPECT_EQ(decode(m_seq_of, big, c), -EMSGSIZE);
}

TEST(Asn1, MachineErrorsAndStacks)
{
    host_take_log();
    ctx c;
    bytes one_int = { 0x02, 0x01, 0x07 };
    // An opcode whose operands run past the machine.
    const u8 overrun[] = { ASN1_OP_MATCH_ACT, INT };
    EXPECT_EQ(decode(overrun, one_int, c), -EBADMSG);
    EXPECT_NE(host_take_log().find("Machine overrun error"), std::string::npos);
    // A reserved opcode as the last byte is refused without reading on.
    for (u8 op : { 6, 7, 12, 23, 41, 255 }) {
        u8 *m = (u8 *)malloc(1);
        m[0] = op;
        EXPECT_EQ(decode(m, 1, one_int, c), -EBADMSG) << (int)op;
        free(m);
    }
    EXPECT_NE(host_take_log().find("Found reserved opcode"), std::string::npos);

    // Eleven nested SEQUENCEs, all entered.
    std::vector<u8> m;
    for (int i = 0; i < 11; i++) {
        m.push_back(ASN1_OP_MATCH);
        m.push_back(SEQ);
    }
    bytes nested;
    for (int i = 0; i < 11; i++) {
        nested.insert(nested.begin(), (u8)(nested.size()));
        nested.insert(nested.begin(), 0x30);
    }
    EXPECT_EQ(decode(m.data(), m.size(), nested, c), -EBADMSG);
    EXPECT_NE(host_take_log().find("Cons stack overflow"), std::string::npos);

    // Jumps: a sub-grammar reached by MATCH_JUMP and left by RETURN, then a
    // MAYBE_ACT that fires because the jump matched.
    const u8 jump[] = { ASN1_OP_MATCH_JUMP, SEQ, 6,
                        ASN1_OP_MAYBE_ACT, 1,
                        ASN1_OP_COMPLETE,
                        /* 6 */ ASN1_OP_MATCH_ACT, INT, 0,
                        ASN1_OP_END_SEQ,
                        ASN1_OP_RETURN };
    c = {};
    ASSERT_EQ(decode(jump, bytes{ 0x30, 0x03, 0x02, 0x01, 0x09 }, c), 0);
    ASSERT_EQ(c.seen.size(), 2u);
    EXPECT_EQ(c.seen[0].second, bytes{ 0x09 });
    // Completion with an element still open.
    const u8 open[] = { ASN1_OP_MATCH, SEQ, ASN1_OP_COMPLETE };
    c = {};
    EXPECT_EQ(decode(open, bytes{ 0x30, 0x00 }, c), -EBADMSG);
    EXPECT_NE(host_take_log().find("Stacks not empty at completion (0, 1)"), std::string::npos);
    // An action's error comes back unchanged.
    c = {};
    c.fail = -ENOPKG;
    EXPECT_EQ(decode(m_seq_of, bytes{ 0x30, 0x03, 0x02, 0x01, 0x01 }, c), -ENOPKG);
}

TEST(OidRegistry, LookupAndPrint)
{
    const u8 cn[] = { 0x06, 0x03, 0x55, 0x04, 0x03 };
    enum OID oid;
    ASSERT_EQ(parse_OID(cn, sizeof(cn), &oid), 0);
    EXPECT_EQ(oid, OID_commonName);
    const u8 badlen[] = { 0x06, 0x04, 0x55, 0x04, 0x03 };
    EXPECT_EQ(parse_OID(badlen, sizeof(badlen), &oid), -EBADMSG);
    const u8 unknown[] = { 0x55, 0x04, 0x63 };
    EXPECT_EQ(look_up_OID(unknown, sizeof(unknown)), OID__NR);

    // Every registered identifier prints; openssl's encoding of each
    // dotted form is a real-peer test.
    for (int i = 0; i < OID__NR; i++) {
        char buf[64];
        int n = sprint_OID((enum OID)i, buf, sizeof(buf));
        ASSERT_GT(n, 0);
        EXPECT_EQ((size_t)n, strlen(buf));
    }

    const u8 rsa[] = { 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01 };
    char buf[64];
    EXPECT_EQ(sprint_oid(rsa, sizeof(rsa), buf, sizeof(buf)), 20);
    EXPECT_STREQ(buf, "1.2.840.113549.1.1.1");
    EXPECT_EQ(sprint_oid(rsa, sizeof(rsa), buf, 10), -ENOBUFS);
    EXPECT_EQ(sprint_oid(rsa, sizeof(rsa), buf, 20), -ENOBUFS); // no room for the NUL
    const u8 cut[] = { 0x2a, 0x86 };
    EXPECT_EQ(sprint_oid(cut, sizeof(cut), buf, sizeof(buf)), -EBADMSG);
    EXPECT_STREQ(buf, "1.2(bad)");
    EXPECT_EQ(sprint_oid(cut, 0, buf, sizeof(buf)), -EBADMSG);
    EXPECT_STREQ(buf, "(bad)");
}

} // namespace
