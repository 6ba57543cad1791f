// Internet checksums over scattered packets: the linear part, fragments
// and frag list are summed in order, a block starting at an odd offset
// joining with its bytes rotated; plus verification, checksum-keeping
// pulls and trims, offload set-up, and ranges as scatterlists.
#define pr_fmt(fmt) "skbuff: " fmt
#include <norix/skbuff.h>
#include <norix/netdevice.h>
#include <norix/highmem.h>
#include <norix/mm.h>
#include <norix/printk.h>
#include <norix/scatterlist.h>
#include <norix/byteorder.h>
#include <norix/ratelimit.h>


bool net_ratelimit(void);
void netdev_rx_csum_fault(struct net_device *dev, struct sk_buff *skb);

static __wsum csum_partial_ext(const void *buff, int len, __wsum sum) { return csum_partial(buff, len, sum); }

static __wsum csum_block_add_ext(__wsum csum, __wsum csum2, int offset, int len)
{
    return csum_block_add(csum, csum2, offset);
}

static const struct skb_checksum_ops default_csum_ops = {csum_partial_ext, csum_block_add_ext};

static __wsum warn_crc32c_csum_update(const void *buff, int len, __wsum sum)
{
    if (net_ratelimit())
        pr_warn("%s: attempt to compute crc32c without libcrc32c.ko\n", __func__);
    return 0;
}

static __wsum warn_crc32c_csum_combine(__wsum csum, __wsum csum2, int offset, int len)
{
    if (net_ratelimit())
        pr_warn("%s: attempt to compute crc32c without libcrc32c.ko\n", __func__);
    return 0;
}

static const struct skb_checksum_ops default_crc32c_ops = {warn_crc32c_csum_update, warn_crc32c_csum_combine};
const struct skb_checksum_ops *crc32c_csum_stub = &default_crc32c_ops;

// Sum or copy-and-sum a fragment range page by page; `pos` is the offset
// of the range within the whole, for the odd-offset rotation.
template <bool Copy>
static __wsum frag_sum(const skb_frag_t *f, unsigned int foff, int copy, u8 *to, const struct skb_checksum_ops *ops)
{
    unsigned int poff = skb_frag_off(f) + foff;
    struct page *page = skb_frag_page(f) + poff / PAGE_SIZE;
    __wsum csum = 0;
    int pos = 0;
    poff %= PAGE_SIZE;
    while (copy) {
        unsigned int chunk = min_t(unsigned int, copy, PAGE_SIZE - poff);
        u8 *vaddr = (u8 *)kmap_local_page(page);
        __wsum c;
        if (Copy)
            c = csum_partial_copy_nocheck(vaddr + poff, to + pos, chunk);
        else
            c = ops->update(vaddr + poff, chunk, 0);
        kunmap_local(vaddr);
        csum = ops->combine(csum, c, pos, chunk);
        pos += chunk;
        copy -= chunk;
        poff = 0;
        page++;
    }
    return csum;
}

template <bool Copy>
static __wsum skb_sum(const struct sk_buff *skb, int offset, u8 *to, int len, __wsum csum,
                      const struct skb_checksum_ops *ops)
{
    int start = skb_headlen(skb);
    int i, copy = start - offset;
    struct sk_buff *frag_iter;
    int pos = 0;

    if (copy > 0) {
        if (copy > len)
            copy = len;
        if (Copy)
            csum = csum_partial_copy_nocheck(skb->data + offset, to, copy);
        else
            csum = ops->update(skb->data + offset, copy, csum);
        if ((len -= copy) == 0)
            return csum;
        offset += copy;
        pos = copy;
    }

    for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
        const skb_frag_t *frag = &skb_shinfo(skb)->frags[i];
        WARN_ON(start > offset + len);
        int end = start + skb_frag_size(frag);
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            __wsum csum2 = frag_sum<Copy>(frag, offset - start, copy, Copy ? to + pos : nullptr, ops);
            csum = ops->combine(csum, csum2, pos, copy);
            if (!(len -= copy))
                return csum;
            offset += copy;
            pos += copy;
        }
        start = end;
    }

    skb_walk_frags(skb, frag_iter) {
        WARN_ON(start > offset + len);
        int end = start + frag_iter->len;
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            __wsum csum2 = skb_sum<Copy>(frag_iter, offset - start, Copy ? to + pos : nullptr, copy, 0, ops);
            csum = ops->combine(csum, csum2, pos, copy);
            if ((len -= copy) == 0)
                return csum;
            offset += copy;
            pos += copy;
        }
        start = end;
    }
    BUG_ON(len);
    return csum;
}

__wsum __skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum, const struct skb_checksum_ops *ops)
{
    return skb_sum<false>(skb, offset, nullptr, len, csum, ops);
}

