// The frags receive interface's reusable packet.
#include <norix/netdevice.h>

// Bytes of headers a frags packet keeps in its linear part.
#define GRO_MAX_HEAD (128 + 128)

struct sk_buff *napi_get_frags(struct napi_struct *napi)
{
    struct sk_buff *skb = napi->skb;
    if (!skb) {
        skb = napi_alloc_skb(napi, GRO_MAX_HEAD);
        napi->skb = skb;
    }
    return skb;
}

void napi_free_frags(struct napi_struct *napi)
{
    kfree_skb(napi->skb);
    napi->skb = nullptr;
}
