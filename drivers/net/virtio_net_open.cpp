// Bringing the virtio network interface up and down: filling the receive
// rings and starting the NAPI contexts, and stopping them in an order in
// which no refill can restart what close has stopped.
#include "virtio_net.h"
#include <norix/bottom_half.h>

void virtnet_napi_enable(struct virtqueue *vq, struct napi_struct *napi)
{
    napi_enable(napi);
    // If all buffers were filled by the other side before NAPI was
    // enabled, no interrupt would come: poll once.
    local_bh_disable();
    if (napi_schedule_prep(napi)) {
        virtqueue_disable_cb(vq);
        __napi_schedule(napi);
    }
    local_bh_enable();
}

void virtnet_napi_tx_enable(struct virtnet_info *vi, struct virtqueue *vq, struct napi_struct *napi)
{
    if (!napi->weight)
        return;
    // Without interrupt affinity a queue's completions could run on any
    // CPU: transmit NAPI stays off.
    if (!vi->affinity_hint_set) {
        napi->weight = 0;
        return;
    }
    virtnet_napi_enable(vq, napi);
}

void virtnet_napi_tx_disable(struct napi_struct *napi)
{
    if (napi->weight)
        napi_disable(napi);
}

static void enable_delayed_refill(struct virtnet_info *vi)
{
    spin_lock_bh(&vi->refill_lock);
    vi->refill_enabled = true;
    spin_unlock_bh(&vi->refill_lock);
}

static void disable_delayed_refill(struct virtnet_info *vi)
{
    spin_lock_bh(&vi->refill_lock);
    vi->refill_enabled = false;
    spin_unlock_bh(&vi->refill_lock);
}

static void virtnet_disable_queue_pair(struct virtnet_info *vi, int qp_index)
{
    virtnet_napi_tx_disable(&vi->sq[qp_index].napi);
    napi_disable(&vi->rq[qp_index].napi);
}

static int virtnet_enable_queue_pair(struct virtnet_info *vi, int qp_index)
{
    // Programs and their receive records come with a later change; the
    // registration that open needs always succeeds here.
    virtnet_napi_enable(vi->rq[qp_index].vq, &vi->rq[qp_index].napi);
    virtnet_napi_tx_enable(vi, vi->sq[qp_index].vq, &vi->sq[qp_index].napi);
    return 0;
}

int virtnet_open(struct net_device *dev)
{
    struct virtnet_info *vi = (struct virtnet_info *)netdev_priv(dev);
    int i, err;

    enable_delayed_refill(vi);
    for (i = 0; i < vi->max_queue_pairs; i++) {
        if (i < vi->curr_queue_pairs)
            // Make sure we have some buffers: if out of memory, try later.
            if (!try_fill_recv(vi, &vi->rq[i], GFP_KERNEL))
                schedule_delayed_work(&vi->refill, 0);
        err = virtnet_enable_queue_pair(vi, i);
        if (err < 0)
            goto err_enable_qp;
    }
    return 0;

err_enable_qp:
    disable_delayed_refill(vi);
    cancel_delayed_work_sync(&vi->refill);
    for (i--; i >= 0; i--)
        virtnet_disable_queue_pair(vi, i);
    return err;
}

int virtnet_close(struct net_device *dev)
{
    struct virtnet_info *vi = (struct virtnet_info *)netdev_priv(dev);

    // Make sure NAPI does not schedule refill work.
    disable_delayed_refill(vi);
    // Make sure refill work does not re-enable NAPI.
    cancel_delayed_work_sync(&vi->refill);
    for (int i = 0; i < vi->max_queue_pairs; i++)
        virtnet_disable_queue_pair(vi, i);
    return 0;
}
