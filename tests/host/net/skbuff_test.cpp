// Socket buffers against a byte-array model: random sequences of edits,
// clones and copies on linear, paged and frag-list packets must read back
// as the model says, keep their invariants and free exactly what they took.
#include "skb_fixture.h"
#include <norix/scatterlist.h>
#include <norix/byteorder.h>
#include <norix/slab.h>

#include <random>

namespace {

void expect_invariants(const struct sk_buff *skb)
{
    ASSERT_LE(skb->head, skb->data);
    ASSERT_LE(skb->data, skb->tail);
    ASSERT_LE(skb->tail, skb->end);
    ASSERT_EQ(skb_headlen(skb), (unsigned)(skb->tail - skb->data));
    unsigned paged = 0;
    for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
        paged += skb_frag_size(&skb_shinfo(skb)->frags[i]);
    const struct sk_buff *m;
    for (m = skb_shinfo(skb)->frag_list; m; m = m->next)
        paged += m->len;
    ASSERT_EQ(skb->data_len, paged);
}

enum Shape { LINEAR, FRAGS, FRAG_LIST };

struct Packet {
    struct sk_buff *skb;
    std::vector<u8> model;
};

Packet make_packet(Shape shape, unsigned seed)
{
    Packet p;
    p.model = pattern(120, seed);
    p.skb = linear_skb(p.model);
    if (shape != LINEAR) {
        for (int i = 0; i < 3; i++) {
            auto part = pattern(300 + 77 * i, seed + i + 1);
            add_frag(p.skb, part, 13 * i + 1);
            p.model.insert(p.model.end(), part.begin(), part.end());
        }
    }
    if (shape == FRAG_LIST) {
        for (int i = 0; i < 2; i++) {
            auto part = pattern(200 + 50 * i, seed + 10 + i);
            struct sk_buff *member = linear_skb(part, 32, 0);
            auto fpart = pattern(90, seed + 20 + i);
            add_frag(member, fpart);
            part.insert(part.end(), fpart.begin(), fpart.end());
            add_frag_list(p.skb, member);
            p.model.insert(p.model.end(), part.begin(), part.end());
        }
    }
    return p;
}

void copy_in(void *dst, const std::vector<u8> &bytes)
{
    if (!bytes.empty())
        memcpy(dst, bytes.data(), bytes.size());
}

// Make the head writable the way callers must before writing into it.
void make_writable(struct sk_buff *skb) { ASSERT_EQ(skb_unclone(skb, GFP_ATOMIC), 0); }

void run_sequence(Shape shape, unsigned seed)
{
    std::mt19937 rng(seed);
    Packet p = make_packet(shape, seed);
    // Clones taken along the way, each with the bytes it held when taken:
    // no later edit of the original may show through.
    std::vector<Packet> clones;

    for (int step = 0; step < 60; step++) {
        struct sk_buff *skb = p.skb;
        auto &m = p.model;
        unsigned r = rng() % 11;
        SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step << " op " << r);
        switch (r) {
        case 0: { // put at the tail of a linear packet
            if (skb_is_nonlinear(skb))
                break;
            make_writable(skb);
            unsigned n = rng() % 40;
            if ((int)n > skb_tailroom(skb))
                ASSERT_EQ(pskb_expand_head(skb, 0, n, GFP_ATOMIC), 0);
            auto add = pattern(n, rng());
            copy_in(skb_put(skb, n), add);
            m.insert(m.end(), add.begin(), add.end());
            break;
        }
        case 1: { // push a header
            make_writable(skb);
            unsigned n = rng() % 80;
            if (n > skb_headroom(skb))
                ASSERT_EQ(skb_cow_head(skb, n), 0);
            auto add = pattern(n, rng());
            copy_in(skb_push(skb, n), add);
            m.insert(m.begin(), add.begin(), add.end());
            break;
        }
        case 2: { // pull what is linear
            unsigned n = rng() % (skb_headlen(skb) + 1);
            ASSERT_NE(skb_pull(skb, n), nullptr);
            m.erase(m.begin(), m.begin() + n);
            break;
        }
        case 3: { // make bytes linear, possibly reaching into the frag list
            unsigned n = rng() % (skb->len + 1);
            ASSERT_TRUE(pskb_may_pull(skb, n));
            ASSERT_GE(skb_headlen(skb), n);
            break;
        }
        case 4: { // trim
            unsigned n = rng() % (skb->len + 1);
            ASSERT_EQ(pskb_trim(skb, n), 0);
            m.resize(std::min<size_t>(m.size(), n));
            break;
        }
        case 5: { // clone
            struct sk_buff *c = skb_clone(skb, GFP_ATOMIC);
            ASSERT_NE(c, nullptr);
            clones.push_back({c, m});
            break;
        }
        case 6: { // drop the oldest clone
            if (clones.empty())
                break;
            EXPECT_EQ(skb_bytes(clones.front().skb), clones.front().model);
            kfree_skb(clones.front().skb);
            clones.erase(clones.begin());
            break;
        }
        case 7: { // replace by a full copy or a linear-part copy
            struct sk_buff *n;
            switch (rng() % 3) {
            case 0:
                n = skb_copy(skb, GFP_ATOMIC);
                break;
            case 1:
                n = pskb_copy(skb, GFP_ATOMIC);
                break;
            default:
                n = skb_copy_expand(skb, rng() % 100, rng() % 100, GFP_ATOMIC);
                break;
            }
            ASSERT_NE(n, nullptr);
            consume_skb(skb);
            p.skb = n;
            break;
        }
        case 8: { // move the head
            ASSERT_EQ(pskb_expand_head(skb, rng() % 70, rng() % 70, GFP_ATOMIC), 0);
            break;
        }
        case 9: { // overwrite bytes anywhere: fragments are shared with
                  // clones, so only without any
            if (!clones.empty() || !skb->len)
                break;
            make_writable(skb);
            unsigned off = rng() % skb->len;
            unsigned n = rng() % (skb->len - off + 1);
            auto bytes = pattern(n, rng());
            ASSERT_EQ(skb_store_bits(skb, off, bytes.data(), n), 0);
            std::copy(bytes.begin(), bytes.end(), m.begin() + off);
            break;
        }
        case 10: { // linearise
            ASSERT_EQ(skb_linearize(skb), 0);
            ASSERT_FALSE(skb_is_nonlinear(skb));
            break;
        }
        }
        skb = p.skb;
        expect_invariants(skb);
        ASSERT_EQ(skb->len, m.size());
        ASSERT_EQ(skb_bytes(skb), m);
        ASSERT_EQ(0, memcmp(skb->data, m.data(), skb_headlen(skb)));
    }
    for (auto &c : clones) {
        EXPECT_EQ(skb_bytes(c.skb), c.model);
        kfree_skb(c.skb);
    }
    kfree_skb(p.skb);
}

