// Packet sockets: receiving into the ordinary queue, sending without a
// ring, poll and the socket options.
#include "internal.h"
#include <net/scm.h>
#include <norix/capability.h>
#include <norix/etherdevice.h>
#include <norix/if_ether.h>
#include <norix/printk.h>
#include <norix/string.h>
#include <norix/timekeeping.h>
#include <norix/uaccess.h>
#include <norix/uio.h>
#include <norix/virtio_net.h>

// A sender's link-layer header: one shorter than the device's is accepted
// only below the minimum from nobody, and above it from a caller with raw
// I/O rights (the rest zero-filled) or when the device's validator takes it.
static bool dev_validate_header(const struct net_device *dev, char *ll_header, int len)
{
    if (likely(len >= dev->hard_header_len))
        return true;
    if (len < dev->min_header_len)
        return false;
    if (capable(CAP_SYS_RAWIO)) {
        memset(ll_header + len, 0, dev->hard_header_len - len);
        return true;
    }
    if (dev->header_ops && dev->header_ops->validate)
        return dev->header_ops->validate(ll_header, len);
    return false;
}

static bool vlan_tag_present(const struct sk_buff *skb) { return skb->vlan_all != 0; }

static bool skb_is_gso_tcp(const struct sk_buff *skb)
{
    return skb_shinfo(skb)->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6);
}

// A send's settings start from the socket's stamping flags and mark;
// control messages may change them.
static void packet_sockcm_init(struct sockcm_cookie *sockc, const struct sock *sk)
{
    sockc->transmit_time = 0;
    sockc->mark = READ_ONCE(sk->sk_mark);
    sockc->tsflags = READ_ONCE(sk->sk_tsflags);
}

enum packet_room { ROOM_NONE, ROOM_LOW, ROOM_NORMAL };

static enum packet_room __packet_rcv_has_room(const struct packet_sock *po, const struct sk_buff *skb)
{
    const struct sock *sk = &po->sk;
    int rcvbuf = READ_ONCE(sk->sk_rcvbuf);
    int avail = rcvbuf - atomic_read(&sk->sk_rmem_alloc) - (skb ? (int)skb->truesize : 0);

    if (avail > (rcvbuf >> 2))
        return ROOM_NORMAL;
    if (avail > 0)
        return ROOM_LOW;
    return ROOM_NONE;
}

static enum packet_room packet_rcv_has_room(struct packet_sock *po, struct sk_buff *skb)
{
    enum packet_room ret = __packet_rcv_has_room(po, skb);
    bool pressure = ret != ROOM_NORMAL;

    if (packet_sock_flag(po, PACKET_SOCK_PRESSURE) != pressure)
        packet_sock_flag_set(po, PACKET_SOCK_PRESSURE, pressure);
    return ret;
}

static unsigned int run_filter(struct sk_buff *skb, const struct sock *sk, unsigned int res)
{
    // Socket filters cannot be attached yet: everything passes whole.
    return res;
}

int packet_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev)
{
    struct sock *sk = (struct sock *)pt->af_packet_priv;
    struct packet_sock *po = pkt_sk(sk);
    u8 *skb_head = skb->data;
    int skb_len = skb->len;
    unsigned int snaplen, res;
    struct sockaddr_ll *sll;

    if (skb->pkt_type == PACKET_LOOPBACK)
        goto drop;
    if (!net_eq(dev_net(dev), sock_net(sk)))
        goto drop;

    skb->dev = dev;
    if (dev_has_header(dev)) {
        // Raw sockets see the link-layer header; datagram sockets start at
        // the network header, outgoing frames included.
        if (sk->sk_type != SOCK_DGRAM)
            skb_push(skb, skb->data - skb_mac_header(skb));
        else if (skb->pkt_type == PACKET_OUTGOING)
            skb_pull(skb, skb_network_offset(skb));
    }

    snaplen = skb->len;
    res = run_filter(skb, sk, snaplen);
    if (!res)
        goto drop_n_restore;
    if (snaplen > res)
        snaplen = res;

    if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf)
        goto drop_n_acct;

    if (skb_shared(skb)) {
        struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
        if (!nskb)
            goto drop_n_acct;
        if (skb_head != skb->data) {
            skb->data = skb_head;
            skb->len = skb_len;
        }
        consume_skb(skb);
        skb = nskb;
    }

    sll = &PACKET_SKB_CB(skb)->sa.ll;
    sll->sll_hatype = dev->type;
    sll->sll_pkttype = skb->pkt_type;
    if (unlikely(packet_sock_flag(po, PACKET_SOCK_ORIGDEV)))
        sll->sll_ifindex = orig_dev->ifindex;
    else
        sll->sll_ifindex = dev->ifindex;
    sll->sll_halen = dev_parse_header(skb, sll->sll_addr);
    // The family and protocol bytes carry the untrimmed length until
    // recvmsg puts them back.
    PACKET_SKB_CB(skb)->sa.origlen = skb->len;

    if (pskb_trim(skb, snaplen))
        goto drop_n_acct;

    skb_set_owner_r(skb, sk);
    skb->dev = nullptr;
    skb_dst_drop(skb);

    spin_lock(&sk->sk_receive_queue.lock);
    po->stats.stats1.tp_packets++;
    // Frames keep a real-time receive stamp only.
    if (skb->mono_delivery_time || !skb->tstamp)
        skb->tstamp = sock_flag(sk, SOCK_RCVTSTAMP) ? ktime_get_real() : 0;
    skb->mono_delivery_time = 0;
    __skb_queue_tail(&sk->sk_receive_queue, skb);
    spin_unlock(&sk->sk_receive_queue.lock);
    sk->sk_data_ready(sk);
    return 0;

