// Inodes: locating and reading the on-disk record, block mapping through
// the extent-status cache, metadata block reads, attributes and eviction.
#include "ext4.h"
#include "xattr.h"
#include "extents_status.h"
#include <norix/slab.h>
#include <norix/printk.h>
#include <norix/sched.h>
#include <norix/stat.h>
#include <norix/kdev_t.h>
#include <norix/pagemap.h>
#include <norix/user_namespace.h>
#include <norix/libfs.h>
#include <norix/blkdev.h>
#include <norix/bug.h>
#include <norix/dcache.h>
#include <norix/namei.h>

static struct kmem_cache *ext4_inode_cachep;

static void init_once(void *foo)
{
    auto *ei = static_cast<struct ext4_inode_info *>(foo);
    init_rwsem(&ei->xattr_sem);
    init_rwsem(&ei->i_data_sem);
    inode_init_once(&ei->vfs_inode);
}

int __init ext4_init_inodecache(void)
{
    ext4_inode_cachep = kmem_cache_create("ext4_inode_cache", sizeof(struct ext4_inode_info), 0,
                                          SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT, init_once);
    return ext4_inode_cachep ? 0 : -ENOMEM;
}

struct inode *ext4_alloc_inode(struct super_block *sb)
{
    auto *ei = static_cast<struct ext4_inode_info *>(kmem_cache_alloc(ext4_inode_cachep, GFP_NOFS));
    if (!ei)
        return nullptr;
    ei->i_flags = 0;
    ei->i_state_flags = 0;
    ei->i_file_acl = 0;
    ei->i_dtime = 0;
    ei->i_disksize = 0;
    ei->i_crtime = {};
    ei->jinode = nullptr;
    spin_lock_init(&ei->i_raw_lock);
    INIT_LIST_HEAD(&ei->i_orphan);
    ext4_es_init_tree(&ei->i_es_tree);
    rwlock_init(&ei->i_es_lock);
    INIT_LIST_HEAD(&ei->i_es_list);
    ei->i_es_all_nr = 0;
    ei->i_es_shk_nr = 0;
    ei->i_es_shrink_lblk = 0;
    ei->i_reserved_data_blocks = 0;
    ei->i_prealloc_node = RB_ROOT;
    rwlock_init(&ei->i_prealloc_lock);
    atomic_set(&ei->i_prealloc_active, 0);
    ei->i_extra_isize = 0;
    ei->i_inline_off = 0;
    ei->i_inline_size = 0;
    ei->i_sync_tid = 0;
    ei->i_datasync_tid = 0;
    ei->i_csum_seed = 0;
    return &ei->vfs_inode;
}

void ext4_free_in_core_inode(struct inode *inode) { kmem_cache_free(ext4_inode_cachep, EXT4_I(inode)); }

static int __ext4_get_inode_loc(struct super_block *sb, unsigned long ino, struct inode *inode,
                                struct ext4_iloc *iloc, ext4_fsblk_t *ret_block)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    iloc->bh = nullptr;
    if (ino < EXT4_ROOT_INO || ino > le32_to_cpu(sbi->s_es->s_inodes_count))
        return -EUCLEAN;

    iloc->block_group = (ext4_group_t)((ino - 1) / EXT4_INODES_PER_GROUP(sb));
    struct ext4_group_desc *gdp = ext4_get_group_desc(sb, iloc->block_group, nullptr);
    if (!gdp)
        return -EIO;
    const unsigned long inodes_per_block = sbi->s_inodes_per_block;
    const unsigned long inode_offset = (ino - 1) % EXT4_INODES_PER_GROUP(sb);
    iloc->offset = (inode_offset % inodes_per_block) * EXT4_INODE_SIZE(sb);

    ext4_fsblk_t table = ext4_inode_table(sb, gdp);
    if (table <= le32_to_cpu(sbi->s_es->s_first_data_block) || table >= ext4_blocks_count(sbi->s_es)) {
        ext4_error(sb, "Invalid inode table block %llu in block_group %u", (unsigned long long)table,
                   iloc->block_group);
        return -EUCLEAN;
    }
    ext4_fsblk_t block = table + inode_offset / inodes_per_block;
    struct buffer_head *bh = sb_getblk(sb, block);
    if (unlikely(!bh))
        return -ENOMEM;
    if (buffer_uptodate(bh))
        goto has_buffer;
    lock_buffer(bh);
    if (buffer_uptodate(bh)) {
        unlock_buffer(bh);
        goto has_buffer;
    }

    // Read the inode table ahead within the part of it in use.
    if (sbi->s_inode_readahead_blks) {
        ext4_fsblk_t b = block & ~((ext4_fsblk_t)sbi->s_inode_readahead_blks - 1);
        if (table > b)
            b = table;
        ext4_fsblk_t end = b + sbi->s_inode_readahead_blks;
        u32 num = EXT4_INODES_PER_GROUP(sb);
        if (ext4_has_group_desc_csum(sb))
            num -= ext4_itable_unused_count(sb, gdp);
        ext4_fsblk_t table_end = table + num / inodes_per_block;
        if (end > table_end)
            end = table_end;
        for (; b <= end; b++)
            if (b != block)
                __breadahead(sb->s_bdev, b, sb->s_blocksize);
    }
    if (__bh_read(bh, REQ_META | REQ_PRIO, true)) {
        if (ret_block)
            *ret_block = block;
        brelse(bh);
        return -EIO;
    }
