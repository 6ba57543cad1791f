// The data area of a socket buffer: put, push, pull and trim at the edges
// of the linear part, pulling paged bytes into it, byte copies over the
// whole packet, receive fragments, and the overflow and dump diagnostics.
#define pr_fmt(fmt) "skbuff: " fmt
#include <norix/skbuff.h>
#include <norix/netdevice.h>
#include <norix/highmem.h>
#include <norix/mm.h>
#include <norix/printk.h>
#include <norix/hexdump.h>
#include <norix/kernel.h>
#include <norix/byteorder.h>


void sock_edemux(struct sk_buff *skb);

[[noreturn]] void skb_panic(struct sk_buff *skb, unsigned int sz, void *addr, const char msg[])
{
    pr_emerg("%s: text:%px len:%d put:%d head:%px data:%px tail:%#lx end:%#lx dev:%s\n", msg, addr, skb->len, sz,
             skb->head, skb->data, (unsigned long)(skb->tail - skb->head), (unsigned long)(skb->end - skb->head),
             skb->dev ? skb->dev->name : "<NULL>");
    BUG();
}

void *pskb_put(struct sk_buff *skb, struct sk_buff *tail, int len)
{
    if (tail != skb) {
        skb->data_len += len;
        skb->len += len;
    }
    return skb_put(tail, len);
}

void *skb_put(struct sk_buff *skb, unsigned int len)
{
    BUG_ON(skb_is_nonlinear(skb));
    void *tmp = skb_tail_pointer(skb);
    skb->tail += len;
    skb->len += len;
    if (unlikely(skb->tail > skb->end))
        skb_panic(skb, len, __builtin_return_address(0), "skb_over_panic");
    return tmp;
}

void *skb_push(struct sk_buff *skb, unsigned int len)
{
    skb->data -= len;
    skb->len += len;
    if (unlikely(skb->data < skb->head))
        skb_panic(skb, len, __builtin_return_address(0), "skb_under_panic");
    return skb->data;
}

void *skb_pull(struct sk_buff *skb, unsigned int len)
{
    if (unlikely(len > skb->len))
        return nullptr;
    return __skb_pull(skb, len);
}

void *skb_pull_data(struct sk_buff *skb, size_t len)
{
    void *data = skb->data;
    if (skb->len < len)
        return nullptr;
    skb_pull(skb, len);
    return data;
}

void skb_trim(struct sk_buff *skb, unsigned int len)
{
    if (skb->len > len)
        __skb_trim(skb, len);
}

static void skb_release_frag(struct sk_buff *skb, int i)
{
    if (skb_shinfo(skb)->flags & SKBFL_MANAGED_FRAG_REFS)
        return;
    skb_frag_unref(skb, i);
}

static void skb_drop_list(struct sk_buff **listp)
{
    kfree_skb_list(*listp);
    *listp = nullptr;
}

static void skb_zcopy_clear_notsent(struct sk_buff *skb)
{
    struct skb_shared_info *sh = skb_shinfo(skb);
    if ((sh->flags & SKBFL_ZEROCOPY_ENABLE) && sh->destructor_arg) {
        if (!((unsigned long)sh->destructor_arg & 1UL)) {
            struct ubuf_info *uarg = (struct ubuf_info *)sh->destructor_arg;
            uarg->callback(skb, uarg, false);
        }
        sh->flags &= ~SKBFL_ALL_ZEROCOPY;
    }
}

