#pragma once
// rtnetlink inside the kernel: the handler table, the link kinds and
// per-family link extensions, and the helpers handlers answer with.
#include <net/netlink.h>
#include <norix/rtnetlink.h>
#include <norix/netdevice.h>

typedef int (*rtnl_doit_func)(struct sk_buff *, struct nlmsghdr *, struct netlink_ext_ack *);
typedef int (*rtnl_dumpit_func)(struct sk_buff *, struct netlink_callback *);

enum rtnl_link_flags {
    RTNL_FLAG_DOIT_UNLOCKED = 1 << 0,
    RTNL_FLAG_BULK_DEL_SUPPORTED = 1 << 1,
};

enum rtnl_kinds {
    RTNL_KIND_NEW,
    RTNL_KIND_DEL,
    RTNL_KIND_GET,
    RTNL_KIND_SET,
};
#define RTNL_KIND_MASK 0x3
static inline enum rtnl_kinds rtnl_msgtype_kind(int msgtype) { return (enum rtnl_kinds)(msgtype & RTNL_KIND_MASK); }

void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, unsigned int flags);
int rtnl_register_module(struct module *owner, int protocol, int msgtype, rtnl_doit_func doit,
                         rtnl_dumpit_func dumpit, unsigned int flags);
int rtnl_unregister(int protocol, int msgtype);
void rtnl_unregister_all(int protocol);

int rtnl_unicast(struct sk_buff *skb, struct net *net, u32 pid);
void rtnl_notify(struct sk_buff *skb, struct net *net, u32 pid, u32 group, const struct nlmsghdr *nlh, gfp_t flags);
int rtnetlink_send(struct sk_buff *skb, struct net *net, u32 pid, u32 group, int echo);
void rtnl_set_sk_err(struct net *net, u32 group, int error);
struct net *rtnl_get_net_ns_capable(struct sock *sk, int netnsid);
void rtnetlink_init(void);

struct rtnl_link_ops {
    struct list_head list;
    const char *kind;
    size_t priv_size;
    struct net_device *(*alloc)(struct nlattr *tb[], const char *ifname, unsigned char name_assign_type,
                                unsigned int num_tx_queues, unsigned int num_rx_queues);
    void (*setup)(struct net_device *dev);
    bool netns_refund;
    unsigned int maxtype;
    const struct nla_policy *policy;
    int (*validate)(struct nlattr *tb[], struct nlattr *data[], struct netlink_ext_ack *extack);
    int (*newlink)(struct net *src_net, struct net_device *dev, struct nlattr *tb[], struct nlattr *data[],
                   struct netlink_ext_ack *extack);
    int (*changelink)(struct net_device *dev, struct nlattr *tb[], struct nlattr *data[],
                      struct netlink_ext_ack *extack);
    void (*dellink)(struct net_device *dev, struct list_head *head);
    size_t (*get_size)(const struct net_device *dev);
    int (*fill_info)(struct sk_buff *skb, const struct net_device *dev);
    size_t (*get_xstats_size)(const struct net_device *dev);
    int (*fill_xstats)(struct sk_buff *skb, const struct net_device *dev);
    unsigned int (*get_num_tx_queues)(void);
    unsigned int (*get_num_rx_queues)(void);
    unsigned int slave_maxtype;
    const struct nla_policy *slave_policy;
    int (*slave_changelink)(struct net_device *dev, struct net_device *slave_dev, struct nlattr *tb[],
                            struct nlattr *data[], struct netlink_ext_ack *extack);
    size_t (*get_slave_size)(const struct net_device *dev, const struct net_device *slave_dev);
    int (*fill_slave_info)(struct sk_buff *skb, const struct net_device *dev, const struct net_device *slave_dev);
    struct net *(*get_link_net)(const struct net_device *dev);
};

int __rtnl_link_register(struct rtnl_link_ops *ops);
void __rtnl_link_unregister(struct rtnl_link_ops *ops);
int rtnl_link_register(struct rtnl_link_ops *ops);
void rtnl_link_unregister(struct rtnl_link_ops *ops);

struct rtnl_af_ops {
    struct list_head list;
    int family;
    int (*fill_link_af)(struct sk_buff *skb, const struct net_device *dev, u32 ext_filter_mask);
    size_t (*get_link_af_size)(const struct net_device *dev, u32 ext_filter_mask);
    int (*validate_link_af)(const struct net_device *dev, const struct nlattr *attr, struct netlink_ext_ack *extack);
    int (*set_link_af)(struct net_device *dev, const struct nlattr *attr, struct netlink_ext_ack *extack);
    int (*fill_stats_af)(struct sk_buff *skb, const struct net_device *dev);
    size_t (*get_stats_af_size)(const struct net_device *dev);
};

