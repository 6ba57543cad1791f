#pragma once
// Network devices: the net_device object with its transmit and receive
// queues, the driver operation table, NAPI contexts, packet handlers and
// the result codes of the receive and transmit paths.
#include <norix/types.h>
#include <norix/list.h>
#include <norix/atomic.h>
#include <norix/spinlock.h>
#include <norix/percpu.h>
#include <norix/timer.h>
#include <norix/hrtimer.h>
#include <norix/device.h>
#include <norix/notifier.h>
#include <norix/skbuff.h>
#include <norix/netdev_features.h>
#include <norix/dynamic_queue_limits.h>
#include <norix/seqlock.h>
#include <norix/smp.h>
#include <norix/bottom_half.h>
#include <norix/jiffies.h>

struct net;
struct Qdisc;
struct ethtool_ops;
struct header_ops;
struct rtnl_link_ops;
struct netdev_name_node;
struct bpf_prog;
struct ifreq;
struct neighbour;
struct neigh_parms;
struct sockaddr;
struct rtnl_link_stats64;

#define IFNAMSIZ 16

// A name in a namespace's name hash: a device's primary name (whose list
// heads its alternative names) or one alternative name.
struct netdev_name_node {
    struct hlist_node hlist;
    struct list_head list;
    struct net_device *dev;
    const char *name;
};
#define MAX_ADDR_LEN 32
#define NETDEV_ALIGN 32

// Receive results.
#define NET_RX_SUCCESS 0
#define NET_RX_DROP 1
// Transmit results.
#define NET_XMIT_SUCCESS 0x00
#define NET_XMIT_DROP 0x01
#define NET_XMIT_CN 0x02
#define NET_XMIT_MASK 0x0f
// Functions, not macros: the argument is often a transmit call.
static inline int net_xmit_eval(int e) { return e == NET_XMIT_CN ? 0 : e; }
static inline int net_xmit_errno(int e) { return e != NET_XMIT_CN ? -ENOBUFS : 0; }
enum netdev_tx {
    __NETDEV_TX_MIN = -2147483647 - 1,
    NETDEV_TX_OK = 0x00,
    NETDEV_TX_BUSY = 0x10,
};
typedef enum netdev_tx netdev_tx_t;
static inline bool dev_xmit_complete(int rc) { return rc < NET_XMIT_MASK; }

// Interface flags (user-visible).
#define IFF_UP 0x1
#define IFF_BROADCAST 0x2
#define IFF_DEBUG 0x4
#define IFF_LOOPBACK 0x8
#define IFF_POINTOPOINT 0x10
#define IFF_NOTRAILERS 0x20
#define IFF_RUNNING 0x40
#define IFF_NOARP 0x80
#define IFF_PROMISC 0x100
#define IFF_ALLMULTI 0x200
#define IFF_MASTER 0x400
#define IFF_SLAVE 0x800
#define IFF_MULTICAST 0x1000
#define IFF_PORTSEL 0x2000
#define IFF_AUTOMEDIA 0x4000
#define IFF_DYNAMIC 0x8000
#define IFF_LOWER_UP 0x10000
#define IFF_DORMANT 0x20000
#define IFF_ECHO 0x40000

// Private flags.
#define IFF_802_1Q_VLAN (1ULL << 0)
#define IFF_EBRIDGE (1ULL << 1)
#define IFF_BONDING (1ULL << 2)
#define IFF_ISATAP (1ULL << 3)
#define IFF_WAN_HDLC (1ULL << 4)
#define IFF_XMIT_DST_RELEASE (1ULL << 5)
#define IFF_DONT_BRIDGE (1ULL << 6)
#define IFF_DISABLE_NETPOLL (1ULL << 7)
#define IFF_MACVLAN_PORT (1ULL << 8)
#define IFF_BRIDGE_PORT (1ULL << 9)
#define IFF_OVS_DATAPATH (1ULL << 10)
#define IFF_TX_SKB_SHARING (1ULL << 11)
#define IFF_UNICAST_FLT (1ULL << 12)
#define IFF_TEAM_PORT (1ULL << 13)
#define IFF_SUPP_NOFCS (1ULL << 14)
#define IFF_LIVE_ADDR_CHANGE (1ULL << 15)
#define IFF_MACVLAN (1ULL << 16)
#define IFF_XMIT_DST_RELEASE_PERM (1ULL << 17)
#define IFF_L3MDEV_MASTER (1ULL << 18)
#define IFF_NO_QUEUE (1ULL << 19)
#define IFF_OPENVSWITCH (1ULL << 20)
#define IFF_L3MDEV_SLAVE (1ULL << 21)
#define IFF_TEAM (1ULL << 22)
#define IFF_RXFH_CONFIGURED (1ULL << 23)
#define IFF_PHONY_HEADROOM (1ULL << 24)
#define IFF_MACSEC (1ULL << 25)
#define IFF_NO_RX_HANDLER (1ULL << 26)
#define IFF_FAILOVER (1ULL << 27)
#define IFF_FAILOVER_SLAVE (1ULL << 28)
#define IFF_L3MDEV_RX_HANDLER (1ULL << 29)
#define IFF_NO_ADDRCONF (1ULL << 30)
#define IFF_TX_SKB_NO_LINEAR (1ULL << 31)
#define IFF_CHANGE_PROTO_DOWN (1ULL << 32)
#define IFF_SEE_ALL_HWTSTAMP_REQUESTS (1ULL << 33)

// Link-layer types.
#define ARPHRD_ETHER 1
#define ARPHRD_LOOPBACK 772
#define ARPHRD_NONE 0xFFFE
#define ARPHRD_VOID 0xFFFF

// How a name or address was chosen.
#define NET_NAME_UNKNOWN 0
#define NET_NAME_ENUM 1
#define NET_NAME_PREDICTABLE 2
#define NET_NAME_USER 3
#define NET_NAME_RENAMED 4
#define NET_ADDR_PERM 0
#define NET_ADDR_RANDOM 1
#define NET_ADDR_STOLEN 2
#define NET_ADDR_SET 3

