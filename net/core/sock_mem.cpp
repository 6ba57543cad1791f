// Socket memory accounting: protocol pools charged in pages, option
// memory, write allocations with the wait for send-buffer space, the
// per-socket page fragment and the memory report.
#include <net/sock.h>
#include <norix/net_namespace.h>
#include <norix/slab.h>
#include <norix/mm.h>
#include <norix/gfp.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/preempt.h>
#include <norix/bug.h>

// Pages a CPU may hold before folding them into the protocol's pool.
int sysctl_mem_pcpu_rsv = 256;
int sysctl_optmem_max = 10240;
// Set through net.core: read by the page-fragment refill of a later step.
int net_high_order_alloc_disable_key;

#define SK_MEM_QUANTUM 4096
static inline int sk_mem_pages(int amt) { return (amt + SK_MEM_QUANTUM - 1) / SK_MEM_QUANTUM; }

long sk_memory_allocated(const struct sock *sk)
{
    long v = atomic_long_read(sk->sk_prot->memory_allocated);
    return v < 0 ? 0 : v;
}

// Per-CPU charges: this kernel's pools keep one slot per CPU in the array
// the protocol points at.
static void sk_memory_allocated_add(struct sock *sk, int amt)
{
    preempt_disable();
    int *local = sk->sk_prot->per_cpu_fw_alloc + smp_processor_id();
    *local += amt;
    if (*local >= READ_ONCE(sysctl_mem_pcpu_rsv)) {
        atomic_long_add(*local, sk->sk_prot->memory_allocated);
        *local = 0;
    }
    preempt_enable();
}

static void sk_memory_allocated_sub(struct sock *sk, int amt)
{
    preempt_disable();
    int *local = sk->sk_prot->per_cpu_fw_alloc + smp_processor_id();
    *local -= amt;
    if (*local <= -READ_ONCE(sysctl_mem_pcpu_rsv)) {
        atomic_long_add(*local, sk->sk_prot->memory_allocated);
        *local = 0;
    }
    preempt_enable();
}

static long sk_prot_mem_limits(const struct sock *sk, int index) { return READ_ONCE(sk->sk_prot->sysctl_mem[index]); }

static bool sk_under_global_memory_pressure(const struct sock *sk)
{
    return sk->sk_prot->memory_pressure && READ_ONCE(*sk->sk_prot->memory_pressure);
}

void sk_enter_memory_pressure(struct sock *sk)
{
    if (sk->sk_prot->enter_memory_pressure)
        sk->sk_prot->enter_memory_pressure(sk);
}

void sk_leave_memory_pressure(struct sock *sk)
{
    if (sk->sk_prot->leave_memory_pressure) {
        sk->sk_prot->leave_memory_pressure(sk);
    } else {
        unsigned long *memory_pressure = sk->sk_prot->memory_pressure;
        if (memory_pressure && READ_ONCE(*memory_pressure))
            WRITE_ONCE(*memory_pressure, 0);
    }
}

static int sk_get_wmem0(const struct sock *sk, const struct proto *proto)
{
    if (proto->sysctl_wmem_offset)
        return READ_ONCE(*(int *)((char *)sock_net(sk) + proto->sysctl_wmem_offset));
    return READ_ONCE(*proto->sysctl_wmem);
}

static int sk_get_rmem0(const struct sock *sk, const struct proto *proto)
{
    if (proto->sysctl_rmem_offset)
        return READ_ONCE(*(int *)((char *)sock_net(sk) + proto->sysctl_rmem_offset));
    return READ_ONCE(*proto->sysctl_rmem);
}

static int sk_unused_reserved_mem(const struct sock *sk)
{
    if (likely(!sk->sk_reserved_mem))
        return 0;
    int unused_mem = sk->sk_reserved_mem - sk->sk_wmem_queued - atomic_read(&sk->sk_rmem_alloc);
    return unused_mem > 0 ? unused_mem : 0;
}

void sk_stream_moderate_sndbuf(struct sock *sk)
{
    if (sk->sk_userlocks & SOCK_SNDBUF_LOCK)
        return;
    int val = min(sk->sk_sndbuf, sk->sk_wmem_queued >> 1);
    val = max_t(int, val, sk_unused_reserved_mem(sk));
    WRITE_ONCE(sk->sk_sndbuf, max_t(int, val, SOCK_MIN_SNDBUF));
}

