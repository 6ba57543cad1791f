// Mounting a volume: reading and checking the superblock and the group
// descriptors, opening the journal, the root inode; the super-block
// operations, statfs, unmount and the three registered types.
#include "ext4.h"
#include "mballoc.h"
#include "ext4_jbd2.h"
#include "ext4_crypto.h"
#include "super_context.h"
#include <norix/blkdev.h>
#include <norix/genhd.h>
#include <norix/dcache.h>
#include <norix/fs_parser.h>
#include <norix/libfs.h>
#include <norix/init.h>
#include <norix/printk.h>
#include <norix/ratelimit.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/seq_file.h>
#include <norix/user_namespace.h>
#include <norix/mm.h>
#include <norix/log2.h>
#include <norix/math64.h>
#include <norix/timekeeping.h>
#include <norix/proc_fs.h>
#include "extents_status.h"
#include "xattr.h"
#include "../internal.h"

static DEFINE_RATELIMIT_STATE(ext4_mount_msg_ratelimit, 30 * HZ, 64);

int ext4_init_inodecache(void);
static void ext4_register_proc(struct super_block *sb);
void ext4_update_super_errors(struct super_block *sb);

static int ext4_commit_super_write(struct super_block *sb)
{
    struct buffer_head *sbh = EXT4_SB(sb)->s_sbh;
    lock_buffer(sbh);
    if (!buffer_mapped(sbh)) {
        unlock_buffer(sbh);
        return -EIO;
    }
    if (buffer_write_io_error(sbh) || !buffer_uptodate(sbh)) {
        ext4_msg(sb, KERN_ERR, "previous I/O error to superblock detected");
        clear_buffer_write_io_error(sbh);
        set_buffer_uptodate(sbh);
    }
    get_bh(sbh);
    clear_buffer_dirty(sbh);
    sbh->b_end_io = end_buffer_write_sync;
    submit_bh(REQ_OP_WRITE | REQ_SYNC | (test_opt(sb, EXT4_MOUNT_BARRIER) ? REQ_FUA : 0), sbh);
    wait_on_buffer(sbh);
    if (buffer_write_io_error(sbh)) {
        ext4_msg(sb, KERN_ERR, "I/O error while writing superblock");
        clear_buffer_write_io_error(sbh);
        set_buffer_uptodate(sbh);
        return -EIO;
    }
    return 0;
}

static void ext4_update_super(struct super_block *sb)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    struct ext4_super_block *es = sbi->s_es;
    lock_buffer(sbi->s_sbh);
    if (!sb_rdonly(sb)) {
        time64_t now = ktime_get_real_seconds();
        es->s_wtime = cpu_to_le32((u32)now);
        es->s_wtime_hi = (u8)(now >> 32);
    }
    if (percpu_counter_initialized(&sbi->s_freeclusters_counter)) {
        u64 free_blocks = EXT4_C2B(sbi, (u64)percpu_counter_sum_positive(&sbi->s_freeclusters_counter));
        es->s_free_blocks_count_lo = cpu_to_le32((u32)free_blocks);
        es->s_free_blocks_count_hi = cpu_to_le32((u32)(free_blocks >> 32));
    }
    if (percpu_counter_initialized(&sbi->s_freeinodes_counter))
        es->s_free_inodes_count = cpu_to_le32((u32)percpu_counter_sum_positive(&sbi->s_freeinodes_counter));
    ext4_update_super_errors(sb);
    ext4_superblock_csum_set(sb);
    unlock_buffer(sbi->s_sbh);
}

int ext4_commit_super(struct super_block *sb)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    if (!sbi->s_sbh)
        return -EINVAL;
    if (!sb->s_bdev->bd_disk)
        return -ENODEV;
    ext4_update_super(sb);
    return ext4_commit_super_write(sb);
}

int ext4_init_metadata_csum(struct super_block *sb, struct ext4_super_block *es)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    if (ext4_has_feature_metadata_csum(sb) && ext4_has_feature_gdt_csum(sb))
        ext4_warning(sb, "metadata_csum and uninit_bg are redundant flags; please run fsck.");
    if (ext4_has_feature_metadata_csum(sb) && es->s_checksum_type != EXT4_CRC32C_CHKSUM) {
        ext4_msg(sb, KERN_ERR, "VFS: Found ext4 filesystem with unknown checksum algorithm.");
        return -EINVAL;
    }
    struct crypto_shash *tfm = crypto_alloc_shash("crc32c", 0, 0);
    if (IS_ERR(tfm)) {
        int ret = (int)PTR_ERR(tfm);
        ext4_msg(sb, KERN_ERR, "Cannot load crc32c driver.");
        sbi->s_chksum_driver = nullptr;
        return ret;
    }
    sbi->s_chksum_driver = tfm;
    if (!ext4_superblock_csum_verify(sb, es)) {
        ext4_msg(sb, KERN_ERR, "VFS: Found ext4 filesystem with invalid superblock checksum.  Run e2fsck?");
        return -EBADMSG;
    }
    if (ext4_has_feature_csum_seed(sb))
        sbi->s_csum_seed = le32_to_cpu(es->s_checksum_seed);
    else if (ext4_has_feature_metadata_csum(sb) || ext4_has_feature_ea_inode(sb))
        sbi->s_csum_seed = ext4_chksum(sbi, ~0u, es->s_uuid, sizeof(es->s_uuid));
    return 0;
}

// The largest file an extent tree can hold, within the page cache's reach.
static loff_t ext4_max_size(int blkbits, int has_huge_files)
{
    const u64 b = 1ull << blkbits;
    u64 upper = has_huge_files ? 0xFFFFFFFF000ull : (((1ull << 32) - 1) >> (blkbits - 9)) * b;
    u64 res = ((1ull << 32) - 1) * b;
    return (loff_t)(res < upper ? res : upper);
}

