// Socket filters on the receive path. Filter programs come with the BPF
// runtime in a later step; until then no socket can have one attached, so
// every packet passes and nothing is charged.
#include <net/sock.h>

int sk_filter_trim_cap(struct sock *sk, struct sk_buff *skb, unsigned int cap)
{
    if (rcu_access_pointer(sk->sk_filter))
        return -EPERM;
    return 0;
}

bool sk_filter_charge(struct sock *sk, struct sk_filter *fp) { return fp == nullptr; }

void sk_filter_uncharge(struct sock *sk, struct sk_filter *fp) {}