int __sk_mem_raise_allocated(struct sock *sk, int size, int amt, int kind)
{
    struct proto *prot = sk->sk_prot;

    sk_memory_allocated_add(sk, amt);
    long allocated = sk_memory_allocated(sk);

    // Under the lower threshold.
    if (allocated <= sk_prot_mem_limits(sk, 0)) {
        sk_leave_memory_pressure(sk);
        return 1;
    }
    if (allocated > sk_prot_mem_limits(sk, 1))
        sk_enter_memory_pressure(sk);

    if (allocated <= sk_prot_mem_limits(sk, 2)) {
        if (kind == SK_MEM_RECV) {
            if (atomic_read(&sk->sk_rmem_alloc) < sk_get_rmem0(sk, prot))
                return 1;
        } else {
            int wmem0 = sk_get_wmem0(sk, prot);
            if (sk->sk_type == SOCK_STREAM) {
                if (sk->sk_wmem_queued < wmem0)
                    return 1;
            } else if (refcount_read(&sk->sk_wmem_alloc) < (unsigned int)wmem0) {
                return 1;
            }
        }
        if (prot->memory_pressure) {
            if (!sk_under_global_memory_pressure(sk))
                return 1;
            u64 alloc = prot->sockets_allocated ? percpu_counter_read_positive(prot->sockets_allocated) : 1;
            if ((u64)sk_prot_mem_limits(sk, 2) >
                alloc * sk_mem_pages(sk->sk_wmem_queued + atomic_read(&sk->sk_rmem_alloc) + sk->sk_forward_alloc))
                return 1;
        }
    }

    if (kind == SK_MEM_SEND && sk->sk_type == SOCK_STREAM) {
        sk_stream_moderate_sndbuf(sk);
        // The socket is at its own limit: its writer will block there.
        if (sk->sk_wmem_queued + size >= sk->sk_sndbuf)
            return 1;
    }
    sk_memory_allocated_sub(sk, amt);
    return 0;
}

int __sk_mem_schedule(struct sock *sk, int size, int kind)
{
    int amt = sk_mem_pages(size);
    sk->sk_forward_alloc += amt * SK_MEM_QUANTUM;
    int ret = __sk_mem_raise_allocated(sk, size, amt, kind);
    if (!ret)
        sk->sk_forward_alloc -= amt * SK_MEM_QUANTUM;
    return ret;
}

void __sk_mem_reduce_allocated(struct sock *sk, int amount)
{
    sk_memory_allocated_sub(sk, amount);
    if (sk_under_global_memory_pressure(sk) && sk_memory_allocated(sk) < sk_prot_mem_limits(sk, 0))
        sk_leave_memory_pressure(sk);
}

void __sk_mem_reclaim(struct sock *sk, int amount)
{
    amount /= SK_MEM_QUANTUM;
    sk->sk_forward_alloc -= amount * SK_MEM_QUANTUM;
    __sk_mem_reduce_allocated(sk, amount);
}

void sk_mem_reclaim(struct sock *sk)
{
    if (!sk_has_account(sk))
        return;
    int reclaimable = sk->sk_forward_alloc - sk_unused_reserved_mem(sk);
    if (reclaimable >= SK_MEM_QUANTUM)
        __sk_mem_reclaim(sk, reclaimable);
}

void sk_mem_reclaim_final(struct sock *sk)
{
    sk->sk_reserved_mem = 0;
    sk_mem_reclaim(sk);
}

void sk_mem_charge(struct sock *sk, int size)
{
    if (!sk_has_account(sk))
        return;
    sk->sk_forward_alloc -= size;
}

void sk_mem_uncharge(struct sock *sk, int size)
{
    if (!sk_has_account(sk))
        return;
    sk->sk_forward_alloc += size;
    sk_mem_reclaim(sk);
}

bool sk_wmem_schedule(struct sock *sk, int size)
{
    if (!sk_has_account(sk))
        return true;
    int delta = size - sk->sk_forward_alloc;
    return delta <= 0 || __sk_mem_schedule(sk, delta, SK_MEM_SEND);
}

bool sk_rmem_schedule(struct sock *sk, struct sk_buff *skb, int size)
{
    if (!sk_has_account(sk))
        return true;
    int delta = size - sk->sk_forward_alloc;
    return delta <= 0 || __sk_mem_schedule(sk, delta, SK_MEM_RECV) || skb_pfmemalloc(skb);
}

// Reservations need memory cgroups that account sockets, which this
// kernel does not have.
int sock_reserve_memory(struct sock *sk, int bytes)
{
    if (!sk->sk_memcg || !sk_has_account(sk))
        return -EOPNOTSUPP;
    return 0;
}

void sock_release_reserved_memory(struct sock *sk, int bytes)
{
    bytes = (bytes / SK_MEM_QUANTUM) * SK_MEM_QUANTUM;
    WARN_ON_ONCE(bytes > (int)sk->sk_reserved_mem);
    sk->sk_reserved_mem -= bytes;
    sk_mem_reclaim(sk);
}

void sk_get_meminfo(const struct sock *sk, u32 *mem)
{
    memset(mem, 0, sizeof(*mem) * SK_MEMINFO_VARS);
    mem[SK_MEMINFO_RMEM_ALLOC] = sk_rmem_alloc_get(sk);
    mem[SK_MEMINFO_RCVBUF] = READ_ONCE(sk->sk_rcvbuf);
    mem[SK_MEMINFO_WMEM_ALLOC] = sk_wmem_alloc_get(sk);
    mem[SK_MEMINFO_SNDBUF] = READ_ONCE(sk->sk_sndbuf);
    mem[SK_MEMINFO_FWD_ALLOC] = sk->sk_forward_alloc;
    mem[SK_MEMINFO_WMEM_QUEUED] = READ_ONCE(sk->sk_wmem_queued);
    mem[SK_MEMINFO_OPTMEM] = atomic_read(&sk->sk_omem_alloc);
    mem[SK_MEMINFO_BACKLOG] = READ_ONCE(sk->sk_backlog.len);
    mem[SK_MEMINFO_DROPS] = atomic_read(&sk->sk_drops);
}