static int ext4_load_super(struct super_block *sb, ext4_fsblk_t *lsb, int silent)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    int blocksize = sb_min_blocksize(sb, EXT4_MIN_BLOCK_SIZE);
    if (!blocksize) {
        ext4_msg(sb, KERN_ERR, "unable to set blocksize");
        return -EINVAL;
    }
    ext4_fsblk_t logical_sb_block;
    unsigned long offset = 0;
    if (blocksize != EXT4_MIN_BLOCK_SIZE) {
        logical_sb_block = sbi->s_sb_block * EXT4_MIN_BLOCK_SIZE;
        offset = do_div(logical_sb_block, blocksize);
    } else {
        logical_sb_block = sbi->s_sb_block;
    }
    struct buffer_head *bh = ext4_sb_bread(sb, logical_sb_block, 0);
    if (IS_ERR(bh)) {
        ext4_msg(sb, KERN_ERR, "unable to read superblock");
        return (int)PTR_ERR(bh);
    }
    struct ext4_super_block *es = reinterpret_cast<struct ext4_super_block *>(bh->b_data + offset);
    sbi->s_es = es;
    sb->s_magic = le16_to_cpu(es->s_magic);
    int ret = -EINVAL;
    if (sb->s_magic != EXT4_SUPER_MAGIC) {
        if (!silent)
            ext4_msg(sb, KERN_ERR, "VFS: Can't find ext4 filesystem");
        goto out;
    }
    if (le32_to_cpu(es->s_log_block_size) > (EXT4_MAX_BLOCK_LOG_SIZE - EXT4_MIN_BLOCK_LOG_SIZE)) {
        ext4_msg(sb, KERN_ERR, "Invalid log block size: %u", le32_to_cpu(es->s_log_block_size));
        goto out;
    }
    if (le32_to_cpu(es->s_log_cluster_size) > (EXT4_MAX_CLUSTER_LOG_SIZE - EXT4_MIN_BLOCK_LOG_SIZE)) {
        ext4_msg(sb, KERN_ERR, "Invalid log cluster size: %u", le32_to_cpu(es->s_log_cluster_size));
        goto out;
    }
    blocksize = EXT4_MIN_BLOCK_SIZE << le32_to_cpu(es->s_log_block_size);
    if (sb->s_blocksize == (unsigned long)blocksize) {
        *lsb = logical_sb_block;
        sbi->s_sbh = bh;
        return 0;
    }
    // The volume's blocks are larger: read the superblock again in them.
    brelse(bh);
    if (!sb_set_blocksize(sb, blocksize)) {
        ext4_msg(sb, KERN_ERR, "bad block size %d", blocksize);
        bh = nullptr;
        goto out;
    }
    logical_sb_block = sbi->s_sb_block * EXT4_MIN_BLOCK_SIZE;
    offset = do_div(logical_sb_block, blocksize);
    bh = ext4_sb_bread(sb, logical_sb_block, 0);
    if (IS_ERR(bh)) {
        ext4_msg(sb, KERN_ERR, "Can't read superblock on 2nd try");
        ret = (int)PTR_ERR(bh);
        bh = nullptr;
        goto out;
    }
    es = reinterpret_cast<struct ext4_super_block *>(bh->b_data + offset);
    sbi->s_es = es;
    if (es->s_magic != cpu_to_le16(EXT4_SUPER_MAGIC)) {
        ext4_msg(sb, KERN_ERR, "Magic mismatch, very weird!");
        goto out;
    }
    *lsb = logical_sb_block;
    sbi->s_sbh = bh;
    return 0;
out:
    brelse(bh);
    return ret;
}

static int ext4_inode_info_init(struct super_block *sb, struct ext4_super_block *es)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    if (le32_to_cpu(es->s_rev_level) == EXT4_GOOD_OLD_REV) {
        sbi->s_inode_size = EXT4_GOOD_OLD_INODE_SIZE;
        sbi->s_first_ino = EXT4_GOOD_OLD_FIRST_INO;
    } else {
        sbi->s_inode_size = le16_to_cpu(es->s_inode_size);
        sbi->s_first_ino = (int)le32_to_cpu(es->s_first_ino);
        if (sbi->s_first_ino < EXT4_GOOD_OLD_FIRST_INO) {
            ext4_msg(sb, KERN_ERR, "invalid first ino: %u", sbi->s_first_ino);
            return -EINVAL;
        }
        if ((sbi->s_inode_size < EXT4_GOOD_OLD_INODE_SIZE) || !is_power_of_2(sbi->s_inode_size) ||
            (sbi->s_inode_size > (int)sb->s_blocksize)) {
            ext4_msg(sb, KERN_ERR, "unsupported inode size: %d", sbi->s_inode_size);
            ext4_msg(sb, KERN_ERR, "blocksize: %lu", sb->s_blocksize);
            return -EINVAL;
        }
    }
    sb->s_time_min = -(1ll << 31);
    if (sbi->s_inode_size < (int)(offsetof(struct ext4_inode, i_atime_extra) + 4)) {
        sb->s_time_gran = 1000000000;
        sb->s_time_max = (1ll << 31) - 1;
    } else {
        sb->s_time_gran = 1;
        sb->s_time_max = 0x37FFFFFFFll;
    }
    if (sbi->s_inode_size > EXT4_GOOD_OLD_INODE_SIZE) {
        sbi->s_want_extra_isize = sizeof(struct ext4_inode) - EXT4_GOOD_OLD_INODE_SIZE;
        if (ext4_has_feature_extra_isize(sb)) {
            unsigned v = le16_to_cpu(es->s_want_extra_isize);
            if (v > (unsigned)sbi->s_inode_size - EXT4_GOOD_OLD_INODE_SIZE) {
                ext4_msg(sb, KERN_ERR, "bad s_want_extra_isize: %d", v);
                return -EINVAL;
            }
            if (sbi->s_want_extra_isize < v)
                sbi->s_want_extra_isize = v;
            v = le16_to_cpu(es->s_min_extra_isize);
            if (v > (unsigned)sbi->s_inode_size - EXT4_GOOD_OLD_INODE_SIZE) {
                ext4_msg(sb, KERN_ERR, "bad s_min_extra_isize: %d", v);
                return -EINVAL;
            }
            if (sbi->s_want_extra_isize < v)
                sbi->s_want_extra_isize = v;
        }
    }
    return 0;
}

static int ext4_block_group_meta_init(struct super_block *sb, int silent)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    struct ext4_super_block *es = sbi->s_es;
    int has_huge_files = ext4_has_feature_huge_file(sb);

    sbi->s_bitmap_maxbytes = ext4_max_bitmap_size(sb->s_blocksize_bits, has_huge_files);
    sb->s_maxbytes = ext4_max_size(sb->s_blocksize_bits, has_huge_files);
    sbi->s_desc_size = le16_to_cpu(es->s_desc_size);
    if (ext4_has_feature_64bit(sb)) {
        if (sbi->s_desc_size < EXT4_MIN_DESC_SIZE_64BIT || sbi->s_desc_size > EXT4_MAX_DESC_SIZE ||
            !is_power_of_2(sbi->s_desc_size)) {
            ext4_msg(sb, KERN_ERR, "unsupported descriptor size %lu", sbi->s_desc_size);
            return -EINVAL;
        }
    } else {
        sbi->s_desc_size = EXT4_MIN_DESC_SIZE;
    }
    sbi->s_blocks_per_group = le32_to_cpu(es->s_blocks_per_group);
    sbi->s_inodes_per_group = le32_to_cpu(es->s_inodes_per_group);
    sbi->s_inodes_per_block = sb->s_blocksize / EXT4_INODE_SIZE(sb);
    if (sbi->s_inodes_per_block == 0 || sbi->s_blocks_per_group == 0) {
        if (!silent)
            ext4_msg(sb, KERN_ERR, "VFS: Can't find ext4 filesystem");
        return -EINVAL;
    }
    if (sbi->s_inodes_per_group < sbi->s_inodes_per_block || sbi->s_inodes_per_group > sb->s_blocksize * 8) {
        ext4_msg(sb, KERN_ERR, "invalid inodes per group: %lu\n", sbi->s_inodes_per_group);
        return -EINVAL;
    }
    sbi->s_itb_per_group = sbi->s_inodes_per_group / sbi->s_inodes_per_block;
    sbi->s_desc_per_block = sb->s_blocksize / EXT4_DESC_SIZE(sb);
    sbi->s_mount_state = le16_to_cpu(es->s_state) & ~EXT4_FC_REPLAY;
    sbi->s_addr_per_block_bits = ilog2(EXT4_ADDR_PER_BLOCK(sb));
    sbi->s_desc_per_block_bits = ilog2(EXT4_DESC_PER_BLOCK(sb));
    return 0;
}