enum netdev_state_t {
    __LINK_STATE_START,
    __LINK_STATE_PRESENT,
    __LINK_STATE_NOCARRIER,
    __LINK_STATE_LINKWATCH_PENDING,
    __LINK_STATE_DORMANT,
    __LINK_STATE_TESTING,
};

enum netdev_reg_state {
    NETREG_UNINITIALIZED = 0,
    NETREG_REGISTERED,
    NETREG_UNREGISTERING,
    NETREG_UNREGISTERED,
    NETREG_RELEASED,
    NETREG_DUMMY,
};

enum netdev_stat_type {
    NETDEV_PCPU_STAT_NONE,
    NETDEV_PCPU_STAT_LSTATS,
    NETDEV_PCPU_STAT_TSTATS,
    NETDEV_PCPU_STAT_DSTATS,
};

enum netdev_queue_state_t {
    __QUEUE_STATE_DRV_XOFF,
    __QUEUE_STATE_STACK_XOFF,
    __QUEUE_STATE_FROZEN,
};

// RFC 2863 operational states.
enum {
    IF_OPER_UNKNOWN,
    IF_OPER_NOTPRESENT,
    IF_OPER_DOWN,
    IF_OPER_LOWERLAYERDOWN,
    IF_OPER_TESTING,
    IF_OPER_DORMANT,
    IF_OPER_UP,
};
#define IF_LINK_MODE_DEFAULT 0
#define IF_LINK_MODE_DORMANT 1
#define IF_LINK_MODE_TESTING 2

// A 64-bit counter block's reader/writer sequence (readers on 32 bits retry
// a torn read).
struct u64_stats_sync {
    seqcount_t seq;
};
static inline void u64_stats_init(struct u64_stats_sync *s) { seqcount_init(&s->seq); }
static inline void u64_stats_update_begin(struct u64_stats_sync *s) { write_seqcount_begin(&s->seq); }
static inline void u64_stats_update_end(struct u64_stats_sync *s) { write_seqcount_end(&s->seq); }
static inline unsigned int u64_stats_fetch_begin(const struct u64_stats_sync *s) { return read_seqcount_begin(&s->seq); }
static inline bool u64_stats_fetch_retry(const struct u64_stats_sync *s, unsigned int start)
{
    return read_seqcount_retry(&s->seq, start);
}

struct pcpu_lstats {
    u64 packets;
    u64 bytes;
    struct u64_stats_sync syncp;
} __aligned(16);

struct pcpu_sw_netstats {
    u64 rx_packets;
    u64 rx_bytes;
    u64 tx_packets;
    u64 tx_bytes;
    struct u64_stats_sync syncp;
} __aligned(32);

struct pcpu_dstats {
    u64 rx_packets;
    u64 rx_bytes;
    u64 rx_drops;
    u64 tx_packets;
    u64 tx_bytes;
    u64 tx_drops;
    struct u64_stats_sync syncp;
} __aligned(64);

struct net_device_stats {
    unsigned long rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped,
        multicast, collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors,
        rx_fifo_errors, rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors,
        tx_heartbeat_errors, tx_window_errors, rx_compressed, tx_compressed;
};

struct net_device_core_stats {
    unsigned long rx_dropped;
    unsigned long tx_dropped;
    unsigned long rx_nohandler;
    unsigned long rx_otherhost_dropped;
};

// Hardware address lists.
struct netdev_hw_addr {
    struct list_head list;
    struct rb_node node;
    unsigned char addr[MAX_ADDR_LEN];
    unsigned char type;
#define NETDEV_HW_ADDR_T_LAN 1
#define NETDEV_HW_ADDR_T_SAN 2
#define NETDEV_HW_ADDR_T_UNICAST 3
#define NETDEV_HW_ADDR_T_MULTICAST 4
    bool global_use;
    int sync_cnt;
    int refcount;
    int synced;
    struct rcu_head rcu_head;
};

struct netdev_hw_addr_list {
    struct list_head list;
    int count;
    struct rb_root tree;
};

struct netdev_queue {
    struct net_device *dev;
    struct Qdisc *qdisc;
    struct Qdisc *qdisc_sleeping;
    unsigned long tx_maxrate;
    atomic_long_t trans_timeout;
    struct net_device *sb_dev;
    spinlock_t _xmit_lock;
    int xmit_lock_owner;
    unsigned long trans_start;
    unsigned long state;
    struct dql dql;
    // The tx-N object in sysfs.
    struct kobject kobj;
};

struct netdev_rx_queue {
    void *rps_map;
    void *rps_flow_table;
    struct net_device *dev;
    u32 queue_index;
    // The rx-N object in sysfs.
    struct kobject kobj;
};

struct gro_list {
    struct list_head list;
    int count;
};
#define GRO_HASH_BUCKETS 8

struct napi_struct {
    struct list_head poll_list;
    unsigned long state;
    int weight;
    int defer_hard_irqs_count;
    unsigned long gro_bitmask;
    int (*poll)(struct napi_struct *napi, int budget);
    int list_owner;
    struct net_device *dev;
    struct gro_list gro_hash[GRO_HASH_BUCKETS];
    struct sk_buff *skb;
    struct list_head rx_list;
    int rx_count;
    unsigned int napi_id;
    struct hrtimer timer;
    struct task_struct *thread;
    struct list_head dev_list;
    struct hlist_node napi_hash_node;
};
static inline struct net_device *napi_dev(const struct napi_struct *napi) { return napi ? napi->dev : nullptr; }