has_buffer:
    iloc->bh = bh;
    return 0;
}

int __ext4_get_inode_loc_noinmem(struct inode *inode, struct ext4_iloc *iloc)
{
    ext4_fsblk_t err_blk = 0;
    int ret = __ext4_get_inode_loc(inode->i_sb, inode->i_ino, nullptr, iloc, &err_blk);
    if (ret == -EIO)
        __ext4_error_inode(inode, __func__, __LINE__, err_blk, EIO, "unable to read itable block");
    return ret;
}

int ext4_get_inode_loc(struct inode *inode, struct ext4_iloc *iloc)
{
    return __ext4_get_inode_loc_noinmem(inode, iloc);
}

void ext4_set_inode_flags(struct inode *inode, bool init)
{
    unsigned int flags = (unsigned int)EXT4_I(inode)->i_flags;
    unsigned int new_fl = 0;
    if (flags & (1u << EXT4_INODE_SYNC))
        new_fl |= S_SYNC;
    if (flags & (1u << EXT4_INODE_APPEND))
        new_fl |= S_APPEND;
    if (flags & (1u << EXT4_INODE_IMMUTABLE))
        new_fl |= S_IMMUTABLE;
    if (flags & (1u << EXT4_INODE_NOATIME))
        new_fl |= S_NOATIME;
    if (flags & (1u << EXT4_INODE_DIRSYNC))
        new_fl |= S_DIRSYNC;
    if (flags & (1u << EXT4_INODE_ENCRYPT))
        new_fl |= S_ENCRYPTED;
    if (flags & (1u << EXT4_INODE_CASEFOLD))
        new_fl |= S_CASEFOLD;
    if (flags & (1u << EXT4_INODE_VERITY))
        new_fl |= S_VERITY;
    inode_set_flags(inode, new_fl,
                    S_SYNC | S_APPEND | S_IMMUTABLE | S_NOATIME | S_DIRSYNC | S_ENCRYPTED | S_CASEFOLD | S_VERITY);
}

static u64 ext4_inode_blocks(struct ext4_inode *raw_inode, struct ext4_inode_info *ei)
{
    struct inode *inode = &ei->vfs_inode;
    struct super_block *sb = inode->i_sb;
    u64 i_blocks = le32_to_cpu(raw_inode->i_blocks_lo);
    if (ext4_has_feature_huge_file(sb)) {
        i_blocks |= (u64)le16_to_cpu(raw_inode->l_i_blocks_high) << 32;
        if (ext4_test_inode_flag(inode, EXT4_INODE_HUGE_FILE))
            return i_blocks << (inode->i_blkbits - 9);
    }
    return i_blocks;
}

static loff_t ext4_isize(struct super_block *sb, struct ext4_inode *raw_inode)
{
    if (ext4_has_feature_largedir(sb) || S_ISREG(le16_to_cpu(raw_inode->i_mode)))
        return (loff_t)((u64)le32_to_cpu(raw_inode->i_size_lo) | ((u64)le32_to_cpu(raw_inode->i_size_high) << 32));
    return (loff_t)le32_to_cpu(raw_inode->i_size_lo);
}