static int ext4_check_geometry(struct super_block *sb, struct ext4_super_block *es)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    if (le16_to_cpu(es->s_reserved_gdt_blocks) > sb->s_blocksize / 4) {
        ext4_msg(sb, KERN_ERR, "Number of reserved GDT blocks insanely large: %d",
                 le16_to_cpu(es->s_reserved_gdt_blocks));
        return -EINVAL;
    }
    // The page cache indexes blocks with 32-bit page numbers.
    u64 blocks_count = ext4_blocks_count(es);
    if (blocks_count > ((u64)ULONG_MAX << (PAGE_SHIFT - sb->s_blocksize_bits))) {
        ext4_msg(sb, KERN_ERR, "filesystem too large to mount safely on this system");
        return -EFBIG;
    }
    u64 dev_blocks = bdev_nr_bytes(sb->s_bdev) >> sb->s_blocksize_bits;
    if (dev_blocks && blocks_count > dev_blocks) {
        ext4_msg(sb, KERN_WARNING, "bad geometry: block count %llu exceeds size of device (%llu blocks)",
                 (unsigned long long)blocks_count, (unsigned long long)dev_blocks);
        return -EINVAL;
    }
    if (le32_to_cpu(es->s_first_data_block) >= blocks_count) {
        ext4_msg(sb, KERN_WARNING, "bad geometry: first data block %u is beyond end of filesystem (%llu)",
                 le32_to_cpu(es->s_first_data_block), (unsigned long long)blocks_count);
        return -EINVAL;
    }
    if (le32_to_cpu(es->s_first_data_block) == 0 && le32_to_cpu(es->s_log_block_size) == 0 &&
        sbi->s_cluster_ratio == 1) {
        ext4_msg(sb, KERN_WARNING, "bad geometry: first data block is 0 with a 1k block and cluster size");
        return -EINVAL;
    }
    u64 groups = blocks_count - le32_to_cpu(es->s_first_data_block) + EXT4_BLOCKS_PER_GROUP(sb) - 1;
    do_div(groups, EXT4_BLOCKS_PER_GROUP(sb));
    if (groups > (1ull << 32) - EXT4_DESC_PER_BLOCK(sb)) {
        ext4_msg(sb, KERN_WARNING,
                 "groups count too large: %llu (block count %llu, first data block %u, blocks per group %lu)",
                 (unsigned long long)groups, (unsigned long long)blocks_count, le32_to_cpu(es->s_first_data_block),
                 EXT4_BLOCKS_PER_GROUP(sb));
        return -EINVAL;
    }
    sbi->s_groups_count = (ext4_group_t)groups;
    sbi->s_blockfile_groups = (ext4_group_t)(groups < (0xFFFFFFFFul / EXT4_BLOCKS_PER_GROUP(sb))
                                                 ? groups
                                                 : 0xFFFFFFFFul / EXT4_BLOCKS_PER_GROUP(sb));
    if ((u64)sbi->s_groups_count * sbi->s_inodes_per_group != le32_to_cpu(es->s_inodes_count)) {
        ext4_msg(sb, KERN_ERR, "inodes count not valid: %u vs %llu", le32_to_cpu(es->s_inodes_count),
                 (unsigned long long)sbi->s_groups_count * sbi->s_inodes_per_group);
        return -EINVAL;
    }
    return 0;
}

static ext4_fsblk_t descriptor_loc(struct super_block *sb, ext4_fsblk_t logical_sb_block, int nr)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    unsigned long first_meta_bg = le32_to_cpu(sbi->s_es->s_first_meta_bg);
    if (!ext4_has_feature_meta_bg(sb) || (unsigned long)nr < first_meta_bg)
        return logical_sb_block + nr + 1;
    ext4_group_t bg = sbi->s_desc_per_block * nr;
    int has_super = ext4_bg_has_super(sb, bg);
    // A 1 KiB volume starting at block 0 keeps block 1 for the superblock.
    if (sb->s_blocksize == 1024 && nr == 0 && le32_to_cpu(sbi->s_es->s_first_data_block) == 0)
        has_super++;
    return has_super + ext4_group_first_block_no(sb, bg);
}

static void ext4_group_desc_free(struct ext4_sb_info *sbi)
{
    if (!sbi->s_group_desc)
        return;
    for (unsigned long i = 0; i < sbi->s_gdb_count; i++)
        brelse(sbi->s_group_desc[i]);
    kvfree(sbi->s_group_desc);
    sbi->s_group_desc = nullptr;
}

static int ext4_group_desc_init(struct super_block *sb, struct ext4_super_block *es, ext4_fsblk_t logical_sb_block,
                                ext4_group_t *first_not_zeroed)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    unsigned int db_count = (sbi->s_groups_count + EXT4_DESC_PER_BLOCK(sb) - 1) / EXT4_DESC_PER_BLOCK(sb);
    if (ext4_has_feature_meta_bg(sb) && le32_to_cpu(es->s_first_meta_bg) > db_count) {
        ext4_msg(sb, KERN_WARNING, "first meta block group too large: %u (group descriptor block count %u)",
                 le32_to_cpu(es->s_first_meta_bg), db_count);
        return -EINVAL;
    }
    sbi->s_group_desc = static_cast<struct buffer_head **>(kvzalloc((size_t)db_count * sizeof(struct buffer_head *), GFP_KERNEL));
    if (sbi->s_group_desc == nullptr) {
        ext4_msg(sb, KERN_ERR, "not enough memory");
        return -ENOMEM;
    }
    for (unsigned i = 0; i < db_count; i++)
        __breadahead(sb->s_bdev, descriptor_loc(sb, logical_sb_block, (int)i), sb->s_blocksize);
    for (unsigned i = 0; i < db_count; i++) {
        struct buffer_head *bh = ext4_sb_bread(sb, descriptor_loc(sb, logical_sb_block, (int)i), 0);
        if (IS_ERR(bh)) {
            ext4_msg(sb, KERN_ERR, "can't read group descriptor %d", i);
            sbi->s_gdb_count = i;
            return (int)PTR_ERR(bh);
        }
        sbi->s_group_desc[i] = bh;
    }
    sbi->s_gdb_count = db_count;
    if (!ext4_check_descriptors(sb, logical_sb_block, first_not_zeroed)) {
        ext4_msg(sb, KERN_ERR, "group descriptors corrupted!");
        return -EUCLEAN;
    }
    return 0;
}