enum {
    NAPI_STATE_SCHED,
    NAPI_STATE_MISSED,
    NAPI_STATE_DISABLE,
    NAPI_STATE_NPSVC,
    NAPI_STATE_LISTED,
    NAPI_STATE_NO_BUSY_POLL,
    NAPI_STATE_IN_BUSY_POLL,
    NAPI_STATE_PREFER_BUSY_POLL,
    NAPI_STATE_THREADED,
    NAPI_STATE_SCHED_THREADED,
};
#define NAPIF_STATE_SCHED (1UL << NAPI_STATE_SCHED)
#define NAPIF_STATE_MISSED (1UL << NAPI_STATE_MISSED)
#define NAPIF_STATE_DISABLE (1UL << NAPI_STATE_DISABLE)
#define NAPIF_STATE_NPSVC (1UL << NAPI_STATE_NPSVC)
#define NAPIF_STATE_LISTED (1UL << NAPI_STATE_LISTED)
#define NAPIF_STATE_NO_BUSY_POLL (1UL << NAPI_STATE_NO_BUSY_POLL)
#define NAPIF_STATE_IN_BUSY_POLL (1UL << NAPI_STATE_IN_BUSY_POLL)
#define NAPIF_STATE_PREFER_BUSY_POLL (1UL << NAPI_STATE_PREFER_BUSY_POLL)
#define NAPIF_STATE_THREADED (1UL << NAPI_STATE_THREADED)
#define NAPIF_STATE_SCHED_THREADED (1UL << NAPI_STATE_SCHED_THREADED)
#define NAPI_POLL_WEIGHT 64

struct net_device_ops {
    int (*ndo_init)(struct net_device *dev);
    void (*ndo_uninit)(struct net_device *dev);
    int (*ndo_open)(struct net_device *dev);
    int (*ndo_stop)(struct net_device *dev);
    netdev_tx_t (*ndo_start_xmit)(struct sk_buff *skb, struct net_device *dev);
    netdev_features_t (*ndo_features_check)(struct sk_buff *skb, struct net_device *dev,
                                            netdev_features_t features);
    u16 (*ndo_select_queue)(struct net_device *dev, struct sk_buff *skb, struct net_device *sb_dev);
    void (*ndo_change_rx_flags)(struct net_device *dev, int flags);
    void (*ndo_set_rx_mode)(struct net_device *dev);
    int (*ndo_set_mac_address)(struct net_device *dev, void *addr);
    int (*ndo_validate_addr)(struct net_device *dev);
    int (*ndo_change_mtu)(struct net_device *dev, int new_mtu);
    void (*ndo_tx_timeout)(struct net_device *dev, unsigned int txqueue);
    void (*ndo_get_stats64)(struct net_device *dev, struct rtnl_link_stats64 *storage);
    struct net_device_stats *(*ndo_get_stats)(struct net_device *dev);
    int (*ndo_vlan_rx_add_vid)(struct net_device *dev, __be16 proto, u16 vid);
    int (*ndo_vlan_rx_kill_vid)(struct net_device *dev, __be16 proto, u16 vid);
    netdev_features_t (*ndo_fix_features)(struct net_device *dev, netdev_features_t features);
    int (*ndo_set_features)(struct net_device *dev, netdev_features_t features);
    int (*ndo_change_carrier)(struct net_device *dev, bool new_carrier);
    int (*ndo_get_iflink)(const struct net_device *dev);
    int (*ndo_bpf)(struct net_device *dev, void *bpf);
    struct net_device *(*ndo_get_peer_dev)(struct net_device *dev);
    int (*ndo_get_phys_port_name)(struct net_device *dev, char *name, size_t len);
};

struct net_device {
    char name[IFNAMSIZ];
    struct netdev_name_node *name_node;
    void *ifalias;
    unsigned long state;
    struct list_head dev_list;
    struct list_head napi_list;
    struct list_head unreg_list;
    struct list_head close_list;
    struct list_head ptype_all;
    struct list_head ptype_specific;
    struct {
        struct list_head upper;
        struct list_head lower;
    } adj_list;
    unsigned int flags;
    u64 priv_flags;
    const struct net_device_ops *netdev_ops;
    int ifindex;
    unsigned short gflags;
    unsigned short hard_header_len;
    unsigned int mtu;
    unsigned short needed_headroom;
    unsigned short needed_tailroom;
    netdev_features_t features;
    netdev_features_t hw_features;
    netdev_features_t wanted_features;
    netdev_features_t vlan_features;
    netdev_features_t hw_enc_features;
    netdev_features_t mpls_features;
    netdev_features_t gso_partial_features;
    unsigned int min_mtu;
    unsigned int max_mtu;
    unsigned short type;
    unsigned char min_header_len;
    unsigned char name_assign_type;
    int group;
    struct net_device_stats stats;
    struct net_device_core_stats *core_stats;
    atomic_t carrier_up_count;
    atomic_t carrier_down_count;
    const struct ethtool_ops *ethtool_ops;
    const struct header_ops *header_ops;
    unsigned char operstate;
    unsigned char link_mode;
    unsigned char if_port;
    unsigned char dma;
    unsigned char perm_addr[MAX_ADDR_LEN];
    unsigned char addr_assign_type;
    unsigned char addr_len;
    unsigned char upper_level;
    unsigned char lower_level;
    unsigned short neigh_priv_len;
    unsigned short dev_id;
    unsigned short dev_port;
    unsigned short padded;
    spinlock_t addr_list_lock;
    int irq;
    struct netdev_hw_addr_list uc;
    struct netdev_hw_addr_list mc;
    struct netdev_hw_addr_list dev_addrs;
    unsigned int promiscuity;
    unsigned int allmulti;
    bool uc_promisc;
    void *ip_ptr;
    void *ip6_ptr;
    void *vlan_info;
    const unsigned char *dev_addr;
    struct netdev_rx_queue *_rx;
    unsigned int num_rx_queues;
    unsigned int real_num_rx_queues;
    struct bpf_prog *xdp_prog;
    unsigned long gro_flush_timeout;
    int napi_defer_hard_irqs;
    unsigned int gro_max_size;
    unsigned int gro_ipv4_max_size;
    unsigned int xdp_zc_max_segs;
    int (*rx_handler)(struct sk_buff **pskb);
    void *rx_handler_data;
    struct netdev_queue *ingress_queue;
    unsigned char broadcast[MAX_ADDR_LEN];
    struct hlist_node index_hlist;
    struct netdev_queue *_tx;
    unsigned int num_tx_queues;
    unsigned int real_num_tx_queues;
    struct Qdisc *qdisc;
    unsigned int tx_queue_len;
    spinlock_t tx_global_lock;
    struct hlist_head qdisc_hash[16];
    struct timer_list watchdog_timer;
    int watchdog_timeo;
    u32 proto_down_reason;
    struct list_head todo_list;
    int *pcpu_refcnt;
    struct list_head link_watch_list;
    u8 reg_state;
    bool dismantle;
    u16 rtnl_link_state;
    bool needs_free_netdev;
    void (*priv_destructor)(struct net_device *dev);
    struct net *nd_net;
    void *ml_priv;
    u8 pcpu_stat_type;
    union {
        struct pcpu_lstats *lstats;
        struct pcpu_sw_netstats *tstats;
        struct pcpu_dstats *dstats;
    };
    struct device dev;
    const struct rtnl_link_ops *rtnl_link_ops;
    unsigned int gso_max_size;
    unsigned int tso_max_size;
    u16 gso_max_segs;
    u16 tso_max_segs;
    unsigned int gso_ipv4_max_size;
    s16 num_tc;
    bool proto_down;
    unsigned threaded : 1;
    struct list_head net_notifier_list;
    unsigned char dev_addr_shadow[MAX_ADDR_LEN];
    // sysfs: the device's attribute groups (slot 0 for the driver's own,
    // then statistics, NULL-terminated) and its "queues" directory.
    const struct attribute_group *sysfs_groups[4];
    struct kset *queues_kset;
};
#define to_net_dev(d) container_of(d, struct net_device, dev)

