// The net.core sysctl directory: the global table of the initial
// namespace and the small per-namespace table.
#include <net/sock.h>
#include <norix/net_namespace.h>
#include <norix/netdevice.h>
#include <norix/sch_generic.h>
#include <norix/sysctl.h>
#include <norix/capability.h>
#include <norix/ratelimit.h>
#include <norix/rtnetlink.h>
#include <norix/sprintf.h>
#include <norix/mutex.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/printk.h>
#include <norix/init.h>

u32 sysctl_wmem_max = 180224;
u32 sysctl_rmem_max = 180224;
u32 sysctl_wmem_default = 180224;
u32 sysctl_rmem_default = 180224;
int sysctl_tstamp_allow_data = 1;
unsigned int sysctl_net_busy_read;
unsigned int sysctl_net_busy_poll;

// Device-layer settings that only these files set.
int weight_p = 64;
int dev_weight_rx_bias = 1;
int dev_weight_tx_bias = 1;
int dev_rx_weight = 64;
int netdev_tstamp_prequeue = 1;
int net_msg_warn;
int sysctl_max_skb_frags = MAX_SKB_FRAGS;
int sysctl_skb_defer_max = 64;
int netdev_flow_limit_table_len = 4096;
int sysctl_fb_tunnels_only_for_init_net;
int sysctl_devconf_inherit_init_net;
int bpf_jit_enable;
int bpf_jit_harden;
int bpf_jit_kallsyms;

extern int sysctl_mem_pcpu_rsv;
extern int sysctl_optmem_max;
extern int net_high_order_alloc_disable_key;
extern int netdev_max_backlog;
extern int netdev_budget;
extern unsigned int netdev_budget_usecs;
extern int gro_normal_batch;
extern int netdev_unregister_timeout_secs;
extern int dev_tx_weight;
extern struct ratelimit_state net_ratelimit_state;

static int min_sndbuf = SOCK_MIN_SNDBUF;
static int min_rcvbuf = SOCK_MIN_RCVBUF;
static int min_mem_pcpu_rsv = 256;
static int max_skb_frags = MAX_SKB_FRAGS;
static int netdev_unregister_timeout_max = 3600;

// ---- Handlers ----

static int proc_do_dev_weight(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    static DEFINE_MUTEX(dev_weight_mutex);
    mutex_lock(&dev_weight_mutex);
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    if (!ret && write) {
        WRITE_ONCE(dev_rx_weight, weight_p * dev_weight_rx_bias);
        WRITE_ONCE(dev_tx_weight, weight_p * dev_weight_tx_bias);
    }
    mutex_unlock(&dev_weight_mutex);
    return ret;
}

#define NETDEV_RSS_KEY_LEN 52

static int proc_do_rss_key(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    static u8 key[NETDEV_RSS_KEY_LEN];
    static bool filled;
    char buf[NETDEV_RSS_KEY_LEN * 3];
    // The key reads as zeros until a driver first asks for it; this kernel's
    // drivers never do.
    if (!filled)
        memset(key, 0, sizeof(key));
    snprintf(buf, sizeof(buf), "%*phC", NETDEV_RSS_KEY_LEN, key);
    struct ctl_table fake_table = {};
    fake_table.data = buf;
    fake_table.maxlen = sizeof(buf);
    return proc_dostring(&fake_table, write, buffer, lenp, ppos);
}

// Whether the writer may see kernel addresses (the %pK policy).
static bool may_see_kernel_addresses(void)
{
    int restrict_mode = READ_ONCE(kptr_restrict);
    return restrict_mode == 0 || (restrict_mode == 1 && capable(CAP_SYSLOG));
}

static int proc_dointvec_minmax_bpf_enable(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
                                           loff_t *ppos)
{
    int ret, jit_enable = *(int *)table->data, min = *(int *)table->extra1, max = *(int *)table->extra2;
    struct ctl_table tmp = *table;
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    tmp.data = &jit_enable;
    tmp.extra1 = &min;
    tmp.extra2 = &max;
    ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (write && !ret) {
        if (jit_enable < 2 || (jit_enable == 2 && may_see_kernel_addresses())) {
            *(int *)table->data = jit_enable;
            if (jit_enable == 2)
                pr_warn("bpf_jit_enable = 2 was set! NEVER use this in production, only for JIT debugging!\n");
        } else {
            ret = -EPERM;
        }
    }
    return ret;
}