drop_n_acct:
    atomic_inc(&po->tp_drops);
    atomic_inc(&sk->sk_drops);
drop_n_restore:
    if (skb_head != skb->data && skb_shared(skb)) {
        skb->data = skb_head;
        skb->len = skb_len;
    }
drop:
    kfree_skb(skb);
    return 0;
}

int packet_rcv_spkt(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
                    struct net_device *orig_dev)
{
    struct sock *sk = (struct sock *)pt->af_packet_priv;

    if (skb->pkt_type == PACKET_LOOPBACK || !net_eq(dev_net(dev), sock_net(sk)))
        goto out;
    skb = skb_share_check(skb, GFP_ATOMIC);
    if (!skb)
        return 0;
    skb_dst_drop(skb);
    skb_push(skb, skb->data - skb_mac_header(skb));

    {
        struct sockaddr_pkt *spkt = &PACKET_SKB_CB(skb)->sa.pkt;
        spkt->spkt_family = dev->type;
        strscpy((char *)spkt->spkt_device, dev->name, sizeof(spkt->spkt_device));
        spkt->spkt_protocol = skb->protocol;
    }
    if (sock_queue_rcv_skb(sk, skb) == 0)
        return 0;
out:
    kfree_skb(skb);
    return 0;
}

// The protocol behind up to seven stacked VLAN tags, or 0.
static __be16 vlan_get_protocol_dgram(const struct sk_buff *skb)
{
    __be16 proto = skb->protocol;
    unsigned int off = 0;

    for (int depth = 0; depth < 8; depth++) {
        if (proto != cpu_to_be16(ETH_P_8021Q) && proto != cpu_to_be16(ETH_P_8021AD))
            return proto;
        if (depth == 7 || skb->len < off + 4)
            return 0;
        __be16 inner;
        if (skb_copy_bits(skb, off + 2, &inner, 2))
            return 0;
        proto = inner;
        off += 4;
    }
    return 0;
}

static u16 vlan_get_tci(const struct sk_buff *skb, struct net_device *dev)
{
    if (!dev || dev->min_header_len != dev->hard_header_len)
        return 0;
    // The outer tag's control word follows the link-layer header.
    const u8 *p = skb_mac_header(skb) + dev->min_header_len;
    if (p + 2 > skb_tail_pointer(skb))
        return 0;
    __be16 tci;
    memcpy(&tci, p, 2);
    return be16_to_cpu(tci);
}

static int packet_rcv_vnet(struct msghdr *msg, const struct sk_buff *skb, size_t *len, int vnet_hdr_sz)
{
    struct virtio_net_hdr_mrg_rxbuf vnet_hdr = {};

    if (*len < (size_t)vnet_hdr_sz)
        return -EINVAL;
    *len -= vnet_hdr_sz;

    if (skb_is_gso(skb)) {
        const struct skb_shared_info *sinfo = skb_shinfo(skb);
        vnet_hdr.hdr.hdr_len = cpu_to_le16(skb_headlen(skb));
        vnet_hdr.hdr.gso_size = cpu_to_le16(sinfo->gso_size);
        if (sinfo->gso_type & SKB_GSO_TCPV4)
            vnet_hdr.hdr.gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
        else if (sinfo->gso_type & SKB_GSO_TCPV6)
            vnet_hdr.hdr.gso_type = VIRTIO_NET_HDR_GSO_TCPV6;
        else if (sinfo->gso_type & SKB_GSO_UDP_L4)
            vnet_hdr.hdr.gso_type = VIRTIO_NET_HDR_GSO_UDP_L4;
        else
            return -EINVAL;
        if (sinfo->gso_type & SKB_GSO_TCP_ECN)
            vnet_hdr.hdr.gso_type |= VIRTIO_NET_HDR_GSO_ECN;
    }
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        vnet_hdr.hdr.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
        vnet_hdr.hdr.csum_start = cpu_to_le16(skb_checksum_start_offset(skb));
        vnet_hdr.hdr.csum_offset = cpu_to_le16(skb->csum_offset);
    } else if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
        vnet_hdr.hdr.flags = VIRTIO_NET_HDR_F_DATA_VALID;
    }
    if (copy_to_iter(&vnet_hdr, vnet_hdr_sz, &msg->msg_iter) != (size_t)vnet_hdr_sz)
        return -EFAULT;
    return 0;
}

