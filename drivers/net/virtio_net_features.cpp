// What the virtio network driver accepts of a device before it builds
// anything: features that need the control queue, the MTU and standby
// checks, and the sizes it takes from the configuration space (queue
// pairs, header length, receive-hash limits).
#include "virtio_net.h"
#include <norix/printk.h>
#include <norix/log2.h>

static bool virtnet_fail_on_feature(struct virtio_device *vdev, unsigned int fbit, const char *fname,
                                    const char *dname)
{
    if (!virtio_has_feature(vdev, fbit))
        return false;
    dev_err(&vdev->dev, "device advertises feature %s but not %s", fname, dname);
    return true;
}

#define VIRTNET_FAIL_ON(vdev, fbit, dbit) virtnet_fail_on_feature(vdev, fbit, #fbit, dbit)

static bool virtnet_validate_features(struct virtio_device *vdev)
{
    if (!virtio_has_feature(vdev, VIRTIO_NET_F_CTRL_VQ) &&
        (VIRTNET_FAIL_ON(vdev, VIRTIO_NET_F_CTRL_RX, "VIRTIO_NET_F_CTRL_VQ") ||
         VIRTNET_FAIL_ON(vdev, VIRTIO_NET_F_CTRL_VLAN, "VIRTIO_NET_F_CTRL_VQ") ||
         VIRTNET_FAIL_ON(vdev, VIRTIO_NET_F_GUEST_ANNOUNCE, "VIRTIO_NET_F_CTRL_VQ") ||
         VIRTNET_FAIL_ON(vdev, VIRTIO_NET_F_MQ, "VIRTIO_NET_F_CTRL_VQ") ||
         VIRTNET_FAIL_ON(vdev, VIRTIO_NET_F_CTRL_MAC_ADDR, "VIRTIO_NET_F_CTRL_VQ") ||
         VIRTNET_FAIL_ON(vdev, VIRTIO_NET_F_RSS, "VIRTIO_NET_F_CTRL_VQ") ||
         VIRTNET_FAIL_ON(vdev, VIRTIO_NET_F_HASH_REPORT, "VIRTIO_NET_F_CTRL_VQ") ||
         VIRTNET_FAIL_ON(vdev, VIRTIO_NET_F_NOTF_COAL, "VIRTIO_NET_F_CTRL_VQ") ||
         VIRTNET_FAIL_ON(vdev, VIRTIO_NET_F_VQ_NOTF_COAL, "VIRTIO_NET_F_CTRL_VQ")))
        return false;
    return true;
}


int virtnet_validate(struct virtio_device *vdev)
{
    if (!vdev->config->get) {
        dev_err(&vdev->dev, "%s failure: config access disabled\n", __func__);
        return -EINVAL;
    }
    if (!virtnet_validate_features(vdev))
        return -EINVAL;
    if (virtio_has_feature(vdev, VIRTIO_NET_F_MTU)) {
        u16 mtu = virtio_cread16(vdev, offsetof(struct virtio_net_config, mtu));
        if (mtu < MIN_MTU)
            __virtio_clear_bit(vdev, VIRTIO_NET_F_MTU);
    }
    if (virtio_has_feature(vdev, VIRTIO_NET_F_STANDBY) && !virtio_has_feature(vdev, VIRTIO_NET_F_MAC)) {
        dev_warn(&vdev->dev, "device advertises feature VIRTIO_NET_F_STANDBY but not VIRTIO_NET_F_MAC, "
                             "disabling standby");
        __virtio_clear_bit(vdev, VIRTIO_NET_F_STANDBY);
    }
    return 0;
}

// The queue-pair count the device reports, within what the driver takes.
u16 virtnet_max_queue_pairs(struct virtio_device *vdev)
{
    u16 max_queue_pairs = 1;
    if (virtio_has_feature(vdev, VIRTIO_NET_F_MQ) || virtio_has_feature(vdev, VIRTIO_NET_F_RSS))
        max_queue_pairs = virtio_cread16(vdev, offsetof(struct virtio_net_config, max_virtqueue_pairs));
    if (max_queue_pairs < VIRTIO_NET_CTRL_MQ_VQ_PAIRS_MIN || max_queue_pairs > VIRTIO_NET_CTRL_MQ_VQ_PAIRS_MAX ||
        !virtio_has_feature(vdev, VIRTIO_NET_F_CTRL_VQ))
        max_queue_pairs = 1;
    return max_queue_pairs;
}

// The control buffer holds a fixed indirection table and key: a device
// offering more runs with what fits, and a table whose size is no power
// of two cannot be described by the mask at all.
void virtnet_read_rss_limits(struct virtnet_info *vi)
{
    vi->rss_key_size = min(virtio_cread8(vi->vdev, offsetof(struct virtio_net_config, rss_max_key_size)),
                           (u8)VIRTNET_RSS_MAX_KEY_SIZE);
    if (vi->has_rss) {
        u16 len = virtio_cread16(vi->vdev, offsetof(struct virtio_net_config, rss_max_indirection_table_length));
        if (len > VIRTNET_RSS_MAX_TABLE_LEN)
            len = VIRTNET_RSS_MAX_TABLE_LEN;
        vi->rss_indir_table_size = len ? 1u << ilog2(len) : 0;
    }
    vi->rss_hash_types_supported = virtio_cread32(vi->vdev, offsetof(struct virtio_net_config, supported_hash_types));
    vi->rss_hash_types_supported &=
        ~(VIRTIO_NET_RSS_HASH_TYPE_IP_EX | VIRTIO_NET_RSS_HASH_TYPE_TCP_EX | VIRTIO_NET_RSS_HASH_TYPE_UDP_EX);
}

u8 virtnet_hdr_len(struct virtio_device *vdev)
{
    if (virtio_has_feature(vdev, VIRTIO_NET_F_HASH_REPORT))
        return sizeof(struct virtio_net_hdr_v1_hash);
    if (virtio_has_feature(vdev, VIRTIO_NET_F_MRG_RXBUF) || virtio_has_feature(vdev, VIRTIO_F_VERSION_1))
        return sizeof(struct virtio_net_hdr_mrg_rxbuf);
    return sizeof(struct virtio_net_hdr);
}