// Seconds are signed 32-bit; the extra word adds two epoch bits and nanoseconds.
static struct timespec64 ext4_decode_time(__le32 seconds, const __le32 *extra)
{
    struct timespec64 ts;
    ts.tv_sec = (time64_t)(s32)le32_to_cpu(seconds);
    ts.tv_nsec = 0;
    if (extra) {
        u32 e = le32_to_cpu(*extra);
        ts.tv_sec += (time64_t)(e & 3) << 32;
        ts.tv_nsec = (long)(e >> 2);
    }
    return ts;
}

#define EXT4_INODE_GET_TIME(xtime, ei, raw)                                                                  \
    ext4_decode_time((raw)->xtime, EXT4_INODE_FITS(xtime##_extra, (ei)->i_extra_isize) ? &(raw)->xtime##_extra \
                                                                                          : nullptr)

static bool ext4_ino_special(struct super_block *sb, unsigned long ino)
{
    struct ext4_super_block *es = EXT4_SB(sb)->s_es;
    return ino == le32_to_cpu(es->s_usr_quota_inum) || ino == le32_to_cpu(es->s_grp_quota_inum) ||
           ino == le32_to_cpu(es->s_prj_quota_inum) || ino == le32_to_cpu(es->s_orphan_file_inum);
}

int ext4_inode_is_fast_symlink(struct inode *inode)
{
    if (!(EXT4_I(inode)->i_flags & EXT4_EA_INODE_FL)) {
        int ea_blocks = EXT4_I(inode)->i_file_acl ? (int)(EXT4_CLUSTER_SIZE(inode->i_sb) >> 9) : 0;
        if (ext4_has_inline_data(inode))
            return 0;
        return S_ISLNK(inode->i_mode) && inode->i_blocks - ea_blocks == 0;
    }
    return S_ISLNK(inode->i_mode) && inode->i_size && inode->i_size < (loff_t)sizeof(EXT4_I(inode)->i_data);
}

int ext4_get_projid(struct inode *inode, kprojid_t *projid)
{
    if (!ext4_has_feature_project(inode->i_sb))
        return -EOPNOTSUPP;
    *projid = EXT4_I(inode)->i_projid;
    return 0;
}

static const char *check_igot_inode(struct inode *inode, ext4_iget_flags flags)
{
    if (flags & EXT4_IGET_EA_INODE) {
        if (!(EXT4_I(inode)->i_flags & EXT4_EA_INODE_FL))
            return "missing EA_INODE flag";
        if (ext4_test_inode_state(inode, EXT4_STATE_XATTR) || EXT4_I(inode)->i_file_acl)
            return "ea_inode with extended attributes";
    } else if (EXT4_I(inode)->i_flags & EXT4_EA_INODE_FL) {
        return "unexpected EA_INODE flag";
    }
    if (is_bad_inode(inode) && !(flags & EXT4_IGET_BAD))
        return "unexpected bad inode w/o EXT4_IGET_BAD";
    return nullptr;
}

struct inode *__ext4_iget(struct super_block *sb, unsigned long ino, ext4_iget_flags flags, const char *function,
                          unsigned int line)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    struct ext4_iloc iloc;
    struct ext4_inode *raw_inode;
    struct ext4_inode_info *ei;
    struct inode *inode;
    const char *err_str;
    long ret;
    uid_t i_uid;
    gid_t i_gid;

    if ((!(flags & EXT4_IGET_SPECIAL) && ((ino < EXT4_FIRST_INO(sb) && ino != EXT4_ROOT_INO) ||
                                          ext4_ino_special(sb, ino))) ||
        ino < EXT4_ROOT_INO || ino > le32_to_cpu(sbi->s_es->s_inodes_count)) {
        if (flags & EXT4_IGET_HANDLE)
            return static_cast<struct inode *>(ERR_PTR(-ESTALE));
        __ext4_error(sb, function, line, false, EUCLEAN, 0, "inode #%lu: comm %s: iget: illegal inode #", ino,
                     current->comm);
        return static_cast<struct inode *>(ERR_PTR(-EUCLEAN));
    }

    inode = iget_locked(sb, ino);
    if (!inode)
        return static_cast<struct inode *>(ERR_PTR(-ENOMEM));
    if (!(inode->i_state & I_NEW)) {
        if ((err_str = check_igot_inode(inode, flags)) != nullptr) {
            __ext4_error_inode(inode, function, line, 0, EUCLEAN, "%s", err_str);
            iput(inode);
            return static_cast<struct inode *>(ERR_PTR(-EUCLEAN));
        }
        return inode;
    }

    ei = EXT4_I(inode);
    iloc.bh = nullptr;
    ret = __ext4_get_inode_loc_noinmem(inode, &iloc);
    if (ret < 0)
        goto bad_inode;
    raw_inode = ext4_raw_inode(&iloc);

    if ((flags & EXT4_IGET_HANDLE) && (raw_inode->i_links_count == 0) && (raw_inode->i_mode == 0)) {
        ret = -ESTALE;
        goto bad_inode;
    }

    if (EXT4_INODE_SIZE(inode->i_sb) > EXT4_GOOD_OLD_INODE_SIZE) {
        ei->i_extra_isize = le16_to_cpu(raw_inode->i_extra_isize);
        if (EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize > EXT4_INODE_SIZE(inode->i_sb) ||
            (ei->i_extra_isize & 3)) {
            __ext4_error_inode(inode, function, line, 0, EUCLEAN, "iget: bad extra_isize %u (inode size %u)",
                               ei->i_extra_isize, EXT4_INODE_SIZE(inode->i_sb));
            ret = -EUCLEAN;
            goto bad_inode;
        }
    } else {
        ei->i_extra_isize = 0;
    }

    if (ext4_has_metadata_csum(sb)) {
        __le32 inum = cpu_to_le32((u32)inode->i_ino);
        __le32 gen = raw_inode->i_generation;
        u32 csum = ext4_chksum(sbi, sbi->s_csum_seed, &inum, sizeof(inum));
        ei->i_csum_seed = ext4_chksum(sbi, csum, &gen, sizeof(gen));
    }
    if (!ext4_inode_csum_verify(inode, raw_inode, ei) && !(sbi->s_mount_state & EXT4_FC_REPLAY)) {
        __ext4_error_inode(inode, function, line, 0, EBADMSG, "iget: checksum invalid");
        ret = -EBADMSG;
        goto bad_inode;
    }

    inode->i_mode = le16_to_cpu(raw_inode->i_mode);
    i_uid = (uid_t)le16_to_cpu(raw_inode->i_uid);
    i_gid = (gid_t)le16_to_cpu(raw_inode->i_gid);
    if (!test_opt(inode->i_sb, EXT4_MOUNT_NO_UID32)) {
        i_uid |= (uid_t)le16_to_cpu(raw_inode->l_i_uid_high) << 16;
        i_gid |= (gid_t)le16_to_cpu(raw_inode->l_i_gid_high) << 16;
    }
    inode->i_uid = make_kuid(sb->s_user_ns, i_uid);
    inode->i_gid = make_kgid(sb->s_user_ns, i_gid);
    ei->i_projid = {0};
    if (ext4_has_feature_project(sb) && EXT4_INODE_SIZE(sb) > EXT4_GOOD_OLD_INODE_SIZE &&
        EXT4_INODE_FITS(i_projid, ei->i_extra_isize))
        ei->i_projid = {le32_to_cpu(raw_inode->i_projid)};
    set_nlink(inode, le16_to_cpu(raw_inode->i_links_count));

    ei->i_state_flags = 0;
    ei->i_inline_off = 0;
    ei->i_dir_start_lookup = 0;
    ei->i_dtime = le32_to_cpu(raw_inode->i_dtime);

    if (inode->i_nlink == 0 && ino != EXT4_BOOT_LOADER_INO) {
        if ((inode->i_mode == 0 || (flags & EXT4_IGET_SPECIAL) || !(sbi->s_mount_state & EXT4_ORPHAN_FS))) {
            if (flags & EXT4_IGET_SPECIAL) {
                __ext4_error_inode(inode, function, line, 0, EUCLEAN, "iget: special inode unallocated");
                ret = -EUCLEAN;
            } else {
                ret = -ESTALE;
            }
            goto bad_inode;
        }
    }

    ei->i_flags = le32_to_cpu(raw_inode->i_flags);
    ext4_set_inode_flags(inode, true);
    inode->i_blocks = ext4_inode_blocks(raw_inode, ei);
    ei->i_file_acl = le32_to_cpu(raw_inode->i_file_acl_lo);
    if (ext4_has_feature_64bit(sb))
        ei->i_file_acl |= (u64)le16_to_cpu(raw_inode->l_i_file_acl_high) << 32;
    inode->i_size = ext4_isize(sb, raw_inode);
    if (inode->i_size < 0) {
        __ext4_error_inode(inode, function, line, 0, EUCLEAN, "iget: bad i_size value: %lld",
                           (long long)inode->i_size);
        ret = -EUCLEAN;
        goto bad_inode;
    }
    if (!ext4_has_feature_dir_index(sb) && ext4_has_metadata_csum(sb) &&
        ext4_test_inode_flag(inode, EXT4_INODE_INDEX)) {
        __ext4_error_inode(inode, function, line, 0, EUCLEAN,
                           "iget: Dir with htree data on filesystem without dir_index feature.");
        ret = -EUCLEAN;
        goto bad_inode;
    }
    ei->i_disksize = inode->i_size;
    inode->i_generation = le32_to_cpu(raw_inode->i_generation);
    ei->i_block_group = iloc.block_group;
    ei->i_last_alloc_group = ~0u;
    for (int block = 0; block < EXT4_N_BLOCKS; block++)
        ei->i_data[block] = raw_inode->i_block[block];
    INIT_LIST_HEAD(&ei->i_orphan);

    if (EXT4_INODE_SIZE(inode->i_sb) > EXT4_GOOD_OLD_INODE_SIZE) {
        if (ei->i_extra_isize == 0) {
            // An extra size of 0 with large inodes means the default.
            ei->i_extra_isize = sizeof(struct ext4_inode) - EXT4_GOOD_OLD_INODE_SIZE;
        } else if (EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize + sizeof(__le32) + 3 < (unsigned)EXT4_INODE_SIZE(sb) &&
                   *reinterpret_cast<__le32 *>(reinterpret_cast<char *>(raw_inode) + EXT4_GOOD_OLD_INODE_SIZE +
                                               ei->i_extra_isize) == cpu_to_le32(0xEA020000)) {
            ext4_set_inode_state(inode, EXT4_STATE_XATTR);
            ret = ext4_find_inline_data_nolock(inode);
            if (ret)
                goto bad_inode;
            if (ext4_has_inline_data(inode))
                ext4_set_inode_state(inode, EXT4_STATE_MAY_INLINE_DATA);
        } else {
            ei->i_inline_off = 0;
        }
    }

    inode_set_ctime_to_ts(inode, EXT4_INODE_GET_TIME(i_ctime, ei, raw_inode));
    inode->i_mtime = EXT4_INODE_GET_TIME(i_mtime, ei, raw_inode);
    inode->i_atime = EXT4_INODE_GET_TIME(i_atime, ei, raw_inode);
    if (EXT4_INODE_FITS(i_crtime, ei->i_extra_isize))
        ei->i_crtime = EXT4_INODE_GET_TIME(i_crtime, ei, raw_inode);
    else
        ei->i_crtime = {};
    if (!test_opt2(sb, EXT4_MOUNT2_HURD_COMPAT)) {
        u64 ivers = le32_to_cpu(raw_inode->l_i_version);
        if (EXT4_INODE_SIZE(sb) > EXT4_GOOD_OLD_INODE_SIZE && EXT4_INODE_FITS(i_version_hi, ei->i_extra_isize))
            ivers |= (u64)le32_to_cpu(raw_inode->i_version_hi) << 32;
        if (ei->i_flags & EXT4_EA_INODE_FL)
            atomic64_set(&inode->i_version, (s64)ivers);
        else
            atomic64_set(&inode->i_version, (s64)((ivers << 1) | 1));
    }

    ret = 0;
    if (ei->i_file_acl && !ext4_inode_block_valid(inode, ei->i_file_acl, 1)) {
        __ext4_error_inode(inode, function, line, 0, EUCLEAN, "iget: bad extended attribute block %llu",
                           (unsigned long long)ei->i_file_acl);
        ret = -EUCLEAN;
        goto bad_inode;
    } else if (!ext4_has_inline_data(inode) && !(sbi->s_mount_state & EXT4_FC_REPLAY)) {
        if (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode) ||
            (S_ISLNK(inode->i_mode) && !ext4_inode_is_fast_symlink(inode))) {
            if (ext4_test_inode_flag(inode, EXT4_INODE_EXTENTS))
                ret = ext4_ext_check_inode(inode);
            else
                ret = ext4_check_blockref(function, line, inode, ei->i_data, EXT4_NDIR_BLOCKS);
        }
    }
    if (ret)
        goto bad_inode;

    if (S_ISREG(inode->i_mode)) {
        inode->i_op = &ext4_file_inode_operations;
        inode->i_fop = &ext4_file_operations;
        ext4_set_aops(inode);
    } else if (S_ISDIR(inode->i_mode)) {
        inode->i_op = &ext4_dir_inode_operations;
        inode->i_fop = &ext4_dir_operations;
    } else if (S_ISLNK(inode->i_mode)) {
        if (IS_IMMUTABLE(inode) || IS_APPEND(inode)) {
            __ext4_error_inode(inode, function, line, 0, EUCLEAN,
                               "iget: immutable or append flags not allowed on symlinks");
            ret = -EUCLEAN;
            goto bad_inode;
        }
        if (inode->i_flags & S_ENCRYPTED) {
            inode->i_op = &ext4_encrypted_symlink_inode_operations;
        } else if (ext4_inode_is_fast_symlink(inode)) {
            inode->i_link = reinterpret_cast<char *>(ei->i_data);
            inode->i_op = &ext4_fast_symlink_inode_operations;
            loff_t end = inode->i_size < (loff_t)sizeof(ei->i_data) - 1 ? inode->i_size : sizeof(ei->i_data) - 1;
            inode->i_link[end] = '\0';
        } else {
            inode->i_op = &ext4_symlink_inode_operations;
        }
        inode->i_mapping->a_ops = &ext4_aops;
    } else if (S_ISCHR(inode->i_mode) || S_ISBLK(inode->i_mode) || S_ISFIFO(inode->i_mode) ||
               S_ISSOCK(inode->i_mode)) {
        inode->i_op = &ext4_special_inode_operations;
        if (raw_inode->i_block[0])
            init_special_inode(inode, inode->i_mode, MKDEV((le32_to_cpu(raw_inode->i_block[0]) >> 8) & 0xff, le32_to_cpu(raw_inode->i_block[0]) & 0xff));
        else
            init_special_inode(inode, inode->i_mode, new_decode_dev(le32_to_cpu(raw_inode->i_block[1])));
    } else if (ino == EXT4_BOOT_LOADER_INO) {
        make_bad_inode(inode);
    } else {
        __ext4_error_inode(inode, function, line, 0, EUCLEAN, "iget: bogus i_mode (%o)", inode->i_mode);
        ret = -EUCLEAN;
        goto bad_inode;
    }
    if ((inode->i_flags & S_CASEFOLD) && !ext4_has_feature_casefold(sb)) {
        __ext4_error_inode(inode, function, line, 0, EUCLEAN, "casefold flag without casefold feature");
        ret = -EUCLEAN;
        goto bad_inode;
    }
    if ((err_str = check_igot_inode(inode, flags)) != nullptr) {
        __ext4_error_inode(inode, function, line, 0, EUCLEAN, "%s", err_str);
        ret = -EUCLEAN;
        goto bad_inode;
    }

    brelse(iloc.bh);
    unlock_new_inode(inode);
    return inode;

