#pragma once
// Port-reuse groups: the protocol looks up one member and asks which
// member receives a packet or a connection.
#include <norix/types.h>

struct sock;
struct sk_buff;
struct bpf_prog;

int reuseport_alloc(struct sock *sk, bool bind_inany);
int reuseport_add_sock(struct sock *sk, struct sock *sk2, bool bind_inany);
void reuseport_detach_sock(struct sock *sk);
void reuseport_stop_listen_sock(struct sock *sk);
struct sock *reuseport_select_sock(struct sock *sk, u32 hash, struct sk_buff *skb, int hdr_len);
struct sock *reuseport_migrate_sock(struct sock *sk, struct sock *migrating_sk, struct sk_buff *skb);
int reuseport_attach_prog(struct sock *sk, struct bpf_prog *prog);
int reuseport_detach_prog(struct sock *sk);
void reuseport_update_incoming_cpu(struct sock *sk, int val);
void reuseport_has_conns_set(struct sock *sk);
