// Socket buffer clones, copies and head moves: a clone shares the head
// and fragments; whoever writes into a shared head first makes it private.
#define pr_fmt(fmt) "skbuff: " fmt
#include <norix/skbuff.h>
#include <norix/netdevice.h>
#include <norix/dst.h>
#include <norix/slab.h>
#include <norix/mm.h>
#include <norix/printk.h>
#include <net/sock.h>


void tcp_wfree(struct sk_buff *skb);

static bool skb_is_rx_owned(const struct sk_buff *skb) { return !skb->sk || skb->destructor == sock_edemux; }

static bool skb_has_wmem_destructor(const struct sk_buff *skb)
{
    return skb->destructor == sock_wfree || skb->destructor == __sock_wfree || skb->destructor == tcp_wfree;
}

// User pages of zero-copy sends are only borrowed: copying them into
// kernel pages is the zero-copy engine's job, which is not built; such
// packets cannot be made here.
static bool skb_zcopy_user_pages(const struct sk_buff *skb)
{
    const struct skb_shared_info *sh = skb_shinfo(skb);
    return (sh->flags & SKBFL_ZEROCOPY_ENABLE) && sh->destructor_arg && !(sh->flags & SKBFL_DONT_ORPHAN);
}

void __copy_skb_header(struct sk_buff *n, const struct sk_buff *old)
{
    n->tstamp = old->tstamp;
    n->dev = old->dev;
    memcpy(n->cb, old->cb, sizeof(old->cb));
    n->_skb_refdst = old->_skb_refdst;
    if (n->_skb_refdst && !(n->_skb_refdst & 1UL))
        WARN_ONCE(!dst_hold_safe(skb_dst(n)), "dst reference on a dead route");
    if (n->_skb_refdst)
        n->slow_gro = 1;
    n->active_extensions = old->active_extensions;
    if (old->active_extensions) {
        n->extensions = old->extensions;
        refcount_inc(&old->extensions->refcnt);
    }
    n->_nfct = old->_nfct;
    n->queue_mapping = old->queue_mapping;
    memcpy(n->headers_start, old->headers_start, offsetof(struct sk_buff, headers_end) -
                                                     offsetof(struct sk_buff, headers_start));
}

void skb_copy_header(struct sk_buff *n, const struct sk_buff *old)
{
    __copy_skb_header(n, old);
    skb_shinfo(n)->gso_size = skb_shinfo(old)->gso_size;
    skb_shinfo(n)->gso_segs = skb_shinfo(old)->gso_segs;
    skb_shinfo(n)->gso_type = skb_shinfo(old)->gso_type;
}

// Steps 3 and 4 of a clone: fill n from skb and count the new sharer.
static struct sk_buff *__skb_clone(struct sk_buff *n, struct sk_buff *skb)
{
    n->next = n->prev = nullptr;
    n->sk = nullptr;
    __copy_skb_header(n, skb);
    n->len = skb->len;
    n->data_len = skb->data_len;
    n->mac_len = skb->mac_len;
    n->hdr_len = skb->nohdr ? skb_headroom(skb) : skb->hdr_len;
    n->cloned = 1;
    n->nohdr = 0;
    n->peeked = 0;
    n->pfmemalloc = skb->pfmemalloc;
    n->pp_recycle = skb->pp_recycle;
    n->head_frag = skb->head_frag;
    n->destructor = nullptr;
    n->tail = skb->tail;
    n->end = skb->end;
    n->head = skb->head;
    n->data = skb->data;
    n->truesize = skb->truesize;
    refcount_set(&n->users, 1);
    atomic_inc(&skb_shinfo(skb)->dataref);
    skb->cloned = 1;
    return n;
}

struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t gfp_mask)
{
    struct sk_buff_fclones *fclones = container_of(skb, struct sk_buff_fclones, skb1);
    struct sk_buff *n;

    if (skb_zcopy_user_pages(skb))
        return nullptr;

    if (skb->fclone == SKB_FCLONE_ORIG && refcount_read(&fclones->fclone_ref) == 1) {
        n = &fclones->skb2;
        // Only the owner of skb1 gets here: no other holder can race.
        refcount_set(&fclones->fclone_ref, 2);
        n->fclone = SKB_FCLONE_CLONE;
    } else {
        if (skb_pfmemalloc(skb))
            gfp_mask |= __GFP_MEMALLOC;
        n = (struct sk_buff *)kmem_cache_alloc(skbuff_cache, gfp_mask);
        if (!n)
            return nullptr;
        n->fclone = SKB_FCLONE_UNAVAILABLE;
    }
    return __skb_clone(n, skb);
}