#define for_each_netdev(net, d) list_for_each_entry(d, &(net)->dev_base_head, dev_list)
// Headroom for the link-layer header, in whole 16-byte units plus one.
#define HH_DATA_MOD 16
#define LL_RESERVED_SPACE(dev) \
    ((((dev)->hard_header_len + (dev)->needed_headroom) & ~(HH_DATA_MOD - 1)) + HH_DATA_MOD)

static inline void *netdev_priv(const struct net_device *dev)
{
    return (char *)dev + ALIGN(sizeof(struct net_device), NETDEV_ALIGN);
}
static inline struct net *dev_net(const struct net_device *dev) { return dev->nd_net; }
static inline void dev_net_set(struct net_device *dev, struct net *net) { dev->nd_net = net; }
static inline struct netdev_queue *netdev_get_tx_queue(const struct net_device *dev, unsigned int index)
{
    return &dev->_tx[index];
}
static inline bool netif_running(const struct net_device *dev) { return test_bit(__LINK_STATE_START, &dev->state); }
static inline bool netif_carrier_ok(const struct net_device *dev)
{
    return !test_bit(__LINK_STATE_NOCARRIER, &dev->state);
}
static inline bool netif_device_present(const struct net_device *dev)
{
    return test_bit(__LINK_STATE_PRESENT, &dev->state);
}

// The reference count: one counter per CPU, only the sum is meaningful.
static inline void dev_hold(struct net_device *dev)
{
    if (dev)
        this_cpu_inc(*dev->pcpu_refcnt);
}
static inline void dev_put(struct net_device *dev)
{
    if (dev)
        this_cpu_dec(*dev->pcpu_refcnt);
}
int netdev_refcnt_read(const struct net_device *dev);

// The device that swallows everything sent to it (dead routes point here).
extern struct net_device *blackhole_netdev;

// Frees that work in any context: in hard-interrupt context or with
// interrupts off the packet goes to the CPU's completion queue.
enum skb_free_reason {
    SKB_REASON_CONSUMED,
    SKB_REASON_DROPPED,
};
void dev_kfree_skb_irq_reason(struct sk_buff *skb, enum skb_drop_reason reason);
void dev_kfree_skb_any_reason(struct sk_buff *skb, enum skb_drop_reason reason);
static inline void dev_kfree_skb_irq(struct sk_buff *skb) { dev_kfree_skb_irq_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED); }
static inline void dev_consume_skb_irq(struct sk_buff *skb) { dev_kfree_skb_irq_reason(skb, SKB_CONSUMED); }
static inline void dev_kfree_skb_any(struct sk_buff *skb) { dev_kfree_skb_any_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED); }
static inline void dev_consume_skb_any(struct sk_buff *skb) { dev_kfree_skb_any_reason(skb, SKB_CONSUMED); }
#define dev_kfree_skb(a) consume_skb(a)

struct sk_buff *napi_get_frags(struct napi_struct *napi);
void napi_free_frags(struct napi_struct *napi);

struct sd_flow_limit;

enum gro_result {
    GRO_MERGED,
    GRO_MERGED_FREE,
    GRO_HELD,
    GRO_NORMAL,
    GRO_CONSUMED,
};
typedef enum gro_result gro_result_t;