TEST_F(SkbTest, EditSequencesMatchTheByteModel)
{
    for (Shape shape : {LINEAR, FRAGS, FRAG_LIST})
        for (unsigned seed = 1; seed <= 40; seed++)
            run_sequence(shape, seed * 3 + shape);
}

TEST_F(SkbTest, HeadSizesComeFromTheRightCache)
{
    struct sk_buff *small = alloc_skb(0, GFP_KERNEL);
    EXPECT_EQ(skb_end_offset(small), SKB_SMALL_HEAD_HEADROOM);
    EXPECT_EQ(small->truesize, SKB_TRUESIZE(SKB_SMALL_HEAD_HEADROOM));
    EXPECT_EQ(small->len, 0u);
    EXPECT_EQ(small->mac_header, SKB_HDR_UNSET);
    EXPECT_EQ(small->transport_header, SKB_HDR_UNSET);
    EXPECT_EQ(refcount_read(&small->users), 1u);
    // One byte more than the small head holds goes to the general
    // allocator, rounded to its bucket.
    struct sk_buff *big = alloc_skb(SKB_SMALL_HEAD_HEADROOM + 1, GFP_KERNEL);
    unsigned bucket = kmalloc_size_roundup(skb_head_size(SKB_SMALL_HEAD_HEADROOM + 1));
    EXPECT_EQ(skb_end_offset(big), bucket - SKB_SHINFO_SIZE);
    kfree_skb(small);
    kfree_skb(big);
}

