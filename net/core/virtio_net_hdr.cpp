// The virtio-net header before a frame, applied to it: checksum offload
// and segmentation requests, for frames a virtio-net device received and
// for frames a packet socket sends. Every header field is little-endian,
// as this machine is.
#include <norix/byteorder.h>
#include <norix/if_ether.h>
#include <norix/skbuff.h>
#include <norix/virtio_net.h>

// A header with no network header known yet: the sizes of the
// segmentation type say how far the frame must be linear.
int virtio_net_hdr_to_skb(struct sk_buff *skb, const struct virtio_net_hdr *hdr)
{
    unsigned int nh_min_len = 0, thlen = 0;
    unsigned int gso_type = 0;
    u8 ip_proto = 0;

    if (hdr->gso_type != VIRTIO_NET_HDR_GSO_NONE) {
        switch (hdr->gso_type & ~VIRTIO_NET_HDR_GSO_ECN) {
        case VIRTIO_NET_HDR_GSO_TCPV4:
            gso_type = SKB_GSO_TCPV4, ip_proto = 6, thlen = 20, nh_min_len = 20;
            break;
        case VIRTIO_NET_HDR_GSO_TCPV6:
            gso_type = SKB_GSO_TCPV6, ip_proto = 6, thlen = 20, nh_min_len = 40;
            break;
        case VIRTIO_NET_HDR_GSO_UDP:
            gso_type = SKB_GSO_UDP, ip_proto = 17, thlen = 8, nh_min_len = 20;
            break;
        case VIRTIO_NET_HDR_GSO_UDP_L4:
            gso_type = SKB_GSO_UDP_L4, ip_proto = 17, thlen = 8, nh_min_len = 20;
            break;
        default:
            return -EINVAL;
        }
        if (hdr->gso_type & VIRTIO_NET_HDR_GSO_ECN)
            gso_type |= SKB_GSO_TCP_ECN;
        if (hdr->gso_size == 0)
            return -EINVAL;
    }
    (void)ip_proto;

    skb_reset_mac_header(skb);

    if (hdr->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) {
        u32 start = hdr->csum_start, off = hdr->csum_offset;
        u32 needed = start + max(off + 2, thlen);
        if (!pskb_may_pull(skb, needed))
            return -EINVAL;
        if (!skb_partial_csum_set(skb, start, off))
            return -EINVAL;
        nh_min_len = max(nh_min_len, (unsigned int)skb_transport_offset(skb));
        if (!pskb_may_pull(skb, nh_min_len + thlen))
            return -EINVAL;
    } else if (gso_type) {
        if (!pskb_may_pull(skb, nh_min_len + thlen))
            return -EINVAL;
    }

    if (hdr->gso_type != VIRTIO_NET_HDR_GSO_NONE) {
        u16 gso_size = hdr->gso_size;
        unsigned int nh_off = nh_min_len;
        struct skb_shared_info *shinfo = skb_shinfo(skb);

        switch (gso_type & ~SKB_GSO_TCP_ECN) {
        case SKB_GSO_UDP:
            // The fragmentation payload includes the UDP header.
            nh_off -= thlen;
            break;
        case SKB_GSO_UDP_L4:
            if (!(hdr->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM))
                return -EINVAL;
            if (skb->csum_offset != 6)
                return -EINVAL;
            if (skb->len - nh_off > gso_size * 128u)
                return -EINVAL;
            if (gso_type & SKB_GSO_TCP_ECN)
                return -EINVAL;
            break;
        case SKB_GSO_TCPV4:
        case SKB_GSO_TCPV6:
            if (skb->ip_summed == CHECKSUM_PARTIAL && skb->csum_offset != 16)
                return -EINVAL;
            if (skb->ip_summed != CHECKSUM_PARTIAL)
                return -EINVAL;
            break;
        }
        if (gso_size == 0xFFFF)
            return -EINVAL;
        // Only a payload above one segment makes it a segmentation packet.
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
