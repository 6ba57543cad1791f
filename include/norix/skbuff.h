#pragma once
// Socket buffers: the descriptor of one packet, its head buffer with the
// shared info at its end, and the operations that allocate, free, clone,
// copy and edit them.
#include <norix/types.h>
#include <norix/atomic.h>
#include <norix/refcount.h>
#include <norix/compiler.h>
#include <norix/gfp_types.h>
#include <norix/uio.h>
#include <norix/bug.h>
#include <norix/string.h>
#include <norix/ktime.h>
#include <norix/checksum.h>
#include <norix/skbuff_drop.h>
#include <norix/spinlock_types.h>
#include <norix/list.h>
#include <norix/kernel.h>
#include <norix/errno.h>

struct net_device;
struct sock;
struct dst_entry;
struct page;
struct scatterlist;
struct napi_struct;
struct kmem_cache;

// Checksum states of ip_summed.
#define CHECKSUM_NONE 0
#define CHECKSUM_UNNECESSARY 1
#define CHECKSUM_COMPLETE 2
#define CHECKSUM_PARTIAL 3
#define SKB_MAX_CSUM_LEVEL 3

// Packet classes of pkt_type.
#define PACKET_HOST 0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3
#define PACKET_OUTGOING 4
#define PACKET_LOOPBACK 5

#define MAX_SKB_FRAGS 17
#define SKB_RX_PAD 64
#define SKB_RX_IP_ALIGN 2
#define NET_SKB_PAD SKB_RX_PAD
#define NET_IP_ALIGN 0
#define SKB_DATAREF_SHIFT 16
#define SKB_DATAREF_MASK ((1 << SKB_DATAREF_SHIFT) - 1)
// Header offsets are 16 bits from head; this value marks one as unset.
#define SKB_HDR_UNSET 0xFFFFu

enum {
    SKB_FCLONE_UNAVAILABLE = 0,
    SKB_FCLONE_ORIG = 1,
    SKB_FCLONE_CLONE = 2,
};

enum {
    SKB_ALLOC_FLAG_FCLONE = 1,
    SKB_ALLOC_FLAG_RX = 2,
    SKB_ALLOC_FLAG_NAPI = 4,
};

// skb_shared_info flags.
enum {
    SKBFL_ZEROCOPY_ENABLE = 1,
    SKBFL_SHARED_FRAG = 2,
    SKBFL_PURE_ZEROCOPY = 4,
    SKBFL_DONT_ORPHAN = 8,
    SKBFL_MANAGED_FRAG_REFS = 16,
};
#define SKBFL_ZEROCOPY_FRAG (SKBFL_ZEROCOPY_ENABLE | SKBFL_SHARED_FRAG)
#define SKBFL_ALL_ZEROCOPY (SKBFL_ZEROCOPY_FRAG | SKBFL_PURE_ZEROCOPY | SKBFL_DONT_ORPHAN | SKBFL_MANAGED_FRAG_REFS)

enum {
    SKBTX_HW_TSTAMP = 1,
    SKBTX_SW_TSTAMP = 2,
    SKBTX_IN_PROGRESS = 4,
    SKBTX_HW_TSTAMP_USE_CYCLES = 8,
    SKBTX_WIFI_STATUS = 16,
    SKBTX_HW_TSTAMP_NETDEV = 32,
    SKBTX_SCHED_TSTAMP = 64,
};

enum {
    SKB_GSO_TCPV4 = 1 << 0,
    SKB_GSO_DODGY = 1 << 1,
    SKB_GSO_TCP_ECN = 1 << 2,
    SKB_GSO_TCP_FIXEDID = 1 << 3,
    SKB_GSO_TCPV6 = 1 << 4,
    SKB_GSO_FCOE = 1 << 5,
    SKB_GSO_GRE = 1 << 6,
    SKB_GSO_GRE_CSUM = 1 << 7,
    SKB_GSO_IPXIP4 = 1 << 8,
    SKB_GSO_IPXIP6 = 1 << 9,
    SKB_GSO_UDP_TUNNEL = 1 << 10,
    SKB_GSO_UDP_TUNNEL_CSUM = 1 << 11,
    SKB_GSO_PARTIAL = 1 << 12,
    SKB_GSO_TUNNEL_REMCSUM = 1 << 13,
    SKB_GSO_SCTP = 1 << 14,
    SKB_GSO_ESP = 1 << 15,
    SKB_GSO_UDP = 1 << 16,
    SKB_GSO_UDP_L4 = 1 << 17,
    SKB_GSO_FRAGLIST = 1 << 18,
};

typedef struct bio_vec skb_frag_t;

// A page that receive or send buffers are carved from, front to back.
struct page_frag {
    struct page *page;
    u16 offset;
    u16 size;
};
bool skb_page_frag_refill(unsigned int sz, struct page_frag *pfrag, gfp_t gfp);

struct sk_buff;