TEST_F(SkbTest, PutUpToEndAndPullBounds)
{
    struct sk_buff *skb = alloc_skb(100, GFP_KERNEL);
    skb_put(skb, skb_tailroom(skb));
    EXPECT_EQ(skb->tail, skb->end);
    EXPECT_EQ(skb_pull(skb, skb->len + 1), nullptr);
    unsigned len = skb->len;
    EXPECT_EQ(skb->len, len);
    EXPECT_NE(skb_pull(skb, skb->len), nullptr);
    EXPECT_EQ(skb->len, 0u);
    kfree_skb(skb);
}

TEST_F(SkbTest, CopyBitsReachesHeadroomAndRefusesPastTheEnd)
{
    auto bytes = pattern(50, 3);
    struct sk_buff *skb = linear_skb(bytes, 16);
    memset(skb->head, 0xAB, 16);
    u8 buf[80];
    EXPECT_EQ(skb_copy_bits(skb, -4, buf, 54), 0);
    EXPECT_EQ(buf[0], 0xAB);
    EXPECT_EQ(0, memcmp(buf + 4, bytes.data(), 50));
    EXPECT_EQ(skb_copy_bits(skb, 10, buf, 41), -EFAULT);
    EXPECT_EQ(skb_store_bits(skb, 49, buf, 2), -EFAULT);
    kfree_skb(skb);
}

TEST_F(SkbTest, FastClonePairIsFreedOnceInEitherOrder)
{
    for (int order = 0; order < 2; order++) {
        struct sk_buff *skb = alloc_skb_fclone(100, GFP_KERNEL);
        struct sk_buff_fclones *pair = container_of(skb, struct sk_buff_fclones, skb1);
        struct sk_buff *c1 = skb_clone(skb, GFP_ATOMIC);
        EXPECT_EQ(c1, &pair->skb2) << "the first clone needs no allocation";
        EXPECT_EQ(c1->fclone, SKB_FCLONE_CLONE);
        struct sk_buff *c2 = skb_clone(skb, GFP_ATOMIC);
        EXPECT_EQ(c2->fclone, SKB_FCLONE_UNAVAILABLE);
        EXPECT_TRUE(skb_cloned(skb));
        if (order) {
            kfree_skb(skb);
            kfree_skb(c2);
            kfree_skb(c1);
        } else {
            kfree_skb(c1);
            kfree_skb(c2);
            kfree_skb(skb);
        }
    }
}

TEST_F(SkbTest, ClonesShareTheHeadUntilOneIsMadePrivate)
{
    auto bytes = pattern(64, 9);
    struct sk_buff *skb = linear_skb(bytes);
    add_frag(skb, pattern(100, 10));
    struct sk_buff *c = skb_clone(skb, GFP_ATOMIC);
    EXPECT_EQ(c->head, skb->head);
    EXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 2);
    ASSERT_EQ(pskb_expand_head(skb, 0, 0, GFP_ATOMIC), 0);
    EXPECT_NE(c->head, skb->head);
    EXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 1);
    skb->data[0] ^= 0xFF;
    EXPECT_EQ(c->data[0], bytes[0]) << "the clone's view must not change";
    // The fragment page is now referenced by both heads.
    EXPECT_EQ(page_count(skb_frag_page(&skb_shinfo(c)->frags[0])), 2);
    kfree_skb(skb);
    kfree_skb(c);
}