// Per-CPU receive and transmit queues and counters.
struct softnet_data {
    struct list_head poll_list;
    struct sk_buff_head process_queue;
    unsigned int processed;
    unsigned int time_squeeze;
    struct softnet_data *rps_ipi_list;
    bool in_net_rx_action;
    bool in_napi_threaded_poll;
    struct sd_flow_limit *flow_limit;
    struct Qdisc *output_queue;
    struct Qdisc **output_queue_tailp;
    struct sk_buff *completion_queue;
    struct sk_buff_head xfrm_backlog;
    struct {
        u16 recursion;
        u8 more;
        u8 skip_txqueue;
    } xmit;
    unsigned int input_queue_head;
    call_single_data_t csd;
    struct softnet_data *rps_ipi_next;
    unsigned int cpu;
    unsigned int input_queue_tail;
    unsigned int received_rps;
    unsigned int dropped;
    struct sk_buff_head input_pkt_queue;
    struct napi_struct backlog;
    spinlock_t defer_lock;
    int defer_count;
    int defer_ipi_scheduled;
    struct sk_buff *defer_list;
    call_single_data_t defer_csd;
};
DECLARE_PER_CPU(struct softnet_data, softnet_data);

// The reason a deferred free keeps while it waits on the completion queue.
struct dev_kfree_skb_cb {
    enum skb_drop_reason reason;
};
static inline struct dev_kfree_skb_cb *get_kfree_skb_cb(const struct sk_buff *skb)
{
    return (struct dev_kfree_skb_cb *)skb->cb;
}

void netdev_rx_csum_fault(struct net_device *dev, struct sk_buff *skb);