static int proc_dointvec_minmax_bpf_restricted(const struct ctl_table *table, int write, void *buffer,
                                               size_t *lenp, loff_t *ppos)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

static int flow_limit_table_len_sysctl(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
                                       loff_t *ppos)
{
    static DEFINE_MUTEX(flow_limit_update_mutex);
    int *ptr = (int *)table->data;
    mutex_lock(&flow_limit_update_mutex);
    unsigned int old = *ptr;
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    if (!ret && write && (*ptr == 0 || (*ptr & (*ptr - 1)))) {
        *ptr = old;
        ret = -EINVAL;
    }
    mutex_unlock(&flow_limit_update_mutex);
    return ret;
}

// The queueing disciplines this kernel holds; the default is chosen among
// them by name.
static int set_default_qdisc(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    char id[16];
    strscpy(id, default_qdisc_ops ? default_qdisc_ops->id : "", sizeof(id));
    struct ctl_table tbl = {};
    tbl.data = id;
    tbl.maxlen = sizeof(id);
    int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
    if (write && ret == 0) {
        const struct Qdisc_ops *known[] = {&pfifo_fast_ops, &noqueue_qdisc_ops};
        ret = -ENOENT;
        for (const struct Qdisc_ops *ops : known) {
            if (!strcmp(ops->id, id)) {
                rtnl_lock();
                default_qdisc_ops = ops;
                rtnl_unlock();
                ret = 0;
            }
        }
    }
    return ret;
}

static int proc_do_message_cost(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    // Shown in seconds, kept in jiffies.
    struct ctl_table tmp = *table;
    tmp.data = &net_ratelimit_state.interval;
    return proc_dointvec_jiffies(&tmp, write, buffer, lenp, ppos);
}