TEST_F(SkbTest, PayloadOnlyReferenceLeavesHeaderUnshared)
{
    struct sk_buff *skb = alloc_skb(100, GFP_KERNEL);
    struct sk_buff *c = skb_clone(skb, GFP_ATOMIC);
    EXPECT_TRUE(skb_header_cloned(skb));
    // The clone promises not to look at the headers.
    c->nohdr = 1;
    atomic_add(1 << SKB_DATAREF_SHIFT, &skb_shinfo(skb)->dataref);
    EXPECT_FALSE(skb_header_cloned(skb));
    EXPECT_TRUE(skb_cloned(skb));
    kfree_skb(c);
    EXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 1);
    kfree_skb(skb);
}

TEST_F(SkbTest, PullTailAcrossFragmentsAndFragList)
{
    Packet p = make_packet(FRAG_LIST, 5);
    struct sk_buff *skb = p.skb;
    unsigned f0 = skb_frag_size(&skb_shinfo(skb)->frags[0]);
    // Ends inside the second fragment: the first goes, the second shrinks.
    ASSERT_NE(__pskb_pull_tail(skb, f0 + 10), nullptr);
    EXPECT_EQ(skb_shinfo(skb)->nr_frags, 2);
    EXPECT_EQ(skb_frag_size(&skb_shinfo(skb)->frags[0]), 377u - 10);
    EXPECT_EQ(skb_bytes(skb), p.model);
    // Eat the fragments, the first member whole and part of a shared
    // second one: the part-eaten member is replaced by a clone.
    struct sk_buff *first = skb_shinfo(skb)->frag_list;
    struct sk_buff *second = first->next;
    struct sk_buff *held = skb_get(second);
    unsigned rest = skb->data_len - second->len + 5;
    ASSERT_NE(__pskb_pull_tail(skb, rest), nullptr);
    EXPECT_NE(skb_shinfo(skb)->frag_list, second);
    EXPECT_EQ(skb_shinfo(skb)->frag_list->len, second->len - 5);
    EXPECT_EQ(skb_bytes(skb), p.model);
    expect_invariants(skb);
    kfree_skb(held);
    kfree_skb(skb);
}

TEST_F(SkbTest, TrimBelowLinearPartDropsPagesAndResetsTruesize)
{
    Packet p = make_packet(FRAGS, 7);
    ASSERT_EQ(pskb_trim(p.skb, 50), 0);
    EXPECT_EQ(skb_shinfo(p.skb)->nr_frags, 0);
    EXPECT_EQ(p.skb->truesize, SKB_TRUESIZE(skb_end_offset(p.skb)));
    p.model.resize(50);
    EXPECT_EQ(skb_bytes(p.skb), p.model);
    kfree_skb(p.skb);
}

TEST_F(SkbTest, PadOfACloneReallocates)
{
    struct sk_buff *skb = linear_skb(pattern(20, 1), 0, 200);
    struct sk_buff *c = skb_clone(skb, GFP_ATOMIC);
    unsigned char *old_head = skb->head;
    ASSERT_EQ(__skb_pad(skb, 40, false), 0);
    EXPECT_NE(skb->head, old_head);
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(skb->data[20 + i], 0);
    EXPECT_EQ(skb->len, 20u);
    kfree_skb(c);
    EXPECT_EQ(skb_put_padto(skb, 60), 0);
    EXPECT_EQ(skb->len, 60u);
    kfree_skb(skb);
}

TEST_F(SkbTest, CopyExpandKeepsTheNearestHeadroomBytes)
{
    struct sk_buff *skb = linear_skb(pattern(30, 2), 40);
    for (int i = 0; i < 40; i++)
        skb->head[i] = (u8)i;
    skb->network_header = skb_headroom(skb);
    struct sk_buff *n = skb_copy_expand(skb, 8, 0, GFP_ATOMIC);
    EXPECT_EQ(skb_headroom(n), 8u);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(n->head[i], 32 + i);
    EXPECT_EQ(n->network_header, 8) << "header offsets follow the data";
    kfree_skb(n);
    kfree_skb(skb);
}

