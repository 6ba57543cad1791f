#pragma once
// Extent maps (the FS_IOC_FIEMAP ioctl): the user records and the helpers
// a file system's fiemap operation fills them with (fs/ioctl_attr.cpp).
#include <norix/types.h>

struct inode;

struct fiemap_extent {
    u64 fe_logical;
    u64 fe_physical;
    u64 fe_length;
    u64 fe_reserved64[2];
    u32 fe_flags;
    u32 fe_reserved[3];
};

struct fiemap {
    u64 fm_start;
    u64 fm_length;
    u32 fm_flags;
    u32 fm_mapped_extents;
    u32 fm_extent_count;
    u32 fm_reserved;
    struct fiemap_extent fm_extents[];
};

#define FIEMAP_MAX_EXTENTS (0xFFFFFFFFu / sizeof(struct fiemap_extent))

// Request flags.
#define FIEMAP_FLAG_SYNC 0x1
#define FIEMAP_FLAG_XATTR 0x2
#define FIEMAP_FLAGS_COMPAT (FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR)

// Extent flags.
#define FIEMAP_EXTENT_LAST 0x1
#define FIEMAP_EXTENT_UNKNOWN 0x2
#define FIEMAP_EXTENT_DELALLOC 0x4
#define FIEMAP_EXTENT_ENCODED 0x8
#define FIEMAP_EXTENT_DATA_ENCRYPTED 0x80
#define FIEMAP_EXTENT_NOT_ALIGNED 0x100
#define FIEMAP_EXTENT_DATA_INLINE 0x200
#define FIEMAP_EXTENT_DATA_TAIL 0x400
#define FIEMAP_EXTENT_UNWRITTEN 0x800
#define FIEMAP_EXTENT_MERGED 0x1000
#define FIEMAP_EXTENT_SHARED 0x2000

struct fiemap_extent_info {
    unsigned int fi_flags;
    unsigned int fi_extents_mapped;
    unsigned int fi_extents_max;
    struct fiemap_extent *fi_extents_start; // user memory
};

int fiemap_prep(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 *len, u32 supported_flags);
int fiemap_fill_next_extent(struct fiemap_extent_info *info, u64 logical, u64 phys, u64 len, u32 flags);