int packet_recvmsg(struct socket *sock, struct msghdr *msg, size_t len, int flags)
{
    struct sock *sk = sock->sk;
    struct packet_sock *po = pkt_sk(sk);
    struct sk_buff *skb;
    int copied, err;
    int vnet_hdr_len = READ_ONCE(po->vnet_hdr_sz);
    unsigned int origlen = 0;

    err = -EINVAL;
    if (flags & ~(MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_COMPAT | MSG_ERRQUEUE))
        goto out;
    if (flags & MSG_ERRQUEUE) {
        err = sock_recv_errqueue(sk, msg, len, SOL_PACKET, PACKET_TX_TIMESTAMP);
        goto out;
    }

    skb = skb_recv_datagram(sk, flags, &err);
    if (!skb)
        goto out;

    if (packet_sock_flag(po, PACKET_SOCK_PRESSURE))
        packet_rcv_has_room(po, nullptr);

    if (vnet_hdr_len) {
        err = packet_rcv_vnet(msg, skb, &len, vnet_hdr_len);
        if (err)
            goto out_free;
    }

    copied = skb->len;
    if (copied > (int)len) {
        copied = len;
        msg->msg_flags |= MSG_TRUNC;
    }
    err = skb_copy_datagram_msg(skb, 0, msg, copied);
    if (err)
        goto out_free;

    if (sock->type != SOCK_PACKET) {
        struct sockaddr_ll *sll = &PACKET_SKB_CB(skb)->sa.ll;
        origlen = PACKET_SKB_CB(skb)->sa.origlen;
        sll->sll_family = AF_PACKET;
        sll->sll_protocol = sock->type == SOCK_DGRAM ? vlan_get_protocol_dgram(skb) : skb->protocol;
    }

    sock_recv_cmsgs(msg, sk, skb);

    if (msg->msg_name) {
        const size_t max_len = min(sizeof(skb->cb), sizeof(struct sockaddr_storage));
        int copy_len;

        if (sock->type == SOCK_PACKET) {
            copy_len = sizeof(struct sockaddr_pkt);
        } else {
            struct sockaddr_ll *sll = &PACKET_SKB_CB(skb)->sa.ll;
            copy_len = offsetof(struct sockaddr_ll, sll_addr) + sll->sll_halen;
            // A short link-layer address still reports a whole sockaddr_ll.
            if (copy_len < (int)sizeof(struct sockaddr_ll)) {
                memset((char *)msg->msg_name + offsetof(struct sockaddr_ll, sll_addr), 0, sizeof(sll->sll_addr));
                copy_len = sizeof(struct sockaddr_ll);
            }
            if (copy_len > (int)max_len) {
                WARN_ON_ONCE(1);
                copy_len = max_len;
            }
        }
        msg->msg_namelen = copy_len;
        memcpy(msg->msg_name, &PACKET_SKB_CB(skb)->sa, copy_len);
    }

    if (packet_sock_flag(po, PACKET_SOCK_AUXDATA)) {
        struct tpacket_auxdata aux;

        aux.tp_status = TP_STATUS_USER;
        if (skb->ip_summed == CHECKSUM_PARTIAL)
            aux.tp_status |= TP_STATUS_CSUMNOTREADY;
        else if (skb->pkt_type != PACKET_OUTGOING && skb_csum_unnecessary(skb))
            aux.tp_status |= TP_STATUS_CSUM_VALID;
        if (skb_is_gso(skb) && skb_is_gso_tcp(skb))
            aux.tp_status |= TP_STATUS_GSO_TCP;
        aux.tp_len = origlen;
        aux.tp_snaplen = skb->len;
        aux.tp_mac = 0;
        aux.tp_net = skb_network_offset(skb);
        if (vlan_tag_present(skb)) {
            aux.tp_vlan_tci = skb->vlan_tci;
            aux.tp_vlan_tpid = be16_to_cpu(skb->vlan_proto);
            aux.tp_status |= TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
        } else if (sock->type == SOCK_DGRAM &&
                   (skb->protocol == cpu_to_be16(ETH_P_8021Q) || skb->protocol == cpu_to_be16(ETH_P_8021AD))) {
            struct net_device *dev = dev_get_by_index(sock_net(sk), PACKET_SKB_CB(skb)->sa.ll.sll_ifindex);
            if (dev) {
                aux.tp_vlan_tci = vlan_get_tci(skb, dev);
                aux.tp_vlan_tpid = be16_to_cpu(skb->protocol);
                aux.tp_status |= TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
                dev_put(dev);
            } else {
                aux.tp_vlan_tci = 0;
                aux.tp_vlan_tpid = 0;
            }
        } else {
            aux.tp_vlan_tci = 0;
            aux.tp_vlan_tpid = 0;
        }
        put_cmsg(msg, SOL_PACKET, PACKET_AUXDATA, sizeof(aux), &aux);
    }

    err = vnet_hdr_len + ((flags & MSG_TRUNC) ? skb->len : copied);

out_free:
    skb_free_datagram(sk, skb);
out:
    return err;
}

