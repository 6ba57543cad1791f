#pragma once
// Generic netlink families: registration, operations and the helpers
// families use to build and send messages.
#include <net/netlink.h>
#include <uapi/norix/genetlink.h>
#include <norix/net_namespace.h>

struct genl_info;
struct genl_split_ops;

struct genl_multicast_group {
    char name[GENL_NAMSIZ];
    u8 flags;
    u8 cap_sys_admin : 1;
};
#define GENL_MCAST_CAP_NET_ADMIN 0x10

enum genl_validate_flags {
    GENL_DONT_VALIDATE_STRICT = 1 << 0,
    GENL_DONT_VALIDATE_DUMP = 1 << 1,
    GENL_DONT_VALIDATE_DUMP_STRICT = 1 << 2,
};

struct genl_ops {
    int (*doit)(struct sk_buff *skb, struct genl_info *info);
    int (*start)(struct netlink_callback *cb);
    int (*dumpit)(struct sk_buff *skb, struct netlink_callback *cb);
    int (*done)(struct netlink_callback *cb);
    const struct nla_policy *policy;
    unsigned int maxattr;
    u8 cmd;
    u8 internal_flags;
    u8 flags;
    u8 validate;
};

struct genl_small_ops {
    int (*doit)(struct sk_buff *skb, struct genl_info *info);
    int (*dumpit)(struct sk_buff *skb, struct netlink_callback *cb);
    u8 cmd;
    u8 internal_flags;
    u8 flags;
    u8 validate;
};

struct genl_split_ops {
    // A "do" entry uses the first three, a "dump" entry the next three.
    int (*pre_doit)(const struct genl_split_ops *ops, struct sk_buff *skb, struct genl_info *info);
    int (*doit)(struct sk_buff *skb, struct genl_info *info);
    void (*post_doit)(const struct genl_split_ops *ops, struct sk_buff *skb, struct genl_info *info);
    int (*start)(struct netlink_callback *cb);
    int (*dumpit)(struct sk_buff *skb, struct netlink_callback *cb);
    int (*done)(struct netlink_callback *cb);
    const struct nla_policy *policy;
    unsigned int maxattr;
    u8 cmd;
    u8 internal_flags;
    u8 flags;
    u8 validate;
};

struct genl_family {
    unsigned int hdrsize;
    char name[GENL_NAMSIZ];
    unsigned int version;
    unsigned int maxattr;
    u8 netnsok : 1;
    u8 parallel_ops : 1;
    u8 n_ops;
    u8 n_small_ops;
    u8 n_split_ops;
    u8 n_mcgrps;
    u8 resv_start_op;
    const struct nla_policy *policy;
    int (*pre_doit)(const struct genl_split_ops *ops, struct sk_buff *skb, struct genl_info *info);
    void (*post_doit)(const struct genl_split_ops *ops, struct sk_buff *skb, struct genl_info *info);
    const struct genl_ops *ops;
    const struct genl_small_ops *small_ops;
    const struct genl_split_ops *split_ops;
    const struct genl_multicast_group *mcgrps;
    struct module *module;
    int id;
    unsigned int mcgrp_offset;
};

struct genl_info {
    u32 snd_seq;
    u32 snd_portid;
    const struct genl_family *family;
    const struct nlmsghdr *nlhdr;
    struct genlmsghdr *genlhdr;
    struct nlattr **attrs;
    struct net *_net;
    void *user_ptr[2];
    struct netlink_ext_ack *extack;
};

struct genl_dumpit_info {
    struct genl_split_ops op;
    struct genl_info info;
};

static inline struct net *genl_info_net(const struct genl_info *info) { return info->_net; }
static inline const struct genl_dumpit_info *genl_dumpit_info(struct netlink_callback *cb)
{
    return (const struct genl_dumpit_info *)cb->data;
}

int genl_register_family(struct genl_family *family);
int genl_unregister_family(const struct genl_family *family);
void genl_notify(const struct genl_family *family, struct sk_buff *skb, struct genl_info *info, u32 group,
                 gfp_t flags);
void *genlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, const struct genl_family *family, int flags, u8 cmd);
int genlmsg_multicast_allns(const struct genl_family *family, struct sk_buff *skb, u32 portid, unsigned int group,
                            gfp_t flags);
void genl_lock(void);
void genl_unlock(void);

static inline void genlmsg_end(struct sk_buff *skb, void *hdr)
{
    nlmsg_end(skb, (struct nlmsghdr *)((u8 *)hdr - GENL_HDRLEN - NLMSG_HDRLEN));
}
static inline void genlmsg_cancel(struct sk_buff *skb, void *hdr)
{
    if (hdr)
        nlmsg_cancel(skb, (struct nlmsghdr *)((u8 *)hdr - GENL_HDRLEN - NLMSG_HDRLEN));
}
static inline struct sk_buff *genlmsg_new(size_t payload, gfp_t flags)
{
    return nlmsg_new(GENL_HDRLEN + payload, flags);
}
static inline int genlmsg_unicast(struct net *net, struct sk_buff *skb, u32 portid)
{
    return nlmsg_unicast(net->genl_sock, skb, portid);
}
static inline int genlmsg_reply(struct sk_buff *skb, struct genl_info *info)
{
    return genlmsg_unicast(genl_info_net(info), skb, info->snd_portid);
}
static inline void *genlmsg_put_reply(struct sk_buff *skb, struct genl_info *info, const struct genl_family *family,
                                      int flags, u8 cmd)
{
    return genlmsg_put(skb, info->snd_portid, info->snd_seq, family, flags, cmd);
}
static inline int genlmsg_multicast_netns(const struct genl_family *family, struct net *net, struct sk_buff *skb,
                                          u32 portid, unsigned int group, gfp_t flags)
{
    if (WARN_ON_ONCE(group >= family->n_mcgrps)) {
        nlmsg_free(skb);
        return -EINVAL;
    }
    group = family->mcgrp_offset + group;
    return nlmsg_multicast(net->genl_sock, skb, portid, group, flags);
}
static inline int genl_has_listeners(const struct genl_family *family, struct net *net, unsigned int group)
{
    if (WARN_ON_ONCE(group >= family->n_mcgrps))
        return -EINVAL;
    return netlink_has_listeners(net->genl_sock, family->mcgrp_offset + group);
}