struct sk_buff *skb_clone_sk(struct sk_buff *skb)
{
    struct sock *sk = skb->sk;
    if (!sk || !sock_take_ref_unless_dead(sk))
        return nullptr;
    struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
    if (!clone) {
        sock_put(sk);
        return nullptr;
    }
    clone->sk = sk;
    clone->destructor = sock_efree;
    return clone;
}

struct sk_buff *skb_morph(struct sk_buff *dst, struct sk_buff *src)
{
    skb_release_head_state(dst);
    if (likely(dst->head))
        skb_release_data(dst, SKB_CONSUMED, false);
    return __skb_clone(dst, src);
}

void skb_headers_offset_update(struct sk_buff *skb, int off)
{
    if (skb->ip_summed == CHECKSUM_PARTIAL)
        skb->csum_start += off;
    skb->transport_header += off;
    skb->network_header += off;
    if (skb_mac_header_was_set(skb))
        skb->mac_header += off;
    skb->inner_transport_header += off;
    skb->inner_network_header += off;
    skb->inner_mac_header += off;
}

void skb_clone_fraglist(struct sk_buff *skb)
{
    struct sk_buff *list;
    skb_walk_frags(skb, list)
        skb_get(list);
}

static void skb_free_new_head(void *data, unsigned int size)
{
    if (size == SKB_SMALL_HEAD_SIZE)
        kmem_cache_free(skb_small_head_cache, data);
    else
        kfree(data);
}

int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail, gfp_t gfp_mask)
{
    unsigned int osize = skb_end_offset(skb);
    unsigned int size = osize + nhead + ntail;

    BUG_ON(nhead < 0);
    BUG_ON(skb_shared(skb));

    if (skb_shinfo(skb)->flags & SKBFL_MANAGED_FRAG_REFS) {
        for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
            skb_frag_ref(skb, i);
        skb_shinfo(skb)->flags &= ~SKBFL_MANAGED_FRAG_REFS;
    }
    if (skb_pfmemalloc(skb))
        gfp_mask |= __GFP_MEMALLOC;

    unsigned int alloc_size = size;
    unsigned char *data = (unsigned char *)kmalloc_reserve(&alloc_size, gfp_mask, -1, nullptr);
    if (!data)
        return -ENOMEM;
    size = alloc_size - SKB_SHINFO_SIZE;

    memcpy(data + nhead, skb->head, skb->tail - skb->head);
    memcpy(data + size, skb_end_pointer(skb),
           offsetof(struct skb_shared_info, frags[skb_shinfo(skb)->nr_frags]));

    if (skb_cloned(skb)) {
        if (skb_zcopy_user_pages(skb)) {
            skb_free_new_head(data, alloc_size);
            return -ENOMEM;
        }
        struct skb_shared_info *sh = skb_shinfo(skb);
        if ((sh->flags & SKBFL_ZEROCOPY_ENABLE) && sh->destructor_arg &&
            !((unsigned long)sh->destructor_arg & 1UL))
            refcount_inc(&((struct ubuf_info *)sh->destructor_arg)->refcnt);
        for (int i = 0; i < sh->nr_frags; i++)
            skb_frag_ref(skb, i);
        if (skb_has_frag_list(skb))
            skb_clone_fraglist(skb);
        skb_release_data(skb, SKB_CONSUMED, false);
    } else {
        skb_free_head(skb, false);
    }

    long off = (data + nhead) - skb->head;
    skb->head = data;
    skb->head_frag = 0;
    skb->data += off;
    skb->end = skb->head + size;
    skb->tail += off;
    skb_headers_offset_update(skb, nhead);
    skb->cloned = 0;
    skb->hdr_len = 0;
    skb->nohdr = 0;
    atomic_set(&skb_shinfo(skb)->dataref, 1);
    skb_shinfo(skb)->meta_len = 0;

    // A receive packet is charged for its new head; the owner of a
    // transmit packet fixes its own accounting.
    if (skb_is_rx_owned(skb))
        skb->truesize += size - osize;
    return 0;
}

