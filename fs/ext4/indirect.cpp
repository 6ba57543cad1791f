// Block maps of ext2/ext3-style inodes: 12 direct slots and single, double
// and triple indirect blocks of 32-bit block numbers. Lookups only.
#include "ext4.h"
#include <norix/bug.h>
#include <norix/printk.h>
#include <norix/mm.h>

struct Indirect {
    __le32 *p;
    __le32 key;
    struct buffer_head *bh;
};

static void add_chain(Indirect *p, struct buffer_head *bh, __le32 *v)
{
    p->key = *(p->p = v);
    p->bh = bh;
}

// Fills offsets[] with the slot of each level; returns the depth (0 when
// the block lies beyond the triple-indirect range).
static int ext4_block_to_path(struct inode *inode, ext4_lblk_t i_block, ext4_lblk_t offsets[4], int *boundary)
{
    const int ptrs = (int)EXT4_ADDR_PER_BLOCK(inode->i_sb);
    const int ptrs_bits = EXT4_SB(inode->i_sb)->s_addr_per_block_bits;
    const long direct_blocks = EXT4_NDIR_BLOCKS, indirect_blocks = ptrs, double_blocks = (1l << (ptrs_bits * 2));
    int n = 0, final = 0;

    if (i_block < (ext4_lblk_t)direct_blocks) {
        offsets[n++] = i_block;
        final = (int)direct_blocks;
    } else if ((i_block -= direct_blocks) < (ext4_lblk_t)indirect_blocks) {
        offsets[n++] = EXT4_IND_BLOCK;
        offsets[n++] = i_block;
        final = ptrs;
    } else if ((i_block -= indirect_blocks) < (ext4_lblk_t)double_blocks) {
        offsets[n++] = EXT4_DIND_BLOCK;
        offsets[n++] = i_block >> ptrs_bits;
        offsets[n++] = i_block & (ptrs - 1);
        final = ptrs;
    } else if (((i_block -= double_blocks) >> (ptrs_bits * 2)) < (ext4_lblk_t)ptrs) {
        offsets[n++] = EXT4_TIND_BLOCK;
        offsets[n++] = i_block >> (ptrs_bits * 2);
        offsets[n++] = (i_block >> ptrs_bits) & (ptrs - 1);
        offsets[n++] = i_block & (ptrs - 1);
        final = ptrs;
    } else {
        ext4_warning(inode->i_sb, "block %lu > max in inode %lu",
                     (unsigned long)(i_block + direct_blocks + indirect_blocks + double_blocks), inode->i_ino);
    }
    if (boundary)
        *boundary = final - 1 - (i_block & (ptrs - 1));
    return n;
}

// Walks the path; returns null when every level exists, else the element
// holding a zero key (a hole) or where the walk failed (*err set).
static Indirect *ext4_get_branch(struct inode *inode, int depth, ext4_lblk_t *offsets, Indirect chain[4], int *err)
{
    struct super_block *sb = inode->i_sb;
    Indirect *p = chain;
    *err = 0;
    add_chain(chain, nullptr, EXT4_I(inode)->i_data + *offsets);
    if (!p->key)
        return p;
    while (--depth) {
        u64 key = le32_to_cpu(p->key);
        if (key > ext4_blocks_count(EXT4_SB(sb)->s_es)) {
            *err = -EUCLEAN;
            return p;
        }
        struct buffer_head *bh = sb_getblk(sb, key);
        if (unlikely(!bh)) {
            *err = -ENOMEM;
            return p;
        }
        if (!bh_uptodate_or_lock(bh)) {
            if (ext4_read_bh(bh, 0, nullptr) < 0 ||
                ext4_check_blockref(__func__, __LINE__, inode, reinterpret_cast<__le32 *>(bh->b_data),
                                    EXT4_ADDR_PER_BLOCK(sb))) {
                put_bh(bh);
                *err = -EIO;
                return p;
            }
        }
        add_chain(++p, bh, reinterpret_cast<__le32 *>(bh->b_data) + *++offsets);
        if (!p->key)
            return p;
    }
    return nullptr;
}

int ext4_ind_map_blocks(void *handle, struct inode *inode, struct ext4_map_blocks *map, int flags)
{
    ext4_lblk_t offsets[4];
    Indirect chain[4];
    int blocks_to_boundary = 0;
    int err = -EIO, count = 0;

    BUG_ON(ext4_test_inode_flag(inode, EXT4_INODE_EXTENTS));
    BUG_ON(handle == nullptr && (flags & EXT4_GET_BLOCKS_CREATE));
    int depth = ext4_block_to_path(inode, map->m_lblk, offsets, &blocks_to_boundary);
    if (depth == 0)
        return err;

    Indirect *partial = ext4_get_branch(inode, depth, offsets, chain, &err);
    if (!partial) {
        ext4_fsblk_t first_block = le32_to_cpu(chain[depth - 1].key);
        count++;
        // Runs on while the following slots hold the following blocks.
        while (count < (int)map->m_len && count <= blocks_to_boundary) {
            ext4_fsblk_t blk = le32_to_cpu(*(chain[depth - 1].p + count));
            if (blk == first_block + count)
                count++;
            else
                break;
        }
        map->m_pblk = first_block;
        map->m_len = count;
        map->m_flags |= EXT4_MAP_MAPPED;
        if (count > blocks_to_boundary)
            map->m_flags |= EXT4_MAP_BOUNDARY;
        err = count;
        partial = chain + depth - 1;
        goto cleanup;
    }

    if ((flags & EXT4_GET_BLOCKS_CREATE) == 0 || err) {
        if (err == 0) {
            const unsigned epb = (unsigned)EXT4_ADDR_PER_BLOCK(inode->i_sb);
            unsigned long long hole = 0;
            for (int i = (int)(partial - chain) + 1; i < depth; i++)
                hole = hole * epb + (epb - offsets[i] - 1);
            hole++;
            if (hole < map->m_len)
                map->m_len = (unsigned)hole;
            map->m_pblk = 0;
        }
        goto cleanup;
    }
    // Allocation belongs to a read-write mount, which this build refuses.
    err = -EROFS;

cleanup:
    while (partial > chain) {
        brelse(partial->bh);
        partial--;
    }
    return err;
}

// The largest file an indirect map can address, in bytes: the map's own
// reach, cut to what i_blocks (512-byte sectors, 32 bits without huge files)
// can count including the mapping blocks themselves.
loff_t ext4_max_bitmap_size(int bits, int has_huge_files)
{
    const u64 b = 1ull << bits, p = b / 4;
    u64 res = EXT4_NDIR_BLOCKS + p + p * p + p * p * p;
    const u64 meta = 3 + 2 * p + p * p;
    const u64 limit = has_huge_files ? (1ull << 48) - 1 : ((1ull << 32) - 1) >> (bits - 9);
    if (res + meta > limit) {
        u64 r = limit - EXT4_NDIR_BLOCKS - p, needed;
        if (r < p * p) {
            needed = 1 + 1 + (r + p - 1) / p;
        } else {
            u64 r2 = r - p * p;
            needed = 1 + (1 + p) + 1 + (r2 + p - 1) / p + (r2 + p * p - 1) / (p * p);
        }
        res = limit - needed;
    }
    res *= b;
    if (res > 0xFFFFFFFF000ull)
        res = 0xFFFFFFFF000ull;
    return (loff_t)res;
}