TEST_F(SkbTest, RxSkbGrowsTruesizeOnExpand)
{
    struct sk_buff *skb = alloc_skb(100, GFP_KERNEL);
    unsigned before = skb->truesize, end_before = skb_end_offset(skb);
    ASSERT_EQ(pskb_expand_head(skb, 512, 0, GFP_ATOMIC), 0);
    EXPECT_EQ(skb->truesize - before, skb_end_offset(skb) - end_before);
    kfree_skb(skb);
}

struct TraceLog {
    int drops = 0, consumes = 0;
    enum skb_drop_reason last = SKB_NOT_DROPPED_YET;
} trace_log;

void on_drop(struct sk_buff *, void *, enum skb_drop_reason reason)
{
    trace_log.drops++;
    trace_log.last = reason;
}
void on_consume(struct sk_buff *, void *) { trace_log.consumes++; }

TEST_F(SkbTest, FreesReportDropsAndConsumesOnTheLastReference)
{
    skb_trace_probes = {on_drop, on_consume};
    trace_log = {};
    struct sk_buff *skb = alloc_skb(10, GFP_KERNEL);
    skb_get(skb);
    kfree_skb_reason(skb, SKB_DROP_REASON_NOMEM);
    EXPECT_EQ(trace_log.drops, 0) << "a shared skb only loses a reference";
    kfree_skb_reason(skb, SKB_DROP_REASON_NOMEM);
    EXPECT_EQ(trace_log.drops, 1);
    EXPECT_EQ(trace_log.last, SKB_DROP_REASON_NOMEM);
    kfree_skb_reason(alloc_skb(10, GFP_KERNEL), SKB_CONSUMED);
    EXPECT_EQ(trace_log.drops, 1);
    EXPECT_EQ(trace_log.consumes, 1);
    // A list: every member reported, descriptors returned in bulk.
    struct sk_buff *list = nullptr;
    for (int i = 0; i < 40; i++) {
        struct sk_buff *s = alloc_skb(10, GFP_KERNEL);
        s->next = list;
        list = s;
    }
    kfree_skb_list_reason(list, SKB_DROP_REASON_QUEUE_PURGE);
    EXPECT_EQ(trace_log.drops, 41);
    skb_trace_probes = {};
}

TEST_F(SkbTest, DropReasonNamesAndSubsystems)
{
    EXPECT_STREQ(skb_drop_reason_name(SKB_CONSUMED), "CONSUMED");
    EXPECT_STREQ(skb_drop_reason_name(SKB_DROP_REASON_NOT_SPECIFIED), "NOT_SPECIFIED");
    EXPECT_STREQ(skb_drop_reason_name(SKB_DROP_REASON_CPU_BACKLOG), "CPU_BACKLOG");
    EXPECT_STREQ(skb_drop_reason_name(SKB_DROP_REASON_QUEUE_PURGE), "QUEUE_PURGE");
    EXPECT_STREQ(skb_drop_reason_name(SKB_DROP_REASON_MAX), "MAX");
    EXPECT_EQ(drop_reasons_core.n_reasons, 79u);
    static const char *const mine[] = {"A", "B"};
    static const struct drop_reason_list list = {mine, 2};
    drop_reasons_register_subsys(SKB_DROP_REASON_SUBSYS_CORE, &list);
    drop_reasons_register_subsys(SKB_DROP_REASON_SUBSYS_NUM, &list);
    EXPECT_EQ(drop_reasons_by_subsys[0], &drop_reasons_core);
    drop_reasons_register_subsys(SKB_DROP_REASON_SUBSYS_OPENVSWITCH, &list);
    EXPECT_STREQ(skb_drop_reason_name((3u << SKB_DROP_REASON_SUBSYS_SHIFT) | 1), "B");
    drop_reasons_unregister_subsys(SKB_DROP_REASON_SUBSYS_OPENVSWITCH);
    EXPECT_EQ(skb_drop_reason_name((3u << SKB_DROP_REASON_SUBSYS_SHIFT) | 1), nullptr);
}