static int count_overhead(struct super_block *sb, ext4_group_t grp)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    // Bigalloc volumes are counted from their stored overhead; the
    // per-cluster count is not needed here.
    int has_super = ext4_bg_has_super(sb, grp);
    return (int)(has_super + ext4_bg_num_gdb(sb, grp) +
                 (has_super ? le16_to_cpu(sbi->s_es->s_reserved_gdt_blocks) : 0) + sbi->s_itb_per_group + 2);
}

int ext4_calculate_overhead(struct super_block *sb)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    struct ext4_super_block *es = sbi->s_es;
    ext4_fsblk_t overhead = EXT4_B2C(sbi, le32_to_cpu(es->s_first_data_block));
    for (ext4_group_t i = 0; i < sbi->s_groups_count; i++)
        overhead += count_overhead(sb, i);

    unsigned int j_inum = le32_to_cpu(es->s_journal_inum);
    if (ext4_has_feature_journal(sb) && j_inum) {
        struct inode *j_inode = ext4_get_journal_inode(sb, j_inum);
        if (!IS_ERR(j_inode)) {
            u64 j_blocks = (u64)(j_inode->i_size >> sb->s_blocksize_bits);
            overhead += EXT4_NUM_B2C(sbi, j_blocks);
            iput(j_inode);
        } else {
            ext4_msg(sb, KERN_ERR, "can't get journal size");
        }
    }
    sbi->s_overhead = (unsigned long)overhead;
    return 0;
}

static int ext4_percpu_param_init(struct ext4_sb_info *sbi)
{
    struct super_block *sb = sbi->s_sb;
    ext4_fsblk_t block = ext4_count_free_clusters(sb);
    sbi->s_es->s_free_blocks_count_lo = cpu_to_le32((u32)EXT4_C2B(sbi, block));
    int err = percpu_counter_init(&sbi->s_freeclusters_counter, (s64)block, GFP_KERNEL);
    if (!err) {
        unsigned long freei = ext4_count_free_inodes(sb);
        sbi->s_es->s_free_inodes_count = cpu_to_le32((u32)freei);
        err = percpu_counter_init(&sbi->s_freeinodes_counter, (s64)freei, GFP_KERNEL);
    }
    if (!err)
        err = percpu_counter_init(&sbi->s_dirs_counter, (s64)ext4_count_dirs(sb), GFP_KERNEL);
    if (!err)
        err = percpu_counter_init(&sbi->s_dirtyclusters_counter, 0, GFP_KERNEL);
    if (err)
        ext4_msg(sb, KERN_ERR, "insufficient memory");
    return err;
}

static void ext4_percpu_param_destroy(struct ext4_sb_info *sbi)
{
    percpu_counter_destroy(&sbi->s_freeclusters_counter);
    percpu_counter_destroy(&sbi->s_freeinodes_counter);
    percpu_counter_destroy(&sbi->s_dirs_counter);
    percpu_counter_destroy(&sbi->s_dirtyclusters_counter);
}

static int ext4_setup_super(struct super_block *sb, struct ext4_super_block *es, int read_only)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    int res = 0;
    if (le32_to_cpu(es->s_rev_level) > EXT4_MAX_SUPP_REV) {
        ext4_msg(sb, KERN_ERR, "revision level too high, forcing read-only mode");
        res = -EROFS;
    }
    // A read-only mount writes nothing back; the write side of the
    // superblock update belongs to read-write mounts.
    if (test_opt(sb, EXT4_MOUNT_DEBUG))
        printk(KERN_INFO "[EXT4 FS bs=%lu, gc=%u, bpg=%lu, ipg=%lu, mo=%04x, mo2=%04x]\n", sb->s_blocksize,
               sbi->s_groups_count, EXT4_BLOCKS_PER_GROUP(sb), EXT4_INODES_PER_GROUP(sb), sbi->s_mount_opt,
               sbi->s_mount_opt2);
    (void)read_only;
    return res;
}

extern const struct super_operations ext4_sops;
extern const struct export_operations ext4_export_ops;