// The zero-copy notifier attached through destructor_arg.
struct ubuf_info {
    void (*callback)(struct sk_buff *skb, struct ubuf_info *uarg, bool success);
    refcount_t refcnt;
    u8 flags;
};

struct skb_shared_hwtstamps {
    ktime_t hwtstamp;
};

struct skb_shared_info {
    u8 flags;
    u8 meta_len;
    u8 nr_frags;
    u8 tx_flags;
    unsigned short gso_size;
    unsigned short gso_segs;
    struct sk_buff *frag_list;
    union {
        struct skb_shared_hwtstamps hwtstamps;
        void *netdev_data;
    };
    unsigned int gso_type;
    u32 tskey;
    // Everything above is zeroed when a head is set up.
    atomic_t dataref;
    unsigned int xdp_frags_size;
    void *destructor_arg;
    skb_frag_t frags[MAX_SKB_FRAGS];
};

// The shared info occupies the cache-aligned tail of every head buffer.
#define SKB_SHINFO_SIZE ALIGN(sizeof(struct skb_shared_info), 64)
#define SKB_DESC_SIZE ALIGN(sizeof(struct sk_buff), 64)
#define SKB_SMALL_HEAD_SIZE (SKB_SHINFO_SIZE + 320)
// The usable size of a small head: what is left of it after the shared info.
#define SKB_SMALL_HEAD_HEADROOM (SKB_SMALL_HEAD_SIZE - SKB_SHINFO_SIZE)
static inline unsigned int skb_head_size(unsigned int n) { return ALIGN(n, 64) + SKB_SHINFO_SIZE; }
// What a head buffer of n bytes plus its descriptor is charged.
#define SKB_TRUESIZE(n) ((n) + SKB_SHINFO_SIZE + SKB_DESC_SIZE)

struct sk_buff_head {
    struct sk_buff *next;
    struct sk_buff *prev;
    u32 qlen;
    spinlock_t lock;
};

typedef unsigned char *sk_buff_data_t;

struct sk_buff {
    union {
        struct {
            struct sk_buff *next;
            struct sk_buff *prev;
            union {
                struct net_device *dev;
                unsigned long dev_scratch;
            };
        };
        struct list_head list;
    };
    struct sock *sk;
    union {
        ktime_t tstamp;
        u64 skb_mstamp_ns;
    };
    alignas(8) char cb[48];
    unsigned long _skb_refdst;
    void (*destructor)(struct sk_buff *skb);
    unsigned long _nfct;
    unsigned int len, data_len;
    u16 mac_len, hdr_len;
    u16 queue_mapping;
    u8 cloned : 1, nohdr : 1, fclone : 2, peeked : 1, head_frag : 1, pfmemalloc : 1, pp_recycle : 1;
    u8 active_extensions;

    // The header group: copied as one block whenever a descriptor's header
    // state is duplicated.
    u8 headers_start[0];
    u8 pkt_type : 3, ignore_df : 1, dst_pending_confirm : 1, ip_summed : 2, ooo_okay : 1;
    u8 mono_delivery_time : 1, tc_at_ingress : 1, tc_skip_classify : 1, remcsum_offload : 1,
        csum_complete_sw : 1, csum_level : 2, inner_protocol_type : 1;
    u8 l4_hash : 1, sw_hash : 1, wifi_acked_valid : 1, wifi_acked : 1, no_fcs : 1, encapsulation : 1,
        encap_hdr_csum : 1, csum_valid : 1;
    u8 ndisc_nodetype : 2, ipvs_property : 1, nf_trace : 1, offload_fwd_mark : 1, offload_l3_fwd_mark : 1,
        redirected : 1, nf_skip_egress : 1;
    u8 slow_gro : 1;
    u16 tc_index;
    u16 alloc_cpu;
    union {
        __wsum csum;
        struct {
            u16 csum_start;
            u16 csum_offset;
        };
    };
    u32 priority;
    int skb_iif;
    u32 hash;
    union {
        u32 vlan_all;
        struct {
            __be16 vlan_proto;
            u16 vlan_tci;
        };
    };
    union {
        unsigned int napi_id;
        unsigned int sender_cpu;
    };
    u32 secmark;
    union {
        u32 mark;
        u32 reserved_tailroom;
    };
    union {
        __be16 inner_protocol;
        u8 inner_ipproto;
    };
    u16 inner_transport_header;
    u16 inner_network_header;
    u16 inner_mac_header;
    __be16 protocol;
    u16 transport_header;
    u16 network_header;
    u16 mac_header;
    u8 headers_end[0];

    // Fields from here on are assigned by the head set-up, not zeroed.
    sk_buff_data_t tail;
    sk_buff_data_t end;
    unsigned char *head, *data;
    unsigned int truesize;
    refcount_t users;
    struct skb_ext *extensions;
};

struct sk_buff_fclones {
    struct sk_buff skb1;
    struct sk_buff skb2;
    refcount_t fclone_ref;
};

// The shared, copy-on-write extension block.
struct skb_ext {
    refcount_t refcnt;
    u8 offset[4];
    u8 chunks;
    alignas(8) char data[];
};