static void packet_parse_headers(struct sk_buff *skb, struct socket *sock)
{
    if ((!skb->protocol || skb->protocol == cpu_to_be16(ETH_P_ALL)) && sock->type == SOCK_RAW) {
        skb_reset_mac_header(skb);
        skb->protocol = dev_parse_header_protocol(skb);
    }
    // Without a flow dissector the transport header stays where the
    // sender's data put it.
}

// Straight to the device's queue, past the queueing discipline. No egress
// hooks can be registered yet, so every frame passes.
static int packet_direct_xmit(struct sk_buff *skb)
{
    struct net_device *dev = skb->dev;
    unsigned int cpu = raw_smp_processor_id();
    u16 index = 0;
    bool again = false;
    int ret = NETDEV_TX_BUSY;

    skb_set_queue_mapping(skb, cpu % dev->real_num_tx_queues);
    if (dev->netdev_ops->ndo_select_queue) {
        index = dev->netdev_ops->ndo_select_queue(dev, skb, nullptr);
        if (index >= dev->real_num_tx_queues) {
            if (net_ratelimit())
                pr_warn("af_packet: %s selects TX queue %d, but real number of TX queues is %d\n", dev->name,
                        index, dev->real_num_tx_queues);
            index = 0;
        }
    } else if (dev->real_num_tx_queues != 1) {
        index = cpu % dev->real_num_tx_queues;
    }
    skb_set_queue_mapping(skb, index);
    struct netdev_queue *txq = netdev_get_tx_queue(dev, index);

    if (unlikely(!netif_running(dev) || !netif_carrier_ok(dev)))
        goto drop;
    skb = validate_xmit_skb_list(skb, dev, &again);
    if (skb != nullptr) {
        local_bh_disable();
        __netif_tx_lock(txq, smp_processor_id());
        if (!netif_xmit_frozen_or_drv_stopped(txq))
            skb = dev_hard_start_xmit(skb, dev, txq, &ret);
        __netif_tx_unlock(txq);
        local_bh_enable();
        if (!dev_xmit_complete(ret))
            kfree_skb_list(skb);
    }
    return ret;
drop:
    kfree_skb_list(skb);
    return NET_XMIT_DROP;
}

static int packet_xmit(const struct packet_sock *po, struct sk_buff *skb)
{
    if (packet_sock_flag(po, PACKET_SOCK_QDISC_BYPASS))
        return packet_direct_xmit(skb);
    return dev_queue_xmit(skb);
}

static bool packet_extra_vlan_len_allowed(const struct net_device *dev, struct sk_buff *skb)
{
    // One 802.1Q tag may exceed the MTU by its four bytes.
    if (unlikely(dev->type != ARPHRD_ETHER))
        return false;
    skb_reset_mac_header(skb);
    return likely(eth_hdr(skb)->h_proto == cpu_to_be16(ETH_P_8021Q));
}

static int packet_snd_vnet_parse(struct msghdr *msg, size_t *len, struct virtio_net_hdr *vnet_hdr, int vnet_hdr_sz)
{
    if (*len < (size_t)vnet_hdr_sz)
        return -EINVAL;
    *len -= vnet_hdr_sz;
    if (copy_from_iter(vnet_hdr, sizeof(*vnet_hdr), &msg->msg_iter) != sizeof(*vnet_hdr))
        return -EFAULT;

    if ((vnet_hdr->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) &&
        le16_to_cpu(vnet_hdr->csum_start) + le16_to_cpu(vnet_hdr->csum_offset) + 2 > le16_to_cpu(vnet_hdr->hdr_len))
        vnet_hdr->hdr_len = cpu_to_le16(le16_to_cpu(vnet_hdr->csum_start) + le16_to_cpu(vnet_hdr->csum_offset) + 2);
    if (le16_to_cpu(vnet_hdr->hdr_len) > *len)
        return -EINVAL;
    if (vnet_hdr_sz > (int)sizeof(*vnet_hdr))
        iov_iter_advance(&msg->msg_iter, vnet_hdr_sz - sizeof(*vnet_hdr));
    return 0;
}