static int __ext4_fill_super(struct fs_context *fc, struct super_block *sb)
{
    auto *ctx = static_cast<struct ext4_fs_context *>(fc->fs_private);
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    struct ext4_super_block *es;
    struct inode *root;
    ext4_fsblk_t logical_sb_block;
    ext4_group_t first_not_zeroed;
    int silent = fc->sb_flags & SB_SILENT;
    int needs_recovery;
    int err;

    sbi->s_inode_readahead_blks = 32;
    err = ext4_load_super(sb, &logical_sb_block, silent);
    if (err)
        goto failed_mount;
    es = sbi->s_es;
    sbi->s_kbytes_written = le64_to_cpu(es->s_kbytes_written);

    err = ext4_init_metadata_csum(sb, es);
    if (err)
        goto failed_mount2;

    ext4_set_def_opts(sb, es);
    sbi->s_resuid = make_kuid(&init_user_ns, le16_to_cpu(es->s_def_resuid));
    sbi->s_resgid = make_kgid(&init_user_ns, le16_to_cpu(es->s_def_resgid));
    sbi->s_commit_interval = 5 * HZ;
    sbi->s_min_batch_time = 0;
    sbi->s_max_batch_time = 15000;
    sbi->s_li_wait_mult = 10;

    err = ext4_inode_info_init(sb, es);
    if (err)
        goto failed_mount2;
    err = parse_apply_sb_mount_options(sb, fc);
    if (err < 0)
        goto failed_mount2;
    sbi->s_def_mount_opt = sbi->s_mount_opt;
    sbi->s_def_mount_opt2 = sbi->s_mount_opt2;

    err = ext4_check_opt_consistency(fc, sb);
    if (err < 0)
        goto failed_mount2;
    ext4_apply_options(fc, sb);

    if ((sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS) == EXT4_MOUNT_JOURNAL_DATA) {
        printk_once(KERN_WARNING "EXT4-fs: Warning: mounting with data=journal disables delayed allocation, "
                                 "dioread_nolock, O_DIRECT and fast_commit support!\n");
        if (test_opt2(sb, EXT4_MOUNT2_EXPLICIT_DELALLOC)) {
            ext4_msg(sb, KERN_ERR, "can't mount with both data=journal and delalloc");
            err = -EINVAL;
            goto failed_mount2;
        }
        sbi->s_mount_opt &= ~EXT4_MOUNT_DELALLOC;
    }
    sb->s_flags = (sb->s_flags & ~SB_POSIXACL) | (test_opt(sb, EXT4_MOUNT_POSIX_ACL) ? SB_POSIXACL : 0);
    sb->s_flags |= SB_I_VERSION;

    err = ext4_check_feature_compatibility(sb, es, silent);
    if (err)
        goto failed_mount2;
    err = ext4_block_group_meta_init(sb, silent);
    if (err)
        goto failed_mount2;

    for (int i = 0; i < 4; i++)
        sbi->s_hash_seed[i] = le32_to_cpu(es->s_hash_seed[i]);
    sbi->s_def_hash_version = es->s_def_hash_version;
    if (ext4_has_feature_dir_index(sb)) {
        u32 flags = le32_to_cpu(es->s_flags);
        if (flags & EXT2_FLAGS_UNSIGNED_HASH)
            sbi->s_hash_unsigned = 3;
        else if ((flags & EXT2_FLAGS_SIGNED_HASH) == 0)
            sbi->s_hash_unsigned = 3; // char is unsigned here; the flag is written only by a writable mount
    }

    {
        int clustersize = EXT4_MIN_BLOCK_SIZE << le32_to_cpu(es->s_log_cluster_size);
        if (ext4_has_feature_bigalloc(sb)) {
            if (clustersize < (int)sb->s_blocksize) {
                ext4_msg(sb, KERN_ERR, "cluster size (%d) smaller than block size (%lu)", clustersize,
                         sb->s_blocksize);
                err = -EINVAL;
                goto failed_mount2;
            }
            sbi->s_cluster_bits = le32_to_cpu(es->s_log_cluster_size) - le32_to_cpu(es->s_log_block_size);
            sbi->s_clusters_per_group = le32_to_cpu(es->s_clusters_per_group);
            if (sbi->s_clusters_per_group > sb->s_blocksize * 8) {
                ext4_msg(sb, KERN_ERR, "#clusters per group too big: %lu", sbi->s_clusters_per_group);
                err = -EINVAL;
                goto failed_mount2;
            }
            if (sbi->s_blocks_per_group != (sbi->s_clusters_per_group * (clustersize / sb->s_blocksize))) {
                ext4_msg(sb, KERN_ERR, "blocks per group (%lu) and clusters per group (%lu) inconsistent",
                         sbi->s_blocks_per_group, sbi->s_clusters_per_group);
                err = -EINVAL;
                goto failed_mount2;
            }
        } else {
            if (clustersize != (int)sb->s_blocksize) {
                ext4_msg(sb, KERN_ERR, "fragment/cluster size (%d) != block size (%lu)", clustersize,
                         sb->s_blocksize);
                err = -EINVAL;
                goto failed_mount2;
            }
            if (sbi->s_blocks_per_group > sb->s_blocksize * 8) {
                ext4_msg(sb, KERN_ERR, "#blocks per group too big: %lu", sbi->s_blocks_per_group);
                err = -EINVAL;
                goto failed_mount2;
            }
            sbi->s_clusters_per_group = sbi->s_blocks_per_group;
            sbi->s_cluster_bits = 0;
        }
        sbi->s_cluster_ratio = clustersize / sb->s_blocksize;
        if (sbi->s_blocks_per_group == (unsigned long)clustersize << 3)
            sbi->s_mount_opt2 |= EXT4_MOUNT2_STD_GROUP_SIZE;
    }

    err = ext4_check_geometry(sb, es);
    if (err)
        goto failed_mount2;
    timer_setup(&sbi->s_err_report, print_daily_error_info, 0);
    spin_lock_init(&sbi->s_error_lock);
    spin_lock_init(&sbi->s_md_lock);
    INIT_WORK(&sbi->s_sb_upd_work, update_super_work);

    err = ext4_group_desc_init(sb, es, logical_sb_block, &first_not_zeroed);
    if (err)
        goto failed_mount3;
    err = ext4_group_info_init(sb);
    if (err)
        goto failed_mount3;

    if (sbi->s_stripe == 0 || sbi->s_stripe > sbi->s_blocks_per_group) {
        unsigned long stride = le16_to_cpu(es->s_raid_stride);
        unsigned long stripe_width = le32_to_cpu(es->s_raid_stripe_width);
        if (stripe_width && stripe_width <= sbi->s_blocks_per_group)
            sbi->s_stripe = stripe_width;
        else if (stride && stride <= sbi->s_blocks_per_group)
            sbi->s_stripe = stride;
        else
            sbi->s_stripe = 0;
    }
    if (sbi->s_stripe == 1)
        sbi->s_stripe = 0;
    sbi->s_extent_max_zeroout_kb = 32;

    sb->s_op = &ext4_sops;
    sb->s_export_op = &ext4_export_ops;
    sb->s_xattr = ext4_xattr_handlers;
    memcpy(sb->s_uuid, es->s_uuid, sizeof(es->s_uuid));
    sb->s_root = nullptr;

    needs_recovery = (es->s_last_orphan != 0 || ext4_has_feature_orphan_present(sb) ||
                      ext4_has_feature_journal_needs_recovery(sb));

    err = ext4_es_register_shrinker(sbi);
    if (err)
        goto failed_mount3;

    if (ext4_has_feature_journal(sb) && !test_opt(sb, EXT4_MOUNT_NOLOAD)) {
        err = ext4_load_and_init_journal(sb, es, (dev_t)ctx->journal_devnum);
        if (err)
            goto failed_mount3a;
    } else if (test_opt(sb, EXT4_MOUNT_NOLOAD) && !sb_rdonly(sb) && ext4_has_feature_journal_needs_recovery(sb)) {
        ext4_msg(sb, KERN_ERR, "required journal recovery suppressed and not mounted read-only");
        err = -EINVAL;
        goto failed_mount3a;
    } else {
        if (test_opt(sb, EXT4_MOUNT_JOURNAL_ASYNC_COMMIT)) {
            ext4_msg(sb, KERN_ERR, "can't mount with journal_async_commit, fs mounted w/o journal");
            err = -EINVAL;
            goto failed_mount3a;
        }
        if (test_opt2(sb, EXT4_MOUNT2_EXPLICIT_JOURNAL_CHECKSUM)) {
            ext4_msg(sb, KERN_ERR, "can't mount with journal_checksum, fs mounted w/o journal");
            err = -EINVAL;
            goto failed_mount3a;
        }
        if (sbi->s_commit_interval != 5 * HZ) {
            ext4_msg(sb, KERN_ERR, "can't mount with commit=%lu, fs mounted w/o journal",
                     sbi->s_commit_interval / HZ);
            err = -EINVAL;
            goto failed_mount3a;
        }
        if ((sbi->s_mount_opt ^ sbi->s_def_mount_opt) & EXT4_MOUNT_DATA_FLAGS) {
            ext4_msg(sb, KERN_ERR, "can't mount with data=, fs mounted w/o journal");
            err = -EINVAL;
            goto failed_mount3a;
        }
        sbi->s_def_mount_opt &= ~EXT4_MOUNT_JOURNAL_CHECKSUM;
        sbi->s_mount_opt &= ~(EXT4_MOUNT_JOURNAL_CHECKSUM | EXT4_MOUNT_DATA_FLAGS);
        sbi->s_mount_opt2 &= ~EXT4_MOUNT2_JOURNAL_FAST_COMMIT;
        sbi->s_journal = nullptr;
        needs_recovery = 0;
    }

    if (!sbi->s_overhead) {
        sbi->s_overhead = ext4_has_feature_bigalloc(sb) ? le32_to_cpu(es->s_overhead_clusters) : 0;
        if (sbi->s_overhead > ext4_blocks_count(es))
            sbi->s_overhead = 0;
        if (!sbi->s_overhead) {
            err = ext4_calculate_overhead(sb);
            if (err)
                goto failed_mount_wq;
        }
    }

    root = ext4_iget(sb, EXT4_ROOT_INO, EXT4_IGET_SPECIAL);
    if (IS_ERR(root)) {
        ext4_msg(sb, KERN_ERR, "get root inode failed");
        err = (int)PTR_ERR(root);
        goto failed_mount_wq;
    }
    if (!S_ISDIR(root->i_mode) || !root->i_blocks || !root->i_size) {
        ext4_msg(sb, KERN_ERR, "corrupt root inode, run e2fsck");
        iput(root);
        err = -EUCLEAN;
        goto failed_mount_wq;
    }
    sb->s_root = d_make_root(root);
    if (!sb->s_root) {
        ext4_msg(sb, KERN_ERR, "get root dentry failed");
        err = -ENOMEM;
        goto failed_mount_wq;
    }
    err = ext4_setup_super(sb, es, sb_rdonly(sb));
    if (err == -EROFS)
        sb->s_flags |= SB_RDONLY;
    else if (err)
        goto failed_mount4a;

    if (ext4_has_feature_extents(sb)) {
        u64 resv = (ext4_blocks_count(es) >> sbi->s_cluster_bits) / 50;
        atomic64_set(&sbi->s_resv_clusters, (s64)(resv < 4096 ? resv : 4096));
    }
    if (test_opt(sb, EXT4_MOUNT_BLOCK_VALIDITY)) {
        err = ext4_setup_system_zone(sb);
        if (err) {
            ext4_msg(sb, KERN_ERR, "failed to initialize system zone (%d)", err);
            goto failed_mount4a;
        }
    }
    err = ext4_mb_init(sb);
    if (err) {
        ext4_msg(sb, KERN_ERR, "failed to initialize mballoc (%d)", err);
        goto failed_mount5;
    }
    err = ext4_percpu_param_init(sbi);
    if (err)
        goto failed_mount6;
    if (ext4_has_feature_flex_bg(sb) && !ext4_fill_flex_info(sb)) {
        ext4_msg(sb, KERN_ERR, "unable to initialize flex_bg meta info!");
        err = -ENOMEM;
        goto failed_mount7;
    }

    if (needs_recovery) {
        ext4_msg(sb, KERN_INFO, "recovery complete");
        err = ext4_mark_recovery_complete(sb, es);
        if (err)
            goto failed_mount7;
    }

    // The allocator scans groups by their free space on large volumes
    // unless told otherwise.
    if (!(ctx->given & EXT4_GIVEN_mb_optimize_scan) && sbi->s_groups_count >= 16)
        sbi->s_mount_opt2 |= EXT4_MOUNT2_MB_OPTIMIZE_SCAN;
    if (es->s_error_count)
        mod_timer(&sbi->s_err_report, jiffies + 300 * HZ);
    ext4_register_proc(sb);
    ext4_mb_selftest(sb, d_inode(sb->s_root));

    ratelimit_state_init(&sbi->s_err_ratelimit_state, 5 * HZ, 10);
    ratelimit_state_init(&sbi->s_warning_ratelimit_state, 5 * HZ, 10);
    ratelimit_state_init(&sbi->s_msg_ratelimit_state, 5 * HZ, 10);
    atomic_set(&sbi->s_warning_count, 0);
    atomic_set(&sbi->s_msg_count, 0);
    return 0;

failed_mount7:
    ext4_flex_groups_free(sbi);
    ext4_percpu_param_destroy(sbi);
failed_mount6:
    ext4_mb_release(sb);
failed_mount5:
    ext4_release_system_zone(sb);
failed_mount4a:
    dput(sb->s_root);
    sb->s_root = nullptr;
failed_mount_wq:
    ext4_msg(sb, KERN_ERR, "mount failed");
    if (sbi->s_journal) {
        jbd2_journal_destroy(sbi->s_journal);
        sbi->s_journal = nullptr;
    }
failed_mount3a:
    ext4_es_unregister_shrinker(sbi);
failed_mount3:
    flush_work(&sbi->s_sb_upd_work);
    timer_delete_sync(&sbi->s_err_report);
    ext4_group_info_free(sbi);
    ext4_group_desc_free(sbi);
failed_mount2:
    if (sbi->s_chksum_driver)
        crypto_free_shash(sbi->s_chksum_driver);
    sbi->s_chksum_driver = nullptr;
    brelse(sbi->s_sbh);
    sbi->s_sbh = nullptr;
failed_mount:
    invalidate_bdev(sb->s_bdev);
    sb->s_fs_info = nullptr;
    return err;
}

