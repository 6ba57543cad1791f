#pragma once
// Ethernet devices: address tests, receive classification, header
// building and caching, and the defaults of an Ethernet device.
#include <norix/types.h>
#include <norix/if_ether.h>
#include <norix/string.h>

struct sk_buff;
struct net_device;
struct neighbour;
struct hh_cache;

bool mac_pton(const char *s, u8 *mac);

static inline bool is_zero_ether_addr(const u8 *addr)
{
    return !(addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]);
}
static inline bool is_multicast_ether_addr(const u8 *addr) { return addr[0] & 0x01; }
static inline bool is_broadcast_ether_addr(const u8 *addr)
{
    return (addr[0] & addr[1] & addr[2] & addr[3] & addr[4] & addr[5]) == 0xff;
}
static inline bool is_unicast_ether_addr(const u8 *addr) { return !is_multicast_ether_addr(addr); }
static inline bool is_valid_ether_addr(const u8 *addr)
{
    return !is_multicast_ether_addr(addr) && !is_zero_ether_addr(addr);
}
static inline bool ether_addr_equal(const u8 *a, const u8 *b) { return !memcmp(a, b, ETH_ALEN); }
static inline void ether_addr_copy(u8 *dst, const u8 *src) { memcpy(dst, src, ETH_ALEN); }
static inline void eth_broadcast_addr(u8 *addr) { memset(addr, 0xff, ETH_ALEN); }
static inline void eth_zero_addr(u8 *addr) { memset(addr, 0, ETH_ALEN); }

struct header_ops {
    int (*create)(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
                  const void *saddr, unsigned int len);
    int (*parse)(const struct sk_buff *skb, unsigned char *haddr);
    int (*cache)(const struct neighbour *neigh, struct hh_cache *hh, __be16 type);
    void (*cache_update)(struct hh_cache *hh, const struct net_device *dev, const unsigned char *haddr);
    bool (*validate)(const char *ll_header, unsigned int len);
    __be16 (*parse_protocol)(const struct sk_buff *skb);
};

// A neighbour's cached link-layer header, ending on a 16-byte boundary.
struct hh_cache {
    unsigned int hh_len;
    unsigned long hh_data[16 / sizeof(unsigned long)];
};

extern const struct header_ops eth_header_ops;

__be16 eth_type_trans(struct sk_buff *skb, struct net_device *dev);
int eth_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
               const void *saddr, unsigned int len);
int eth_header_parse(const struct sk_buff *skb, unsigned char *haddr);
__be16 eth_header_parse_protocol(const struct sk_buff *skb);
int eth_header_cache(const struct neighbour *neigh, struct hh_cache *hh, __be16 type);
void eth_header_cache_update(struct hh_cache *hh, const struct net_device *dev, const unsigned char *haddr);
void ether_setup(struct net_device *dev);
struct net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);
#define alloc_etherdev(sizeof_priv) alloc_etherdev_mqs(sizeof_priv, 1, 1)
#define alloc_etherdev_mq(sizeof_priv, count) alloc_etherdev_mqs(sizeof_priv, count, count)
int eth_mac_addr(struct net_device *dev, void *p);
int eth_prepare_mac_addr_change(struct net_device *dev, void *p);
void eth_commit_mac_addr_change(struct net_device *dev, void *p);
int eth_validate_addr(struct net_device *dev);
ssize_t sysfs_format_mac(char *buf, const unsigned char *addr, int len);
void eth_hw_addr_set(struct net_device *dev, const u8 *addr);
void eth_random_addr(u8 *addr);
void eth_hw_addr_random(struct net_device *dev);