__wsum skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum)
{
    return __skb_checksum(skb, offset, len, csum, &default_csum_ops);
}

__wsum skb_copy_and_csum_bits(const struct sk_buff *skb, int offset, u8 *to, int len)
{
    return skb_sum<true>(skb, offset, to, len, 0, &default_csum_ops);
}

void skb_copy_and_csum_dev(const struct sk_buff *skb, u8 *to)
{
    long csstart;
    if (skb->ip_summed == CHECKSUM_PARTIAL)
        csstart = skb_checksum_start_offset(skb);
    else
        csstart = skb_headlen(skb);
    BUG_ON(csstart > skb_headlen(skb));

    skb_copy_from_linear_data(skb, to, csstart);
    __wsum csum = 0;
    if (csstart != skb->len)
        csum = skb_copy_and_csum_bits(skb, csstart, to + csstart, skb->len - csstart);
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        long csstuff = csstart + skb->csum_offset;
        *((__sum16 *)(to + csstuff)) = csum_fold(csum);
    }
}

__sum16 __skb_checksum_complete_head(struct sk_buff *skb, int len)
{
    __sum16 sum = csum_fold(skb_checksum(skb, 0, len, skb->csum));
    if (likely(!sum)) {
        if (unlikely(skb->ip_summed == CHECKSUM_COMPLETE) && !skb->csum_complete_sw)
            netdev_rx_csum_fault(skb->dev, skb);
    }
    if (!skb_shared(skb))
        skb->csum_valid = !sum;
    return sum;
}

__sum16 __skb_checksum_complete(struct sk_buff *skb)
{
    __wsum csum = skb_checksum(skb, 0, skb->len, 0);
    __sum16 sum = csum_fold(csum_add(skb->csum, csum));
    if (likely(!sum)) {
        if (unlikely(skb->ip_summed == CHECKSUM_COMPLETE) && !skb->csum_complete_sw)
            netdev_rx_csum_fault(skb->dev, skb);
    }
    if (!skb_shared(skb)) {
        skb->csum = csum;
        skb->ip_summed = CHECKSUM_COMPLETE;
        skb->csum_complete_sw = 1;
        skb->csum_valid = !sum;
    }
    return sum;
}

void *skb_pull_rcsum(struct sk_buff *skb, unsigned int len)
{
    unsigned char *data = skb->data;
    BUG_ON(len > skb->len);
    __skb_pull(skb, len);
    BUG_ON(skb->len < skb->data_len);
    skb_postpull_rcsum(skb, data, len);
    return skb->data;
}

int pskb_trim_rcsum_slow(struct sk_buff *skb, unsigned int len)
{
    if (skb->ip_summed == CHECKSUM_COMPLETE) {
        int delta = skb->len - len;
        skb->csum = csum_block_add(skb->csum, ~skb_checksum(skb, len, delta, 0), len);
    } else if (skb->ip_summed == CHECKSUM_PARTIAL) {
        int hdlen = (len > skb_headlen(skb)) ? skb_headlen(skb) : len;
        int offset = skb_checksum_start_offset(skb) + skb->csum_offset;
        if (offset + (int)sizeof(__sum16) > hdlen)
            return -EINVAL;
    }
    return __pskb_trim(skb, len);
}

struct sk_buff *skb_checksum_trimmed(struct sk_buff *skb, unsigned int transport_len,
                                     __sum16 (*skb_chkf)(struct sk_buff *skb))
{
    struct sk_buff *skb_chk;
    unsigned int offset = skb_transport_offset(skb);
    unsigned int len = offset + transport_len;

    if (skb->len < len)
        return nullptr;
    if (skb->len == len) {
        skb_chk = skb;
    } else {
        skb_chk = skb_clone(skb, GFP_ATOMIC);
        if (!skb_chk)
            return nullptr;
        if (pskb_trim_rcsum(skb_chk, len)) {
            kfree_skb(skb_chk);
            return nullptr;
        }
    }
    if (!pskb_may_pull(skb_chk, offset))
        goto err;
    {
        skb_pull_rcsum(skb_chk, offset);
        __sum16 ret = skb_chkf(skb_chk);
        skb_push_rcsum(skb_chk, offset);
        if (ret)
            goto err;
    }
    return skb_chk;
err:
    if (skb_chk != skb)
        kfree_skb(skb_chk);
    return nullptr;
}

