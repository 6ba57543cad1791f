// Without the socket layer linked in, no packet is ever owned by a socket:
// the destructors only have to exist, for the address comparisons of the
// packet code.
struct sk_buff;
struct sock;
void sock_efree(struct sk_buff *skb) {}
void sock_wfree(struct sk_buff *skb) {}
void __sock_wfree(struct sk_buff *skb) {}
void sock_edemux(struct sk_buff *skb) {}
void skb_set_owner_w(struct sk_buff *skb, struct sock *sk) {}
void sk_free(struct sock *sk) {}