static struct proc_dir_entry *ext4_proc_root;

// /proc/fs/ext4/<dev>/: what the volume was mounted with and the state of
// its extent-status cache.
static void ext4_register_proc(struct super_block *sb)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    if (!ext4_proc_root)
        return;
    sbi->s_proc = proc_mkdir(sb->s_id, ext4_proc_root);
    if (!sbi->s_proc)
        return;
    proc_create_single_data("options", 0444, sbi->s_proc, ext4_seq_options_show, sb);
    proc_create_single_data("es_shrinker_info", 0444, sbi->s_proc, ext4_seq_es_shrinker_info_show, sb);
    proc_create_seq_data("mb_groups", 0444, sbi->s_proc, &ext4_mb_seq_groups_ops, sb);
    proc_create_single_data("mb_stats", 0444, sbi->s_proc, ext4_seq_mb_stats_show, sb);
    proc_create_seq_data("mb_structs_summary", 0444, sbi->s_proc, &ext4_mb_seq_structs_summary_ops, sb);
}

static void ext4_unregister_proc(struct super_block *sb)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    if (!sbi->s_proc)
        return;
    remove_proc_subtree(sb->s_id, ext4_proc_root);
    sbi->s_proc = nullptr;
}

static int ext4_fill_super(struct super_block *sb, struct fs_context *fc)
{
    auto *ctx = static_cast<struct ext4_fs_context *>(fc->fs_private);
    auto *sbi = static_cast<struct ext4_sb_info *>(kzalloc(sizeof(struct ext4_sb_info), GFP_KERNEL));
    if (!sbi)
        return -ENOMEM;
    sbi->s_blockgroup_lock =
        static_cast<struct blockgroup_lock *>(kzalloc(sizeof(struct blockgroup_lock), GFP_KERNEL));
    if (!sbi->s_blockgroup_lock) {
        kfree(sbi);
        return -ENOMEM;
    }
    for (auto &l : sbi->s_blockgroup_lock->locks)
        spin_lock_init(&l.lock);
    sb->s_fs_info = sbi;
    sbi->s_sb = sb;
    // Ratelimits start at zero: everything passes until the mount ends.
    for (char *cp = sb->s_id; (cp = strchr(cp, '/'));)
        *cp = '!';
    sbi->s_sb_block = (ctx->given & EXT4_GIVEN_s_sb_block) ? ctx->s_sb_block : 1;

    int ret = __ext4_fill_super(fc, sb);
    if (ret < 0) {
        kfree(sbi->s_blockgroup_lock);
        kfree(sbi);
        sb->s_fs_info = nullptr;
        return ret;
    }
    if (__ratelimit(&ext4_mount_msg_ratelimit)) {
        const char *descr;
        if (!ext4_has_feature_journal(sb) || !sbi->s_journal)
            descr = "out journal";
        else if ((sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS) == EXT4_MOUNT_JOURNAL_DATA)
            descr = " journalled data mode";
        else if ((sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS) == EXT4_MOUNT_ORDERED_DATA)
            descr = " ordered data mode";
        else
            descr = " writeback data mode";
        ext4_msg(sb, KERN_INFO, "mounted filesystem %pU %s with%s. Quota mode: %s.", sb->s_uuid,
                 sb_rdonly(sb) ? "ro" : "r/w", descr, "disabled");
    }
    return 0;
}

