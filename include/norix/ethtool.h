#pragma once
// Device configuration operations a driver offers for its interface: the
// records they exchange and the operation table. Only the operations the
// drivers here fill are listed.
#include <norix/types.h>

struct net_device;

#define ETH_GSTRING_LEN 32
#define ETH_SS_STATS 1

#define ETHTOOL_COALESCE_RX_USECS (1u << 0)
#define ETHTOOL_COALESCE_RX_MAX_FRAMES (1u << 1)
#define ETHTOOL_COALESCE_TX_USECS (1u << 10)
#define ETHTOOL_COALESCE_TX_MAX_FRAMES (1u << 11)
#define ETHTOOL_COALESCE_USECS (ETHTOOL_COALESCE_RX_USECS | ETHTOOL_COALESCE_TX_USECS)
#define ETHTOOL_COALESCE_MAX_FRAMES (ETHTOOL_COALESCE_RX_MAX_FRAMES | ETHTOOL_COALESCE_TX_MAX_FRAMES)

#define ETH_RSS_HASH_TOP_BIT 0
#define ETH_RSS_HASH_TOP (1u << ETH_RSS_HASH_TOP_BIT)
#define ETH_RSS_HASH_NO_CHANGE 0

#define PORT_OTHER 0xff
#define SPEED_UNKNOWN (-1)
#define DUPLEX_HALF 0
#define DUPLEX_FULL 1
#define DUPLEX_UNKNOWN 0xff

// Flow types and hash fields of the receive-flow queries.
#define TCP_V4_FLOW 0x01
#define UDP_V4_FLOW 0x02
#define TCP_V6_FLOW 0x05
#define UDP_V6_FLOW 0x06
#define IPV4_FLOW 0x10
#define IPV6_FLOW 0x11
#define RXH_IP_SRC (1 << 4)
#define RXH_IP_DST (1 << 5)
#define RXH_L4_B_0_1 (1 << 6)
#define RXH_L4_B_2_3 (1 << 7)
#define RXH_DISCARD (1u << 31)
#define ETHTOOL_GRXFH 0x00000029
#define ETHTOOL_SRXFH 0x0000002a
#define ETHTOOL_GRXRINGS 0x0000002d

struct ethtool_drvinfo {
    char driver[32];
    char version[32];
    char bus_info[32];
};

struct ethtool_coalesce {
    u32 rx_coalesce_usecs;
    u32 rx_max_coalesced_frames;
    u32 tx_coalesce_usecs;
    u32 tx_max_coalesced_frames;
};

struct ethtool_ringparam {
    u32 rx_max_pending, rx_mini_max_pending, rx_jumbo_max_pending, tx_max_pending;
    u32 rx_pending, rx_mini_pending, rx_jumbo_pending, tx_pending;
};

struct ethtool_channels {
    u32 max_rx, max_tx, max_other, max_combined;
    u32 rx_count, tx_count, other_count, combined_count;
};

struct ethtool_rxnfc {
    u32 cmd;
    u32 flow_type;
    u64 data;
};

struct ethtool_link_ksettings {
    struct {
        u32 speed;
        u8 duplex;
        u8 port;
    } base;
};

struct ethtool_rxfh_param {
    u8 hfunc;
    u32 *indir;
    u8 *key;
};

struct ethtool_stats;

struct ethtool_ops {
    u32 supported_coalesce_params;
    void (*get_drvinfo)(struct net_device *dev, struct ethtool_drvinfo *info);
    u32 (*get_link)(struct net_device *dev);
    int (*get_coalesce)(struct net_device *dev, struct ethtool_coalesce *ec);
    int (*set_coalesce)(struct net_device *dev, struct ethtool_coalesce *ec);
    void (*get_ringparam)(struct net_device *dev, struct ethtool_ringparam *ring);
    int (*set_ringparam)(struct net_device *dev, struct ethtool_ringparam *ring);
    void (*get_strings)(struct net_device *dev, u32 stringset, u8 *data);
    void (*get_ethtool_stats)(struct net_device *dev, struct ethtool_stats *stats, u64 *data);
    int (*get_sset_count)(struct net_device *dev, int sset);
    int (*get_rxnfc)(struct net_device *dev, struct ethtool_rxnfc *info, u32 *rule_locs);
    int (*set_rxnfc)(struct net_device *dev, struct ethtool_rxnfc *info);
    u32 (*get_rxfh_key_size)(struct net_device *dev);
    u32 (*get_rxfh_indir_size)(struct net_device *dev);
    int (*get_rxfh)(struct net_device *dev, struct ethtool_rxfh_param *rxfh);
    int (*set_rxfh)(struct net_device *dev, struct ethtool_rxfh_param *rxfh);
    void (*get_channels)(struct net_device *dev, struct ethtool_channels *ch);
    int (*set_channels)(struct net_device *dev, struct ethtool_channels *ch);
    int (*get_ts_info)(struct net_device *dev, void *info);
    int (*get_per_queue_coalesce)(struct net_device *dev, u32 queue, struct ethtool_coalesce *ec);
    int (*set_per_queue_coalesce)(struct net_device *dev, u32 queue, struct ethtool_coalesce *ec);
    int (*get_link_ksettings)(struct net_device *dev, struct ethtool_link_ksettings *ks);
    int (*set_link_ksettings)(struct net_device *dev, const struct ethtool_link_ksettings *ks);
};

u32 ethtool_op_get_link(struct net_device *dev);
int ethtool_op_get_ts_info(struct net_device *dev, void *info);
int ethtool_virtdev_set_link_ksettings(struct net_device *dev, const struct ethtool_link_ksettings *ks, u32 *speed,
                                       u8 *duplex);
void netdev_rss_key_fill(void *buffer, size_t len);