struct sk_buff *__pskb_copy_fclone(struct sk_buff *skb, int headroom, gfp_t gfp_mask, bool fclone)
{
    unsigned int size = skb_headlen(skb) + headroom;
    int flags = (skb_pfmemalloc(skb) ? SKB_ALLOC_FLAG_RX : 0) | (fclone ? SKB_ALLOC_FLAG_FCLONE : 0);
    struct sk_buff *n = __alloc_skb(size, gfp_mask, flags, -1);
    if (!n)
        return nullptr;

    skb_reserve(n, headroom);
    skb_put(n, skb_headlen(skb));
    skb_copy_from_linear_data(skb, n->data, n->len);
    n->truesize += skb->data_len;
    n->data_len = skb->data_len;
    n->len = skb->len;

    if (skb_shinfo(skb)->nr_frags) {
        if (skb_zcopy_user_pages(skb)) {
            kfree_skb(n);
            return nullptr;
        }
        for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
            skb_shinfo(n)->frags[i] = skb_shinfo(skb)->frags[i];
            skb_frag_ref(skb, i);
        }
        skb_shinfo(n)->nr_frags = skb_shinfo(skb)->nr_frags;
    }
    if (skb_has_frag_list(skb)) {
        skb_shinfo(n)->frag_list = skb_shinfo(skb)->frag_list;
        skb_clone_fraglist(n);
    }
    skb_copy_header(n, skb);
    return n;
}

struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t gfp_mask)
{
    if (WARN_ON_ONCE(skb_shinfo(skb)->gso_type & SKB_GSO_FRAGLIST))
        return nullptr;
    int headerlen = skb_headroom(skb);
    unsigned int size = skb_end_offset(skb) + skb->data_len;
    struct sk_buff *n = __alloc_skb(size, gfp_mask, skb_pfmemalloc(skb) ? SKB_ALLOC_FLAG_RX : 0, -1);
    if (!n)
        return nullptr;
    skb_reserve(n, headerlen);
    skb_put(n, skb->len);
    BUG_ON(skb_copy_bits(skb, -headerlen, n->head, headerlen + skb->len));
    skb_copy_header(n, skb);
    return n;
}

struct sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom, int newtailroom, gfp_t gfp_mask)
{
    if (WARN_ON_ONCE(skb_shinfo(skb)->gso_type & SKB_GSO_FRAGLIST))
        return nullptr;
    int oldheadroom = skb_headroom(skb);
    struct sk_buff *n =
        __alloc_skb(newheadroom + skb->len + newtailroom, gfp_mask, skb_pfmemalloc(skb) ? SKB_ALLOC_FLAG_RX : 0, -1);
    if (!n)
        return nullptr;
    skb_reserve(n, newheadroom);
    skb_put(n, skb->len);

    int head_copy_len = oldheadroom;
    int head_copy_off = 0;
    if (newheadroom <= head_copy_len)
        head_copy_len = newheadroom;
    else
        head_copy_off = newheadroom - head_copy_len;
    BUG_ON(skb_copy_bits(skb, -head_copy_len, n->head + head_copy_off, skb->len + head_copy_len));
    skb_copy_header(n, skb);
    skb_headers_offset_update(n, newheadroom - oldheadroom);
    return n;
}

struct sk_buff *skb_realloc_headroom(struct sk_buff *skb, unsigned int headroom)
{
    int delta = headroom - skb_headroom(skb);
    if (delta <= 0)
        return __pskb_copy_fclone(skb, skb_headroom(skb), GFP_ATOMIC, false);
    struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);
    if (skb2 && pskb_expand_head(skb2, ALIGN(delta, 64), 0, GFP_ATOMIC)) {
        kfree_skb(skb2);
        skb2 = nullptr;
    }
    return skb2;
}

struct sk_buff *skb_expand_head(struct sk_buff *skb, unsigned int headroom)
{
    int delta = headroom - skb_headroom(skb);
    if (WARN_ONCE(delta <= 0, "%s is expecting an increase in the headroom", "skb_expand_head"))
        return skb;

    delta = ALIGN(delta, 64);
    unsigned int osize = skb_end_offset(skb);
    struct sock *sk = skb->sk;