void rtnl_af_register(struct rtnl_af_ops *ops);
void rtnl_af_unregister(struct rtnl_af_ops *ops);

struct net_device *rtnl_create_link(struct net *net, const char *ifname, unsigned char name_assign_type,
                                    const struct rtnl_link_ops *ops, struct nlattr *tb[],
                                    struct netlink_ext_ack *extack);
int rtnl_configure_link(struct net_device *dev, const struct ifinfomsg *ifm, u32 portid,
                        const struct nlmsghdr *nlh);
int rtnl_delete_link(struct net_device *dev, u32 portid, const struct nlmsghdr *nlh);
struct net *rtnl_link_get_net(struct net *src_net, struct nlattr *tb[]);
int rtnl_nla_parse_ifinfomsg(struct nlattr **tb, const struct nlattr *nla_peer, struct netlink_ext_ack *exterr);

// Link messages.
extern const struct nla_policy ifla_policy[IFLA_MAX + 1];
extern const struct nla_policy ifla_info_policy[IFLA_INFO_MAX + 1];
size_t if_nlmsg_size(const struct net_device *dev, u32 ext_filter_mask);
int rtnl_fill_ifinfo(struct sk_buff *skb, struct net_device *dev, struct net *src_net, int type, u32 pid, u32 seq,
                     u32 change, unsigned int flags, u32 ext_filter_mask, u32 event, int *new_nsid,
                     int new_ifindex, int tgt_netnsid, gfp_t gfp);
struct sk_buff *rtmsg_ifinfo_build_skb(int type, struct net_device *dev, unsigned int change, u32 event, gfp_t flags,
                                       int *new_nsid, int new_ifindex, u32 portid, const struct nlmsghdr *nlh);
void rtmsg_ifinfo_send(struct sk_buff *skb, struct net_device *dev, gfp_t flags, u32 portid,
                       const struct nlmsghdr *nlh);
void rtmsg_ifinfo_newnet(int type, struct net_device *dev, unsigned int change, gfp_t flags, int *new_nsid,
                         int new_ifindex);
struct net_device *rtnl_dev_get(struct net *net, struct nlattr *tb[]);
const struct rtnl_link_ops *rtnl_link_ops_get(const char *kind);
int rtnl_getlink(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int rtnl_dump_ifinfo(struct sk_buff *skb, struct netlink_callback *cb);
int rtnl_setlink(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int rtnl_newlink(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int rtnl_dellink(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int rtnl_newlinkprop(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int rtnl_dellinkprop(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int rtnl_calcit(struct sk_buff *skb, struct nlmsghdr *nlh);
extern struct list_head rtnl_af_ops_list;

// Device changes the link handlers apply.
unsigned int dev_get_flags(const struct net_device *dev);
int __dev_change_flags(struct net_device *dev, unsigned int flags, struct netlink_ext_ack *extack);
int dev_change_flags(struct net_device *dev, unsigned int flags, struct netlink_ext_ack *extack);
void __dev_notify_flags(struct net_device *dev, unsigned int old_flags, unsigned int gchanges, u32 portid,
                        const struct nlmsghdr *nlh);
int dev_set_promiscuity(struct net_device *dev, int inc);
int dev_set_allmulti(struct net_device *dev, int inc);
int dev_validate_mtu(struct net_device *dev, int mtu, struct netlink_ext_ack *extack);
int dev_set_mtu_ext(struct net_device *dev, int mtu, struct netlink_ext_ack *extack);
int dev_set_mtu(struct net_device *dev, int mtu);
int dev_set_mac_address(struct net_device *dev, struct sockaddr *sa, struct netlink_ext_ack *extack);
int dev_set_mac_address_user(struct net_device *dev, struct sockaddr *sa, struct netlink_ext_ack *extack);
int dev_get_mac_address(struct sockaddr *sa, struct net *net, char *dev_name);
int dev_change_tx_queue_len(struct net_device *dev, unsigned long new_len);
void dev_set_group(struct net_device *dev, int new_group);
int dev_change_carrier(struct net_device *dev, bool new_carrier);
int dev_change_proto_down(struct net_device *dev, bool proto_down);
void dev_change_proto_down_reason(struct net_device *dev, unsigned long mask, u32 value);
struct rtnl_link_stats64 *dev_get_stats(struct net_device *dev, struct rtnl_link_stats64 *storage);
int __dev_change_net_namespace(struct net_device *dev, struct net *net, const char *pat, int new_ifindex);