int ___pskb_trim(struct sk_buff *skb, unsigned int len)
{
    int offset = skb_headlen(skb);
    int nfrags = skb_shinfo(skb)->nr_frags;
    struct sk_buff **fragp;
    struct sk_buff *frag;
    int err, i, end;

    if (skb_cloned(skb) && (err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) != 0)
        return err;

    i = 0;
    if (offset >= (int)len)
        goto drop_pages;

    for (; i < nfrags; i++) {
        end = offset + skb_frag_size(&skb_shinfo(skb)->frags[i]);
        if (end < (int)len) {
            offset = end;
            continue;
        }
        skb_frag_size_set(&skb_shinfo(skb)->frags[i++], len - offset);
drop_pages:
        skb_shinfo(skb)->nr_frags = i;
        for (; i < nfrags; i++)
            skb_release_frag(skb, i);
        if (skb_has_frag_list(skb))
            skb_drop_list(&skb_shinfo(skb)->frag_list);
        goto done;
    }

    for (fragp = &skb_shinfo(skb)->frag_list; (frag = *fragp) != nullptr; fragp = &frag->next) {
        end = offset + frag->len;
        if (skb_shared(frag)) {
            struct sk_buff *nfrag = skb_clone(frag, GFP_ATOMIC);
            if (unlikely(!nfrag))
                return -ENOMEM;
            nfrag->next = frag->next;
            consume_skb(frag);
            frag = nfrag;
            *fragp = frag;
        }
        if (end < (int)len) {
            offset = end;
            continue;
        }
        if (end > (int)len && unlikely((err = pskb_trim(frag, len - offset)) != 0))
            return err;
        if (frag->next)
            skb_drop_list(&frag->next);
        break;
    }

done:
    if ((int)len > skb_headlen(skb)) {
        skb->data_len -= skb->len - len;
        skb->len = len;
    } else {
        skb->len = len;
        skb->data_len = 0;
        skb_set_tail_pointer(skb, len);
    }
    if (!skb->sk || skb->destructor == sock_edemux)
        skb_condense(skb);
    return 0;
}

void skb_condense(struct sk_buff *skb)
{
    if (skb->data_len) {
        if (skb->data_len > (unsigned int)(skb->end - skb->tail) || skb_cloned(skb))
            return;
        __pskb_pull_tail(skb, skb->data_len);
    }
    // The fragments' own sizes are no longer charged.
    skb->truesize = SKB_TRUESIZE(skb_end_offset(skb));
}

void *__pskb_pull_tail(struct sk_buff *skb, int delta)
{
    int i, k, eat = (skb->tail + delta) - skb->end;

    if (eat > 0 || skb_cloned(skb)) {
        if (pskb_expand_head(skb, 0, eat > 0 ? eat + 128 : 0, GFP_ATOMIC))
            return nullptr;
    }
    BUG_ON(skb_copy_bits(skb, skb_headlen(skb), skb_tail_pointer(skb), delta));

    if (!skb_has_frag_list(skb))
        goto pull_pages;

    eat = delta;
    for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
        int size = skb_frag_size(&skb_shinfo(skb)->frags[i]);
        if (size >= eat)
            goto pull_pages;
        eat -= size;
    }

    {
        struct sk_buff *list = skb_shinfo(skb)->frag_list;
        struct sk_buff *clone = nullptr;
        struct sk_buff *insp = nullptr;

        do {
            if (list->len <= (unsigned int)eat) {
                eat -= list->len;
                list = list->next;
                insp = list;
            } else {
                if (skb_is_gso(skb) && !list->head_frag && skb_headlen(list))
                    skb_shinfo(skb)->gso_type |= SKB_GSO_DODGY;
                if (skb_shared(list)) {
                    clone = skb_clone(list, GFP_ATOMIC);
                    if (!clone)
                        return nullptr;
                    insp = list->next;
                    list = clone;
                } else {
                    insp = list;
                }
                if (!pskb_pull(list, eat)) {
                    kfree_skb(clone);
                    return nullptr;
                }
                break;
            }
        } while (eat);

        // Free the wholly eaten members.
        while ((list = skb_shinfo(skb)->frag_list) != insp) {
            skb_shinfo(skb)->frag_list = list->next;
            consume_skb(list);
        }
        if (clone) {
            clone->next = list;
            skb_shinfo(skb)->frag_list = clone;
        }
    }

pull_pages:
    eat = delta;
    k = 0;
    for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
        int size = skb_frag_size(&skb_shinfo(skb)->frags[i]);
        if (size <= eat) {
            skb_release_frag(skb, i);
            eat -= size;
        } else {
            skb_frag_t *frag = &skb_shinfo(skb)->frags[k];
            *frag = skb_shinfo(skb)->frags[i];
            if (eat) {
                skb_frag_off_add(frag, eat);
                skb_frag_size_sub(frag, eat);
                eat = 0;
            }
            k++;
        }
    }
    skb_shinfo(skb)->nr_frags = k;

    skb->tail += delta;
    skb->data_len -= delta;
    if (!skb->data_len)
        skb_zcopy_clear_notsent(skb);
    return skb_tail_pointer(skb);
}

