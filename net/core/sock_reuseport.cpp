// Port-reuse groups: sockets bound to one address and port with the
// port-reuse option, among which a member is chosen per packet by flow
// hash, preferring members on the current CPU. Listeners that stop can
// stay in a closed section so that their requests may migrate.
#include <net/sock.h>
#include <net/sock_reuseport.h>
#include <norix/idr.h>
#include <norix/slab.h>
#include <norix/smp.h>
#include <norix/rcupdate.h>

struct bpf_prog;

struct sock_reuseport {
    struct rcu_head rcu;
    u16 max_socks;
    u16 num_socks;
    u16 num_closed_socks;
    u16 incoming_cpu;
    unsigned int synq_overflow_ts;
    unsigned int reuseport_id;
    unsigned int bind_inany : 1;
    unsigned int has_conns : 1;
    struct bpf_prog *prog;
    struct sock *socks[];
};

#define INIT_SOCKS 128

static DEFINE_SPINLOCK(reuseport_lock);
static DEFINE_IDA(reuseport_ida);

static struct sock_reuseport *reuseport_of(const struct sock *sk)
{
    // Called under reuseport_lock, which keeps the pointer stable.
    return READ_ONCE(sk->sk_reuseport_cb);
}

static void __reuseport_get_incoming_cpu(struct sock_reuseport *reuse) { reuse->incoming_cpu++; }
static void __reuseport_put_incoming_cpu(struct sock_reuseport *reuse) { reuse->incoming_cpu--; }

static void reuseport_get_incoming_cpu(struct sock *sk, struct sock_reuseport *reuse)
{
    if (sk->sk_incoming_cpu >= 0)
        __reuseport_get_incoming_cpu(reuse);
}

static void reuseport_put_incoming_cpu(struct sock *sk, struct sock_reuseport *reuse)
{
    if (sk->sk_incoming_cpu >= 0)
        __reuseport_put_incoming_cpu(reuse);
}

void reuseport_update_incoming_cpu(struct sock *sk, int val)
{
    int old_sk_incoming_cpu;
    if (!rcu_access_pointer(sk->sk_reuseport_cb)) {
        WRITE_ONCE(sk->sk_incoming_cpu, val);
        return;
    }
    spin_lock_bh(&reuseport_lock);
    old_sk_incoming_cpu = sk->sk_incoming_cpu;
    WRITE_ONCE(sk->sk_incoming_cpu, val);
    struct sock_reuseport *reuse = reuseport_of(sk);
    // Growth may have evicted the socket meanwhile: nothing is counted.
    if (reuse) {
        if (old_sk_incoming_cpu < 0 && val >= 0)
            __reuseport_get_incoming_cpu(reuse);
        else if (old_sk_incoming_cpu >= 0 && val < 0)
            __reuseport_put_incoming_cpu(reuse);
    }
    spin_unlock_bh(&reuseport_lock);
}

static int reuseport_sock_index(struct sock *sk, const struct sock_reuseport *reuse, bool closed)
{
    int left, right;
    if (!closed) {
        left = 0;
        right = reuse->num_socks;
    } else {
        left = reuse->max_socks - reuse->num_closed_socks;
        right = reuse->max_socks;
    }
    for (; left < right; left++)
        if (reuse->socks[left] == sk)
            return left;
    return -1;
}

static void __reuseport_add_sock(struct sock *sk, struct sock_reuseport *reuse)
{
    reuse->socks[reuse->num_socks] = sk;
    // Selectors that see the new count see the pointer.
    smp_wmb();
    reuse->num_socks++;
    reuseport_get_incoming_cpu(sk, reuse);
}

static bool __reuseport_detach_sock(struct sock *sk, struct sock_reuseport *reuse)
{
    int i = reuseport_sock_index(sk, reuse, false);
    if (i == -1)
        return false;
    reuse->socks[i] = reuse->socks[reuse->num_socks - 1];
    reuse->num_socks--;
    reuseport_put_incoming_cpu(sk, reuse);
    return true;
}

static bool __reuseport_detach_closed_sock(struct sock *sk, struct sock_reuseport *reuse)
{
    int i = reuseport_sock_index(sk, reuse, true);
    if (i == -1)
        return false;
    reuse->socks[i] = reuse->socks[reuse->max_socks - reuse->num_closed_socks];
    WRITE_ONCE(reuse->num_closed_socks, reuse->num_closed_socks - 1);
    reuseport_put_incoming_cpu(sk, reuse);
    return true;
}

static struct sock_reuseport *__reuseport_alloc(unsigned int max_socks)
{
    size_t size = sizeof(struct sock_reuseport) + sizeof(struct sock *) * max_socks;
    auto *reuse = static_cast<struct sock_reuseport *>(kzalloc(size, GFP_ATOMIC));
    if (!reuse)
        return nullptr;
    reuse->max_socks = max_socks;
    return reuse;
}