static int packet_snd(struct socket *sock, struct msghdr *msg, size_t len)
{
    struct sock *sk = sock->sk;
    struct sockaddr_ll *saddr = (struct sockaddr_ll *)msg->msg_name;
    struct sk_buff *skb;
    struct net_device *dev;
    __be16 proto;
    unsigned char *addr = nullptr;
    int err, reserve = 0;
    struct sockcm_cookie sockc;
    struct virtio_net_hdr vnet_hdr = {};
    int offset = 0;
    struct packet_sock *po = pkt_sk(sk);
    int vnet_hdr_sz = READ_ONCE(po->vnet_hdr_sz);
    int hlen, tlen, linear;
    int extra_len = 0;

    if (likely(saddr == nullptr)) {
        dev = packet_cached_dev_get(po);
        proto = READ_ONCE(po->num);
    } else {
        err = -EINVAL;
        if (msg->msg_namelen < (int)sizeof(struct sockaddr_ll))
            goto out;
        if (msg->msg_namelen < (int)(saddr->sll_halen + offsetof(struct sockaddr_ll, sll_addr)))
            goto out;
        proto = saddr->sll_protocol;
        dev = dev_get_by_index(sock_net(sk), saddr->sll_ifindex);
        if (sock->type == SOCK_DGRAM) {
            if (dev && msg->msg_namelen < (int)(dev->addr_len + offsetof(struct sockaddr_ll, sll_addr)))
                goto out_unlock;
            addr = saddr->sll_addr;
        }
    }

    err = -ENXIO;
    if (unlikely(dev == nullptr))
        goto out_unlock;
    err = -ENETDOWN;
    if (unlikely(!(dev->flags & IFF_UP)))
        goto out_unlock;

    packet_sockcm_init(&sockc, sk);
    if (msg->msg_controllen) {
        err = sock_cmsg_send(sk, msg, &sockc);
        if (unlikely(err))
            goto out_unlock;
    }

    if (sock->type == SOCK_RAW)
        reserve = dev->hard_header_len;
    if (vnet_hdr_sz) {
        err = packet_snd_vnet_parse(msg, &len, &vnet_hdr, vnet_hdr_sz);
        if (err)
            goto out_unlock;
    }

    if (unlikely(sock_flag(sk, SOCK_NOFCS))) {
        if (!(dev->priv_flags & IFF_SUPP_NOFCS)) {
            err = -EPROTONOSUPPORT;
            goto out_unlock;
        }
        extra_len = 4;
    }

    err = -EMSGSIZE;
    if (!vnet_hdr.gso_type && (len > dev->mtu + reserve + VLAN_HLEN + extra_len))
        goto out_unlock;

    hlen = LL_RESERVED_SPACE(dev);
    tlen = dev->needed_tailroom;
    linear = le16_to_cpu(vnet_hdr.hdr_len);
    linear = max(linear, min_t(int, len, dev->hard_header_len));
    if (hlen + tlen + len < 4096 || !linear)
        linear = len;
    // The paged part stays within 17 fragments of 32 KiB.
    if ((int)len - linear > 17 * 32768)
        linear = len - 17 * 32768;
    skb = sock_alloc_send_pskb(sk, hlen + tlen + linear, len - linear, msg->msg_flags & MSG_DONTWAIT, &err, 3);
    if (!skb)
        goto out_unlock;

    skb_reserve(skb, hlen);
    skb_reset_network_header(skb);
    skb_put(skb, linear);
    skb->data_len = len - linear;
    skb->len += len - linear;

    err = -EINVAL;
    if (sock->type == SOCK_DGRAM) {
        offset = dev_hard_header(skb, dev, be16_to_cpu(proto), addr, nullptr, len);
        if (unlikely(offset < 0))
            goto out_free;
    } else if (reserve) {
        skb_reserve(skb, -reserve);
        if (len < (size_t)reserve + 40 && dev->min_header_len != dev->hard_header_len)
            skb_reset_network_header(skb);
    }

    err = skb_copy_datagram_from_iter(skb, offset, &msg->msg_iter, len);
    if (err)
        goto out_free;

    if (sock->type == SOCK_RAW && !dev_validate_header(dev, (char *)skb->data, len)) {
        err = -EINVAL;
        goto out_free;
    }

    if (!vnet_hdr.gso_type && (len > dev->mtu + reserve + extra_len) && !packet_extra_vlan_len_allowed(dev, skb)) {
        err = -EMSGSIZE;
        goto out_free;
    }

    skb->protocol = proto;
    skb->dev = dev;
    skb->priority = READ_ONCE(sk->sk_priority);
    skb->mark = sockc.mark;
    skb->tstamp = sockc.transmit_time;

    if (unlikely(extra_len == 4))
        skb->no_fcs = 1;

    packet_parse_headers(skb, sock);

    if (vnet_hdr_sz) {
        err = virtio_net_hdr_to_skb(skb, &vnet_hdr);
        if (err)
            goto out_free;
        len += vnet_hdr_sz;
        virtio_net_hdr_set_proto(skb, &vnet_hdr);
    }

    err = packet_xmit(po, skb);
    if (unlikely(err != 0)) {
        if (err > 0)
            err = net_xmit_errno(err);
        if (err)
            goto out_unlock;
    }
    dev_put(dev);
    return len;

out_free:
    kfree_skb(skb);
out_unlock:
    if (dev)
        dev_put(dev);
out:
    return err;
}