// ---- Option memory ----

void *sock_kmalloc(struct sock *sk, int size, gfp_t priority)
{
    int optmem_max = READ_ONCE(sysctl_optmem_max);
    if ((unsigned int)size <= (unsigned int)optmem_max && atomic_read(&sk->sk_omem_alloc) + size < optmem_max) {
        // Charged first, so that a sleeping allocation is not overtaken.
        atomic_add(size, &sk->sk_omem_alloc);
        void *mem = kmalloc(size, priority);
        if (mem)
            return mem;
        atomic_sub(size, &sk->sk_omem_alloc);
    }
    return nullptr;
}

void *sock_kmemdup(struct sock *sk, const void *src, int size, gfp_t priority)
{
    void *mem = sock_kmalloc(sk, size, priority);
    if (mem)
        memcpy(mem, src, size);
    return mem;
}

void sock_kfree_s(struct sock *sk, void *mem, int size)
{
    if (WARN_ON_ONCE(!mem))
        return;
    kfree(mem);
    atomic_sub(size, &sk->sk_omem_alloc);
}

void sock_kzfree_s(struct sock *sk, void *mem, int size)
{
    if (WARN_ON_ONCE(!mem))
        return;
    kfree_sensitive(mem);
    atomic_sub(size, &sk->sk_omem_alloc);
}

void sock_ofree(struct sk_buff *skb);

struct sk_buff *sock_omalloc(struct sock *sk, unsigned long size, gfp_t priority)
{
    if ((unsigned int)size + atomic_read(&sk->sk_omem_alloc) + SKB_TRUESIZE(0) > (unsigned int)READ_ONCE(sysctl_optmem_max))
        return nullptr;
    struct sk_buff *skb = alloc_skb(size, priority);
    if (!skb)
        return nullptr;
    atomic_add(skb->truesize, &sk->sk_omem_alloc);
    skb->sk = sk;
    skb->destructor = sock_ofree;
    return skb;
}

// ---- Write allocations ----

struct sk_buff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority)
{
    if (force || refcount_read(&sk->sk_wmem_alloc) < (unsigned int)READ_ONCE(sk->sk_sndbuf)) {
        struct sk_buff *skb = alloc_skb(size, priority);
        if (skb) {
            skb_set_owner_w(skb, sk);
            return skb;
        }
    }
    return nullptr;
}

// Sleeps until the send buffer has room, the send side is shut down, an
// error is pending, the time runs out or a signal comes.
static long sock_wait_for_wmem(struct sock *sk, long timeo)
{
    DEFINE_WAIT(wait);
    sk_clear_bit(SOCKWQ_ASYNC_NOSPACE, sk);
    for (;;) {
        if (!timeo)
            break;
        if (signal_pending(current))
            break;
        set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
        prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
        if (refcount_read(&sk->sk_wmem_alloc) < (unsigned int)READ_ONCE(sk->sk_sndbuf))
            break;
        if (READ_ONCE(sk->sk_shutdown) & SEND_SHUTDOWN)
            break;
        if (READ_ONCE(sk->sk_err))
            break;
        timeo = schedule_timeout(timeo);
    }
    finish_wait(sk_sleep(sk), &wait);
    return timeo;
}

struct sk_buff *sock_alloc_send_pskb(struct sock *sk, unsigned long header_len, unsigned long data_len, int noblock,
                                     int *errcode, int max_page_order)
{
    long timeo = sock_sndtimeo(sk, noblock);
    int err;
    for (;;) {
        err = sock_error(sk);
        if (err != 0)
            goto failure;
        err = -EPIPE;
        if (READ_ONCE(sk->sk_shutdown) & SEND_SHUTDOWN)
            goto failure;
        if (sk_wmem_alloc_get(sk) < READ_ONCE(sk->sk_sndbuf))
            break;
        if (sock_flag(sk, SOCK_FASYNC))
            sk_set_bit(SOCKWQ_ASYNC_NOSPACE, sk);
        set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
        err = -EAGAIN;
        if (!timeo)
            goto failure;
        if (signal_pending(current))
            goto interrupted;
        timeo = sock_wait_for_wmem(sk, timeo);
    }
    {
        struct sk_buff *skb = alloc_skb_with_frags(header_len, data_len, max_page_order, errcode, sk->sk_allocation);
        if (skb)
            skb_set_owner_w(skb, sk);
        return skb;
    }
interrupted:
    err = sock_intr_errno(timeo);
failure:
    *errcode = err;
    return nullptr;
}

// ---- Page fragments ----

bool sk_page_frag_refill(struct sock *sk, struct page_frag *pfrag)
{
    if (likely(skb_page_frag_refill(32U, pfrag, sk->sk_allocation)))
        return true;
    sk_enter_memory_pressure(sk);
    sk_stream_moderate_sndbuf(sk);
    return false;
}
