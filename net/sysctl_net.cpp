// /proc/sys/net per network namespace: every namespace has its own set of
// tables under one shared root, seen by the tasks of that namespace, owned
// by its root user and writable by its network administrator.
#include <norix/net_namespace.h>
#include <norix/nsproxy.h>
#include <norix/sysctl.h>
#include <norix/capability.h>
#include <norix/cred.h>
#include <norix/user_namespace.h>
#include <norix/sections.h>
#include <norix/sched.h>
#include <norix/printk.h>
#include <norix/string.h>
#include <norix/init.h>

static struct ctl_table_set *net_ctl_header_lookup(struct ctl_table_root *root)
{
    return &current->nsproxy->net_ns->sysctls;
}

static int is_seen(struct ctl_table_set *set) { return &current->nsproxy->net_ns->sysctls == set; }

// The namespace's network administrator gets the owner's permissions.
static int net_ctl_permissions(struct ctl_table_header *head, const struct ctl_table *table)
{
    struct net *net = container_of(head->set, struct net, sysctls);
    if (ns_capable_noaudit(net->user_ns, CAP_NET_ADMIN)) {
        int mode = (table->mode >> 6) & 7;
        return (mode << 6) | (mode << 3) | mode;
    }
    return table->mode;
}

static void net_ctl_set_ownership(struct ctl_table_header *head, kuid_t *uid, kgid_t *gid)
{
    struct net *net = container_of(head->set, struct net, sysctls);
    kuid_t ns_root_uid = make_kuid(net->user_ns, 0);
    kgid_t ns_root_gid = make_kgid(net->user_ns, 0);
    if (uid_valid(ns_root_uid))
        *uid = ns_root_uid;
    if (gid_valid(ns_root_gid))
        *gid = ns_root_gid;
}

static struct ctl_table_root net_sysctl_root = {
    .lookup = net_ctl_header_lookup,
    .set_ownership = net_ctl_set_ownership,
    .permissions = net_ctl_permissions,
};

static int sysctl_net_init(struct net *net)
{
    setup_sysctl_set(&net->sysctls, &net_sysctl_root, is_seen);
    return 0;
}

static void sysctl_net_exit(struct net *net) { retire_sysctl_set(&net->sysctls); }

static struct pernet_operations sysctl_pernet_ops = {
    .init = sysctl_net_init,
    .exit = sysctl_net_exit,
};

static struct ctl_table_header *net_header;
// An empty table: the directory itself, open to the namespaces' tables.
static const struct ctl_table empty[1] = {};

int __init net_sysctl_init(void)
{
    // /proc/sys/net exists outside any namespace as well.
    net_header = register_sysctl_sz("net", empty, 0);
    if (!net_header)
        return -ENOMEM;
    setup_sysctl_set(&net_sysctl_root.default_set, &net_sysctl_root, is_seen);
    int ret = register_pernet_subsys(&sysctl_pernet_ops);
    if (ret) {
        unregister_sysctl_table(net_header);
        net_header = nullptr;
    }
    return ret;
}

// Static kernel data is shared by every namespace: a writable entry that
// points there would let one namespace change all of them.
static bool data_is_kernel_global(const void *data)
{
    const char *p = static_cast<const char *>(data);
    return (p >= _sdata && p < _edata) || (p >= __bss_start && p < __bss_stop);
}

static void ensure_safe_net_sysctl(struct net *net, const char *path, struct ctl_table *table, size_t table_size)
{
    pr_debug("Registering net sysctl (net %p): %s\n", net, path);
    for (size_t i = 0; i < table_size && table[i].procname; i++) {
        struct ctl_table *ent = &table[i];
        pr_debug("  procname=%s mode=%o proc_handler=%ps data=%p\n", ent->procname, ent->mode,
                 (void *)ent->proc_handler, ent->data);
        if (!(ent->mode & 0222)) {
            pr_debug("    Not writable by anyone\n");
            continue;
        }
        if (!data_is_kernel_global(ent->data))
            continue;
        WARN_ONCE(1, "sysctl %s/%s: data points to %s global data: %ps\n", path, ent->procname, "kernel",
                  ent->data);
        ent->mode &= ~0222;
    }
}

struct ctl_table_header *register_net_sysctl_sz(struct net *net, const char *path, struct ctl_table *table,
                                                size_t table_size)
{
    if (!net_eq(net, &init_net))
        ensure_safe_net_sysctl(net, path, table, table_size);
    size_t count = 0;
    while (count < table_size && table[count].procname)
        count++;
    return __register_sysctl_table(&net->sysctls, path, table, count);
}

void unregister_net_sysctl_table(struct ctl_table_header *header) { unregister_sysctl_table(header); }