#define SKB_EXT_CACHE_SIZE 104

// Probes for the packet-end events: a drop with its reason, or a consume.
struct skb_trace_probes {
    void (*kfree_skb)(struct sk_buff *skb, void *location, enum skb_drop_reason reason);
    void (*consume_skb)(struct sk_buff *skb, void *location);
};
extern struct skb_trace_probes skb_trace_probes;

extern struct kmem_cache *skbuff_cache;
extern struct kmem_cache *skbuff_fclone_cache;
extern struct kmem_cache *skb_small_head_cache;
extern struct kmem_cache *skbuff_ext_cache;

// ---- Simple accessors -------------------------------------------------

static inline struct skb_shared_info *skb_shinfo(const struct sk_buff *skb)
{
    return (struct skb_shared_info *)skb->end;
}
static inline unsigned int skb_end_offset(const struct sk_buff *skb) { return skb->end - skb->head; }
static inline bool skb_is_nonlinear(const struct sk_buff *skb) { return skb->data_len; }
static inline unsigned int skb_headlen(const struct sk_buff *skb) { return skb->len - skb->data_len; }
static inline unsigned int skb_headroom(const struct sk_buff *skb) { return skb->data - skb->head; }
static inline int skb_tailroom(const struct sk_buff *skb)
{
    return skb_is_nonlinear(skb) ? 0 : skb->end - skb->tail;
}
static inline unsigned char *skb_tail_pointer(const struct sk_buff *skb) { return skb->tail; }
static inline unsigned char *skb_end_pointer(const struct sk_buff *skb) { return skb->end; }
static inline void skb_reset_tail_pointer(struct sk_buff *skb) { skb->tail = skb->data; }
static inline void skb_set_tail_pointer(struct sk_buff *skb, int offset) { skb->tail = skb->data + offset; }
static inline bool skb_has_frag_list(const struct sk_buff *skb) { return skb_shinfo(skb)->frag_list != nullptr; }
static inline bool skb_is_gso(const struct sk_buff *skb) { return skb_shinfo(skb)->gso_size; }

static inline unsigned int skb_frag_size(const skb_frag_t *frag) { return frag->bv_len; }
static inline void skb_frag_size_set(skb_frag_t *frag, unsigned int size) { frag->bv_len = size; }
static inline void skb_frag_size_add(skb_frag_t *frag, int delta) { frag->bv_len += delta; }
static inline void skb_frag_size_sub(skb_frag_t *frag, int delta) { frag->bv_len -= delta; }
static inline unsigned int skb_frag_off(const skb_frag_t *frag) { return frag->bv_offset; }
static inline void skb_frag_off_add(skb_frag_t *frag, int delta) { frag->bv_offset += delta; }
static inline struct page *skb_frag_page(const skb_frag_t *frag) { return frag->bv_page; }
void *skb_frag_address(const skb_frag_t *frag);
void skb_frag_ref(struct sk_buff *skb, int i);
void skb_frag_unref(struct sk_buff *skb, int i);
static inline void skb_frag_fill_page_desc(skb_frag_t *frag, struct page *page, int off, int size)
{
    frag->bv_page = page;
    frag->bv_offset = off;
    frag->bv_len = size;
}
void skb_fill_page_desc(struct sk_buff *skb, int i, struct page *page, int off, int size);

static inline bool skb_cloned(const struct sk_buff *skb)
{
    return skb->cloned && (atomic_read(&skb_shinfo(skb)->dataref) & SKB_DATAREF_MASK) != 1;
}
static inline bool skb_header_cloned(const struct sk_buff *skb)
{
    if (!skb->cloned)
        return false;
    int dataref = atomic_read(&skb_shinfo(skb)->dataref);
    return (dataref & SKB_DATAREF_MASK) - (dataref >> SKB_DATAREF_SHIFT) != 1;
}
static inline bool skb_shared(const struct sk_buff *skb) { return refcount_read(&skb->users) != 1; }
static inline struct sk_buff *skb_get(struct sk_buff *skb)
{
    refcount_inc(&skb->users);
    return skb;
}
static inline bool skb_unref(struct sk_buff *skb)
{
    if (!skb)
        return false;
    if (refcount_read(&skb->users) == 1)
        return true;
    return refcount_dec_and_test(&skb->users);
}