TEST_F(SkbTest, AllocWithFragsLimits)
{
    int err = 0;
    struct sk_buff *skb = alloc_skb_with_frags(64, 16 * PAGE_SIZE, 0, &err, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb_shinfo(skb)->nr_frags, 16);
    kfree_skb(skb);
    EXPECT_EQ(alloc_skb_with_frags(64, 17 * PAGE_SIZE, 0, &err, GFP_KERNEL), nullptr);
    EXPECT_EQ(err, -ENOBUFS);
    EXPECT_EQ(alloc_skb_with_frags(64, 18 * PAGE_SIZE, 0, &err, GFP_KERNEL), nullptr);
    EXPECT_EQ(err, -EMSGSIZE);
}

// Checksums over scattered bytes equal the sum of the same bytes in one
// piece, at every start offset, odd ones included.
TEST_F(SkbTest, ScatteredChecksumsEqualTheLinearSum)
{
    for (Shape shape : {FRAGS, FRAG_LIST}) {
        Packet p = make_packet(shape, 11);
        std::vector<u8> copy(p.model.size());
        for (int off : {0, 1, 119, 120, 121, 300, 421, 797}) {
            for (int len : {0, 1, 2, 3, 333, (int)p.model.size() - off}) {
                if (off + len > (int)p.model.size())
                    continue;
                __wsum want = csum_partial(p.model.data() + off, len, 0);
                __wsum got = skb_checksum(p.skb, off, len, 0);
                EXPECT_EQ(csum_fold(got), csum_fold(want)) << "shape " << shape << " off " << off << " len " << len;
                __wsum copied = skb_copy_and_csum_bits(p.skb, off, copy.data(), len);
                // The copying sum starts from all ones: zero may come out
                // as either of its two forms.
                if (len)
                    EXPECT_EQ(csum_fold(copied), csum_fold(want));
                EXPECT_EQ(0, memcmp(copy.data(), p.model.data() + off, len));
            }
        }
        kfree_skb(p.skb);
    }
}

TEST_F(SkbTest, ChecksumStateFollowsPullsAndTrims)
{
    Packet p = make_packet(FRAGS, 4);
    struct sk_buff *skb = p.skb;
    skb->ip_summed = CHECKSUM_COMPLETE;
    skb->csum = csum_partial(p.model.data(), p.model.size(), 0);
    skb_pull_rcsum(skb, 14);
    EXPECT_EQ(csum_fold(skb->csum), csum_fold(csum_partial(p.model.data() + 14, p.model.size() - 14, 0)));
    ASSERT_EQ(pskb_trim_rcsum(skb, 501), 0);
    EXPECT_EQ(csum_fold(skb->csum), csum_fold(csum_partial(p.model.data() + 14, 501, 0)));
    // A partial checksum whose field would be cut is refused.
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = skb_headroom(skb) + 20;
    skb->csum_offset = 16;
    EXPECT_EQ(pskb_trim_rcsum(skb, 30), -EINVAL);
    // Pulling past the checksum start degrades it.
    skb_pull_rcsum(skb, 21);
    EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
    kfree_skb(skb);
}

TEST_F(SkbTest, SoftwareVerificationRecordsTheSum)
{
    // A 4-byte block whose checksum field makes the whole sum to 0.
    struct sk_buff *skb = linear_skb({0x12, 0x34, 0, 0});
    __sum16 c = csum_fold(csum_partial(skb->data, 4, 0));
    memcpy(skb->data + 2, &c, 2);
    skb->ip_summed = CHECKSUM_NONE;
    EXPECT_EQ(__skb_checksum_complete(skb), 0);
    EXPECT_EQ(skb->ip_summed, CHECKSUM_COMPLETE);
    EXPECT_TRUE(skb->csum_complete_sw);
    EXPECT_TRUE(skb->csum_valid);
    skb->data[0] ^= 1;
    EXPECT_NE(__skb_checksum_complete(skb), 0);
    EXPECT_FALSE(skb->csum_valid);
    kfree_skb(skb);
}

