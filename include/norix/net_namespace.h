#pragma once
// Network namespaces: one complete instance of the network stack each,
// and the per-namespace operations through which subsystems attach state.
#include <norix/types.h>
#include <norix/list.h>
#include <norix/llist.h>
#include <norix/refcount.h>
#include <norix/spinlock.h>
#include <norix/idr.h>
#include <norix/rcupdate.h>
#include <norix/user_namespace.h>
#include <norix/notifier.h>
#include <norix/xarray.h>
#include <norix/sysctl.h>

struct net_device;
struct sock;
struct hlist_head;
struct ucounts;
struct key_tag;

// Per-CPU socket counts of one namespace: all user sockets, and those of
// each registered protocol by its in-use slot.
struct prot_inuse {
    int all;
    int val[64];
};
struct ctl_table_header;
struct cpumask;

struct netns_core {
    int sysctl_somaxconn;
    u8 sysctl_txrehash;
    // Socket core: the per-namespace net.core table, the in-use counters
    // (one record per possible CPU) and the default receive steering mask.
    struct ctl_table_header *sysctl_hdr;
    struct prot_inuse *prot_inuse;
    struct cpumask *rps_default_mask;
};

struct net_generic {
    union {
        struct {
            unsigned int len;
            struct rcu_head rcu;
        } s;
        void *ptr[0];
    };
};

#define NETDEV_HASHBITS 8
#define NETDEV_HASHENTRIES (1 << NETDEV_HASHBITS)

struct proc_dir_entry;
struct net {
    refcount_t passive;
    spinlock_t rules_mod_lock;
    atomic_t dev_unreg_count;
    u32 dev_base_seq;
    u32 ifindex;
    spinlock_t nsid_lock;
    struct list_head list;
    struct list_head exit_list;
    struct llist_node cleanup_list;
    struct key_tag *key_domain;
    struct user_namespace *user_ns;
    struct ucounts *ucounts;
    struct idr netns_ids;
    struct ns_common ns;
    struct list_head dev_base_head;
    struct hlist_head *dev_name_head;
    struct hlist_head *dev_index_head;
    struct xarray dev_by_index;
    struct raw_notifier_head netdev_chain;
    u32 hash_mix;
    struct net_device *loopback_dev;
    struct netns_core core;
    struct net_generic *gen;
    u64 net_cookie;
    // This namespace's /proc/net directory and its "stat" (fs/proc/proc_net.cpp).
    struct proc_dir_entry *proc_net;
    struct proc_dir_entry *proc_net_stat;
    // This namespace's /proc/sys/net tables (net/sysctl_net.cpp).
    struct ctl_table_set sysctls;
    // Kernel netlink sockets of this namespace: rtnetlink, generic netlink
    // and the uevent broadcast socket.
    struct sock *rtnl;
    struct sock *genl_sock;
    struct sock *uevent_sock;
    // Policy-routing rule families of this namespace (rules_mod_lock).
    struct list_head rules_ops;
};

struct ctl_table_header *register_net_sysctl_sz(struct net *net, const char *path, struct ctl_table *table,
                                                size_t table_size);
#define register_net_sysctl(net, path, table) register_net_sysctl_sz(net, path, table, ARRAY_SIZE(table))
void unregister_net_sysctl_table(struct ctl_table_header *header);

extern struct net init_net;
extern struct list_head net_namespace_list;
extern struct rw_semaphore net_rwsem;

struct pernet_operations {
    struct list_head list;
    int (*init)(struct net *net);
    void (*pre_exit)(struct net *net);
    void (*exit)(struct net *net);
    void (*exit_batch)(struct list_head *net_exit_list);
    unsigned int *id;
    size_t size;
};

int register_pernet_subsys(struct pernet_operations *ops);
void unregister_pernet_subsys(struct pernet_operations *ops);
int register_pernet_device(struct pernet_operations *ops);
void unregister_pernet_device(struct pernet_operations *ops);
void net_ns_barrier(void);
void net_ns_init(void);

static inline void *net_generic(const struct net *net, unsigned int id)
{
    rcu_read_lock();
    struct net_generic *ng = rcu_dereference(net->gen);
    void *ptr = ng->ptr[id];
    rcu_read_unlock();
    return ptr;
}

struct net *copy_net_ns(unsigned long flags, struct user_namespace *user_ns, struct net *old_net);
void __put_net(struct net *net);
static inline struct net *get_net(struct net *net)
{
    refcount_inc(&net->ns.count);
    return net;
}
static inline struct net *maybe_get_net(struct net *net)
{
    if (!refcount_inc_not_zero(&net->ns.count))
        net = nullptr;
    return net;
}
static inline void put_net(struct net *net)
{
    if (refcount_dec_and_test(&net->ns.count))
        __put_net(net);
}
static inline bool net_eq(const struct net *a, const struct net *b) { return a == b; }
static inline bool check_net(const struct net *net) { return refcount_read(&net->ns.count) != 0; }
void net_drop_ns(void *p);
struct ns_common *get_net_ns(struct ns_common *ns);

int peernet2id(const struct net *net, struct net *peer);
bool peernet_has_id(const struct net *net, struct net *peer);
int peernet2id_alloc(struct net *net, struct net *peer, gfp_t gfp);
struct net *get_net_ns_by_id(const struct net *net, int id);
struct net *get_net_ns_by_pid(pid_t pid);
struct net *get_net_ns_by_fd(int fd);
void net_ns_get_ownership(const struct net *net, kuid_t *uid, kgid_t *gid);

#define for_each_net(VAR) list_for_each_entry(VAR, &net_namespace_list, list)
#define for_each_net_rcu(VAR) list_for_each_entry_rcu(VAR, &net_namespace_list, list)
