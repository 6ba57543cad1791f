// The packet family's socket and what its source files share.
#pragma once

#include <net/sock.h>
#include <norix/completion.h>
#include <norix/mutex.h>
#include <norix/netdevice.h>
#include <norix/spinlock.h>
#include <norix/net_namespace.h>
#include <norix/byteorder.h>
#include <norix/sockptr.h>

struct sockaddr_ll {
    unsigned short sll_family;
    __be16 sll_protocol;
    int sll_ifindex;
    unsigned short sll_hatype;
    unsigned char sll_pkttype;
    unsigned char sll_halen;
    unsigned char sll_addr[8];
};

struct sockaddr_pkt {
    unsigned short spkt_family;
    unsigned char spkt_device[14];
    __be16 spkt_protocol;
};

// The membership request as users pass it, and the larger form it is read
// into.
struct packet_mreq {
    int mr_ifindex;
    unsigned short mr_type;
    unsigned short mr_alen;
    unsigned char mr_address[8];
};
struct packet_mreq_max {
    int mr_ifindex;
    unsigned short mr_type;
    unsigned short mr_alen;
    unsigned char mr_address[MAX_ADDR_LEN];
};

enum {
    PACKET_MR_MULTICAST = 0,
    PACKET_MR_PROMISC = 1,
    PACKET_MR_ALLMULTI = 2,
    PACKET_MR_UNICAST = 3,
};

// Socket options, level SOL_PACKET.
enum {
    PACKET_ADD_MEMBERSHIP = 1,
    PACKET_DROP_MEMBERSHIP = 2,
    PACKET_RX_RING = 5,
    PACKET_STATISTICS = 6,
    PACKET_COPY_THRESH = 7,
    PACKET_AUXDATA = 8,
    PACKET_ORIGDEV = 9,
    PACKET_VERSION = 10,
    PACKET_HDRLEN = 11,
    PACKET_RESERVE = 12,
    PACKET_TX_RING = 13,
    PACKET_LOSS = 14,
    PACKET_VNET_HDR = 15,
    PACKET_TX_TIMESTAMP = 16,
    PACKET_TIMESTAMP = 17,
    PACKET_FANOUT = 18,
    PACKET_TX_HAS_OFF = 19,
    PACKET_QDISC_BYPASS = 20,
    PACKET_ROLLOVER_STATS = 21,
    PACKET_FANOUT_DATA = 22,
    PACKET_IGNORE_OUTGOING = 23,
    PACKET_VNET_HDR_SZ = 24,
};

#ifndef SIOCINQ
#define SIOCINQ 0x541B
#define SIOCOUTQ 0x5411
#endif

#ifndef SOL_PACKET
#define SOL_PACKET 263
#endif

enum tpacket_versions { TPACKET_V1, TPACKET_V2, TPACKET_V3 };

struct tpacket_stats {
    unsigned int tp_packets;
    unsigned int tp_drops;
};
struct tpacket_stats_v3 {
    unsigned int tp_packets;
    unsigned int tp_drops;
    unsigned int tp_freeze_q_cnt;
};
union tpacket_stats_u {
    struct tpacket_stats stats1;
    struct tpacket_stats_v3 stats3;
};

struct tpacket_auxdata {
    u32 tp_status;
    u32 tp_len;
    u32 tp_snaplen;
    u16 tp_mac;
    u16 tp_net;
    u16 tp_vlan_tci;
    u16 tp_vlan_tpid;
};

#define TP_STATUS_USER 0x1
#define TP_STATUS_CSUMNOTREADY 0x8
#define TP_STATUS_VLAN_VALID 0x10
#define TP_STATUS_VLAN_TPID_VALID 0x40
#define TP_STATUS_CSUM_VALID 0x80
#define TP_STATUS_GSO_TCP 0x100

struct packet_mclist {
    struct packet_mclist *next;
    int ifindex;
    int count;
    unsigned short type;
    unsigned short alen;
    unsigned char addr[MAX_ADDR_LEN];
};

// Memory-mapped rings are not built: the socket keeps no ring state, and
// the ring options fail as unsupported.
struct packet_sock {
    struct sock sk; // first: a sock of this family is a packet_sock
    union tpacket_stats_u stats;
    int copy_thresh;
    spinlock_t bind_lock;
    struct mutex pg_vec_lock;
    unsigned long flags;
    int ifindex;
    u8 vnet_hdr_sz;
    __be16 num;
    struct packet_mclist *mclist;
    enum tpacket_versions tp_version;
    unsigned int tp_hdrlen;
    unsigned int tp_reserve;
    unsigned int tp_tstamp;
    struct completion skb_completion;
    struct net_device __rcu *cached_dev;
    struct packet_type prot_hook;
    atomic_t tp_drops;
};

enum packet_sock_flags {
    PACKET_SOCK_ORIGDEV,
    PACKET_SOCK_AUXDATA,
    PACKET_SOCK_TX_HAS_OFF,
    PACKET_SOCK_TP_LOSS,
    PACKET_SOCK_RUNNING,
    PACKET_SOCK_PRESSURE,
    PACKET_SOCK_QDISC_BYPASS,
};

static inline struct packet_sock *pkt_sk(struct sock *sk) { return (struct packet_sock *)sk; }

static inline bool packet_sock_flag(const struct packet_sock *po, enum packet_sock_flags flag)
{
    return test_bit(flag, &po->flags);
}
static inline void packet_sock_flag_set(struct packet_sock *po, enum packet_sock_flags flag, bool val)
{
    if (val)
        set_bit(flag, &po->flags);
    else
        clear_bit(flag, &po->flags);
}

// The control block of a queued frame.
struct packet_skb_cb {
    union {
        struct sockaddr_pkt pkt;
        union {
            // Until recvmsg restores family and protocol, their four bytes
            // hold the frame's length before trimming.
            unsigned int origlen;
            struct sockaddr_ll ll;
        };
    } sa;
};
#define PACKET_SKB_CB(__skb) ((struct packet_skb_cb *)((__skb)->cb))

// Per network namespace.
struct netns_packet {
    struct mutex sklist_lock;
    struct hlist_head sklist;
};
extern unsigned int packet_net_id;
static inline struct netns_packet *packet_net(struct net *net)
{
    return (struct netns_packet *)net_generic(net, packet_net_id);
}

void __register_prot_hook(struct sock *sk);
void __unregister_prot_hook(struct sock *sk, bool sync);
struct net_device *packet_cached_dev_get(struct packet_sock *po);

int packet_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
int packet_rcv_spkt(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
                    struct net_device *orig_dev);
int packet_recvmsg(struct socket *sock, struct msghdr *msg, size_t len, int flags);
int packet_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
int packet_sendmsg_spkt(struct socket *sock, struct msghdr *msg, size_t len);
__poll_t packet_poll(struct file *file, struct socket *sock, poll_table *wait);
int packet_setsockopt(struct socket *sock, int level, int optname, sockptr_t optval, unsigned int optlen);
int packet_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen);
int packet_mc_add(struct sock *sk, struct packet_mreq_max *mreq);
int packet_mc_drop(struct sock *sk, struct packet_mreq_max *mreq);
extern const struct seq_operations packet_seq_ops;
extern const struct proto_ops packet_ops;
extern const struct proto_ops packet_ops_spkt;
struct virtio_net_hdr;
int virtio_net_hdr_to_skb(struct sk_buff *skb, const struct virtio_net_hdr *hdr);
void virtio_net_hdr_set_proto(struct sk_buff *skb, const struct virtio_net_hdr *hdr);
