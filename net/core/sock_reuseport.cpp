// Port-reuse groups.
#include <net/sock.h>

void reuseport_detach_sock(struct sock *sk) {}
void reuseport_update_incoming_cpu(struct sock *sk, int val) { WRITE_ONCE(sk->sk_incoming_cpu, val); }
int reuseport_detach_prog(struct sock *sk) { return -ENOENT; }
