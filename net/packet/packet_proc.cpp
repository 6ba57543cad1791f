// /proc/net/packet: one line per packet socket of the reader's namespace.
#include "internal.h"
#include <norix/proc_fs.h>
#include <norix/seq_file.h>
#include <norix/seq_file_net.h>
#include <norix/user_namespace.h>

static void *packet_seq_start(struct seq_file *seq, loff_t *pos)
{
    rcu_read_lock();
    return seq_hlist_start_head_rcu(&packet_net(seq_file_net(seq))->sklist, *pos);
}

static void *packet_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    return seq_hlist_next_rcu(v, &packet_net(seq_file_net(seq))->sklist, pos);
}

static void packet_seq_stop(struct seq_file *seq, void *v) { rcu_read_unlock(); }

static int packet_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_printf(seq, "%*sRefCnt Type Proto  Iface R Rmem   User   Inode\n", -9, "sk");
        return 0;
    }
    struct sock *s = hlist_entry((struct hlist_node *)v, struct sock, sk_node);
    const struct packet_sock *po = pkt_sk(s);
    seq_printf(seq, "%pK %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu\n", s, refcount_read(&s->sk_refcnt), s->sk_type,
               be16_to_cpu(READ_ONCE(po->num)), READ_ONCE(po->ifindex), packet_sock_flag(po, PACKET_SOCK_RUNNING),
               atomic_read(&s->sk_rmem_alloc), from_kuid_munged(seq_user_ns(seq), sock_i_uid(s)), sock_i_ino(s));
    return 0;
}

const struct seq_operations packet_seq_ops = {
    .start = packet_seq_start,
    .next = packet_seq_next,
    .stop = packet_seq_stop,
    .show = packet_seq_show,
};
