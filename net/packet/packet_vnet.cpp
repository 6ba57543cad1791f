// The virtio-net header a packet socket can put before frames it sends:
// checksum offload and segmentation requests applied to the frame. All
// header fields are little-endian, as this machine is.
#include "internal.h"
#include <norix/if_ether.h>
#include <norix/virtio_net.h>

int virtio_net_hdr_to_skb(struct sk_buff *skb, const struct virtio_net_hdr *hdr)
{
    unsigned int nh_min_len = 20, thlen = 0;
    unsigned int gso_type = 0, ip_proto = 0;
    unsigned int p_off = 0;

    if (hdr->gso_type != VIRTIO_NET_HDR_GSO_NONE) {
        switch (hdr->gso_type & ~VIRTIO_NET_HDR_GSO_ECN) {
        case VIRTIO_NET_HDR_GSO_TCPV4:
            gso_type = SKB_GSO_TCPV4;
            ip_proto = 6;
            thlen = 20;
            break;
        case VIRTIO_NET_HDR_GSO_TCPV6:
            gso_type = SKB_GSO_TCPV6;
            ip_proto = 6;
            thlen = 20;
            nh_min_len = 40;
            break;
        case VIRTIO_NET_HDR_GSO_UDP:
            gso_type = SKB_GSO_UDP;
            ip_proto = 17;
            thlen = 8;
            break;
        case VIRTIO_NET_HDR_GSO_UDP_L4:
            gso_type = SKB_GSO_UDP_L4;
            ip_proto = 17;
            thlen = 8;
            break;
        default:
            return -EINVAL;
        }
        if (hdr->gso_type & VIRTIO_NET_HDR_GSO_ECN)
            gso_type |= SKB_GSO_TCP_ECN;
        if (hdr->gso_size == 0)
            return -EINVAL;
    }

    skb_reset_mac_header(skb);

    if (hdr->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) {
        u32 start = hdr->csum_start, off = hdr->csum_offset;
        u32 needed = start + max_t(u32, thlen, off + sizeof(__sum16));

        if (!pskb_may_pull(skb, needed))
            return -EINVAL;
        if (!skb_partial_csum_set(skb, start, off))
            return -EINVAL;
        p_off = skb_transport_offset(skb) + thlen;
        if (!pskb_may_pull(skb, p_off))
            return -EINVAL;
    } else if (gso_type) {
        // No flow dissector here: the frame must hold the network and
        // transport headers linear where the sizes put them.
        p_off = nh_min_len + thlen;
        if (!pskb_may_pull(skb, p_off))
            return -EINVAL;
        (void)ip_proto;
    }

    if (hdr->gso_type != VIRTIO_NET_HDR_GSO_NONE) {
        u16 gso_size = hdr->gso_size;
        unsigned int nh_off = p_off;
        struct skb_shared_info *shinfo = skb_shinfo(skb);

        switch (gso_type & ~SKB_GSO_TCP_ECN) {
        case SKB_GSO_UDP:
            // Fragmentation offload measures the payload without the
            // transport header.
            nh_off -= thlen;
            break;
        case SKB_GSO_UDP_L4:
            if (!(hdr->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM))
                return -EINVAL;
            if (skb->csum_offset != 6)
                return -EINVAL;
            if (gso_type & SKB_GSO_TCP_ECN)
                return -EINVAL;
            if (skb->len - p_off > (unsigned int)gso_size * 128)
                return -EINVAL;
            break;
        case SKB_GSO_TCPV4:
        case SKB_GSO_TCPV6:
            if (skb->ip_summed == CHECKSUM_PARTIAL && skb->csum_offset != 16)
                return -EINVAL;
            break;
        }
        if (gso_size == 0xFFFF)
            return -EINVAL;
        if (skb->len - nh_off > gso_size) {
            shinfo->gso_size = gso_size;
            shinfo->gso_type = gso_type | SKB_GSO_DODGY;
            shinfo->gso_segs = 0;
        }
    }
    return 0;
}

void virtio_net_hdr_set_proto(struct sk_buff *skb, const struct virtio_net_hdr *hdr)
{
    if (skb->protocol)
        return;
    switch (hdr->gso_type & ~VIRTIO_NET_HDR_GSO_ECN) {
    case VIRTIO_NET_HDR_GSO_TCPV4:
    case VIRTIO_NET_HDR_GSO_UDP:
    case VIRTIO_NET_HDR_GSO_UDP_L4:
        skb->protocol = cpu_to_be16(ETH_P_IP);
        break;
    case VIRTIO_NET_HDR_GSO_TCPV6:
        skb->protocol = cpu_to_be16(ETH_P_IPV6);
        break;
    }
}
