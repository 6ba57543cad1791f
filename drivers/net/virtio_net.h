#pragma once
// The virtio network driver's own records, shared by its probe, receive,
// transmit and configuration files.
#include <norix/virtio_net.h>
#include <norix/virtio.h>
#include <norix/virtio_config.h>
#include <norix/netdevice.h>
#include <norix/skbuff.h>
#include <norix/workqueue.h>
#include <norix/scatterlist.h>
#include <norix/mm.h>

#define VIRTNET_DRIVER_VERSION "1.0.0"
#define GOOD_PACKET_LEN (ETH_HLEN + 4 + ETH_DATA_LEN)
#define VIRTNET_RX_PAD (2 + 64)
#define VIRTIO_XDP_HEADROOM 256
// The socket buffer's end-of-buffer area rounded to the alignment unit,
// and the area itself.
#define VIRTNET_SHINFO_ROOM 256
#define VIRTNET_SHINFO_SIZE 248
#define VIRTNET_ALIGN 64
#define VIRTNET_PAGE 4096
#define GOOD_COPY_LEN 128
// A transmit queue is full below room for one maximum packet.
#define VIRTNET_TX_STOP_THRESHOLD (MAX_SKB_FRAGS + 2)
// Small and big buffers keep the header in a slot padded to this size.
#define VIRTNET_PADDED_HDR 32
#define VIRTNET_RSS_MAX_KEY_SIZE 40
#define VIRTNET_RSS_MAX_TABLE_LEN 128
// The context of a mergeable buffer: truesize below, headroom above.
#define MRG_CTX_HEADER_SHIFT 22

#define VIRTIO_XDP_TX (1u << 0)
#define VIRTIO_XDP_REDIR (1u << 1)

struct virtnet_sq_stats {
    struct u64_stats_sync syncp;
    u64 packets, bytes, xdp_tx, xdp_tx_drops, kicks, tx_timeouts;
};
struct virtnet_rq_stats {
    struct u64_stats_sync syncp;
    u64 packets, bytes, drops, xdp_packets, xdp_tx, xdp_redirects, xdp_drops, kicks;
};
#define VIRTNET_SQ_STATS_LEN 6
#define VIRTNET_RQ_STATS_LEN 8

struct virtnet_interrupt_coalesce {
    u32 max_packets;
    u32 max_usecs;
};

// A fragment page's DMA record when a queue maps its own buffers.
struct virtnet_rq_dma {
    dma_addr_t addr;
    u32 ref;
    u16 len;
    u16 need_sync;
};

struct send_queue {
    struct virtqueue *vq;
    struct scatterlist sg[MAX_SKB_FRAGS + 2];
    char name[16];
    struct virtnet_sq_stats stats;
    struct virtnet_interrupt_coalesce intr_coal;
    struct napi_struct napi;
    bool reset;
};

struct receive_queue {
    struct virtqueue *vq;
    struct napi_struct napi;
    struct bpf_prog *xdp_prog;
    struct virtnet_rq_stats stats;
    struct virtnet_interrupt_coalesce intr_coal;
    struct page *pages;
    unsigned int mrg_avg_pkt_len;
    struct page_frag alloc_frag;
    struct scatterlist sg[MAX_SKB_FRAGS + 2];
    unsigned int min_buf_len;
    char name[16];
    struct virtnet_rq_dma *last_dma;
    bool do_dma;
};

struct virtio_net_ctrl_rss {
    u32 hash_types;
    u16 indirection_table_mask;
    u16 unclassified_queue;
    u16 indirection_table[VIRTNET_RSS_MAX_TABLE_LEN];
    u16 max_tx_vq;
    u8 hash_key_length;
    u8 key[VIRTNET_RSS_MAX_KEY_SIZE];
};

struct control_buf {
    struct virtio_net_ctrl_hdr hdr;
    virtio_net_ctrl_ack status;
    struct virtio_net_ctrl_mq mq;
    u8 promisc;
    u8 allmulti;
    u16 vid;
    u64 offloads;
    struct virtio_net_ctrl_rss rss;
    struct virtio_net_ctrl_coal coal_tx;
    struct virtio_net_ctrl_coal coal_rx;
    struct virtio_net_ctrl_coal_vq coal_vq;
};

struct virtnet_info {
    struct virtio_device *vdev;
    struct virtqueue *cvq;
    struct net_device *dev;
    struct send_queue *sq;
    struct receive_queue *rq;
    unsigned int status;
    u16 max_queue_pairs;
    u16 curr_queue_pairs;
    u16 xdp_queue_pairs;
    bool xdp_enabled;
    bool big_packets;
    unsigned int big_packets_num_skbfrags;
    bool mergeable_rx_bufs;
    bool has_rss;
    bool has_rss_hash_report;
    u8 rss_key_size;
    u16 rss_indir_table_size;
    u32 rss_hash_types_supported;
    u32 rss_hash_types_saved;
    bool has_cvq;
    bool any_header_sg;
    u8 hdr_len;
    struct delayed_work refill;
    bool refill_enabled;
    spinlock_t refill_lock;
    struct work_struct config_work;
    bool affinity_hint_set;
    struct hlist_node node;
    struct hlist_node node_dead;
    struct control_buf *ctrl;
    u8 duplex;
    u32 speed;
    struct virtnet_interrupt_coalesce intr_coal_tx;
    struct virtnet_interrupt_coalesce intr_coal_rx;
    u64 guest_offloads;
    u64 guest_offloads_capable;
    void *failover;
};