// Header offsets.
static inline bool skb_mac_header_was_set(const struct sk_buff *skb) { return skb->mac_header != SKB_HDR_UNSET; }
static inline bool skb_transport_header_was_set(const struct sk_buff *skb)
{
    return skb->transport_header != SKB_HDR_UNSET;
}
static inline unsigned char *skb_mac_header(const struct sk_buff *skb) { return skb->head + skb->mac_header; }
static inline unsigned char *skb_network_header(const struct sk_buff *skb) { return skb->head + skb->network_header; }
static inline unsigned char *skb_transport_header(const struct sk_buff *skb)
{
    return skb->head + skb->transport_header;
}
static inline void skb_reset_mac_header(struct sk_buff *skb) { skb->mac_header = skb->data - skb->head; }
static inline void skb_set_mac_header(struct sk_buff *skb, int offset)
{
    skb_reset_mac_header(skb);
    skb->mac_header += offset;
}
static inline void skb_unset_mac_header(struct sk_buff *skb) { skb->mac_header = SKB_HDR_UNSET; }
static inline void skb_reset_network_header(struct sk_buff *skb) { skb->network_header = skb->data - skb->head; }
static inline void skb_set_network_header(struct sk_buff *skb, int offset)
{
    skb_reset_network_header(skb);
    skb->network_header += offset;
}
static inline void skb_reset_transport_header(struct sk_buff *skb) { skb->transport_header = skb->data - skb->head; }
static inline void skb_set_transport_header(struct sk_buff *skb, int offset)
{
    skb_reset_transport_header(skb);
    skb->transport_header += offset;
}
static inline int skb_mac_offset(const struct sk_buff *skb) { return skb_mac_header(skb) - skb->data; }
static inline int skb_network_offset(const struct sk_buff *skb) { return skb_network_header(skb) - skb->data; }
static inline int skb_transport_offset(const struct sk_buff *skb) { return skb_transport_header(skb) - skb->data; }
static inline u32 skb_mac_header_len(const struct sk_buff *skb) { return skb->network_header - skb->mac_header; }
static inline void skb_reset_mac_len(struct sk_buff *skb)
{
    skb->mac_len = skb_mac_header_was_set(skb) ? skb->network_header - skb->mac_header : 0;
}
static inline int skb_checksum_start_offset(const struct sk_buff *skb) { return skb->csum_start - skb_headroom(skb); }
static inline unsigned char *skb_checksum_start(const struct sk_buff *skb) { return skb->head + skb->csum_start; }

static inline struct dst_entry *skb_dst(const struct sk_buff *skb)
{
    return (struct dst_entry *)(skb->_skb_refdst & ~1UL);
}
static inline void skb_dst_set(struct sk_buff *skb, struct dst_entry *dst)
{
    skb->slow_gro |= !!dst;
    skb->_skb_refdst = (unsigned long)dst;
}
static inline void skb_dst_set_noref(struct sk_buff *skb, struct dst_entry *dst)
{
    skb->slow_gro |= !!dst;
    skb->_skb_refdst = (unsigned long)dst | 1UL;
}
void skb_dst_drop(struct sk_buff *skb);

static inline void skb_reserve(struct sk_buff *skb, int len)
{
    skb->data += len;
    skb->tail += len;
}
static inline void skb_mark_not_on_list(struct sk_buff *skb) { skb->next = nullptr; }
static inline bool skb_pfmemalloc(const struct sk_buff *skb) { return skb->pfmemalloc; }
static inline unsigned int skb_pagelen(const struct sk_buff *skb)
{
    unsigned int len = 0;
    for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
        len += skb_frag_size(&skb_shinfo(skb)->frags[i]);
    return len + skb_headlen(skb);
}
static inline unsigned char *skb_data_or_null(const struct sk_buff *skb) { return skb->data; }
#define skb_walk_frags(skb, iter) for (iter = skb_shinfo(skb)->frag_list; iter; iter = iter->next)
static inline struct skb_shared_hwtstamps *skb_hwtstamps(struct sk_buff *skb) { return &skb_shinfo(skb)->hwtstamps; }
static inline void skb_orphan(struct sk_buff *skb)
{
    if (skb->destructor) {
        skb->destructor(skb);
        skb->destructor = nullptr;
        skb->sk = nullptr;
    }
}
static inline u16 skb_get_queue_mapping(const struct sk_buff *skb) { return skb->queue_mapping; }
static inline void skb_set_queue_mapping(struct sk_buff *skb, u16 queue_mapping) { skb->queue_mapping = queue_mapping; }
enum pkt_hash_types {
    PKT_HASH_TYPE_NONE,
    PKT_HASH_TYPE_L2,
    PKT_HASH_TYPE_L3,
    PKT_HASH_TYPE_L4,
};
static inline void skb_set_hash(struct sk_buff *skb, u32 hash, enum pkt_hash_types type)
{
    skb->l4_hash = type == PKT_HASH_TYPE_L4;
    skb->sw_hash = 0;
    skb->hash = hash;
}
static inline void nf_reset_ct(struct sk_buff *skb) { skb->_nfct = 0; }
// Transmit time stamps for sockets that asked for them.
void skb_tx_timestamp(struct sk_buff *skb);
static inline void skb_record_rx_queue(struct sk_buff *skb, u16 rx_queue) { skb->queue_mapping = rx_queue + 1; }
static inline bool skb_rx_queue_recorded(const struct sk_buff *skb) { return skb->queue_mapping != 0; }
static inline u16 skb_get_rx_queue(const struct sk_buff *skb) { return skb->queue_mapping - 1; }

