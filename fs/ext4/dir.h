#pragma once
// Directory names: hashing, entries and their checks, shared by the
// directory, index, name and inline-data code.
#include "ext4.h"

// Hash versions: the stored ones and the unsigned variants formed in memory.
#define DX_HASH_LEGACY 0
#define DX_HASH_HALF_MD4 1
#define DX_HASH_TEA 2
#define DX_HASH_LEGACY_UNSIGNED 3
#define DX_HASH_HALF_MD4_UNSIGNED 4
#define DX_HASH_TEA_UNSIGNED 5
#define DX_HASH_SIPHASH 6

// The hash of the end of a hash-ordered directory, as a 32-bit position.
#define EXT4_HTREE_EOF_32BIT ((1UL << (32 - 1)) - 1)
#define EXT4_HTREE_EOF_64BIT ((1ULL << (64 - 1)) - 1)

struct dx_hash_info {
    u32 hash;
    u32 minor_hash;
    int hash_version;
    u32 *seed;
};

int ext4fs_dirhash(const struct inode *dir, const char *name, int len, struct dx_hash_info *hinfo);