bool skb_partial_csum_set(struct sk_buff *skb, u16 start, u16 off)
{
    u32 csum_end = (u32)start + (u32)off + sizeof(__sum16);
    u32 csum_start = skb_headroom(skb) + (u32)start;

    if (unlikely(csum_start >= U16_MAX || csum_end > skb_headlen(skb))) {
        if (net_ratelimit())
            pr_warn("bad partial csum: csum=%u/%u headroom=%u headlen=%u\n", start, off, skb_headroom(skb),
                    skb_headlen(skb));
        return false;
    }
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = csum_start;
    skb->csum_offset = off;
    skb->transport_header = csum_start;
    return true;
}

// Make at least `need` bytes linear, pulling up to `max` at once.
static int skb_maybe_pull_tail(struct sk_buff *skb, unsigned int need, unsigned int max)
{
    if (skb_headlen(skb) >= need)
        return 0;
    if (max > skb->len)
        max = skb->len;
    if (__pskb_pull_tail(skb, max - skb_headlen(skb)) == nullptr)
        return -ENOMEM;
    if (skb_headlen(skb) < need)
        return -EPROTO;
    return 0;
}

#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define NEXTHDR_HOP 0
#define NEXTHDR_ROUTING 43
#define NEXTHDR_FRAGMENT 44
#define NEXTHDR_AUTH 51
#define NEXTHDR_DEST 60
#define ETH_P_IP 0x0800
#define ETH_P_IPV6 0x86DD

static __sum16 *skb_checksum_setup_ip(struct sk_buff *skb, u8 proto, unsigned int off)
{
    int err;
    switch (proto) {
    case IPPROTO_TCP:
        err = skb_maybe_pull_tail(skb, off + 20, off + 60);
        if (!err && !skb_partial_csum_set(skb, off, 16))
            err = -EPROTO;
        return err ? (__sum16 *)ERR_PTR(err) : (__sum16 *)(skb_transport_header(skb) + 16);
    case IPPROTO_UDP:
        err = skb_maybe_pull_tail(skb, off + 8, off + 8);
        if (!err && !skb_partial_csum_set(skb, off, 6))
            err = -EPROTO;
        return err ? (__sum16 *)ERR_PTR(err) : (__sum16 *)(skb_transport_header(skb) + 6);
    }
    return (__sum16 *)ERR_PTR(-EPROTO);
}

static u32 csum_tcpudp_nofold_host(__be32 saddr, __be32 daddr, u32 len, u8 proto, __wsum sum)
{
    u8 ph[12];
    memcpy(ph, &saddr, 4);
    memcpy(ph + 4, &daddr, 4);
    ph[8] = 0;
    ph[9] = proto;
    ph[10] = len >> 8;
    ph[11] = len;
    return csum_partial(ph, 12, sum);
}

static int skb_checksum_setup_ipv4(struct sk_buff *skb, bool recalculate)
{
    int err = skb_maybe_pull_tail(skb, skb_network_offset(skb) + 20, skb_network_offset(skb) + 128);
    if (err < 0)
        return err;
    u8 *iph = skb_network_header(skb);
    u16 frag_off = (iph[6] << 8) | iph[7];
    if (frag_off & 0x3fff) // more fragments or a non-zero offset
        return -EPROTO;
    unsigned int off = (iph[0] & 0x0f) * 4;
    __sum16 *csum = skb_checksum_setup_ip(skb, iph[9], off);
    if (IS_ERR(csum))
        return PTR_ERR(csum);
    if (recalculate) {
        iph = skb_network_header(skb);
        __be32 saddr, daddr;
        memcpy(&saddr, iph + 12, 4);
        memcpy(&daddr, iph + 16, 4);
        *csum = ~csum_fold(csum_tcpudp_nofold_host(saddr, daddr, skb->len - off, iph[9], 0));
    }
    return 0;
}

static int skb_checksum_setup_ipv6(struct sk_buff *skb, bool recalculate)
{
    unsigned int off = 40;
    bool fragment = false, done = false;
    int err = skb_maybe_pull_tail(skb, skb_network_offset(skb) + off, skb_network_offset(skb) + 256);
    if (err < 0)
        return err;
    u8 *ip6h = skb_network_header(skb);
    u8 nexthdr = ip6h[6];
    unsigned int len = ((ip6h[4] << 8) | ip6h[5]) + 40;

    while (off <= len && !done) {
        switch (nexthdr) {
        case NEXTHDR_DEST:
        case NEXTHDR_HOP:
        case NEXTHDR_ROUTING: {
            err = skb_maybe_pull_tail(skb, off + 2, 256);
            if (err < 0)
                return err;
            u8 *hp = skb_network_header(skb) + off;
            nexthdr = hp[0];
            off += (hp[1] + 1) * 8;
            break;
        }
        case NEXTHDR_AUTH: {
            err = skb_maybe_pull_tail(skb, off + 12, 256);
            if (err < 0)
                return err;
            u8 *hp = skb_network_header(skb) + off;
            nexthdr = hp[0];
            off += (hp[1] + 2) * 4;
            break;
        }
        case NEXTHDR_FRAGMENT: {
            err = skb_maybe_pull_tail(skb, off + 8, 256);
            if (err < 0)
                return err;
            u8 *hp = skb_network_header(skb) + off;
            u16 fo = (hp[2] << 8) | hp[3];
            if (fo & 0xfff9) // offset or more-fragments
                fragment = true;
            nexthdr = hp[0];
            off += 8;
            break;
        }
        default:
            done = true;
            break;
        }
    }
    if (!done || fragment)
        return -EPROTO;
    __sum16 *csum = skb_checksum_setup_ip(skb, nexthdr, off);
    if (IS_ERR(csum))
        return PTR_ERR(csum);
    if (recalculate) {
        ip6h = skb_network_header(skb);
        *csum = ~csum_fold(__csum_ipv6_magic(ip6h + 8, ip6h + 24, skb->len - off, nexthdr, 0));
    }
    return 0;
}