// ---- Allocation (allocation, head set-up, per-CPU caches) --------------

struct sk_buff *__alloc_skb(unsigned int size, gfp_t priority, int flags, int node);
static inline struct sk_buff *alloc_skb(unsigned int size, gfp_t priority) { return __alloc_skb(size, priority, 0, -1); }
static inline struct sk_buff *alloc_skb_fclone(unsigned int size, gfp_t priority)
{
    return __alloc_skb(size, priority, SKB_ALLOC_FLAG_FCLONE, -1);
}
struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int len, gfp_t gfp_mask);
static inline struct sk_buff *netdev_alloc_skb(struct net_device *dev, unsigned int len)
{
    return __netdev_alloc_skb(dev, len, GFP_ATOMIC);
}
static inline struct sk_buff *dev_alloc_skb(unsigned int len) { return netdev_alloc_skb(nullptr, len); }
struct sk_buff *__napi_alloc_skb(struct napi_struct *napi, unsigned int len, gfp_t gfp_mask);
static inline struct sk_buff *napi_alloc_skb(struct napi_struct *napi, unsigned int len)
{
    return __napi_alloc_skb(napi, len, GFP_ATOMIC);
}
struct sk_buff *__build_skb(void *data, unsigned int frag_size);
struct sk_buff *build_skb(void *data, unsigned int frag_size);
struct sk_buff *build_skb_around(struct sk_buff *skb, void *data, unsigned int frag_size);
struct sk_buff *napi_build_skb(void *data, unsigned int frag_size);
struct sk_buff *slab_build_skb(void *data);
struct sk_buff *alloc_skb_with_frags(unsigned long header_len, unsigned long data_len, int order, int *errcode,
                                     gfp_t gfp_mask);
struct sk_buff *alloc_skb_for_msg(struct sk_buff *first);
void *__netdev_alloc_frag_align(unsigned int fragsz, unsigned int align_mask);
void *__napi_alloc_frag_align(unsigned int fragsz, unsigned int align_mask);
static inline void *netdev_alloc_frag(unsigned int fragsz) { return __netdev_alloc_frag_align(fragsz, ~0u); }
static inline void *napi_alloc_frag(unsigned int fragsz) { return __napi_alloc_frag_align(fragsz, ~0u); }
void napi_get_frags_check(struct napi_struct *napi);
void *kmalloc_reserve(unsigned int *size, gfp_t flags, int node, bool *pfmemalloc);
void __build_skb_around(struct sk_buff *skb, void *data, unsigned int frag_size);
struct sk_buff *napi_skb_cache_get(void);
void napi_skb_cache_put(struct sk_buff *skb);
void skb_init(void);

// Whether some socket serves swap over the network, so that receive
// allocations may draw on the emergency reserves.
extern atomic_t memalloc_socks_key;

// ---- Freeing ----------------------------------------------------------

void kfree_skb_reason(struct sk_buff *skb, enum skb_drop_reason reason);
static inline void kfree_skb(struct sk_buff *skb) { kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED); }
void consume_skb(struct sk_buff *skb);
void __kfree_skb(struct sk_buff *skb);
void kfree_skb_partial(struct sk_buff *skb, bool head_stolen);
void __consume_stateless_skb(struct sk_buff *skb);
void napi_consume_skb(struct sk_buff *skb, int budget);
void __napi_kfree_skb(struct sk_buff *skb, enum skb_drop_reason reason);
void napi_skb_free_stolen_head(struct sk_buff *skb);
void kfree_skb_list_reason(struct sk_buff *segs, enum skb_drop_reason reason);
static inline void kfree_skb_list(struct sk_buff *segs) { kfree_skb_list_reason(segs, SKB_DROP_REASON_NOT_SPECIFIED); }
void skb_tx_error(struct sk_buff *skb);
void skb_release_head_state(struct sk_buff *skb);
void skb_release_data(struct sk_buff *skb, enum skb_drop_reason reason, bool napi_safe);
void skb_free_head(struct sk_buff *skb, bool napi_safe);
void kfree_skbmem(struct sk_buff *skb);
bool napi_pp_put_page(struct page *page, bool napi_safe);
void __skb_ext_put(struct skb_ext *ext);
static inline void skb_ext_put(struct sk_buff *skb)
{
    if (skb->active_extensions)
        __skb_ext_put(skb->extensions);
}
static inline void skb_ext_reset(struct sk_buff *skb)
{
    if (skb->active_extensions) {
        __skb_ext_put(skb->extensions);
        skb->active_extensions = 0;
    }
}

// ---- Clones, copies, head moves ---------------------------------------

struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t gfp_mask);
struct sk_buff *skb_clone_sk(struct sk_buff *skb);
struct sk_buff *skb_morph(struct sk_buff *dst, struct sk_buff *src);
struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t gfp_mask);
struct sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom, int newtailroom, gfp_t gfp_mask);
struct sk_buff *__pskb_copy_fclone(struct sk_buff *skb, int headroom, gfp_t gfp_mask, bool fclone);
static inline struct sk_buff *__pskb_copy(struct sk_buff *skb, int headroom, gfp_t gfp_mask)
{
    return __pskb_copy_fclone(skb, headroom, gfp_mask, false);
}
static inline struct sk_buff *pskb_copy(struct sk_buff *skb, gfp_t gfp_mask)
{
    return __pskb_copy(skb, skb_headroom(skb), gfp_mask);
}
int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail, gfp_t gfp_mask);
struct sk_buff *skb_realloc_headroom(struct sk_buff *skb, unsigned int headroom);
struct sk_buff *skb_expand_head(struct sk_buff *skb, unsigned int headroom);
int __skb_unclone_keeptruesize(struct sk_buff *skb, gfp_t pri);
void skb_clone_fraglist(struct sk_buff *skb);
void skb_headers_offset_update(struct sk_buff *skb, int off);
void skb_copy_header(struct sk_buff *n, const struct sk_buff *old);
void __copy_skb_header(struct sk_buff *n, const struct sk_buff *old);
void skb_scrub_packet(struct sk_buff *skb, bool xnet);
int skb_cow_data(struct sk_buff *skb, int tailbits, struct sk_buff **trailer);

static inline int __skb_cow(struct sk_buff *skb, unsigned int headroom, bool cloned)
{
    int delta = 0;
    if (headroom > skb_headroom(skb))
        delta = headroom - skb_headroom(skb);
    if (delta || cloned)
        return pskb_expand_head(skb, ALIGN(delta, 64), 0, GFP_ATOMIC);
    return 0;
}
static inline int skb_cow(struct sk_buff *skb, unsigned int headroom) { return __skb_cow(skb, headroom, skb_cloned(skb)); }
static inline int skb_cow_head(struct sk_buff *skb, unsigned int headroom)
{
    return __skb_cow(skb, headroom, skb_header_cloned(skb));
}
static inline int skb_unclone(struct sk_buff *skb, gfp_t pri)
{
    if (skb_cloned(skb))
        return pskb_expand_head(skb, 0, 0, pri);
    return 0;
}
static inline bool skb_clone_writable(const struct sk_buff *skb, unsigned int len)
{
    return !skb_header_cloned(skb) && skb_headroom(skb) + len <= skb->hdr_len;
}
static inline struct sk_buff *skb_share_check(struct sk_buff *skb, gfp_t pri)
{
    if (skb_shared(skb)) {
        struct sk_buff *nskb = skb_clone(skb, pri);
        if (nskb)
            consume_skb(skb);
        else
            kfree_skb(skb);
        skb = nskb;
    }
    return skb;
}

// ---- Data area --------------------------------------------------------

void *skb_put(struct sk_buff *skb, unsigned int len);
void *pskb_put(struct sk_buff *skb, struct sk_buff *tail, int len);
void *skb_push(struct sk_buff *skb, unsigned int len);
void *skb_pull(struct sk_buff *skb, unsigned int len);
void *skb_pull_data(struct sk_buff *skb, size_t len);
void skb_trim(struct sk_buff *skb, unsigned int len);
int ___pskb_trim(struct sk_buff *skb, unsigned int len);
void *__pskb_pull_tail(struct sk_buff *skb, int delta);
void skb_condense(struct sk_buff *skb);
int __skb_pad(struct sk_buff *skb, int pad, bool free_on_error);
int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len);
int skb_store_bits(struct sk_buff *skb, int offset, const void *from, int len);
void skb_add_rx_frag(struct sk_buff *skb, int i, struct page *page, int off, int size, unsigned int truesize);
void skb_coalesce_rx_frag(struct sk_buff *skb, int i, int size, unsigned int truesize);
[[noreturn]] void skb_panic(struct sk_buff *skb, unsigned int sz, void *addr, const char msg[]);
void skb_dump(const char *level, const struct sk_buff *skb, bool full_pkt);