static void reuseport_free_rcu(struct rcu_head *head)
{
    struct sock_reuseport *reuse = container_of(head, struct sock_reuseport, rcu);
    // Programs come with the BPF runtime: none can be attached here.
    ida_free(&reuseport_ida, reuse->reuseport_id);
    kfree(reuse);
}

static void reuseport_free_grown(struct rcu_head *head) { kfree(container_of(head, struct sock_reuseport, rcu)); }

static int reuseport_resurrect(struct sock *sk, struct sock_reuseport *old_reuse, struct sock_reuseport *reuse,
                               bool bind_inany);

int reuseport_alloc(struct sock *sk, bool bind_inany)
{
    int id, ret = 0;
    spin_lock_bh(&reuseport_lock);
    struct sock_reuseport *reuse = reuseport_of(sk);
    if (reuse) {
        if (reuse->num_closed_socks) {
            // Shut down before and now binding again.
            ret = reuseport_resurrect(sk, reuse, nullptr, bind_inany);
            goto out;
        }
        // The wildcard binding is recorded, never cleared.
        if (bind_inany)
            reuse->bind_inany = bind_inany;
        goto out;
    }
    reuse = __reuseport_alloc(INIT_SOCKS);
    if (!reuse) {
        ret = -ENOMEM;
        goto out;
    }
    id = ida_alloc_range(&reuseport_ida, 0, INT_MAX, GFP_ATOMIC);
    if (id < 0) {
        kfree(reuse);
        ret = id;
        goto out;
    }
    reuse->reuseport_id = id;
    reuse->bind_inany = bind_inany;
    reuse->socks[0] = sk;
    reuse->num_socks = 1;
    reuseport_get_incoming_cpu(sk, reuse);
    rcu_assign_pointer(sk->sk_reuseport_cb, reuse);
out:
    spin_unlock_bh(&reuseport_lock);
    return ret;
}

static struct sock_reuseport *reuseport_grow(struct sock_reuseport *reuse)
{
    u32 more_socks_size = reuse->max_socks * 2U;
    if (more_socks_size > U16_MAX) {
        // Full at the largest size: a closed member gives way, else fail.
        if (reuse->num_closed_socks) {
            struct sock *sk = reuse->socks[reuse->max_socks - reuse->num_closed_socks];
            RCU_INIT_POINTER(sk->sk_reuseport_cb, nullptr);
            __reuseport_detach_closed_sock(sk, reuse);
            return reuse;
        }
        return nullptr;
    }
    struct sock_reuseport *more_reuse = __reuseport_alloc(more_socks_size);
    if (!more_reuse)
        return nullptr;

    more_reuse->num_socks = reuse->num_socks;
    more_reuse->num_closed_socks = reuse->num_closed_socks;
    more_reuse->prog = reuse->prog;
    more_reuse->reuseport_id = reuse->reuseport_id;
    more_reuse->bind_inany = reuse->bind_inany;
    more_reuse->has_conns = reuse->has_conns;
    more_reuse->incoming_cpu = reuse->incoming_cpu;
    memcpy(more_reuse->socks, reuse->socks, reuse->num_socks * sizeof(struct sock *));
    memcpy(more_reuse->socks + (more_reuse->max_socks - more_reuse->num_closed_socks),
           reuse->socks + (reuse->max_socks - reuse->num_closed_socks), reuse->num_closed_socks * sizeof(struct sock *));
    more_reuse->synq_overflow_ts = READ_ONCE(reuse->synq_overflow_ts);

    for (int i = 0; i < reuse->max_socks; ++i)
        rcu_assign_pointer(reuse->socks[i]->sk_reuseport_cb, more_reuse);

    // The old group goes after a grace period; its identifier and program
    // now belong to the new one.
    call_rcu(&reuse->rcu, reuseport_free_grown);
    return more_reuse;
}

int reuseport_add_sock(struct sock *sk, struct sock *sk2, bool bind_inany)
{
    struct sock_reuseport *old_reuse, *reuse;

    if (!rcu_access_pointer(sk2->sk_reuseport_cb)) {
        int err = reuseport_alloc(sk2, bind_inany);
        if (err)
            return err;
    }

    spin_lock_bh(&reuseport_lock);
    reuse = reuseport_of(sk2);
    old_reuse = reuseport_of(sk);
    if (old_reuse && old_reuse->num_closed_socks) {
        int err = reuseport_resurrect(sk, old_reuse, reuse, reuse->bind_inany);
        spin_unlock_bh(&reuseport_lock);
        return err;
    }
    if (old_reuse && old_reuse->num_socks != 1) {
        spin_unlock_bh(&reuseport_lock);
        return -EBUSY;
    }
    if (reuse->num_socks + reuse->num_closed_socks == reuse->max_socks) {
        reuse = reuseport_grow(reuse);
        if (!reuse) {
            spin_unlock_bh(&reuseport_lock);
            return -ENOMEM;
        }
    }
    __reuseport_add_sock(sk, reuse);
    rcu_assign_pointer(sk->sk_reuseport_cb, reuse);
    spin_unlock_bh(&reuseport_lock);

    if (old_reuse)
        call_rcu(&old_reuse->rcu, reuseport_free_rcu);
    return 0;
}