TEST_F(SkbTest, PartialChecksumSetBounds)
{
    struct sk_buff *skb = linear_skb(pattern(60, 1));
    EXPECT_TRUE(skb_partial_csum_set(skb, 20, 16));
    EXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
    EXPECT_EQ(skb->transport_header, skb->csum_start);
    skb->ip_summed = CHECKSUM_NONE;
    EXPECT_FALSE(skb_partial_csum_set(skb, 50, 9)) << "field past the linear part";
    EXPECT_FALSE(skb_partial_csum_set(skb, 0xFFFF - skb_headroom(skb), 0)) << "start 0xFFFF";
    EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
    kfree_skb(skb);
}

TEST_F(SkbTest, ChecksumSetupFindsTransportFields)
{
    // IPv4 + UDP, and an IPv4 fragment.
    std::vector<u8> ip4(20 + 8 + 4, 0);
    ip4[0] = 0x45;
    ip4[9] = 17;
    struct sk_buff *skb = linear_skb(ip4);
    skb->protocol = cpu_to_be16(0x0800);
    skb_reset_network_header(skb);
    EXPECT_EQ(skb_checksum_setup(skb, true), 0);
    EXPECT_EQ(skb_checksum_start_offset(skb), 20);
    EXPECT_EQ(skb->csum_offset, 6);
    skb->data[6] = 0x20; // more fragments
    skb->ip_summed = CHECKSUM_NONE;
    EXPECT_EQ(skb_checksum_setup(skb, false), -EPROTO);
    kfree_skb(skb);

    // IPv6 with hop-by-hop and routing headers before TCP.
    std::vector<u8> ip6(40 + 8 + 16 + 20, 0);
    ip6[0] = 0x60;
    ip6[4] = 0;
    ip6[5] = 8 + 16 + 20;
    ip6[6] = 0;      // hop-by-hop
    ip6[40] = 43;    // then routing
    ip6[41] = 0;     // 8 bytes
    ip6[48] = 6;     // then TCP
    ip6[49] = 1;     // 16 bytes
    ip6[64 + 12] = 0x50;
    skb = linear_skb(ip6);
    skb->protocol = cpu_to_be16(0x86DD);
    skb_reset_network_header(skb);
    EXPECT_EQ(skb_checksum_setup(skb, true), 0);
    EXPECT_EQ(skb_checksum_start_offset(skb), 64);
    EXPECT_EQ(skb->csum_offset, 16);
    kfree_skb(skb);
}

TEST_F(SkbTest, ScatterlistEntriesFollowThePieces)
{
    struct scatterlist sg[8];
    struct sk_buff *lin = linear_skb(pattern(100, 1));
    sg_init_table(sg, 8);
    EXPECT_EQ(skb_to_sgvec(lin, sg, 0, 100), 1);
    EXPECT_TRUE(sg_is_last(&sg[0]));
    kfree_skb(lin);

    Packet p = make_packet(FRAG_LIST, 2);
    sg_init_table(sg, 8);
    // linear + 3 fragments + 2 members of (linear + fragment)
    EXPECT_EQ(skb_to_sgvec(p.skb, sg, 0, p.skb->len), 8);
    sg_init_table(sg, 8);
    EXPECT_EQ(skb_to_sgvec(p.skb, sg, 130, 10), 1);
    EXPECT_EQ(sg[0].length, 10u);
    EXPECT_EQ(sg[0].offset, 1u + 10);
    // A list too short for the packet.
    struct scatterlist small[3];
    sg_init_table(small, 3);
    EXPECT_EQ(skb_to_sgvec(p.skb, small, 0, p.skb->len), -EMSGSIZE);
    kfree_skb(p.skb);
}

} // namespace