static int ext4_get_tree(struct fs_context *fc) { return get_tree_bdev(fc, ext4_fill_super); }

static void ext4_fc_free(struct fs_context *fc)
{
    auto *ctx = static_cast<struct ext4_fs_context *>(fc->fs_private);
    if (!ctx)
        return;
    for (int i = 0; i < 3; i++)
        kfree(ctx->s_qf_names[i]);
    kfree(ctx);
}

// What a remount may have changed before it is refused.
struct ext4_mount_options {
    unsigned long s_flags;
    unsigned int s_mount_opt, s_mount_opt2;
    kuid_t s_resuid;
    kgid_t s_resgid;
    unsigned long s_commit_interval;
    u32 s_min_batch_time, s_max_batch_time;
};

static int __ext4_remount(struct fs_context *fc, struct super_block *sb)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    int err = ext4_check_opt_consistency(fc, sb);
    if (err < 0)
        return err;

    const struct ext4_mount_options old = {sb->s_flags,          sbi->s_mount_opt,     sbi->s_mount_opt2,
                                           sbi->s_resuid,        sbi->s_resgid,        sbi->s_commit_interval,
                                           sbi->s_min_batch_time, sbi->s_max_batch_time};
    ext4_apply_options(fc, sb);

    if ((old.s_mount_opt ^ sbi->s_mount_opt) & EXT4_MOUNT_JOURNAL_CHECKSUM) {
        ext4_msg(sb, KERN_ERR, "changing journal_checksum during remount not supported; ignoring");
        sbi->s_mount_opt ^= EXT4_MOUNT_JOURNAL_CHECKSUM;
    }
    const unsigned int data_mode = sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS;
    if (data_mode == EXT4_MOUNT_JOURNAL_DATA && test_opt2(sb, EXT4_MOUNT2_EXPLICIT_DELALLOC)) {
        ext4_msg(sb, KERN_ERR, "can't mount with both data=journal and delalloc");
        err = -EINVAL;
        goto restore_opts;
    }
    if (data_mode == EXT4_MOUNT_JOURNAL_DATA && test_opt(sb, EXT4_MOUNT_DIOREAD_NOLOCK)) {
        ext4_msg(sb, KERN_ERR, "can't mount with both data=journal and dioread_nolock");
        err = -EINVAL;
        goto restore_opts;
    }
    if (data_mode == EXT4_MOUNT_ORDERED_DATA && test_opt(sb, EXT4_MOUNT_JOURNAL_ASYNC_COMMIT)) {
        ext4_msg(sb, KERN_ERR, "can't mount with journal_async_commit in data=ordered mode");
        err = -EINVAL;
        goto restore_opts;
    }
    if ((sbi->s_mount_opt ^ old.s_mount_opt) & EXT4_MOUNT_NO_MBCACHE) {
        ext4_msg(sb, KERN_ERR, "can't enable nombcache during remount");
        err = -EINVAL;
        goto restore_opts;
    }
    if (test_opt2(sb, EXT4_MOUNT2_ABORT))
        __ext4_error(sb, __func__, __LINE__, true, ESHUTDOWN, 0, "Abort forced by user");

    sb->s_flags = (sb->s_flags & ~SB_POSIXACL) | (test_opt(sb, EXT4_MOUNT_POSIX_ACL) ? SB_POSIXACL : 0);
    if (sbi->s_journal)
        ext4_init_journal_params(sb, sbi->s_journal);
    flush_work(&sbi->s_sb_upd_work);

    if ((bool)(fc->sb_flags & SB_RDONLY) != sb_rdonly(sb)) {
        if (test_bit(EXT4_FLAGS_SHUTDOWN, &sbi->s_ext4_flags)) {
            err = -EROFS;
            goto restore_opts;
        }
        if (fc->sb_flags & SB_RDONLY) {
            err = sync_filesystem(sb);
            if (err < 0)
                goto restore_opts;
            sb->s_flags |= SB_RDONLY;
            if (!(sbi->s_es->s_state & cpu_to_le16(EXT4_VALID_FS)) && (sbi->s_mount_state & EXT4_VALID_FS))
                sbi->s_es->s_state = cpu_to_le16(sbi->s_mount_state);
            if (sbi->s_journal)
                (void)ext4_mark_recovery_complete(sb, sbi->s_es);
        } else {
            // Nothing here can write: the feature check refuses every
            // volume for writing with its own message.
            if (ext4_has_feature_readonly(sb) || !ext4_feature_set_ok(sb, 0)) {
                err = -EROFS;
                goto restore_opts;
            }
            err = -EROFS;
            goto restore_opts;
        }
    }
    if (test_opt(sb, EXT4_MOUNT_BLOCK_VALIDITY) && !sbi->s_system_blks) {
        err = ext4_setup_system_zone(sb);
        if (err)
            goto restore_opts;
    }
    if (!test_opt(sb, EXT4_MOUNT_BLOCK_VALIDITY) && sbi->s_system_blks)
        ext4_release_system_zone(sb);
    return 0;