static inline void *__skb_put(struct sk_buff *skb, unsigned int len)
{
    void *tmp = skb->tail;
    skb->tail += len;
    skb->len += len;
    return tmp;
}
static inline void *skb_put_zero(struct sk_buff *skb, unsigned int len)
{
    void *tmp = skb_put(skb, len);
    memset(tmp, 0, len);
    return tmp;
}
static inline void *skb_put_data(struct sk_buff *skb, const void *data, unsigned int len)
{
    void *tmp = skb_put(skb, len);
    memcpy(tmp, data, len);
    return tmp;
}
static inline void skb_put_u8(struct sk_buff *skb, u8 val) { *(u8 *)skb_put(skb, 1) = val; }
static inline void *__skb_push(struct sk_buff *skb, unsigned int len)
{
    skb->data -= len;
    skb->len += len;
    return skb->data;
}
static inline void *__skb_pull(struct sk_buff *skb, unsigned int len)
{
    skb->len -= len;
    BUG_ON(skb->len < skb->data_len);
    return skb->data += len;
}
static inline void __skb_trim(struct sk_buff *skb, unsigned int len)
{
    if (WARN_ON(skb->data_len))
        return;
    skb->len = len;
    skb_set_tail_pointer(skb, len);
}
static inline int __pskb_trim(struct sk_buff *skb, unsigned int len)
{
    if (skb->data_len)
        return ___pskb_trim(skb, len);
    __skb_trim(skb, len);
    return 0;
}
static inline int pskb_trim(struct sk_buff *skb, unsigned int len)
{
    return len < skb->len ? __pskb_trim(skb, len) : 0;
}
static inline bool pskb_may_pull(struct sk_buff *skb, unsigned int len)
{
    if (likely(len <= skb_headlen(skb)))
        return true;
    if (unlikely(len > skb->len))
        return false;
    return __pskb_pull_tail(skb, len - skb_headlen(skb)) != nullptr;
}
static inline void *pskb_pull(struct sk_buff *skb, unsigned int len)
{
    if (len > skb->len)
        return nullptr;
    if (!pskb_may_pull(skb, len))
        return nullptr;
    skb->len -= len;
    return skb->data += len;
}
static inline int skb_linearize(struct sk_buff *skb)
{
    return skb_is_nonlinear(skb) ? (__pskb_pull_tail(skb, skb->data_len) ? 0 : -ENOMEM) : 0;
}
static inline int skb_padto(struct sk_buff *skb, unsigned int len)
{
    unsigned int size = skb->len;
    if (likely(size >= len))
        return 0;
    return __skb_pad(skb, len - size, true);
}
// Pad to len bytes and count the padding in the packet.
static inline int __skb_put_padto(struct sk_buff *skb, unsigned int len, bool free_on_error)
{
    unsigned int size = skb->len;
    if (unlikely(size < len)) {
        len -= size;
        if (__skb_pad(skb, len, free_on_error))
            return -ENOMEM;
        __skb_put(skb, len);
    }
    return 0;
}
static inline int skb_put_padto(struct sk_buff *skb, unsigned int len) { return __skb_put_padto(skb, len, true); }
static inline void *skb_header_pointer(const struct sk_buff *skb, int offset, int len, void *buffer)
{
    if (likely((int)skb_headlen(skb) - offset >= len))
        return skb->data + offset;
    if (skb_copy_bits(skb, offset, buffer, len) < 0)
        return nullptr;
    return buffer;
}
static inline void skb_copy_from_linear_data(const struct sk_buff *skb, void *to, unsigned int len)
{
    memcpy(to, skb->data, len);
}
static inline void skb_copy_to_linear_data(struct sk_buff *skb, const void *from, unsigned int len)
{
    memcpy(skb->data, from, len);
}

// ---- Checksums over the packet ----------------------------------------

struct skb_checksum_ops {
    __wsum (*update)(const void *mem, int len, __wsum wsum);
    __wsum (*combine)(__wsum csum, __wsum csum2, int offset, int len);
};
extern const struct skb_checksum_ops *crc32c_csum_stub;
__wsum __skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum, const struct skb_checksum_ops *ops);
__wsum skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum);
__wsum skb_copy_and_csum_bits(const struct sk_buff *skb, int offset, u8 *to, int len);
void skb_copy_and_csum_dev(const struct sk_buff *skb, u8 *to);
__sum16 __skb_checksum_complete_head(struct sk_buff *skb, int len);
__sum16 __skb_checksum_complete(struct sk_buff *skb);
void *skb_pull_rcsum(struct sk_buff *skb, unsigned int len);
int pskb_trim_rcsum_slow(struct sk_buff *skb, unsigned int len);
struct sk_buff *skb_checksum_trimmed(struct sk_buff *skb, unsigned int transport_len,
                                     __sum16 (*skb_chkf)(struct sk_buff *skb));
bool skb_partial_csum_set(struct sk_buff *skb, u16 start, u16 off);
int skb_checksum_setup(struct sk_buff *skb, bool recalculate);
void __skb_warn_lro_forwarding(const struct sk_buff *skb);
int skb_checksum_help(struct sk_buff *skb);

static inline void skb_postpull_rcsum(struct sk_buff *skb, const void *start, unsigned int len)
{
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->csum = ~csum_partial(start, len, ~skb->csum);
    else if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) < 0)
        skb->ip_summed = CHECKSUM_NONE;
}
static inline void skb_postpush_rcsum(struct sk_buff *skb, const void *start, unsigned int len)
{
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->csum = csum_partial(start, len, skb->csum);
}
static inline void *skb_push_rcsum(struct sk_buff *skb, unsigned int len)
{
    skb_push(skb, len);
    skb_postpush_rcsum(skb, skb->data, len);
    return skb->data;
}
static inline int pskb_trim_rcsum(struct sk_buff *skb, unsigned int len)
{
    if (likely(len >= skb->len))
        return 0;
    return pskb_trim_rcsum_slow(skb, len);
}
static inline bool skb_csum_unnecessary(const struct sk_buff *skb)
{
    return skb->ip_summed == CHECKSUM_UNNECESSARY || skb->csum_valid ||
           (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) >= 0);
}

