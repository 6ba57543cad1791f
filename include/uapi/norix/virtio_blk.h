#pragma once
// The virtio block device: feature bits, configuration space and the
// request format.
#include <norix/types.h>
#include <norix/byteorder.h>

#define VIRTIO_BLK_F_SIZE_MAX 1
#define VIRTIO_BLK_F_SEG_MAX 2
#define VIRTIO_BLK_F_GEOMETRY 4
#define VIRTIO_BLK_F_RO 5
#define VIRTIO_BLK_F_BLK_SIZE 6
#define VIRTIO_BLK_F_FLUSH 9
#define VIRTIO_BLK_F_TOPOLOGY 10
#define VIRTIO_BLK_F_CONFIG_WCE 11
#define VIRTIO_BLK_F_MQ 12
#define VIRTIO_BLK_F_DISCARD 13
#define VIRTIO_BLK_F_WRITE_ZEROES 14
#define VIRTIO_BLK_F_SECURE_ERASE 16
#define VIRTIO_BLK_F_ZONED 17

#define VIRTIO_BLK_ID_BYTES 20

struct virtio_blk_geometry {
    __le16 cylinders;
    u8 heads;
    u8 sectors;
};

struct virtio_blk_zoned_characteristics {
    __le32 zone_sectors;
    __le32 max_open_zones;
    __le32 max_active_zones;
    __le32 max_append_sectors;
    __le32 write_granularity;
    u8 model;
    u8 unused2[3];
};

struct virtio_blk_config {
    __le64 capacity;
    __le32 size_max;
    __le32 seg_max;
    struct virtio_blk_geometry geometry;
    __le32 blk_size;
    u8 physical_block_exp;
    u8 alignment_offset;
    __le16 min_io_size;
    __le32 opt_io_size;
    u8 wce;
    u8 unused;
    __le16 num_queues;
    __le32 max_discard_sectors;
    __le32 max_discard_seg;
    __le32 discard_sector_alignment;
    __le32 max_write_zeroes_sectors;
    __le32 max_write_zeroes_seg;
    u8 write_zeroes_may_unmap;
    u8 unused1[3];
    __le32 max_secure_erase_sectors;
    __le32 max_secure_erase_seg;
    __le32 secure_erase_sector_alignment;
    struct virtio_blk_zoned_characteristics zoned;
} __attribute__((packed));
static_assert(__builtin_offsetof(struct virtio_blk_config, blk_size) == 20);
static_assert(__builtin_offsetof(struct virtio_blk_config, wce) == 32);
static_assert(__builtin_offsetof(struct virtio_blk_config, max_secure_erase_sectors) == 60);
static_assert(__builtin_offsetof(struct virtio_blk_config, zoned.model) == 92);

#define VIRTIO_BLK_T_IN 0
#define VIRTIO_BLK_T_OUT 1
#define VIRTIO_BLK_T_FLUSH 4
#define VIRTIO_BLK_T_GET_ID 8
#define VIRTIO_BLK_T_DISCARD 11
#define VIRTIO_BLK_T_WRITE_ZEROES 13
#define VIRTIO_BLK_T_SECURE_ERASE 14
#define VIRTIO_BLK_T_ZONE_APPEND 15
#define VIRTIO_BLK_T_ZONE_REPORT 16
#define VIRTIO_BLK_T_ZONE_OPEN 18
#define VIRTIO_BLK_T_ZONE_CLOSE 20
#define VIRTIO_BLK_T_ZONE_FINISH 22
#define VIRTIO_BLK_T_ZONE_RESET 24
#define VIRTIO_BLK_T_ZONE_RESET_ALL 26

#define VIRTIO_BLK_Z_NONE 0
#define VIRTIO_BLK_Z_HM 1
#define VIRTIO_BLK_Z_HA 2

struct virtio_blk_outhdr {
    __le32 type;
    __le32 ioprio;
    __le64 sector;
};
static_assert(sizeof(struct virtio_blk_outhdr) == 16);

#define VIRTIO_BLK_WRITE_ZEROES_FLAG_UNMAP 0x00000001

struct virtio_blk_discard_write_zeroes {
    __le64 sector;
    __le32 num_sectors;
    __le32 flags;
};
static_assert(sizeof(struct virtio_blk_discard_write_zeroes) == 16);

#define VIRTIO_BLK_S_OK 0
#define VIRTIO_BLK_S_IOERR 1
#define VIRTIO_BLK_S_UNSUPP 2
#define VIRTIO_BLK_S_ZONE_INVALID_CMD 3
#define VIRTIO_BLK_S_ZONE_UNALIGNED_WP 4
#define VIRTIO_BLK_S_ZONE_OPEN_RESOURCE 5
#define VIRTIO_BLK_S_ZONE_ACTIVE_RESOURCE 6