int packet_sendmsg(struct socket *sock, struct msghdr *msg, size_t len) { return packet_snd(sock, msg, len); }

int packet_sendmsg_spkt(struct socket *sock, struct msghdr *msg, size_t len)
{
    struct sock *sk = sock->sk;
    struct sockaddr_pkt *saddr = (struct sockaddr_pkt *)msg->msg_name;
    struct sk_buff *skb = nullptr;
    struct net_device *dev;
    struct sockcm_cookie sockc;
    __be16 proto = 0;
    int err;
    int extra_len = 0;

    if (!saddr)
        return -ENOTCONN;
    if (msg->msg_namelen < (int)sizeof(struct sockaddr))
        return -EINVAL;
    if (msg->msg_namelen == sizeof(struct sockaddr_pkt))
        proto = saddr->spkt_protocol;
    saddr->spkt_device[sizeof(saddr->spkt_device) - 1] = 0;

retry:
    rcu_read_lock();
    dev = dev_get_by_name_rcu(sock_net(sk), (const char *)saddr->spkt_device);
    err = -ENODEV;
    if (dev == nullptr)
        goto out_unlock;
    err = -ENETDOWN;
    if (!(dev->flags & IFF_UP))
        goto out_unlock;

    if (unlikely(sock_flag(sk, SOCK_NOFCS))) {
        if (!(dev->priv_flags & IFF_SUPP_NOFCS)) {
            err = -EPROTONOSUPPORT;
            goto out_unlock;
        }
        extra_len = 4;
    }

    err = -EMSGSIZE;
    if (len > dev->mtu + dev->hard_header_len + VLAN_HLEN + extra_len)
        goto out_unlock;

    if (!skb) {
        size_t reserved = LL_RESERVED_SPACE(dev);
        int tlen = dev->needed_tailroom;
        unsigned int hhlen = dev->header_ops ? dev->hard_header_len : 0;

        // Nothing that sleeps while the device is only held by RCU.
        rcu_read_unlock();
        skb = sock_wmalloc(sk, len + reserved + tlen, 0, GFP_KERNEL);
        if (skb == nullptr)
            return -ENOBUFS;
        skb_reserve(skb, reserved);
        skb_reset_network_header(skb);
        if (hhlen) {
            skb->data -= hhlen;
            skb->tail -= hhlen;
            if (len < hhlen)
                skb_reset_network_header(skb);
        }
        err = -EFAULT;
        if (copy_from_iter(skb_put(skb, len), len, &msg->msg_iter) != len)
            goto out_free;
        goto retry;
    }

    if (!dev_validate_header(dev, (char *)skb->data, len) || !skb->len) {
        err = -EINVAL;
        goto out_unlock;
    }
    if (len > dev->mtu + dev->hard_header_len + extra_len && !packet_extra_vlan_len_allowed(dev, skb)) {
        err = -EMSGSIZE;
        goto out_unlock;
    }

    packet_sockcm_init(&sockc, sk);
    if (msg->msg_controllen) {
        err = sock_cmsg_send(sk, msg, &sockc);
        if (unlikely(err))
            goto out_unlock;
    }

    skb->protocol = proto;
    skb->dev = dev;
    skb->priority = READ_ONCE(sk->sk_priority);
    skb->mark = READ_ONCE(sk->sk_mark);
    skb->tstamp = sockc.transmit_time;
    if (unlikely(extra_len == 4))
        skb->no_fcs = 1;
    packet_parse_headers(skb, sock);

    dev_queue_xmit(skb);
    rcu_read_unlock();
    return len;

out_unlock:
    rcu_read_unlock();
out_free:
    kfree_skb(skb);
    return err;
}

