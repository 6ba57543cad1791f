#pragma once
// Link attributes (IFLA_*) of rtnetlink link messages.
#include <norix/types.h>

enum {
    IFLA_UNSPEC,
    IFLA_ADDRESS,
    IFLA_BROADCAST,
    IFLA_IFNAME,
    IFLA_MTU,
    IFLA_LINK,
    IFLA_QDISC,
    IFLA_STATS,
    IFLA_COST,
    IFLA_PRIORITY,
    IFLA_MASTER,
    IFLA_WIRELESS,
    IFLA_PROTINFO,
    IFLA_TXQLEN,
    IFLA_MAP,
    IFLA_WEIGHT,
    IFLA_OPERSTATE,
    IFLA_LINKMODE,
    IFLA_LINKINFO,
    IFLA_NET_NS_PID,
    IFLA_IFALIAS,
    IFLA_NUM_VF,
    IFLA_VFINFO_LIST,
    IFLA_STATS64,
    IFLA_VF_PORTS,
    IFLA_PORT_SELF,
    IFLA_AF_SPEC,
    IFLA_GROUP,
    IFLA_NET_NS_FD,
    IFLA_EXT_MASK,
    IFLA_PROMISCUITY,
    IFLA_NUM_TX_QUEUES,
    IFLA_NUM_RX_QUEUES,
    IFLA_CARRIER,
    IFLA_PHYS_PORT_ID,
    IFLA_CARRIER_CHANGES,
    IFLA_PHYS_SWITCH_ID,
    IFLA_LINK_NETNSID,
    IFLA_PHYS_PORT_NAME,
    IFLA_PROTO_DOWN,
    IFLA_GSO_MAX_SEGS,
    IFLA_GSO_MAX_SIZE,
    IFLA_PAD,
    IFLA_XDP,
    IFLA_EVENT,
    IFLA_NEW_NETNSID,
    IFLA_TARGET_NETNSID,
    IFLA_CARRIER_UP_COUNT,
    IFLA_CARRIER_DOWN_COUNT,
    IFLA_NEW_IFINDEX,
    IFLA_MIN_MTU,
    IFLA_MAX_MTU,
    IFLA_PROP_LIST,
    IFLA_ALT_IFNAME,
    IFLA_PERM_ADDRESS,
    IFLA_PROTO_DOWN_REASON,
    IFLA_PARENT_DEV_NAME,
    IFLA_PARENT_DEV_BUS_NAME,
    IFLA_GRO_MAX_SIZE,
    IFLA_TSO_MAX_SIZE,
    IFLA_TSO_MAX_SEGS,
    IFLA_ALLMULTI,
    IFLA_DEVLINK_PORT,
    IFLA_GSO_IPV4_MAX_SIZE,
    IFLA_GRO_IPV4_MAX_SIZE,
    __IFLA_MAX
};
#define IFLA_MAX (__IFLA_MAX - 1)
#define IFLA_IF_NETNSID IFLA_TARGET_NETNSID

enum {
    IFLA_PROTO_DOWN_REASON_UNSPEC,
    IFLA_PROTO_DOWN_REASON_MASK,
    IFLA_PROTO_DOWN_REASON_VALUE,
    __IFLA_PROTO_DOWN_REASON_CNT,
    IFLA_PROTO_DOWN_REASON_MAX = __IFLA_PROTO_DOWN_REASON_CNT - 1
};

enum {
    IFLA_INFO_UNSPEC,
    IFLA_INFO_KIND,
    IFLA_INFO_DATA,
    IFLA_INFO_XSTATS,
    IFLA_INFO_SLAVE_KIND,
    IFLA_INFO_SLAVE_DATA,
    __IFLA_INFO_MAX,
};
#define IFLA_INFO_MAX (__IFLA_INFO_MAX - 1)

enum {
    IFLA_EVENT_NONE,
    IFLA_EVENT_REBOOT,
    IFLA_EVENT_FEATURES,
    IFLA_EVENT_BONDING_FAILOVER,
    IFLA_EVENT_NOTIFY_PEERS,
    IFLA_EVENT_IGMP_RESEND,
    IFLA_EVENT_BONDING_OPTIONS,
};

enum {
    IFLA_XDP_UNSPEC,
    IFLA_XDP_FD,
    IFLA_XDP_ATTACHED,
    IFLA_XDP_FLAGS,
    IFLA_XDP_PROG_ID,
    IFLA_XDP_DRV_PROG_ID,
    IFLA_XDP_SKB_PROG_ID,
    IFLA_XDP_HW_PROG_ID,
    IFLA_XDP_EXPECTED_FD,
    __IFLA_XDP_MAX,
};
#define IFLA_XDP_MAX (__IFLA_XDP_MAX - 1)

enum {
    IFLA_PORT_UNSPEC,
    IFLA_PORT_VF,
    IFLA_PORT_PROFILE,
    IFLA_PORT_VSI_TYPE,
    IFLA_PORT_INSTANCE_UUID,
    IFLA_PORT_HOST_UUID,
    IFLA_PORT_REQUEST,
    IFLA_PORT_RESPONSE,
    __IFLA_PORT_MAX,
};
#define IFLA_PORT_MAX (__IFLA_PORT_MAX - 1)

struct rtnl_link_ifmap {
    u64 mem_start;
    u64 mem_end;
    u64 base_addr;
    u16 irq;
    u8 dma;
    u8 port;
};

struct rtnl_link_stats {
    u32 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped, multicast,
        collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors,
        rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
        tx_window_errors, rx_compressed, tx_compressed, rx_nohandler;
};

#define RTEXT_FILTER_VF (1 << 0)
#define RTEXT_FILTER_SKIP_STATS (1 << 3)
