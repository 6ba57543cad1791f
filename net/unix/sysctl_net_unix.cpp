// The Unix family's per-namespace setting: net/unix/max_dgram_qlen.
#include "af_unix_internal.h"
#include <norix/net_namespace.h>
#include <norix/slab.h>
#include <norix/sysctl.h>

static const struct ctl_table unix_table[] = {
    {
        .procname = "max_dgram_qlen",
        .data = nullptr,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
};

// The setting lives in each namespace's own record, so every namespace,
// the initial one included, registers a copy pointing at its own.
int unix_sysctl_register(struct net *net)
{
    struct ctl_table *table = (struct ctl_table *)kmemdup(unix_table, sizeof(unix_table), GFP_KERNEL);
    if (!table)
        return -ENOMEM;
    table[0].data = &unix_net(net)->sysctl_max_dgram_qlen;
    unix_net(net)->ctl = register_net_sysctl_sz(net, "net/unix", table, ARRAY_SIZE(unix_table));
    if (!unix_net(net)->ctl) {
        kfree(table);
        return -ENOMEM;
    }
    return 0;
}

void unix_sysctl_unregister(struct net *net)
{
    struct ctl_table_header *ctl = unix_net(net)->ctl;
    if (!ctl)
        return;
    const struct ctl_table *table = ctl->ctl_table_arg;
    unregister_net_sysctl_table(ctl);
    kfree(table);
}