static struct ctl_table net_core_table[] = {
    {.procname = "wmem_max", .data = &sysctl_wmem_max, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &min_sndbuf},
    {.procname = "rmem_max", .data = &sysctl_rmem_max, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &min_rcvbuf},
    {.procname = "wmem_default", .data = &sysctl_wmem_default, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &min_sndbuf},
    {.procname = "rmem_default", .data = &sysctl_rmem_default, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &min_rcvbuf},
    {.procname = "mem_pcpu_rsv", .data = &sysctl_mem_pcpu_rsv, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &min_mem_pcpu_rsv},
    {.procname = "dev_weight", .data = &weight_p, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_do_dev_weight},
    {.procname = "dev_weight_rx_bias", .data = &dev_weight_rx_bias, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_do_dev_weight},
    {.procname = "dev_weight_tx_bias", .data = &dev_weight_tx_bias, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_do_dev_weight},
    {.procname = "netdev_max_backlog", .data = &netdev_max_backlog, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "netdev_rss_key", .data = nullptr, .maxlen = sizeof(int), .mode = 0444,
     .proc_handler = proc_do_rss_key},
    {.procname = "bpf_jit_enable", .data = &bpf_jit_enable, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax_bpf_enable, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_TWO},
    {.procname = "bpf_jit_harden", .data = &bpf_jit_harden, .maxlen = sizeof(int), .mode = 0600,
     .proc_handler = proc_dointvec_minmax_bpf_restricted, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_TWO},
    {.procname = "bpf_jit_kallsyms", .data = &bpf_jit_kallsyms, .maxlen = sizeof(int), .mode = 0600,
     .proc_handler = proc_dointvec_minmax_bpf_restricted, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
    {.procname = "netdev_tstamp_prequeue", .data = &netdev_tstamp_prequeue, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "message_cost", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_do_message_cost},
    {.procname = "message_burst", .data = &net_ratelimit_state.burst, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "optmem_max", .data = &sysctl_optmem_max, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tstamp_allow_data", .data = &sysctl_tstamp_allow_data, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
    {.procname = "flow_limit_table_len", .data = &netdev_flow_limit_table_len, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = flow_limit_table_len_sysctl},
    {.procname = "busy_poll", .data = &sysctl_net_busy_poll, .maxlen = sizeof(unsigned int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
    {.procname = "busy_read", .data = &sysctl_net_busy_read, .maxlen = sizeof(unsigned int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
    {.procname = "default_qdisc", .data = nullptr, .maxlen = 16, .mode = 0644, .proc_handler = set_default_qdisc},
    {.procname = "netdev_budget", .data = &netdev_budget, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "warnings", .data = &net_msg_warn, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "max_skb_frags", .data = &sysctl_max_skb_frags, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ONE, .extra2 = &max_skb_frags},
    {.procname = "netdev_budget_usecs", .data = &netdev_budget_usecs, .maxlen = sizeof(unsigned int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
    {.procname = "fb_tunnels_only_for_init_net", .data = &sysctl_fb_tunnels_only_for_init_net,
     .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO,
     .extra2 = SYSCTL_TWO},
    {.procname = "devconf_inherit_init_net", .data = &sysctl_devconf_inherit_init_net, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_THREE},
    {.procname = "high_order_alloc_disable", .data = &net_high_order_alloc_disable_key, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec_minmax_bpf_restricted, .extra1 = SYSCTL_ZERO,
     .extra2 = SYSCTL_ONE},
    {.procname = "gro_normal_batch", .data = &gro_normal_batch, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ONE},
    {.procname = "netdev_unregister_timeout_secs", .data = &netdev_unregister_timeout_secs, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ONE,
     .extra2 = &netdev_unregister_timeout_max},
    {.procname = "skb_defer_max", .data = &sysctl_skb_defer_max, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
};

static struct ctl_table netns_core_table[] = {
    {.procname = "somaxconn", .data = &init_net.core.sysctl_somaxconn, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
    {.procname = "txrehash", .data = &init_net.core.sysctl_txrehash, .maxlen = sizeof(u8), .mode = 0644,
     .proc_handler = proc_dou8vec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
};

static int __init fb_tunnels_only_for_init_net_sysctl_setup(char *str)
{
    if (!strncmp(str, "initns", 6))
        sysctl_fb_tunnels_only_for_init_net = 1;
    else if (!strncmp(str, "none", 4))
        sysctl_fb_tunnels_only_for_init_net = 2;
    return 1;
}
__setup("fb_tunnels=", fb_tunnels_only_for_init_net_sysctl_setup);

static int sysctl_core_net_init(struct net *net)
{
    struct ctl_table *tbl = netns_core_table;
    size_t table_size = ARRAY_SIZE(netns_core_table);

    if (!net_eq(net, &init_net)) {
        tbl = static_cast<struct ctl_table *>(kmemdup(tbl, sizeof(netns_core_table), GFP_KERNEL));
        if (tbl == nullptr)
            return -ENOMEM;
        // Each copy points at this namespace's own fields.
        for (size_t i = 0; i < table_size; i++)
            tbl[i].data = (char *)tbl[i].data + ((char *)net - (char *)&init_net);
    }
    net->core.sysctl_hdr = register_net_sysctl_sz(net, "net/core", tbl, table_size);
    if (net->core.sysctl_hdr == nullptr) {
        if (tbl != netns_core_table)
            kfree(tbl);
        return -ENOMEM;
    }
    return 0;
}

static void sysctl_core_net_exit(struct net *net)
{
    const struct ctl_table *tbl = net->core.sysctl_hdr->ctl_table_arg;
    unregister_net_sysctl_table(net->core.sysctl_hdr);
    BUG_ON(tbl == netns_core_table);
    kfree(net->core.rps_default_mask);
    kfree(tbl);
}

static struct pernet_operations sysctl_core_ops = {
    .init = sysctl_core_net_init,
    .exit = sysctl_core_net_exit,
};

static int __init sysctl_core_init(void)
{
    register_net_sysctl(&init_net, "net/core", net_core_table);
    return register_pernet_subsys(&sysctl_core_ops);
}
fs_initcall(sysctl_core_init);
