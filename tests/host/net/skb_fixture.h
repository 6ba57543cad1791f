#pragma once
// Builders for socket buffers of the three shapes (linear, page fragments,
// frag list) over the fake page allocator, and a byte-array reader.
#include <norix/skbuff.h>
#include <norix/gfp.h>
#include <norix/mm.h>
#include <host/layer.h>
#include "../slab/fake_pages.h"

#include <gtest/gtest.h>
#include <vector>
#include <cstring>

// What the packet holds, read through skb_copy_bits.
inline std::vector<u8> skb_bytes(const struct sk_buff *skb)
{
    std::vector<u8> out(skb->len);
    EXPECT_EQ(skb_copy_bits(skb, 0, out.data(), skb->len), 0);
    return out;
}

inline std::vector<u8> pattern(size_t n, unsigned seed)
{
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (u8)(seed * 131 + i * 7 + (i >> 8));
    return v;
}

// A linear packet of `bytes` with `headroom` reserved in front.
inline struct sk_buff *linear_skb(const std::vector<u8> &bytes, int headroom = 64, int tailroom = 64)
{
    struct sk_buff *skb = alloc_skb(headroom + bytes.size() + tailroom, GFP_KERNEL);
    skb_reserve(skb, headroom);
    if (!bytes.empty())
        skb_put_data(skb, bytes.data(), bytes.size());
    return skb;
}

// Append `bytes` as one page fragment at page offset `off`.
inline void add_frag(struct sk_buff *skb, const std::vector<u8> &bytes, unsigned off = 100)
{
    struct page *page = alloc_page(GFP_KERNEL);
    memcpy((u8 *)page_address(page) + off, bytes.data(), bytes.size());
    skb_add_rx_frag(skb, skb_shinfo(skb)->nr_frags, page, off, bytes.size(), PAGE_SIZE);
}

// Chain `member` at the end of the frag list.
inline void add_frag_list(struct sk_buff *skb, struct sk_buff *member)
{
    struct sk_buff **p = &skb_shinfo(skb)->frag_list;
    while (*p)
        p = &(*p)->next;
    *p = member;
    member->next = nullptr;
    skb->len += member->len;
    skb->data_len += member->len;
    skb->truesize += member->truesize;
}

// Each test starts with fresh pages and caches and ends with nothing
// allocated: every leak or double free shows as a count.
class SkbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_pages_init();
        static bool caches = (skb_init(), true);
        (void)caches;
        base_allocs = host_live_allocs();
    }
    void TearDown() override
    {
        EXPECT_EQ(host_live_allocs(), base_allocs) << "slab objects leaked or freed twice";
        EXPECT_EQ(fake_pages_used(), 0) << "pages leaked";
    }
    long base_allocs = 0;
};