bad_inode:
    brelse(iloc.bh);
    iget_failed(inode);
    return static_cast<struct inode *>(ERR_PTR(ret));
}

int ext4_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
                 unsigned int query_flags)
{
    struct inode *inode = d_inode(path->dentry);
    struct ext4_inode_info *ei = EXT4_I(inode);

    if ((request_mask & STATX_BTIME) && EXT4_INODE_FITS(i_crtime, ei->i_extra_isize)) {
        stat->result_mask |= STATX_BTIME;
        stat->btime = ei->i_crtime;
    }
    if ((request_mask & STATX_DIOALIGN) && S_ISREG(inode->i_mode)) {
        stat->result_mask |= STATX_DIOALIGN;
        if (!ext4_dio_alignment(inode)) {
            stat->dio_mem_align = 0;
            stat->dio_offset_align = 0;
        } else {
            struct block_device *bdev = inode->i_sb->s_bdev;
            struct request_queue *q = bdev_get_queue(bdev);
            stat->dio_mem_align = q ? queue_dma_alignment(q) + 1 : 512;
            stat->dio_offset_align = q ? bdev_logical_block_size(bdev) : 512;
        }
    }
    unsigned int flags = (unsigned int)ei->i_flags;
    if (flags & (1u << EXT4_INODE_APPEND))
        stat->attributes |= STATX_ATTR_APPEND;
    if (flags & (1u << EXT4_INODE_COMPR))
        stat->attributes |= STATX_ATTR_COMPRESSED;
    if (flags & (1u << EXT4_INODE_ENCRYPT))
        stat->attributes |= STATX_ATTR_ENCRYPTED;
    if (flags & (1u << EXT4_INODE_IMMUTABLE))
        stat->attributes |= STATX_ATTR_IMMUTABLE;
    if (flags & (1u << EXT4_INODE_NODUMP))
        stat->attributes |= STATX_ATTR_NODUMP;
    if (flags & (1u << EXT4_INODE_VERITY))
        stat->attributes |= STATX_ATTR_VERITY;
    stat->attributes_mask |= STATX_ATTR_APPEND | STATX_ATTR_COMPRESSED | STATX_ATTR_ENCRYPTED |
                             STATX_ATTR_IMMUTABLE | STATX_ATTR_NODUMP | STATX_ATTR_VERITY;
    generic_fillattr(idmap, request_mask, inode, stat);
    return 0;
}