int skb_checksum_setup(struct sk_buff *skb, bool recalculate)
{
    switch (be16_to_cpu(skb->protocol)) {
    case ETH_P_IP:
        return skb_checksum_setup_ipv4(skb, recalculate);
    case ETH_P_IPV6:
        return skb_checksum_setup_ipv6(skb, recalculate);
    }
    return -EPROTO;
}

void __skb_warn_lro_forwarding(const struct sk_buff *skb)
{
    if (net_ratelimit())
        pr_warn("%s: received packets cannot be forwarded while LRO is enabled\n", skb->dev->name);
}

// Finish a CHECKSUM_PARTIAL packet in software.
int skb_checksum_help(struct sk_buff *skb)
{
    if (skb->ip_summed != CHECKSUM_PARTIAL)
        return 0;
    int offset = skb_checksum_start_offset(skb);
    if (WARN_ON_ONCE(offset < 0 || offset >= (int)skb_headlen(skb)))
        return -EINVAL;
    __wsum csum = skb_checksum(skb, offset, skb->len - offset, 0);
    offset += skb->csum_offset;
    if (WARN_ON_ONCE(offset + sizeof(__sum16) > skb_headlen(skb)))
        return -EINVAL;
    int ret = skb_cow_head(skb, 0);
    if (ret)
        return ret;
    __sum16 folded = csum_fold(csum);
    if (!folded)
        folded = 0xffff;
    *(__sum16 *)(skb->data + offset) = folded;
    skb->ip_summed = CHECKSUM_NONE;
    return 0;
}

static int __skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len,
                          unsigned int recursion_level)
{
    int start = skb_headlen(skb);
    int i, copy = start - offset;
    struct sk_buff *frag_iter;
    int elt = 0;

    if (unlikely(recursion_level >= 24))
        return -EMSGSIZE;

    if (copy > 0) {
        if (copy > len)
            copy = len;
        sg_set_buf(sg, skb->data + offset, copy);
        elt++;
        if ((len -= copy) == 0)
            return elt;
        offset += copy;
    }

    for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
        WARN_ON(start > offset + len);
        skb_frag_t *frag = &skb_shinfo(skb)->frags[i];
        int end = start + skb_frag_size(frag);
        if ((copy = end - offset) > 0) {
            if (unlikely(elt && sg_is_last(&sg[elt - 1])))
                return -EMSGSIZE;
            if (copy > len)
                copy = len;
            sg_set_page(&sg[elt], skb_frag_page(frag), copy, skb_frag_off(frag) + offset - start);
            elt++;
            if (!(len -= copy))
                return elt;
            offset += copy;
        }
        start = end;
    }

    skb_walk_frags(skb, frag_iter) {
        WARN_ON(start > offset + len);
        int end = start + frag_iter->len;
        if ((copy = end - offset) > 0) {
            if (unlikely(elt && sg_is_last(&sg[elt - 1])))
                return -EMSGSIZE;
            if (copy > len)
                copy = len;
            int ret = __skb_to_sgvec(frag_iter, sg + elt, offset - start, copy, recursion_level + 1);
            if (unlikely(ret < 0))
                return ret;
            elt += ret;
            if ((len -= copy) == 0)
                return elt;
            offset += copy;
        }
        start = end;
    }
    BUG_ON(len);
    return elt;
}

int skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len)
{
    int nsg = __skb_to_sgvec(skb, sg, offset, len, 0);
    if (nsg <= 0)
        return nsg;
    sg_mark_end(&sg[nsg - 1]);
    return nsg;
}

int skb_to_sgvec_nomark(struct sk_buff *skb, struct scatterlist *sg, int offset, int len)
{
    return __skb_to_sgvec(skb, sg, offset, len, 0);
}