// Device log lines: "driver busdev name: message".
const char *netdev_name(const struct net_device *dev);
const char *netdev_reg_state(const struct net_device *dev);
const char *netdev_drivername(const struct net_device *dev);
__printf(3, 4) void netdev_printk(const char *level, const struct net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_emerg(const struct net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_alert(const struct net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_crit(const struct net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_err(const struct net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_warn(const struct net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_notice(const struct net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_info(const struct net_device *dev, const char *format, ...);
#define netdev_WARN(dev, format, ...) \
    WARN(1, "netdevice: %s%s: " format, netdev_name(dev), netdev_reg_state(dev), ##__VA_ARGS__)
#define netdev_WARN_ONCE(dev, format, ...) \
    WARN_ONCE(1, "netdevice: %s%s: " format, netdev_name(dev), netdev_reg_state(dev), ##__VA_ARGS__)

// ---- Notifier chain ---------------------------------------------------

enum netdev_cmd {
    NETDEV_UP = 1,
    NETDEV_DOWN,
    NETDEV_REBOOT,
    NETDEV_CHANGE,
    NETDEV_REGISTER,
    NETDEV_UNREGISTER,
    NETDEV_CHANGEMTU,
    NETDEV_CHANGEADDR,
    NETDEV_PRE_CHANGEADDR,
    NETDEV_GOING_DOWN,
    NETDEV_CHANGENAME,
    NETDEV_FEAT_CHANGE,
    NETDEV_BONDING_FAILOVER,
    NETDEV_PRE_UP,
    NETDEV_PRE_TYPE_CHANGE,
    NETDEV_POST_TYPE_CHANGE,
    NETDEV_POST_INIT,
    NETDEV_PRE_UNINIT,
    NETDEV_RELEASE,
    NETDEV_NOTIFY_PEERS,
    NETDEV_JOIN,
    NETDEV_CHANGEUPPER,
    NETDEV_RESEND_IGMP,
    NETDEV_PRECHANGEMTU,
    NETDEV_CHANGEINFODATA,
    NETDEV_BONDING_INFO,
    NETDEV_PRECHANGEUPPER,
    NETDEV_CHANGELOWERSTATE,
    NETDEV_UDP_TUNNEL_PUSH_INFO,
    NETDEV_UDP_TUNNEL_DROP_INFO,
    NETDEV_CHANGE_TX_QUEUE_LEN,
    NETDEV_CVLAN_FILTER_PUSH_INFO,
    NETDEV_CVLAN_FILTER_DROP_INFO,
    NETDEV_SVLAN_FILTER_PUSH_INFO,
    NETDEV_SVLAN_FILTER_DROP_INFO,
    NETDEV_OFFLOAD_XSTATS_ENABLE,
    NETDEV_OFFLOAD_XSTATS_DISABLE,
    NETDEV_OFFLOAD_XSTATS_REPORT_USED,
    NETDEV_OFFLOAD_XSTATS_REPORT_DELTA,
    NETDEV_XDP_FEAT_CHANGE,
};

struct netlink_ext_ack;

struct netdev_notifier_info {
    struct net_device *dev;
    struct netlink_ext_ack *extack;
};

struct netdev_notifier_info_ext {
    struct netdev_notifier_info info;
    union {
        u32 mtu;
    } ext;
};

struct netdev_notifier_change_info {
    struct netdev_notifier_info info;
    unsigned int flags_changed;
};

struct netdev_notifier_pre_changeaddr_info {
    struct netdev_notifier_info info;
    const unsigned char *dev_addr;
};

struct netdev_notifier_changelowerstate_info {
    struct netdev_notifier_info info;
    void *lower_state_info;
};

struct netdev_net_notifier {
    struct list_head list;
    struct notifier_block *nb;
};

static inline struct net_device *netdev_notifier_info_to_dev(const void *info)
{
    return ((const struct netdev_notifier_info *)info)->dev;
}

int call_netdevice_notifiers_info(unsigned long val, struct netdev_notifier_info *info);
int call_netdevice_notifiers(unsigned long val, struct net_device *dev);
int register_netdevice_notifier(struct notifier_block *nb);
int unregister_netdevice_notifier(struct notifier_block *nb);
int register_netdevice_notifier_net(struct net *net, struct notifier_block *nb);
int unregister_netdevice_notifier_net(struct net *net, struct notifier_block *nb);
int __register_netdevice_notifier_net(struct net *net, struct notifier_block *nb, bool ignore_call_fail);
int __unregister_netdevice_notifier_net(struct net *net, struct notifier_block *nb);
int register_netdevice_notifier_dev_net(struct net_device *dev, struct notifier_block *nb,
                                        struct netdev_net_notifier *nn);
int unregister_netdevice_notifier_dev_net(struct net_device *dev, struct notifier_block *nb,
                                          struct netdev_net_notifier *nn);
const char *netdev_cmd_to_name(enum netdev_cmd cmd);
void netdev_state_change(struct net_device *dev);
void netdev_features_change(struct net_device *dev);
void __netdev_notify_peers(struct net_device *dev);
void netdev_notify_peers(struct net_device *dev);
void netdev_lower_state_changed(struct net_device *lower_dev, void *lower_state_info);
int dev_pre_changeaddr_notify(struct net_device *dev, const char *addr, struct netlink_ext_ack *extack);

// ---- Allocation, registration, names ------------------------------------

struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
                                    void (*setup)(struct net_device *), unsigned int txqs, unsigned int rxqs);
#define alloc_netdev(sizeof_priv, name, name_assign_type, setup) \
    alloc_netdev_mqs(sizeof_priv, name, name_assign_type, setup, 1, 1)
void free_netdev(struct net_device *dev);
void netdev_freemem(struct net_device *dev);
int netdev_do_alloc_pcpu_stats(struct net_device *dev);
struct net_device_core_stats *netdev_core_stats_alloc(struct net_device *dev);
void netdev_set_default_ethtool_ops(struct net_device *dev, const struct ethtool_ops *ops);
static inline void dev_core_stats_rx_dropped_inc(struct net_device *dev)
{
    struct net_device_core_stats *p = dev->core_stats ? dev->core_stats : netdev_core_stats_alloc(dev);
    if (p)
        this_cpu_inc(p->rx_dropped);
}
static inline void dev_core_stats_tx_dropped_inc(struct net_device *dev)
{
    struct net_device_core_stats *p = dev->core_stats ? dev->core_stats : netdev_core_stats_alloc(dev);
    if (p)
        this_cpu_inc(p->tx_dropped);
}

int register_netdevice(struct net_device *dev);
int register_netdev(struct net_device *dev);
void unregister_netdevice_queue(struct net_device *dev, struct list_head *head);
void unregister_netdevice_many(struct list_head *head);
void unregister_netdevice_many_notify(struct list_head *head, u32 portid, const void *nlh);
static inline void unregister_netdevice(struct net_device *dev) { unregister_netdevice_queue(dev, nullptr); }
void unregister_netdev(struct net_device *dev);
void synchronize_net(void);
extern struct list_head net_todo_list;
extern int netdev_unregister_timeout_secs;

bool dev_valid_name(const char *name);
int __dev_alloc_name(struct net *net, const char *name, char *buf);
int dev_alloc_name(struct net_device *dev, const char *name);
int dev_prep_valid_name(struct net *net, struct net_device *dev, const char *want_name, char *out_name);
int dev_change_name(struct net_device *dev, const char *newname);
bool netdev_name_in_use(struct net *net, const char *name);
int netdev_name_node_alt_create(struct net_device *dev, const char *name);
int netdev_name_node_alt_destroy(struct net_device *dev, const char *name);
struct net_device *__dev_get_by_name(struct net *net, const char *name);
struct net_device *dev_get_by_name_rcu(struct net *net, const char *name);
struct net_device *dev_get_by_name(struct net *net, const char *name);
struct net_device *__dev_get_by_index(struct net *net, int ifindex);
struct net_device *dev_get_by_index_rcu(struct net *net, int ifindex);
struct net_device *dev_get_by_index(struct net *net, int ifindex);
struct net_device *dev_getbyhwaddr_rcu(struct net *net, unsigned short type, const char *ha);
struct net_device *dev_getfirstbyhwtype(struct net *net, unsigned short type);
struct net_device *__dev_get_by_flags(struct net *net, unsigned short flags, unsigned short mask);
int netdev_get_name(struct net *net, char *name, int ifindex);
int dev_get_iflink(const struct net_device *dev);
int dev_set_alias(struct net_device *dev, const char *alias, size_t len);
int dev_get_alias(const struct net_device *dev, char *name, size_t len);

// ---- State ------------------------------------------------------------

int dev_open(struct net_device *dev, struct netlink_ext_ack *extack);
void dev_close(struct net_device *dev);
void dev_close_many(struct list_head *head, bool unlink);
void dev_set_rx_mode(struct net_device *dev);
// The unicast and multicast filter lists.
int dev_uc_add(struct net_device *dev, const unsigned char *addr);
int dev_uc_del(struct net_device *dev, const unsigned char *addr);
int dev_mc_add(struct net_device *dev, const unsigned char *addr);
int dev_mc_del(struct net_device *dev, const unsigned char *addr);
void __dev_set_rx_mode(struct net_device *dev);

// ---- Features -----------------------------------------------------------

netdev_features_t netdev_fix_features(struct net_device *dev, netdev_features_t features);
int __netdev_update_features(struct net_device *dev);
void netdev_update_features(struct net_device *dev);
void netdev_change_features(struct net_device *dev);
netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one, netdev_features_t mask);
void dev_disable_lro(struct net_device *dev);

// ---- Address lists ------------------------------------------------------

int dev_addr_init(struct net_device *dev);
void dev_addr_flush(struct net_device *dev);
void dev_addr_mod(struct net_device *dev, unsigned int offset, const void *addr, size_t len);
static inline void __dev_addr_set(struct net_device *dev, const void *addr, size_t len)
{
    dev_addr_mod(dev, 0, addr, len);
}
static inline void dev_addr_set(struct net_device *dev, const u8 *addr) { dev_addr_mod(dev, 0, addr, dev->addr_len); }
void __hw_addr_init(struct netdev_hw_addr_list *list);
void dev_uc_init(struct net_device *dev);
void dev_mc_init(struct net_device *dev);
void dev_uc_flush(struct net_device *dev);
void dev_mc_flush(struct net_device *dev);
#define netdev_dbg(dev, fmt, ...) netdev_printk(KERN_DEBUG, dev, fmt, ##__VA_ARGS__)

// ---- Receive ------------------------------------------------------------

struct packet_type {
    __be16 type;
    bool ignore_outgoing;
    struct net_device *dev;
    int (*func)(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
    void (*list_func)(struct list_head *head, struct packet_type *pt, struct net_device *orig_dev);
    bool (*id_match)(struct packet_type *ptype, struct sock *sk);
    void *af_packet_net;
    void *af_packet_priv;
    struct list_head list;
};

enum rx_handler_result {
    RX_HANDLER_CONSUMED,
    RX_HANDLER_ANOTHER,
    RX_HANDLER_EXACT,
    RX_HANDLER_PASS,
};
typedef enum rx_handler_result rx_handler_result_t;
typedef rx_handler_result_t rx_handler_func_t(struct sk_buff **pskb);

void dev_add_pack(struct packet_type *pt);
void __dev_remove_pack(struct packet_type *pt);
void dev_remove_pack(struct packet_type *pt);
int netdev_rx_handler_register(struct net_device *dev, rx_handler_func_t *rx_handler, void *rx_handler_data);
void netdev_rx_handler_unregister(struct net_device *dev);
bool dev_nit_active(struct net_device *dev);
int netif_receive_skb(struct sk_buff *skb);
int netif_receive_skb_core(struct sk_buff *skb);
void netif_receive_skb_list(struct list_head *head);
int netif_rx(struct sk_buff *skb);
int __netif_rx(struct sk_buff *skb);
extern int netdev_max_backlog;

// ---- NAPI ---------------------------------------------------------------

void netif_napi_add_weight(struct net_device *dev, struct napi_struct *napi,
                           int (*poll)(struct napi_struct *, int), int weight);
static inline void netif_napi_add(struct net_device *dev, struct napi_struct *napi,
                                  int (*poll)(struct napi_struct *, int))
{
    netif_napi_add_weight(dev, napi, poll, NAPI_POLL_WEIGHT);
}
static inline void netif_napi_add_tx(struct net_device *dev, struct napi_struct *napi,
                                     int (*poll)(struct napi_struct *, int))
{
    netif_napi_add_weight(dev, napi, poll, NAPI_POLL_WEIGHT);
}
// Transmit completions: polled like receive, never busy-polled.
static inline void netif_napi_add_tx_weight(struct net_device *dev, struct napi_struct *napi,
                                            int (*poll)(struct napi_struct *, int), int weight)
{
    set_bit(NAPI_STATE_NO_BUSY_POLL, &napi->state);
    netif_napi_add_weight(dev, napi, poll, weight);
}
void __netif_napi_del(struct napi_struct *napi);
static inline void netif_napi_del(struct napi_struct *napi)
{
    __netif_napi_del(napi);
    synchronize_net();
}
void napi_enable(struct napi_struct *n);
void napi_disable(struct napi_struct *n);
bool napi_schedule_prep(struct napi_struct *n);
void __napi_schedule(struct napi_struct *n);
void __napi_schedule_irqoff(struct napi_struct *n);
static inline bool napi_schedule(struct napi_struct *n)
{
    if (napi_schedule_prep(n)) {
        __napi_schedule(n);
        return true;
    }
    return false;
}
bool napi_complete_done(struct napi_struct *n, int work_done);
static inline bool napi_complete(struct napi_struct *n) { return napi_complete_done(n, 0); }
static inline bool napi_disable_pending(struct napi_struct *n) { return test_bit(NAPI_STATE_DISABLE, &n->state); }
gro_result_t napi_gro_receive(struct napi_struct *napi, struct sk_buff *skb);
#define netdev_err_once(dev, fmt, ...)                      \
    do {                                                    \
        static bool __print_once;                           \
        if (!__print_once) {                                \
            __print_once = true;                            \
            netdev_err(dev, fmt, ##__VA_ARGS__);            \
        }                                                   \
    } while (0)

// ---- Transmit -----------------------------------------------------------

int __dev_queue_xmit(struct sk_buff *skb, struct net_device *sb_dev);
static inline int dev_queue_xmit(struct sk_buff *skb) { return __dev_queue_xmit(skb, nullptr); }
struct sk_buff *dev_hard_start_xmit(struct sk_buff *first, struct net_device *dev, struct netdev_queue *txq,
                                    int *ret);
struct sk_buff *validate_xmit_skb_list(struct sk_buff *skb, struct net_device *dev, bool *again);
void dev_queue_xmit_nit(struct sk_buff *skb, struct net_device *dev);
#define XMIT_RECURSION_LIMIT 8

static inline bool netif_tx_queue_stopped(const struct netdev_queue *q)
{
    return q->state & ((1UL << __QUEUE_STATE_DRV_XOFF) | (1UL << __QUEUE_STATE_STACK_XOFF));
}
static inline bool netif_xmit_frozen_or_drv_stopped(const struct netdev_queue *q)
{
    return q->state & ((1UL << __QUEUE_STATE_DRV_XOFF) | (1UL << __QUEUE_STATE_FROZEN));
}
static inline bool netif_xmit_stopped(const struct netdev_queue *q) { return netif_tx_queue_stopped(q); }
static inline void netif_tx_start_queue(struct netdev_queue *q) { clear_bit(__QUEUE_STATE_DRV_XOFF, &q->state); }
static inline void netif_tx_stop_queue(struct netdev_queue *q) { set_bit(__QUEUE_STATE_DRV_XOFF, &q->state); }
void netif_tx_wake_queue(struct netdev_queue *q);
static inline void netif_start_queue(struct net_device *dev) { netif_tx_start_queue(netdev_get_tx_queue(dev, 0)); }
static inline void netif_stop_queue(struct net_device *dev) { netif_tx_stop_queue(netdev_get_tx_queue(dev, 0)); }
static inline void netif_wake_queue(struct net_device *dev) { netif_tx_wake_queue(netdev_get_tx_queue(dev, 0)); }
static inline bool netif_queue_stopped(const struct net_device *dev)
{
    return netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0));
}
static inline void txq_trans_cond_update(struct netdev_queue *txq)
{
    unsigned long now = jiffies;
    if (READ_ONCE(txq->trans_start) != now)
        WRITE_ONCE(txq->trans_start, now);
}
static inline void __netif_tx_lock(struct netdev_queue *txq, int cpu)
{
    spin_lock(&txq->_xmit_lock);
    WRITE_ONCE(txq->xmit_lock_owner, cpu);
}
static inline void __netif_tx_unlock(struct netdev_queue *txq)
{
    WRITE_ONCE(txq->xmit_lock_owner, -1);
    spin_unlock(&txq->_xmit_lock);
}
static inline void netif_tx_lock_bh(struct net_device *dev)
{
    local_bh_disable();
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        __netif_tx_lock(netdev_get_tx_queue(dev, i), smp_processor_id());
        set_bit(__QUEUE_STATE_FROZEN, &netdev_get_tx_queue(dev, i)->state);
    }
}
static inline void netif_tx_unlock_bh(struct net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        struct netdev_queue *q = netdev_get_tx_queue(dev, i);
        clear_bit(__QUEUE_STATE_FROZEN, &q->state);
        __netif_tx_unlock(q);
    }
    local_bh_enable();
}

static inline bool __netif_tx_trylock(struct netdev_queue *txq)
{
    bool ok = spin_trylock(&txq->_xmit_lock);
    if (likely(ok))
        WRITE_ONCE(txq->xmit_lock_owner, smp_processor_id());
    return ok;
}
static inline void __netif_tx_lock_bh(struct netdev_queue *txq)
{
    local_bh_disable();
    __netif_tx_lock(txq, smp_processor_id());
}
static inline void __netif_tx_unlock_bh(struct netdev_queue *txq)
{
    __netif_tx_unlock(txq);
    local_bh_enable();
}
// Whether the core has another packet for the driver right behind this one.
static inline bool netdev_xmit_more(void) { return this_cpu_read(softnet_data.xmit.more); }
static inline void netif_tx_wake_all_queues(struct net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        netif_tx_wake_queue(netdev_get_tx_queue(dev, i));
}
static inline void netif_tx_stop_all_queues(struct net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        netif_tx_stop_queue(netdev_get_tx_queue(dev, i));
}
static inline void netif_start_subqueue(struct net_device *dev, u16 queue_index)
{
    netif_tx_start_queue(netdev_get_tx_queue(dev, queue_index));
}
static inline void netif_stop_subqueue(struct net_device *dev, u16 queue_index)
{
    netif_tx_stop_queue(netdev_get_tx_queue(dev, queue_index));
}
static inline void netif_wake_subqueue(struct net_device *dev, u16 queue_index)
{
    netif_tx_wake_queue(netdev_get_tx_queue(dev, queue_index));
}
int netif_set_real_num_tx_queues(struct net_device *dev, unsigned int txq);
int netif_set_real_num_rx_queues(struct net_device *dev, unsigned int rxq);
void netif_device_detach(struct net_device *dev);
void netif_device_attach(struct net_device *dev);
int netif_set_xps_queue(struct net_device *dev, const struct cpumask *mask, u16 index);

struct rtnl_link_stats64 {
    u64 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped, multicast,
        collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors,
        rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
        tx_window_errors, rx_compressed, tx_compressed, rx_nohandler, rx_otherhost_dropped;
};
void dev_lstats_read(struct net_device *dev, u64 *packets, u64 *bytes);
// Device statistics: the driver's counters widened to 64 bits, plus the
// core's per-CPU drop counters.
struct rtnl_link_stats64 *dev_get_stats(struct net_device *dev, struct rtnl_link_stats64 *storage);
void netdev_stats_to_stats64(struct rtnl_link_stats64 *stats64, const struct net_device_stats *netdev_stats);
void dev_fetch_sw_netstats(struct rtnl_link_stats64 *s, const struct pcpu_sw_netstats *netstats);
void dev_get_tstats64(struct net_device *dev, struct rtnl_link_stats64 *s);
#include <norix/etherdevice.h>
static inline struct ethhdr *eth_hdr(const struct sk_buff *skb) { return (struct ethhdr *)skb_mac_header(skb); }
static inline int dev_hard_header(struct sk_buff *skb, struct net_device *dev, unsigned short type,
                                  const void *daddr, const void *saddr, unsigned int len)
{
    if (!dev->header_ops || !dev->header_ops->create)
        return 0;
    return dev->header_ops->create(skb, dev, type, daddr, saddr, len);
}

// The link-layer header operations as the packet family uses them: whether
// the device builds headers, the source address a received frame's header
// names, and the protocol a header carries.
static inline bool dev_has_header(const struct net_device *dev) { return dev->header_ops && dev->header_ops->create; }
static inline int dev_parse_header(const struct sk_buff *skb, unsigned char *haddr)
{
    const struct net_device *dev = skb->dev;
    if (!dev->header_ops || !dev->header_ops->parse)
        return 0;
    return dev->header_ops->parse(skb, haddr);
}
static inline __be16 dev_parse_header_protocol(const struct sk_buff *skb)
{
    const struct net_device *dev = skb->dev;
    if (!dev->header_ops || !dev->header_ops->parse_protocol)
        return 0;
    return dev->header_ops->parse_protocol(skb);
}

// Carrier and link state, reported from any context.
void netif_carrier_on(struct net_device *dev);
void netif_carrier_off(struct net_device *dev);
void netif_carrier_event(struct net_device *dev);
void linkwatch_fire_event(struct net_device *dev);
void linkwatch_init_dev(struct net_device *dev);
void linkwatch_forget_dev(struct net_device *dev);
void linkwatch_run_queue(void);