// Where a packet's header lives until it is applied or sent: the control
// block.
struct virtio_net_common_hdr {
    union {
        struct virtio_net_hdr hdr;
        struct virtio_net_hdr_mrg_rxbuf mrg_hdr;
        struct virtio_net_hdr_v1_hash hash_v1_hdr;
    };
};
static inline struct virtio_net_common_hdr *skb_vnet_common_hdr(struct sk_buff *skb)
{
    return (struct virtio_net_common_hdr *)skb->cb;
}

static inline struct page *virt_to_head_page(const void *x) { return compound_head(virt_to_page(x)); }

static inline int vq2txq(struct virtqueue *vq) { return (vq->index - 1) / 2; }
static inline int txq2vq(int txq) { return txq * 2 + 1; }
static inline int vq2rxq(struct virtqueue *vq) { return vq->index / 2; }
static inline int rxq2vq(int rxq) { return rxq * 2; }

static inline bool is_xdp_raw_buffer_queue(const struct virtnet_info *vi, int q)
{
    return q >= vi->curr_queue_pairs - vi->xdp_queue_pairs && q < vi->curr_queue_pairs;
}

static inline void *mergeable_len_to_ctx(unsigned int truesize, unsigned int headroom)
{
    return (void *)(unsigned long)((headroom << MRG_CTX_HEADER_SHIFT) | truesize);
}
static inline unsigned int mergeable_ctx_to_headroom(void *mrg_ctx)
{
    return (unsigned long)mrg_ctx >> MRG_CTX_HEADER_SHIFT;
}
static inline unsigned int mergeable_ctx_to_truesize(void *mrg_ctx)
{
    return (unsigned long)mrg_ctx & ((1 << MRG_CTX_HEADER_SHIFT) - 1);
}

// Negotiation (virtio_net_features.cpp).
#define MIN_MTU ETH_MIN_MTU
#define MAX_MTU ETH_MAX_MTU
int virtnet_validate(struct virtio_device *vdev);
u16 virtnet_max_queue_pairs(struct virtio_device *vdev);
u8 virtnet_hdr_len(struct virtio_device *vdev);
void virtnet_read_rss_limits(struct virtnet_info *vi);

// Control channel (virtio_net.cpp).
bool virtnet_send_command(struct virtnet_info *vi, u8 class_, u8 cmd, struct scatterlist *out);
int _virtnet_set_queues(struct virtnet_info *vi, u16 queue_pairs);
void virtnet_set_affinity(struct virtnet_info *vi);
bool virtnet_commit_rss_command(struct virtnet_info *vi);
extern bool napi_tx;

// Receive (virtio_net_rx.cpp).
void ewma_pkt_len_add(unsigned int *avg, unsigned int val);
unsigned int mergeable_min_buf_len(struct virtnet_info *vi, struct virtqueue *vq);
unsigned int get_mergeable_buf_len(struct receive_queue *rq, unsigned int avg, unsigned int room);
bool try_fill_recv(struct virtnet_info *vi, struct receive_queue *rq, gfp_t gfp);
void refill_work(struct work_struct *work);
void skb_recv_done(struct virtqueue *rvq);
int virtnet_poll(struct napi_struct *napi, int budget);
int virtnet_receive(struct receive_queue *rq, int budget, unsigned int *xdp_xmit);
void virtnet_rq_unmap_free_buf(struct virtqueue *vq, void *buf);
void free_receive_page_frags(struct virtnet_info *vi);
void give_pages(struct receive_queue *rq, struct page *page);
void free_receive_bufs(struct virtnet_info *vi);

// Transmit (virtio_net_tx.cpp).
netdev_tx_t start_xmit(struct sk_buff *skb, struct net_device *dev);
void skb_xmit_done(struct virtqueue *vq);
int virtnet_poll_tx(struct napi_struct *napi, int budget);
void virtnet_tx_timeout(struct net_device *dev, unsigned int txqueue);
void virtnet_sq_free_unused_buf(struct virtqueue *vq, void *buf);
void free_old_xmit_skbs(struct send_queue *sq, bool in_napi);
void virtnet_poll_cleantx(struct receive_queue *rq);
int virtio_net_hdr_from_skb(const struct sk_buff *skb, struct virtio_net_hdr *hdr, bool little_endian,
                            bool has_data_valid, int vlan_hlen);

// Open, close and teardown (virtio_net_open.cpp).
int virtnet_open(struct net_device *dev);
int virtnet_close(struct net_device *dev);
void virtnet_napi_enable(struct virtqueue *vq, struct napi_struct *napi);
void virtnet_napi_tx_enable(struct virtnet_info *vi, struct virtqueue *vq, struct napi_struct *napi);
void virtnet_napi_tx_disable(struct napi_struct *napi);
void remove_vq_common(struct virtnet_info *vi);

// Configuration operations (virtio_net_ops.cpp).
extern const struct net_device_ops virtnet_netdev;
extern const struct ethtool_ops virtnet_ethtool_ops;
