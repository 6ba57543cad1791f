// Protocol registration (struct proto), the per-namespace socket counters
// and /proc/net/protocols.
#include <net/sock.h>
#include <norix/net_namespace.h>
#include <norix/proc_fs.h>
#include <norix/seq_file.h>
#include <norix/seq_file_net.h>
#include <norix/slab.h>
#include <norix/mutex.h>
#include <norix/find.h>
#include <norix/bitops.h>
#include <norix/cpumask.h>
#include <norix/smp.h>
#include <norix/init.h>
#include <norix/printk.h>
#include <norix/panic.h>

#define PROTO_INUSE_NR 64

static DEFINE_MUTEX(proto_list_mutex);
static LIST_HEAD(proto_list);
static unsigned long proto_inuse_idx[PROTO_INUSE_NR / BITS_PER_LONG];

// ---- In-use counters ----

static struct prot_inuse *prot_inuse_of(const struct net *net, int cpu) { return &net->core.prot_inuse[cpu]; }

void sock_prot_inuse_add(const struct net *net, const struct proto *prot, int val)
{
    int cpu = get_cpu();
    prot_inuse_of(net, cpu)->val[prot->inuse_idx] += val;
    put_cpu();
}

void sock_inuse_add(const struct net *net, int val)
{
    int cpu = get_cpu();
    prot_inuse_of(net, cpu)->all += val;
    put_cpu();
}

int sock_prot_inuse_get(struct net *net, struct proto *prot)
{
    int idx = prot->inuse_idx, res = 0;
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
        res += READ_ONCE(prot_inuse_of(net, cpu)->val[idx]);
    return res >= 0 ? res : 0;
}

int sock_inuse_get(struct net *net)
{
    int res = 0;
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
        res += READ_ONCE(prot_inuse_of(net, cpu)->all);
    return res;
}

static int sock_inuse_init_net(struct net *net)
{
    net->core.prot_inuse = static_cast<struct prot_inuse *>(kcalloc(nr_cpu_ids, sizeof(struct prot_inuse), GFP_KERNEL));
    return net->core.prot_inuse ? 0 : -ENOMEM;
}

static void sock_inuse_exit_net(struct net *net)
{
    kfree(net->core.prot_inuse);
    net->core.prot_inuse = nullptr;
}

static struct pernet_operations net_inuse_ops = {
    .init = sock_inuse_init_net,
    .exit = sock_inuse_exit_net,
};

static int __init net_inuse_init(void)
{
    if (register_pernet_subsys(&net_inuse_ops))
        panic("Cannot initialize net inuse counters");
    return 0;
}
core_initcall(net_inuse_init);

// ---- Registration ----

static int assign_proto_idx(struct proto *prot)
{
    prot->inuse_idx = find_first_zero_bit(proto_inuse_idx, PROTO_INUSE_NR);
    // The last slot is never handed out: finding it free means all are used.
    if (unlikely(prot->inuse_idx == PROTO_INUSE_NR - 1)) {
        pr_err("sock: PROTO_INUSE_NR exhausted\n");
        return -ENOSPC;
    }
    set_bit(prot->inuse_idx, proto_inuse_idx);
    return 0;
}

static void release_proto_idx(struct proto *prot)
{
    if (prot->inuse_idx != PROTO_INUSE_NR - 1)
        clear_bit(prot->inuse_idx, proto_inuse_idx);
}

int proto_register(struct proto *prot, int alloc_slab)
{
    int ret = -ENOBUFS;

    if (prot->memory_allocated && !prot->sysctl_mem) {
        pr_err("sock: %s: missing sysctl_mem\n", prot->name);
        return -EINVAL;
    }
    if (prot->memory_allocated && !prot->per_cpu_fw_alloc) {
        pr_err("sock: %s: missing per_cpu_fw_alloc\n", prot->name);
        return -EINVAL;
    }
    if (alloc_slab) {
        prot->slab = kmem_cache_create(prot->name, prot->obj_size, 0,
                                       SLAB_HWCACHE_ALIGN | SLAB_ACCOUNT | prot->slab_flags, nullptr);
        if (prot->slab == nullptr) {
            pr_crit("sock: %s: Can't create sock SLAB cache!\n", prot->name);
            return ret;
        }
        // Request and time-wait mini-sockets belong to the connection
        // protocols, none of which registers them here yet.
    }

    mutex_lock(&proto_list_mutex);
    ret = assign_proto_idx(prot);
    if (ret) {
        mutex_unlock(&proto_list_mutex);
        goto out_free;
    }
    list_add(&prot->node, &proto_list);
    mutex_unlock(&proto_list_mutex);
    return 0;

out_free:
    if (alloc_slab) {
        kmem_cache_destroy(prot->slab);
        prot->slab = nullptr;
    }
    return ret;
}

