#pragma once
// Virtio device types.
#define VIRTIO_ID_NET 1
#define VIRTIO_ID_BLOCK 2
#define VIRTIO_ID_CONSOLE 3
#define VIRTIO_ID_RNG 4
#define VIRTIO_ID_RPMSG 7
#define VIRTIO_DEV_ANY_ID 0xffffffffu