int __skb_pad(struct sk_buff *skb, int pad, bool free_on_error)
{
    int err, ntail;

    if (!skb_cloned(skb) && skb_tailroom(skb) >= pad) {
        memset(skb->data + skb->len, 0, pad);
        return 0;
    }
    ntail = skb->data_len + pad - (skb->end - skb->tail);
    if (likely(skb_cloned(skb) || ntail > 0)) {
        err = pskb_expand_head(skb, 0, ntail, GFP_ATOMIC);
        if (unlikely(err))
            goto free_skb;
    }
    err = skb_linearize(skb);
    if (unlikely(err))
        goto free_skb;
    memset(skb->data + skb->len, 0, pad);
    return 0;

free_skb:
    if (free_on_error)
        kfree_skb(skb);
    return err;
}

// Copy between a packet and a buffer in either direction, walking the
// linear part, the fragments page by page, then the frag list.
template <bool Store>
static int skb_bits(struct sk_buff *skb, int offset, unsigned char *buf, int len)
{
    int start = skb_headlen(skb);
    struct sk_buff *frag_iter;
    int i, copy;

    if (offset > (int)skb->len - len)
        return -EFAULT;
    if (!len)
        return 0;

    if ((copy = start - offset) > 0) {
        if (copy > len)
            copy = len;
        if (Store)
            memcpy(skb->data + offset, buf, copy);
        else
            memcpy(buf, skb->data + offset, copy);
        if ((len -= copy) == 0)
            return 0;
        offset += copy;
        buf += copy;
    }

    for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
        skb_frag_t *f = &skb_shinfo(skb)->frags[i];
        WARN_ON(start > offset + len);
        int end = start + skb_frag_size(f);
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            unsigned int poff = skb_frag_off(f) + offset - start;
            struct page *page = skb_frag_page(f) + poff / PAGE_SIZE;
            poff %= PAGE_SIZE;
            int left = copy;
            while (left) {
                unsigned int chunk = min_t(unsigned int, left, PAGE_SIZE - poff);
                unsigned char *vaddr = (unsigned char *)kmap_local_page(page);
                if (Store)
                    memcpy(vaddr + poff, buf, chunk);
                else
                    memcpy(buf, vaddr + poff, chunk);
                kunmap_local(vaddr);
                buf += chunk;
                left -= chunk;
                poff = 0;
                page++;
            }
            if ((len -= copy) == 0)
                return 0;
            offset += copy;
        }
        start = end;
    }

    skb_walk_frags(skb, frag_iter) {
        WARN_ON(start > offset + len);
        int end = start + frag_iter->len;
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            if (skb_bits<Store>(frag_iter, offset - start, buf, copy))
                return -EFAULT;
            if ((len -= copy) == 0)
                return 0;
            offset += copy;
            buf += copy;
        }
        start = end;
    }
    return len ? -EFAULT : 0;
}

int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len)
{
    return skb_bits<false>(const_cast<struct sk_buff *>(skb), offset, (unsigned char *)to, len);
}

int skb_store_bits(struct sk_buff *skb, int offset, const void *from, int len)
{
    return skb_bits<true>(skb, offset, (unsigned char *)const_cast<void *>(from), len);
}

void skb_add_rx_frag(struct sk_buff *skb, int i, struct page *page, int off, int size, unsigned int truesize)
{
    skb_fill_page_desc(skb, i, page, off, size);
    skb->len += size;
    skb->data_len += size;
    skb->truesize += truesize;
}

void skb_coalesce_rx_frag(struct sk_buff *skb, int i, int size, unsigned int truesize)
{
    skb_frag_size_add(&skb_shinfo(skb)->frags[i], size);
    skb->len += size;
    skb->data_len += size;
    skb->truesize += truesize;
}

