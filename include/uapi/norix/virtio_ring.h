#pragma once
// The split virtqueue layout shared with the device (little-endian).
#include <norix/types.h>
#include <norix/byteorder.h>

#define VRING_DESC_F_NEXT 1
#define VRING_DESC_F_WRITE 2
#define VRING_DESC_F_INDIRECT 4

#define VRING_AVAIL_F_NO_INTERRUPT 1
#define VRING_USED_F_NO_NOTIFY 1

#define VIRTIO_RING_F_INDIRECT_DESC 28
#define VIRTIO_RING_F_EVENT_IDX 29

struct vring_desc {
    __le64 addr;
    __le32 len;
    __le16 flags;
    __le16 next;
};
static_assert(sizeof(struct vring_desc) == 16);

struct vring_avail {
    __le16 flags;
    __le16 idx;
    __le16 ring[];
};

struct vring_used_elem {
    __le32 id;
    __le32 len;
};

struct vring_used {
    __le16 flags;
    __le16 idx;
    struct vring_used_elem ring[];
};

struct vring {
    unsigned int num;
    struct vring_desc *desc;
    struct vring_avail *avail;
    struct vring_used *used;
};

// The packed layout: one ring of descriptors that the device marks used in
// place, told apart by the AVAIL and USED bits against each side's wrap
// counter, and two event-suppression areas.
#define VRING_PACKED_DESC_F_AVAIL 7
#define VRING_PACKED_DESC_F_USED 15

#define VRING_PACKED_EVENT_FLAG_ENABLE 0x0
#define VRING_PACKED_EVENT_FLAG_DISABLE 0x1
#define VRING_PACKED_EVENT_FLAG_DESC 0x2
// The wrap counter's bit in off_wrap (and in a notification's index).
#define VRING_PACKED_EVENT_F_WRAP_CTR 15

struct vring_packed_desc {
    __le64 addr;
    __le32 len;
    __le16 id;
    __le16 flags;
};
static_assert(sizeof(struct vring_packed_desc) == 16);

struct vring_packed_desc_event {
    __le16 off_wrap;
    __le16 flags;
};
static_assert(sizeof(struct vring_packed_desc_event) == 4);

// used_event sits after the avail ring, avail_event after the used ring.
#define vring_used_event(vr) ((vr)->avail->ring[(vr)->num])
#define vring_avail_event(vr) (*(__le16 *)&(vr)->used->ring[(vr)->num])

static inline void vring_init(struct vring *vr, unsigned int num, void *p, unsigned long align)
{
    vr->num = num;
    vr->desc = static_cast<struct vring_desc *>(p);
    vr->avail = reinterpret_cast<struct vring_avail *>(static_cast<char *>(p) + num * sizeof(struct vring_desc));
    unsigned long used = reinterpret_cast<unsigned long>(&vr->avail->ring[num]) + sizeof(__le16);
    vr->used = reinterpret_cast<struct vring_used *>((used + align - 1) & ~(align - 1));
}

static inline unsigned vring_size(unsigned int num, unsigned long align)
{
    return ((sizeof(struct vring_desc) * num + sizeof(__le16) * (3 + num) + align - 1) & ~(align - 1)) +
           sizeof(__le16) * 3 + sizeof(struct vring_used_elem) * num;
}

// The device needs an event when the index moved past event_idx, from old.
static inline int vring_need_event(u16 event_idx, u16 new_idx, u16 old)
{
    return static_cast<u16>(new_idx - event_idx - 1) < static_cast<u16>(new_idx - old);
}