// ---- Block walkers ----------------------------------------------------

int skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len);
int skb_to_sgvec_nomark(struct sk_buff *skb, struct scatterlist *sg, int offset, int len);

// ---- Packet queues ----------------------------------------------------

static inline void __skb_queue_head_init(struct sk_buff_head *list)
{
    list->prev = list->next = (struct sk_buff *)list;
    list->qlen = 0;
}
void skb_queue_head_init(struct sk_buff_head *list);
static inline u32 skb_queue_len(const struct sk_buff_head *list) { return list->qlen; }
static inline bool skb_queue_empty(const struct sk_buff_head *list) { return list->next == (const struct sk_buff *)list; }
static inline struct sk_buff *skb_peek(const struct sk_buff_head *list)
{
    struct sk_buff *skb = list->next;
    return skb == (const struct sk_buff *)list ? nullptr : skb;
}
static inline struct sk_buff *skb_peek_tail(const struct sk_buff_head *list)
{
    struct sk_buff *skb = READ_ONCE(list->prev);
    return skb == (const struct sk_buff *)list ? nullptr : skb;
}
static inline void __skb_insert(struct sk_buff *newsk, struct sk_buff *prev, struct sk_buff *next,
                                struct sk_buff_head *list)
{
    newsk->next = next;
    newsk->prev = prev;
    next->prev = newsk;
    prev->next = newsk;
    list->qlen++;
}
static inline void __skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk)
{
    __skb_insert(newsk, list->prev, (struct sk_buff *)list, list);
}
static inline void __skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk)
{
    __skb_insert(newsk, (struct sk_buff *)list, list->next, list);
}
static inline void __skb_unlink(struct sk_buff *skb, struct sk_buff_head *list)
{
    list->qlen--;
    struct sk_buff *next = skb->next, *prev = skb->prev;
    skb->next = skb->prev = nullptr;
    next->prev = prev;
    prev->next = next;
}
static inline struct sk_buff *__skb_dequeue(struct sk_buff_head *list)
{
    struct sk_buff *skb = skb_peek(list);
    if (skb)
        __skb_unlink(skb, list);
    return skb;
}
void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk);
// Walking a queue from a buffer, and unlinking under the queue's lock; the
// lockless tests are for callers that only need a hint (poll).
static inline struct sk_buff *skb_peek_next(const struct sk_buff *skb, const struct sk_buff_head *list)
{
    struct sk_buff *next = skb->next;
    return next == (const struct sk_buff *)list ? nullptr : next;
}
void skb_unlink(struct sk_buff *skb, struct sk_buff_head *list);
static inline bool skb_queue_empty_lockless(const struct sk_buff_head *list)
{
    return READ_ONCE(list->next) == (const struct sk_buff *)list;
}
static inline u32 skb_queue_len_lockless(const struct sk_buff_head *list) { return READ_ONCE(list->qlen); }
struct sk_buff *skb_dequeue(struct sk_buff_head *list);
void skb_queue_purge_reason(struct sk_buff_head *list, enum skb_drop_reason reason);
static inline void skb_queue_purge(struct sk_buff_head *list) { skb_queue_purge_reason(list, SKB_DROP_REASON_QUEUE_PURGE); }
static inline void __skb_queue_purge(struct sk_buff_head *list)
{
    struct sk_buff *skb;
    while ((skb = __skb_dequeue(list)) != nullptr)
        kfree_skb_reason(skb, SKB_DROP_REASON_QUEUE_PURGE);
}
static inline void __skb_queue_splice(const struct sk_buff_head *list, struct sk_buff *prev, struct sk_buff *next)
{
    struct sk_buff *first = list->next, *last = list->prev;
    first->prev = prev;
    prev->next = first;
    last->next = next;
    next->prev = last;
}
static inline void skb_queue_splice_tail_init(struct sk_buff_head *list, struct sk_buff_head *head)
{
    if (!skb_queue_empty(list)) {
        __skb_queue_splice(list, head->prev, (struct sk_buff *)head);
        head->qlen += list->qlen;
        __skb_queue_head_init(list);
    }
}
#define skb_queue_walk(queue, skb) \
    for (skb = (queue)->next; skb != (struct sk_buff *)(queue); skb = skb->next)
#define skb_queue_walk_safe(queue, skb, tmp) \
    for (skb = (queue)->next, tmp = skb->next; skb != (struct sk_buff *)(queue); skb = tmp, tmp = skb->next)
#define skb_list_walk_safe(first, skb, next_skb) \
    for ((skb) = (first), (next_skb) = (skb) ? (skb)->next : nullptr; (skb); \
         (skb) = (next_skb), (next_skb) = (skb) ? (skb)->next : nullptr)