static void skb_dump_bytes(const char *level, const char *prefix, const void *buf, size_t len)
{
    print_hex_dump(level, prefix, DUMP_PREFIX_OFFSET, 16, 1, buf, len, true);
}

void skb_dump(const char *level, const struct sk_buff *skb, bool full_pkt)
{
    struct skb_shared_info *sh = skb_shinfo(skb);
    struct net_device *dev = skb->dev;
    struct sk_buff *list_skb;
    bool has_mac = skb_mac_header_was_set(skb);
    bool has_trans = skb_transport_header_was_set(skb);
    int headroom = skb_headroom(skb), tailroom = skb_tailroom(skb);
    int seg_len, len = skb->len;

    if (!full_pkt)
        len = min_t(int, len, 272);

    printk("%sskb len=%u headroom=%u headlen=%u tailroom=%u\nmac=(%d,%d) net=(%d,%d) trans=%d\n"
           "shinfo(txflags=%u nr_frags=%u gso(size=%hu type=%u segs=%hu))\n"
           "csum(0x%x ip_summed=%u complete_sw=%u valid=%u level=%u)\n"
           "hash(0x%x sw=%u l4=%u) proto=0x%04x pkttype=%u iif=%d\n",
           level, skb->len, headroom, skb_headlen(skb), tailroom, has_mac ? skb->mac_header : -1,
           has_mac ? (int)skb_mac_header_len(skb) : -1, skb->network_header,
           has_trans ? skb->transport_header - skb->network_header : -1, has_trans ? skb->transport_header : -1,
           sh->tx_flags, sh->nr_frags, sh->gso_size, sh->gso_type, sh->gso_segs, skb->csum, skb->ip_summed,
           skb->csum_complete_sw, skb->csum_valid, skb->csum_level, skb->hash, skb->sw_hash, skb->l4_hash,
           be16_to_cpu(skb->protocol), skb->pkt_type, skb->skb_iif);

    if (dev)
        printk("%sdev name=%s feat=%pNF\n", level, dev->name, &dev->features);

    if (full_pkt && headroom)
        skb_dump_bytes(level, "skb headroom: ", skb->head, headroom);

    seg_len = min_t(int, skb_headlen(skb), len);
    if (seg_len)
        skb_dump_bytes(level, "skb linear:   ", skb->data, seg_len);
    len -= seg_len;

    if (full_pkt && tailroom)
        skb_dump_bytes(level, "skb tailroom: ", skb_tail_pointer(skb), tailroom);

    for (int i = 0; len && i < sh->nr_frags; i++) {
        skb_frag_t *frag = &sh->frags[i];
        unsigned int poff = skb_frag_off(frag), left = skb_frag_size(frag);
        struct page *page = skb_frag_page(frag) + poff / PAGE_SIZE;
        poff %= PAGE_SIZE;
        while (left && len) {
            unsigned int chunk = min_t(unsigned int, left, PAGE_SIZE - poff);
            unsigned char *vaddr = (unsigned char *)kmap_local_page(page);
            seg_len = min_t(int, chunk, len);
            skb_dump_bytes(level, "skb frag:     ", vaddr + poff, seg_len);
            kunmap_local(vaddr);
            len -= seg_len;
            left -= chunk;
            poff = 0;
            page++;
        }
    }

    if (full_pkt && skb_has_frag_list(skb)) {
        printk("skb fraglist:\n");
        skb_walk_frags(skb, list_skb)
            skb_dump(level, list_skb, true);
    }
}

// Makes sure the fragment page has sz bytes free: a page nobody else
// holds any more is reused from its start, else a fresh one is taken.
bool skb_page_frag_refill(unsigned int sz, struct page_frag *pfrag, gfp_t gfp)
{
    if (pfrag->page) {
        if (page_ref_count(pfrag->page) == 1) {
            pfrag->offset = 0;
            return true;
        }
        if (pfrag->offset + sz <= pfrag->size)
            return true;
        put_page(pfrag->page);
    }
    pfrag->offset = 0;
    pfrag->page = alloc_page(gfp);
    if (likely(pfrag->page)) {
        pfrag->size = PAGE_SIZE;
        return true;
    }
    return false;
}