restore_opts:
    sb->s_flags = old.s_flags;
    sbi->s_mount_opt = old.s_mount_opt;
    sbi->s_mount_opt2 = old.s_mount_opt2;
    sbi->s_resuid = old.s_resuid;
    sbi->s_resgid = old.s_resgid;
    sbi->s_commit_interval = old.s_commit_interval;
    sbi->s_min_batch_time = old.s_min_batch_time;
    sbi->s_max_batch_time = old.s_max_batch_time;
    if (!test_opt(sb, EXT4_MOUNT_BLOCK_VALIDITY) && sbi->s_system_blks)
        ext4_release_system_zone(sb);
    return err;
}

static int ext4_reconfigure(struct fs_context *fc)
{
    struct super_block *sb = fc->root->d_sb;
    int ret = __ext4_remount(fc, sb);
    if (ret < 0)
        return ret;
    ext4_msg(sb, KERN_INFO, "re-mounted %pU %s. Quota mode: %s.", sb->s_uuid, sb_rdonly(sb) ? "ro" : "r/w",
             "disabled");
    return 0;
}

static const struct fs_context_operations ext4_context_ops = {
    .free = ext4_fc_free,
    .parse_param = ext4_parse_param,
    .get_tree = ext4_get_tree,
    .reconfigure = ext4_reconfigure,
};

static int ext4_init_fs_context(struct fs_context *fc)
{
    auto *ctx = static_cast<struct ext4_fs_context *>(kzalloc(sizeof(struct ext4_fs_context), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    fc->fs_private = ctx;
    fc->ops = &ext4_context_ops;
    return 0;
}

static void ext4_put_super(struct super_block *sb)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_unregister_proc(sb);
    if (__ratelimit(&ext4_mount_msg_ratelimit))
        ext4_msg(sb, KERN_INFO, "unmounting filesystem %pU.", sb->s_uuid);
    flush_work(&sbi->s_sb_upd_work);
    if (sbi->s_journal) {
        const bool aborted = is_journal_aborted(sbi->s_journal);
        int err = jbd2_journal_destroy(sbi->s_journal);
        sbi->s_journal = nullptr;
        if (err < 0 && !aborted)
            __ext4_error(sb, __func__, __LINE__, true, -err, 0, "Couldn't clean up the journal");
    }
    ext4_es_unregister_shrinker(sbi);
    timer_shutdown_sync(&sbi->s_err_report);
    ext4_release_system_zone(sb);
    ext4_mb_release(sb);
    ext4_group_info_free(sbi);
    ext4_group_desc_free(sbi);
    ext4_flex_groups_free(sbi);
    ext4_percpu_param_destroy(sbi);
    sync_blockdev(sb->s_bdev);
    invalidate_bdev(sb->s_bdev);
    brelse(sbi->s_sbh);
    sb->s_fs_info = nullptr;
    if (sbi->s_chksum_driver)
        crypto_free_shash(sbi->s_chksum_driver);
    kfree(sbi->s_blockgroup_lock);
    kfree(sbi);
}

int ext4_statfs(struct dentry *dentry, struct kstatfs *buf)
{
    struct super_block *sb = dentry->d_sb;
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    struct ext4_super_block *es = sbi->s_es;
    ext4_fsblk_t overhead = test_opt(sb, EXT4_MOUNT_MINIX_DF) ? 0 : EXT4_C2B(sbi, (ext4_fsblk_t)sbi->s_overhead);
    s64 bfree;
    u64 resv_blocks = EXT4_C2B(sbi, (u64)atomic64_read(&sbi->s_resv_clusters));

    buf->f_type = EXT4_SUPER_MAGIC;
    buf->f_bsize = (long)sb->s_blocksize;
    buf->f_blocks = ext4_blocks_count(es) - overhead;
    bfree = percpu_counter_sum_positive(&sbi->s_freeclusters_counter) -
            percpu_counter_sum_positive(&sbi->s_dirtyclusters_counter);
    buf->f_bfree = EXT4_C2B(sbi, (u64)(bfree > 0 ? bfree : 0));
    buf->f_bavail = buf->f_bfree - (ext4_r_blocks_count(es) + resv_blocks);
    if (buf->f_bfree < (ext4_r_blocks_count(es) + resv_blocks))
        buf->f_bavail = 0;
    buf->f_files = le32_to_cpu(es->s_inodes_count);
    buf->f_ffree = (u64)percpu_counter_sum_positive(&sbi->s_freeinodes_counter);
    buf->f_namelen = EXT4_NAME_LEN;
    u32 w[4];
    memcpy(w, es->s_uuid, sizeof(w));
    buf->f_fsid.val[0] = (int)(le32_to_cpu(w[0]) ^ le32_to_cpu(w[2]));
    buf->f_fsid.val[1] = (int)(le32_to_cpu(w[1]) ^ le32_to_cpu(w[3]));
    return 0;
}

static int ext4_drop_inode(struct inode *inode) { return generic_drop_inode(inode); }

const struct super_operations ext4_sops = {
    .alloc_inode = ext4_alloc_inode,
    .free_inode = ext4_free_in_core_inode,
    .drop_inode = ext4_drop_inode,
    .evict_inode = ext4_evict_inode,
    .put_super = ext4_put_super,
    .statfs = ext4_statfs,
    .show_options = ext4_show_options,
};

static void ext4_kill_sb(struct super_block *sb) { kill_block_super(sb); }

struct file_system_type ext4_fs_type = {
    .name = "ext4",
    .fs_flags = FS_REQUIRES_DEV | FS_ALLOW_IDMAP,
    .init_fs_context = ext4_init_fs_context,
    .parameters = ext4_param_specs,
    .kill_sb = ext4_kill_sb,
    .fs_supers = LIST_HEAD_INIT(ext4_fs_type.fs_supers),
};

struct file_system_type ext3_fs_type = {
    .name = "ext3",
    .fs_flags = FS_REQUIRES_DEV,
    .init_fs_context = ext4_init_fs_context,
    .parameters = ext4_param_specs,
    .kill_sb = ext4_kill_sb,
    .fs_supers = LIST_HEAD_INIT(ext3_fs_type.fs_supers),
};

struct file_system_type ext2_fs_type = {
    .name = "ext2",
    .fs_flags = FS_REQUIRES_DEV,
    .init_fs_context = ext4_init_fs_context,
    .parameters = ext4_param_specs,
    .kill_sb = ext4_kill_sb,
    .fs_supers = LIST_HEAD_INIT(ext2_fs_type.fs_supers),
};

static int __init ext4_init_fs(void)
{
    ratelimit_state_init(&ext4_mount_msg_ratelimit, 30 * HZ, 64);
    int err = ext4_init_es();
    if (err)
        return err;
    err = ext4_init_inodecache();
    if (err)
        return err;
    ext4_proc_root = proc_mkdir("fs/ext4", nullptr);
    err = register_filesystem(&ext4_fs_type);
    if (!err)
        err = register_filesystem(&ext3_fs_type);
    if (!err)
        err = register_filesystem(&ext2_fs_type);
    return err;
}
fs_initcall(ext4_init_fs);
