#pragma once
// Policy-routing rules: the operations an address family registers.
#include <norix/types.h>
#include <norix/list.h>
#include <norix/rcupdate.h>
#include <uapi/norix/rtnetlink.h>

struct net;
struct module;
struct sk_buff;
struct nlattr;
struct netlink_ext_ack;
struct fib_rule;
struct flowi;
struct fib_lookup_arg;
struct nla_policy;

struct fib_rules_ops {
    int family;
    struct list_head list;
    int rule_size;
    int addr_size;
    int unresolved_rules;
    int nr_goto_rules;
    unsigned int fib_rules_seq;
    int (*action)(struct fib_rule *, struct flowi *, int, struct fib_lookup_arg *);
    bool (*suppress)(struct fib_rule *, int, struct fib_lookup_arg *);
    int (*match)(struct fib_rule *, struct flowi *, int);
    int (*configure)(struct fib_rule *, struct sk_buff *, struct fib_rule_hdr *, struct nlattr **,
                     struct netlink_ext_ack *);
    int (*delete_rule)(struct fib_rule *);
    int (*compare)(struct fib_rule *, struct fib_rule_hdr *, struct nlattr **);
    int (*fill)(struct fib_rule *, struct sk_buff *, struct fib_rule_hdr *);
    size_t (*nlmsg_payload)(struct fib_rule *);
    void (*flush_cache)(struct fib_rules_ops *ops);
    int nlgroup;
    struct list_head rules_list;
    struct module *owner;
    struct net *fro_net;
    struct rcu_head rcu;
};

struct fib_rules_ops *fib_rules_register(const struct fib_rules_ops *tmpl, struct net *net);
void fib_rules_unregister(struct fib_rules_ops *ops);
