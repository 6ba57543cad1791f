// Boot self-check of the virtio transport and split rings, run only with
// "virtio_selftest" on the command line: it takes the first virtio block
// device before any block driver, reads sectors through the ring directly
// (header, data and status buffers per request, batches that wrap the ring
// several times) and checks the pattern the test wrote into the image
// ("NXSECTOR" and the sector number, little-endian, at the start of each
// sector), then a read past the end, which the device must refuse.
#include <norix/virtio_config.h>
#include <norix/completion.h>
#include <norix/init.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/jiffies.h>
#include <uapi/norix/virtio_blk.h>

static bool virtio_selftest_enabled;

static int __init early_virtio_selftest(char *arg)
{
    virtio_selftest_enabled = true;
    return 0;
}
early_param("virtio_selftest", early_virtio_selftest);

namespace {

constexpr unsigned kSectors = 2560;
constexpr unsigned kBatch = 16;

struct selftest_req {
    struct virtio_blk_outhdr hdr;
    u8 data[512];
    u8 status;
};

struct completion selftest_done;

void selftest_callback(struct virtqueue *vq) { complete(&selftest_done); }

int add_read(struct virtqueue *vq, struct selftest_req *req, u64 sector)
{
    struct scatterlist hdr, data, status;
    struct scatterlist *sgs[] = {&hdr, &data, &status};
    req->hdr.type = cpu_to_le32(VIRTIO_BLK_T_IN);
    req->hdr.ioprio = 0;
    req->hdr.sector = cpu_to_le64(sector);
    req->status = 0xff;
    sg_init_one(&hdr, &req->hdr, sizeof(req->hdr));
    sg_init_one(&data, req->data, sizeof(req->data));
    sg_init_one(&status, &req->status, sizeof(req->status));
    return virtqueue_add_sgs(vq, sgs, 1, 2, req, GFP_KERNEL);
}

// Collects n finished requests, sleeping on the queue interrupt between
// harvests; false when the device stops answering.
bool collect(struct virtqueue *vq, unsigned n, struct selftest_req **done, unsigned *lens)
{
    unsigned got = 0;
    while (got < n) {
        unsigned len;
        auto *req = static_cast<struct selftest_req *>(virtqueue_get_buf(vq, &len));
        if (req) {
            done[got] = req;
            lens[got++] = len;
            continue;
        }
        if (!virtqueue_enable_cb(vq))
            continue;
        if (!wait_for_completion_timeout(&selftest_done, 10 * HZ))
            return false;
        reinit_completion(&selftest_done);
    }
    return true;
}

int virtio_selftest_run(struct virtio_device *vdev, struct virtqueue *vq)
{
    u64 capacity = virtio_cread64(vdev, __builtin_offsetof(struct virtio_blk_config, capacity));
    auto *reqs = static_cast<struct selftest_req *>(kcalloc(kBatch, sizeof(struct selftest_req), GFP_KERNEL));
    struct selftest_req *done[kBatch];
    unsigned lens[kBatch];
    int ret = -EIO;
    if (!reqs)
        return -ENOMEM;
    if (capacity < kSectors) {
        pr_err("virtio selftest: %s: %llu sectors, need %u\n", dev_name(&vdev->dev), capacity, kSectors);
        goto out;
    }
    for (unsigned base = 0; base < kSectors; base += kBatch) {
        for (unsigned k = 0; k < kBatch; k++) {
            if (add_read(vq, &reqs[k], base + k)) {
                pr_err("virtio selftest: adding request %u failed\n", base + k);
                goto out;
            }
        }
        virtqueue_kick(vq);
        if (!collect(vq, kBatch, done, lens)) {
            pr_err("virtio selftest: no answer for sectors %u-%u\n", base, base + kBatch - 1);
            goto out;
        }
        for (unsigned k = 0; k < kBatch; k++) {
            struct selftest_req *req = done[k];
            u64 sector = le64_to_cpu(req->hdr.sector);
            u64 found;
            memcpy(&found, req->data + 8, sizeof(found));
            if (req->status != VIRTIO_BLK_S_OK || lens[k] != sizeof(req->data) + 1 ||
                memcmp(req->data, "NXSECTOR", 8) || le64_to_cpu(found) != sector) {
                pr_err("virtio selftest: sector %llu: status %u, length %u, found %.8s %llu\n", sector,
                       req->status, lens[k], req->data, le64_to_cpu(found));
                goto out;
            }
        }
    }
    // A read past the end is refused by the device.
    if (add_read(vq, &reqs[0], capacity) == 0) {
        virtqueue_kick(vq);
        if (!collect(vq, 1, done, lens) || reqs[0].status != VIRTIO_BLK_S_IOERR) {
            pr_err("virtio selftest: read past the end: status %u\n", reqs[0].status);
            goto out;
        }
    }
    pr_info("virtio selftest: %s: %u sectors read through a %u-entry ring, %llu sectors in all\n",
            dev_name(&vdev->dev), kSectors, virtqueue_get_vring_size(vq), capacity);
    ret = 0;
out:
    kfree(reqs);
    return ret;
}

int virtio_selftest_probe(struct virtio_device *vdev)
{
    struct virtqueue *vq;
    vq_callback_t *callbacks[] = {selftest_callback};
    const char *names[] = {"selftest"};
    init_completion(&selftest_done);
    int err = virtio_find_vqs(vdev, 1, &vq, callbacks, names, nullptr);
    if (err) {
        pr_err("virtio selftest: no queue: %d\n", err);
        return err;
    }
    virtio_device_ready(vdev);
    err = virtio_selftest_run(vdev, vq);
    if (!err)
        pr_info("virtio selftest: passed\n");
    else
        pr_err("virtio selftest: failed\n");
    virtio_reset_device(vdev);
    vdev->config->del_vqs(vdev);
    return 0;
}

void virtio_selftest_remove(struct virtio_device *vdev) {}

const struct virtio_device_id selftest_ids[] = {
    {VIRTIO_ID_BLOCK, VIRTIO_DEV_ANY_ID},
    {0, 0},
};

struct virtio_driver virtio_selftest_driver = {
    .driver = {.name = "virtio_selftest"},
    .id_table = selftest_ids,
    .probe = virtio_selftest_probe,
    .remove = virtio_selftest_remove,
};

} // namespace

// Registered before the transport finds its devices, so it binds the
// first block device ahead of the block driver.
static int __init virtio_selftest_init(void)
{
    if (!virtio_selftest_enabled)
        return 0;
    return register_virtio_driver(&virtio_selftest_driver);
}
subsys_initcall(virtio_selftest_init);