    if (skb_shared(skb) || !skb_has_wmem_destructor(skb)) {
        struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
        if (!nskb) {
            kfree_skb(skb);
            return nullptr;
        }
        if (sk)
            skb_set_owner_w(nskb, sk);
        consume_skb(skb);
        skb = nskb;
    }
    if (pskb_expand_head(skb, delta, 0, GFP_ATOMIC)) {
        kfree_skb(skb);
        return nullptr;
    }
    if (sk && skb_has_wmem_destructor(skb)) {
        int grow = skb_end_offset(skb) - osize;
        sk_wmem_alloc_add(sk, grow);
        skb->truesize += grow;
    }
    return skb;
}

int __skb_unclone_keeptruesize(struct sk_buff *skb, gfp_t pri)
{
    unsigned int saved_end_offset = skb_end_offset(skb);
    unsigned int saved_truesize = skb->truesize;
    int res = pskb_expand_head(skb, 0, 0, pri);
    if (res)
        return res;
    skb->truesize = saved_truesize;
    if (likely(skb_end_offset(skb) == saved_end_offset))
        return 0;
    // Moving end on a small head would free it to the wrong cache.
    if (saved_end_offset == SKB_SMALL_HEAD_HEADROOM || skb_end_offset(skb) == SKB_SMALL_HEAD_HEADROOM) {
        pr_err_once("__skb_unclone_keeptruesize() skb_end_offset() %u -> %u\n", saved_end_offset,
                    skb_end_offset(skb));
        WARN_ON_ONCE(1);
        return 0;
    }
    unsigned char *shinfo = skb->head + saved_end_offset;
    memmove(shinfo, skb_shinfo(skb), offsetof(struct skb_shared_info, frags[skb_shinfo(skb)->nr_frags]));
    skb->end = skb->head + saved_end_offset;
    return 0;
}

void skb_scrub_packet(struct sk_buff *skb, bool xnet)
{
    skb->pkt_type = PACKET_HOST;
    skb->skb_iif = 0;
    skb->ignore_df = 0;
    skb_dst_drop(skb);
    skb_ext_reset(skb);
    skb->_nfct = 0;
    skb->nf_trace = 0;
    skb->offload_fwd_mark = 0;
    skb->offload_l3_fwd_mark = 0;
    if (!xnet)
        return;
    skb->ipvs_property = 0;
    skb->mark = 0;
    if (!skb->mono_delivery_time)
        skb->tstamp = 0;
}

int skb_cow_data(struct sk_buff *skb, int tailbits, struct sk_buff **trailer)
{
    if ((skb_cloned(skb) || skb_shinfo(skb)->nr_frags) &&
        !__pskb_pull_tail(skb, skb_pagelen(skb) - skb_headlen(skb)))
        return -ENOMEM;

    if (!skb_has_frag_list(skb)) {
        if (skb_tailroom(skb) < tailbits &&
            pskb_expand_head(skb, 0, tailbits - skb_tailroom(skb) + 128, GFP_ATOMIC))
            return -ENOMEM;
        *trailer = skb;
        return 1;
    }

    int elt = 1;
    struct sk_buff **skb_p = &skb_shinfo(skb)->frag_list;
    bool copyflag = false;
    while ((skb = *skb_p) != nullptr) {
        int ntail = 0;
        if (skb_shared(skb))
            copyflag = true;
        if (!skb->next && tailbits &&
            (skb_shinfo(skb)->nr_frags || skb_has_frag_list(skb) || skb_tailroom(skb) < tailbits))
            ntail = tailbits + 128;
        if (copyflag || skb_cloned(skb) || ntail || skb_shinfo(skb)->nr_frags || skb_has_frag_list(skb)) {
            struct sk_buff *skb2 = ntail ? skb_copy_expand(skb, skb_headroom(skb), ntail, GFP_ATOMIC)
                                         : skb_copy(skb, GFP_ATOMIC);
            if (!skb2)
                return -ENOMEM;
            if (skb->sk)
                skb_set_owner_w(skb2, skb->sk);
            skb2->next = skb->next;
            *skb_p = skb2;
            kfree_skb(skb);
            skb = skb2;
        }
        elt++;
        *trailer = skb;
        skb_p = &skb->next;
    }
    return elt;
}