static int reuseport_resurrect(struct sock *sk, struct sock_reuseport *old_reuse, struct sock_reuseport *reuse,
                               bool bind_inany)
{
    if (old_reuse == reuse) {
        // The same group: back to the active section.
        __reuseport_detach_closed_sock(sk, old_reuse);
        __reuseport_add_sock(sk, old_reuse);
        return 0;
    }
    if (!reuse) {
        // A shut-down socket must not change the other listeners' program:
        // it gets a group of its own.
        reuse = __reuseport_alloc(INIT_SOCKS);
        if (!reuse)
            return -ENOMEM;
        int id = ida_alloc_range(&reuseport_ida, 0, INT_MAX, GFP_ATOMIC);
        if (id < 0) {
            kfree(reuse);
            return id;
        }
        reuse->reuseport_id = id;
        reuse->bind_inany = bind_inany;
    } else if (reuse->num_socks + reuse->num_closed_socks == reuse->max_socks) {
        reuse = reuseport_grow(reuse);
        if (!reuse)
            return -ENOMEM;
    }
    __reuseport_detach_closed_sock(sk, old_reuse);
    __reuseport_add_sock(sk, reuse);
    rcu_assign_pointer(sk->sk_reuseport_cb, reuse);
    if (old_reuse->num_socks + old_reuse->num_closed_socks == 0)
        call_rcu(&old_reuse->rcu, reuseport_free_rcu);
    return 0;
}

void reuseport_detach_sock(struct sock *sk)
{
    spin_lock_bh(&reuseport_lock);
    struct sock_reuseport *reuse = reuseport_of(sk);
    // Growth may have evicted the socket already.
    if (!reuse)
        goto out;
    rcu_assign_pointer(sk->sk_reuseport_cb, nullptr);
    if (!__reuseport_detach_closed_sock(sk, reuse))
        __reuseport_detach_sock(sk, reuse);
    if (reuse->num_socks + reuse->num_closed_socks == 0)
        call_rcu(&reuse->rcu, reuseport_free_rcu);
out:
    spin_unlock_bh(&reuseport_lock);
}

// Request migration is a TCP setting, and TCP is not part of this kernel:
// a listener that stops always leaves its group.
void reuseport_stop_listen_sock(struct sock *sk) { reuseport_detach_sock(sk); }

static struct sock *reuseport_select_sock_by_hash(struct sock_reuseport *reuse, u32 hash, u16 num_socks)
{
    struct sock *first_valid_sk = nullptr;
    int i = (int)(((u64)hash * num_socks) >> 32), j = i;
    do {
        struct sock *sk = reuse->socks[i];
        if (sk->sk_state != TCP_ESTABLISHED) {
            // Without incoming-CPU members the first eligible one wins.
            if (!READ_ONCE(reuse->incoming_cpu))
                return sk;
            if (READ_ONCE(sk->sk_incoming_cpu) == raw_smp_processor_id())
                return sk;
            if (!first_valid_sk)
                first_valid_sk = sk;
        }
        i++;
        if (i >= num_socks)
            i = 0;
    } while (i != j);
    return first_valid_sk;
}

struct sock *reuseport_select_sock(struct sock *sk, u32 hash, struct sk_buff *skb, int hdr_len)
{
    struct sock *sk2 = nullptr;
    rcu_read_lock();
    struct sock_reuseport *reuse = rcu_dereference(sk->sk_reuseport_cb);
    if (likely(reuse)) {
        u16 socks = READ_ONCE(reuse->num_socks);
        if (likely(socks)) {
            // Pairs with the barrier of the add.
            smp_rmb();
            // No program can be attached: selection is by hash.
            sk2 = reuseport_select_sock_by_hash(reuse, hash, socks);
        }
    }
    rcu_read_unlock();
    return sk2;
}

struct sock *reuseport_migrate_sock(struct sock *sk, struct sock *migrating_sk, struct sk_buff *skb)
{
    // Request migration is a TCP setting, off without TCP: every request
    // fails to migrate.
    return nullptr;
}

// Socket filter and reuse-port programs come with the BPF runtime.
int reuseport_attach_prog(struct sock *sk, struct bpf_prog *prog) { return -EINVAL; }

int reuseport_detach_prog(struct sock *sk)
{
    if (!rcu_access_pointer(sk->sk_reuseport_cb))
        return sk->sk_reuseport ? -ENOENT : -EINVAL;
    return -ENOENT;
}

void reuseport_has_conns_set(struct sock *sk)
{
    spin_lock_bh(&reuseport_lock);
    struct sock_reuseport *reuse = reuseport_of(sk);
    if (likely(reuse))
        reuse->has_conns = 1;
    spin_unlock_bh(&reuseport_lock);
}