static int ext4_file_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
                             unsigned int query_flags)
{
    struct inode *inode = d_inode(path->dentry);
    ext4_getattr(idmap, path, stat, request_mask, query_flags);
    if (unlikely(ext4_has_inline_data(inode)))
        stat->blocks += (stat->size + 511) >> 9;
    u64 delalloc_blocks = (u64)EXT4_I(inode)->i_reserved_data_blocks << EXT4_SB(inode->i_sb)->s_cluster_bits;
    stat->blocks += delalloc_blocks << (inode->i_sb->s_blocksize_bits - 9);
    return 0;
}

// Leaving memory: a read-only volume never frees inodes on disk, so an
// unlinked inode is only dropped here (orphan cleanup is the write side's).
void ext4_evict_inode(struct inode *inode)
{
    truncate_inode_pages_final(&inode->i_data);
    ext4_clear_inode_es(inode);
    clear_inode(inode);
}

// FIBMAP and the journal's block map: the disk block of a file block.
static sector_t ext4_bmap(struct address_space *mapping, sector_t block)
{
    struct inode *inode = mapping->host;
    if (ext4_has_inline_data(inode))
        return 0;
    struct ext4_map_blocks map;
    map.m_lblk = (ext4_lblk_t)block;
    map.m_len = 1;
    int ret = ext4_map_blocks(nullptr, inode, &map, 0);
    return ret > 0 && (map.m_flags & EXT4_MAP_MAPPED) ? (sector_t)map.m_pblk : 0;
}

const struct address_space_operations ext4_aops = {
    .read_folio = ext4_read_folio,
    .readahead = ext4_readahead,
    .bmap = ext4_bmap,
    .direct_IO = noop_direct_IO, // direct I/O goes through iomap; this slot lets O_DIRECT open
};

void ext4_set_aops(struct inode *inode) { inode->i_mapping->a_ops = &ext4_aops; }

const struct inode_operations ext4_file_inode_operations = {
    .get_inode_acl = ext4_get_acl,
    .getattr = ext4_file_getattr,
    .listxattr = ext4_listxattr,
};

const struct inode_operations ext4_special_inode_operations = {
    .get_inode_acl = ext4_get_acl,
    .getattr = ext4_getattr,
    .listxattr = ext4_listxattr,
};