void proto_unregister(struct proto *prot)
{
    mutex_lock(&proto_list_mutex);
    release_proto_idx(prot);
    list_del(&prot->node);
    mutex_unlock(&proto_list_mutex);
    kmem_cache_destroy(prot->slab);
    prot->slab = nullptr;
}

// ---- /proc/net/protocols ----

static void *proto_seq_start(struct seq_file *seq, loff_t *pos)
{
    mutex_lock(&proto_list_mutex);
    return seq_list_start_head(&proto_list, *pos);
}

static void *proto_seq_next(struct seq_file *seq, void *v, loff_t *pos) { return seq_list_next(v, &proto_list, pos); }

static void proto_seq_stop(struct seq_file *seq, void *v) { mutex_unlock(&proto_list_mutex); }

static char proto_method_implemented(const void *method) { return method == nullptr ? 'n' : 'y'; }

static long sock_prot_memory_allocated(struct proto *proto)
{
    return proto->memory_allocated != nullptr ? atomic_long_read(proto->memory_allocated) : -1L;
}

static const char *sock_prot_memory_pressure(struct proto *proto)
{
    return proto->memory_pressure != nullptr ? (READ_ONCE(*proto->memory_pressure) ? "yes" : "no") : "NI";
}

static void proto_seq_printf(struct seq_file *seq, struct proto *proto)
{
    long mem = sock_prot_memory_allocated(proto);
    if (proto->memory_allocated && mem < 0)
        mem = 0;
    seq_printf(seq,
               "%-9s %4u %6d  %6ld   %-3s %6u   %-3s  %-10s %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c "
               "%2c %2c %2c\n",
               proto->name, proto->obj_size, sock_prot_inuse_get(seq_file_net(seq), proto), mem,
               sock_prot_memory_pressure(proto), proto->max_header, proto->slab == nullptr ? "no" : "yes", "kernel",
               proto_method_implemented((const void *)proto->close), proto_method_implemented((const void *)proto->connect),
               proto_method_implemented((const void *)proto->disconnect),
               proto_method_implemented((const void *)proto->accept), proto_method_implemented((const void *)proto->ioctl),
               proto_method_implemented((const void *)proto->init), proto_method_implemented((const void *)proto->destroy),
               proto_method_implemented((const void *)proto->shutdown),
               proto_method_implemented((const void *)proto->setsockopt),
               proto_method_implemented((const void *)proto->getsockopt),
               proto_method_implemented((const void *)proto->sendmsg),
               proto_method_implemented((const void *)proto->recvmsg), proto_method_implemented((const void *)proto->bind),
               proto_method_implemented((const void *)proto->backlog_rcv),
               proto_method_implemented((const void *)proto->hash), proto_method_implemented((const void *)proto->unhash),
               proto_method_implemented((const void *)proto->get_port),
               proto_method_implemented((const void *)proto->enter_memory_pressure));
}

static int proto_seq_show(struct seq_file *seq, void *v)
{
    if (v == &proto_list)
        seq_printf(seq, "%-9s %-4s %-8s %-6s %-5s %-7s %-4s %-10s %s", "protocol", "size", "sockets", "memory", "press",
                   "maxhdr", "slab", "module", "cl co di ac io in de sh ss gs se re bi br ha uh gp em\n");
    else
        proto_seq_printf(seq, list_entry((struct list_head *)v, struct proto, node));
    return 0;
}

static const struct seq_operations proto_seq_ops = {
    .start = proto_seq_start,
    .stop = proto_seq_stop,
    .next = proto_seq_next,
    .show = proto_seq_show,
};

static int proto_init_net(struct net *net)
{
    if (!proc_create_net("protocols", 0444, net->proc_net, &proto_seq_ops, sizeof(struct seq_net_private)))
        return -ENOMEM;
    return 0;
}

static void proto_exit_net(struct net *net) { remove_proc_entry("protocols", net->proc_net); }

static struct pernet_operations proto_net_ops = {
    .init = proto_init_net,
    .exit = proto_exit_net,
};

static int __init proto_init(void) { return register_pernet_subsys(&proto_net_ops); }
subsys_initcall(proto_init);