__poll_t packet_poll(struct file *file, struct socket *sock, poll_table *wait)
{
    struct sock *sk = sock->sk;
    struct packet_sock *po = pkt_sk(sk);
    __poll_t mask = datagram_poll(file, sock, wait);

    spin_lock_bh(&sk->sk_receive_queue.lock);
    if (packet_sock_flag(po, PACKET_SOCK_PRESSURE) && __packet_rcv_has_room(po, nullptr) == ROOM_NORMAL)
        packet_sock_flag_set(po, PACKET_SOCK_PRESSURE, false);
    spin_unlock_bh(&sk->sk_receive_queue.lock);
    return mask;
}

static int copy_int_exact(int *val, sockptr_t optval, unsigned int optlen)
{
    if (optlen != sizeof(int))
        return -EINVAL;
    if (copy_from_sockptr(val, optval, sizeof(int)))
        return -EFAULT;
    return 0;
}

static int copy_int_least(int *val, sockptr_t optval, unsigned int optlen)
{
    if (optlen < sizeof(int))
        return -EINVAL;
    if (copy_from_sockptr(val, optval, sizeof(int)))
        return -EFAULT;
    return 0;
}

// Ring-dependent settings are refused while a ring is installed; no ring
// can be installed here, so they never are.
int packet_setsockopt(struct socket *sock, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    struct sock *sk = sock->sk;
    struct packet_sock *po = pkt_sk(sk);
    int val, ret;

    if (level != SOL_PACKET)
        return -ENOPROTOOPT;

    switch (optname) {
    case PACKET_ADD_MEMBERSHIP:
    case PACKET_DROP_MEMBERSHIP: {
        struct packet_mreq_max mreq;
        int len = optlen;

        memset(&mreq, 0, sizeof(mreq));
        if (len < (int)sizeof(struct packet_mreq))
            return -EINVAL;
        if (len > (int)sizeof(mreq))
            len = sizeof(mreq);
        if (copy_from_sockptr(&mreq, optval, len))
            return -EFAULT;
        if (len < (int)(mreq.mr_alen + offsetof(struct packet_mreq, mr_address)))
            return -EINVAL;
        if (optname == PACKET_ADD_MEMBERSHIP)
            return packet_mc_add(sk, &mreq);
        return packet_mc_drop(sk, &mreq);
    }
    case PACKET_RX_RING:
    case PACKET_TX_RING:
    case PACKET_FANOUT:
    case PACKET_FANOUT_DATA:
        // Rings and fanout groups are not built.
        return -EOPNOTSUPP;
    case PACKET_COPY_THRESH:
        ret = copy_int_exact(&val, optval, optlen);
        if (ret)
            return ret;
        WRITE_ONCE(po->copy_thresh, val);
        return 0;
    case PACKET_VERSION:
        ret = copy_int_exact(&val, optval, optlen);
        if (ret)
            return ret;
        switch (val) {
        case TPACKET_V1:
        case TPACKET_V2:
        case TPACKET_V3:
            break;
        default:
            return -EINVAL;
        }
        lock_sock(sk);
        po->tp_version = (enum tpacket_versions)val;
        release_sock(sk);
        return 0;
    case PACKET_RESERVE: {
        unsigned int uval;
        if (optlen != sizeof(uval))
            return -EINVAL;
        if (copy_from_sockptr(&uval, optval, sizeof(uval)))
            return -EFAULT;
        if (uval > INT_MAX)
            return -EINVAL;
        lock_sock(sk);
        po->tp_reserve = uval;
        release_sock(sk);
        return 0;
    }
    case PACKET_LOSS:
        ret = copy_int_exact(&val, optval, optlen);
        if (ret)
            return ret;
        packet_sock_flag_set(po, PACKET_SOCK_TP_LOSS, val);
        return 0;
    case PACKET_AUXDATA:
        ret = copy_int_least(&val, optval, optlen);
        if (ret)
            return ret;
        packet_sock_flag_set(po, PACKET_SOCK_AUXDATA, val);
        return 0;
    case PACKET_ORIGDEV:
        ret = copy_int_least(&val, optval, optlen);
        if (ret)
            return ret;
        packet_sock_flag_set(po, PACKET_SOCK_ORIGDEV, val);
        return 0;
    case PACKET_VNET_HDR:
    case PACKET_VNET_HDR_SZ: {
        if (sock->type != SOCK_RAW)
            return -EINVAL;
        ret = copy_int_least(&val, optval, optlen);
        if (ret)
            return ret;
        int hdr_len;
        if (optname == PACKET_VNET_HDR_SZ)
            hdr_len = val;
        else
            hdr_len = val ? (int)sizeof(struct virtio_net_hdr) : 0;
        if (hdr_len && hdr_len != (int)sizeof(struct virtio_net_hdr) &&
            hdr_len != (int)sizeof(struct virtio_net_hdr_mrg_rxbuf))
            return -EINVAL;
        lock_sock(sk);
        WRITE_ONCE(po->vnet_hdr_sz, hdr_len);
        release_sock(sk);
        return 0;
    }
    case PACKET_TIMESTAMP:
        ret = copy_int_exact(&val, optval, optlen);
        if (ret)
            return ret;
        WRITE_ONCE(po->tp_tstamp, val);
        return 0;
    case PACKET_TX_HAS_OFF:
        ret = copy_int_exact(&val, optval, optlen);
        if (ret)
            return ret;
        packet_sock_flag_set(po, PACKET_SOCK_TX_HAS_OFF, val);
        return 0;
    case PACKET_QDISC_BYPASS:
        ret = copy_int_exact(&val, optval, optlen);
        if (ret)
            return ret;
        packet_sock_flag_set(po, PACKET_SOCK_QDISC_BYPASS, val);
        return 0;
    case PACKET_IGNORE_OUTGOING:
        ret = copy_int_exact(&val, optval, optlen);
        if (ret)
            return ret;
        if (val < 0 || val > 1)
            return -EINVAL;
        WRITE_ONCE(po->prot_hook.ignore_outgoing, !!val);
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

int packet_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen)
{
    struct sock *sk = sock->sk;
    struct packet_sock *po = pkt_sk(sk);
    union tpacket_stats_u st;
    void *data = nullptr;
    int val = 0;
    int len;

    if (level != SOL_PACKET)
        return -ENOPROTOOPT;
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;

    int lv = sizeof(int);
    data = &val;
    switch (optname) {
    case PACKET_STATISTICS: {
        spin_lock_bh(&sk->sk_receive_queue.lock);
        memcpy(&st, &po->stats, sizeof(st));
        memset(&po->stats, 0, sizeof(po->stats));
        spin_unlock_bh(&sk->sk_receive_queue.lock);
        unsigned int drops = atomic_xchg(&po->tp_drops, 0);
        if (po->tp_version == TPACKET_V3) {
            lv = sizeof(struct tpacket_stats_v3);
            st.stats3.tp_drops = drops;
            st.stats3.tp_packets += drops;
        } else {
            lv = sizeof(struct tpacket_stats);
            st.stats1.tp_drops = drops;
            st.stats1.tp_packets += drops;
        }
        data = &st;
        break;
    }
    case PACKET_AUXDATA:
        val = packet_sock_flag(po, PACKET_SOCK_AUXDATA);
        break;
    case PACKET_ORIGDEV:
        val = packet_sock_flag(po, PACKET_SOCK_ORIGDEV);
        break;
    case PACKET_VNET_HDR:
        val = !!READ_ONCE(po->vnet_hdr_sz);
        break;
    case PACKET_VNET_HDR_SZ:
        val = READ_ONCE(po->vnet_hdr_sz);
        break;
    case PACKET_VERSION:
        val = po->tp_version;
        break;
    case PACKET_HDRLEN:
        if (len > (int)sizeof(int))
            len = sizeof(int);
        if (len < (int)sizeof(int))
            return -EINVAL;
        if (copy_from_user(&val, optval, len))
            return -EFAULT;
        switch (val) {
        case TPACKET_V1:
            val = 24;
            break;
        case TPACKET_V2:
            val = 32;
            break;
        case TPACKET_V3:
            val = 48;
            break;
        default:
            return -EINVAL;
        }
        break;
    case PACKET_RESERVE:
        val = po->tp_reserve;
        break;
    case PACKET_LOSS:
        val = packet_sock_flag(po, PACKET_SOCK_TP_LOSS);
        break;
    case PACKET_TIMESTAMP:
        val = READ_ONCE(po->tp_tstamp);
        break;
    case PACKET_FANOUT:
        val = 0; // never in a group
        break;
    case PACKET_IGNORE_OUTGOING:
        val = READ_ONCE(po->prot_hook.ignore_outgoing);
        break;
    case PACKET_ROLLOVER_STATS:
        return -EINVAL; // no rollover state without fanout
    case PACKET_TX_HAS_OFF:
        val = packet_sock_flag(po, PACKET_SOCK_TX_HAS_OFF);
        break;
    case PACKET_QDISC_BYPASS:
        val = packet_sock_flag(po, PACKET_SOCK_QDISC_BYPASS);
        break;
    default:
        return -ENOPROTOOPT;
    }

    if (len > lv)
        len = lv;
    if (put_user(len, optlen))
        return -EFAULT;
    if (copy_to_user(optval, data, len))
        return -EFAULT;
    return 0;
}
