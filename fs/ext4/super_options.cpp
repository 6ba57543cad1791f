// Mount options: the parameter table, parsing into the mount context,
// the defaults from the superblock, applying, and showing them.
#include "ext4.h"
#include "super_context.h"
#include <norix/fs_parser.h>
#include <norix/seq_file.h>
#include <norix/printk.h>
#include <norix/string.h>
#include <norix/slab.h>
#include <norix/user_namespace.h>
#include <norix/cred.h>
#include <norix/kdev_t.h>
#include <norix/dcache.h>
#include <norix/namei.h>
#include <norix/fs_context.h>
#include <norix/mm.h>

enum {
    Opt_bsd_df, Opt_minix_df, Opt_grpid, Opt_nogrpid, Opt_resgid, Opt_resuid, Opt_sb, Opt_nouid32, Opt_debug,
    Opt_removed, Opt_user_xattr, Opt_acl, Opt_auto_da_alloc, Opt_noauto_da_alloc, Opt_noload, Opt_commit,
    Opt_min_batch_time, Opt_max_batch_time, Opt_journal_dev, Opt_journal_path, Opt_journal_checksum,
    Opt_nojournal_checksum, Opt_journal_async_commit, Opt_abort, Opt_data, Opt_data_err, Opt_usrjquota,
    Opt_grpjquota, Opt_jqfmt, Opt_quota, Opt_noquota, Opt_barrier, Opt_nobarrier, Opt_err, Opt_usrquota,
    Opt_grpquota, Opt_prjquota, Opt_dax, Opt_dax_type, Opt_stripe, Opt_delalloc, Opt_nodelalloc,
    Opt_warn_on_error, Opt_nowarn_on_error, Opt_mblk_io_submit, Opt_debug_want_extra_isize, Opt_block_validity,
    Opt_noblock_validity, Opt_inode_readahead_blks, Opt_journal_ioprio, Opt_dioread_nolock, Opt_dioread_lock,
    Opt_discard, Opt_nodiscard, Opt_init_itable, Opt_noinit_itable, Opt_max_dir_size_kb,
    Opt_test_dummy_encryption, Opt_inlinecrypt, Opt_nombcache, Opt_no_prefetch_block_bitmaps,
    Opt_mb_optimize_scan, Opt_errors,
};

static const struct constant_table ext4_param_errors[] = {
    {"continue", EXT4_MOUNT_ERRORS_CONT},
    {"panic", EXT4_MOUNT_ERRORS_PANIC},
    {"remount-ro", EXT4_MOUNT_ERRORS_RO},
    {}};

static const struct constant_table ext4_param_data[] = {
    {"journal", EXT4_MOUNT_JOURNAL_DATA},
    {"ordered", EXT4_MOUNT_ORDERED_DATA},
    {"writeback", EXT4_MOUNT_WRITEBACK_DATA},
    {}};

enum { Opt_data_err_abort = 1, Opt_data_err_ignore };
static const struct constant_table ext4_param_data_err[] = {
    {"abort", Opt_data_err_abort},
    {"ignore", Opt_data_err_ignore},
    {}};

static const struct constant_table ext4_param_jqfmt[] = {
    {"vfsold", 1},
    {"vfsv0", 2},
    {"vfsv1", 4},
    {}};

enum { Opt_dax_always = 1, Opt_dax_inode, Opt_dax_never };
static const struct constant_table ext4_param_dax[] = {
    {"always", Opt_dax_always},
    {"inode", Opt_dax_inode},
    {"never", Opt_dax_never},
    {}};

const struct fs_parameter_spec ext4_param_specs[] = {
    fsparam_flag("bsddf", Opt_bsd_df),
    fsparam_flag("minixdf", Opt_minix_df),
    fsparam_flag("grpid", Opt_grpid),
    fsparam_flag("bsdgroups", Opt_grpid),
    fsparam_flag("nogrpid", Opt_nogrpid),
    fsparam_flag("sysvgroups", Opt_nogrpid),
    fsparam_u32("resgid", Opt_resgid),
    fsparam_u32("resuid", Opt_resuid),
    fsparam_u32("sb", Opt_sb),
    fsparam_enum("errors", Opt_errors, ext4_param_errors),
    fsparam_flag("nouid32", Opt_nouid32),
    fsparam_flag("debug", Opt_debug),
    fsparam_flag("oldalloc", Opt_removed),
    fsparam_flag("orlov", Opt_removed),
    fsparam_flag("user_xattr", Opt_user_xattr),
    fsparam_flag("acl", Opt_acl),
    fsparam_flag("norecovery", Opt_noload),
    fsparam_flag("noload", Opt_noload),
    fsparam_flag("bh", Opt_removed),
    fsparam_flag("nobh", Opt_removed),
    fsparam_u32("commit", Opt_commit),
    fsparam_u32("min_batch_time", Opt_min_batch_time),
    fsparam_u32("max_batch_time", Opt_max_batch_time),
    fsparam_u32("journal_dev", Opt_journal_dev),
    fsparam_bdev("journal_path", Opt_journal_path),
    fsparam_flag("journal_checksum", Opt_journal_checksum),
    fsparam_flag("nojournal_checksum", Opt_nojournal_checksum),
    fsparam_flag("journal_async_commit", Opt_journal_async_commit),
    fsparam_flag("abort", Opt_abort),
    fsparam_enum("data", Opt_data, ext4_param_data),
    fsparam_enum("data_err", Opt_data_err, ext4_param_data_err),
    __fsparam(fs_param_is_string, "usrjquota", Opt_usrjquota, fs_param_can_be_empty, nullptr),
    __fsparam(fs_param_is_string, "grpjquota", Opt_grpjquota, fs_param_can_be_empty, nullptr),
    fsparam_enum("jqfmt", Opt_jqfmt, ext4_param_jqfmt),
    fsparam_flag("grpquota", Opt_grpquota),
    fsparam_flag("quota", Opt_quota),
    fsparam_flag("noquota", Opt_noquota),
    fsparam_flag("usrquota", Opt_usrquota),
    fsparam_flag("prjquota", Opt_prjquota),
    fsparam_flag("barrier", Opt_barrier),
    fsparam_u32("barrier", Opt_barrier),
    fsparam_flag("nobarrier", Opt_nobarrier),
    fsparam_flag("i_version", Opt_removed),
    fsparam_flag("dax", Opt_dax),
    fsparam_enum("dax", Opt_dax_type, ext4_param_dax),
    fsparam_u32("stripe", Opt_stripe),
    fsparam_flag("delalloc", Opt_delalloc),
    fsparam_flag("nodelalloc", Opt_nodelalloc),
    fsparam_flag("warn_on_error", Opt_warn_on_error),
    fsparam_flag("nowarn_on_error", Opt_nowarn_on_error),
    fsparam_u32("debug_want_extra_isize", Opt_debug_want_extra_isize),
    fsparam_flag("mblk_io_submit", Opt_removed),
    fsparam_flag("nomblk_io_submit", Opt_removed),
    fsparam_flag("block_validity", Opt_block_validity),
    fsparam_flag("noblock_validity", Opt_noblock_validity),
    fsparam_u32("inode_readahead_blks", Opt_inode_readahead_blks),
    fsparam_u32("journal_ioprio", Opt_journal_ioprio),
    fsparam_u32("auto_da_alloc", Opt_auto_da_alloc),
    fsparam_flag("auto_da_alloc", Opt_auto_da_alloc),
    fsparam_flag("noauto_da_alloc", Opt_noauto_da_alloc),
    fsparam_flag("dioread_nolock", Opt_dioread_nolock),
    fsparam_flag("nodioread_nolock", Opt_dioread_lock),
    fsparam_flag("dioread_lock", Opt_dioread_lock),
    fsparam_flag("discard", Opt_discard),
    fsparam_flag("nodiscard", Opt_nodiscard),
    fsparam_u32("init_itable", Opt_init_itable),
    fsparam_flag("init_itable", Opt_init_itable),
    fsparam_flag("noinit_itable", Opt_noinit_itable),
    fsparam_u32("max_dir_size_kb", Opt_max_dir_size_kb),
    fsparam_flag("test_dummy_encryption", Opt_test_dummy_encryption),
    fsparam_string("test_dummy_encryption", Opt_test_dummy_encryption),
    fsparam_flag("inlinecrypt", Opt_inlinecrypt),
    fsparam_flag("nombcache", Opt_nombcache),
    fsparam_flag("no_mbcache", Opt_nombcache),
    fsparam_flag("prefetch_block_bitmaps", Opt_removed),
    fsparam_flag("no_prefetch_block_bitmaps", Opt_no_prefetch_block_bitmaps),
    fsparam_s32("mb_optimize_scan", Opt_mb_optimize_scan),
    __fsparam(fs_param_is_string, "check", Opt_removed, 0, nullptr),
    fsparam_flag("nocheck", Opt_removed),
    fsparam_flag("reservation", Opt_removed),
    fsparam_flag("noreservation", Opt_removed),
    fsparam_u32("journal", Opt_removed),
    {}};

#define MOPT_SET 0x0001
#define MOPT_CLEAR 0x0002
#define MOPT_NOSUPPORT 0x0004
#define MOPT_EXPLICIT 0x0008
#define MOPT_NO_EXT2 0x0020
#define MOPT_NO_EXT3 0x0040
#define MOPT_EXT4_ONLY (MOPT_NO_EXT2 | MOPT_NO_EXT3)
#define MOPT_SKIP 0x0080
#define MOPT_2 0x0100


static const struct mount_opts {
    int token;
    unsigned int mount_opt;
    int flags;
} ext4_mount_opts[] = {
    {Opt_minix_df, EXT4_MOUNT_MINIX_DF, MOPT_SET},
    {Opt_bsd_df, EXT4_MOUNT_MINIX_DF, MOPT_CLEAR},
    {Opt_grpid, EXT4_MOUNT_GRPID, MOPT_SET},
    {Opt_nogrpid, EXT4_MOUNT_GRPID, MOPT_CLEAR},
    {Opt_block_validity, EXT4_MOUNT_BLOCK_VALIDITY, MOPT_SET},
    {Opt_noblock_validity, EXT4_MOUNT_BLOCK_VALIDITY, MOPT_CLEAR},
    {Opt_dioread_nolock, EXT4_MOUNT_DIOREAD_NOLOCK, MOPT_EXT4_ONLY | MOPT_SET},
    {Opt_dioread_lock, EXT4_MOUNT_DIOREAD_NOLOCK, MOPT_EXT4_ONLY | MOPT_CLEAR},
    {Opt_discard, EXT4_MOUNT_DISCARD, MOPT_SET},
    {Opt_nodiscard, EXT4_MOUNT_DISCARD, MOPT_CLEAR},
    {Opt_delalloc, EXT4_MOUNT_DELALLOC, MOPT_EXT4_ONLY | MOPT_SET | MOPT_EXPLICIT},
    {Opt_nodelalloc, EXT4_MOUNT_DELALLOC, MOPT_EXT4_ONLY | MOPT_CLEAR},
    {Opt_warn_on_error, EXT4_MOUNT_WARN_ON_ERROR, MOPT_SET},
    {Opt_nowarn_on_error, EXT4_MOUNT_WARN_ON_ERROR, MOPT_CLEAR},
    {Opt_commit, 0, MOPT_NO_EXT2},
    {Opt_nojournal_checksum, EXT4_MOUNT_JOURNAL_CHECKSUM, MOPT_EXT4_ONLY | MOPT_CLEAR},
    {Opt_journal_checksum, EXT4_MOUNT_JOURNAL_CHECKSUM, MOPT_EXT4_ONLY | MOPT_SET | MOPT_EXPLICIT},
    {Opt_journal_async_commit, (EXT4_MOUNT_JOURNAL_ASYNC_COMMIT | EXT4_MOUNT_JOURNAL_CHECKSUM),
     MOPT_EXT4_ONLY | MOPT_SET | MOPT_EXPLICIT},
    {Opt_noload, EXT4_MOUNT_NOLOAD, MOPT_NO_EXT2 | MOPT_SET},
    {Opt_data_err, EXT4_MOUNT_DATA_ERR_ABORT, MOPT_NO_EXT2},
    {Opt_barrier, EXT4_MOUNT_BARRIER, MOPT_SET},
    {Opt_nobarrier, EXT4_MOUNT_BARRIER, MOPT_CLEAR},
    {Opt_noauto_da_alloc, EXT4_MOUNT_NO_AUTO_DA_ALLOC, MOPT_SET},
    {Opt_auto_da_alloc, EXT4_MOUNT_NO_AUTO_DA_ALLOC, MOPT_CLEAR},
    {Opt_noinit_itable, EXT4_MOUNT_INIT_INODE_TABLE, MOPT_CLEAR},
    {Opt_dax_type, 0, MOPT_EXT4_ONLY},
    {Opt_journal_dev, 0, MOPT_NO_EXT2},
    {Opt_journal_path, 0, MOPT_NO_EXT2},
    {Opt_journal_ioprio, 0, MOPT_NO_EXT2},
    {Opt_data, 0, MOPT_NO_EXT2},
    {Opt_user_xattr, EXT4_MOUNT_XATTR_USER, MOPT_SET},
    {Opt_acl, EXT4_MOUNT_POSIX_ACL, MOPT_SET},
    {Opt_nouid32, EXT4_MOUNT_NO_UID32, MOPT_SET},
    {Opt_debug, EXT4_MOUNT_DEBUG, MOPT_SET},
    {Opt_quota, EXT4_MOUNT_QUOTA, MOPT_NOSUPPORT},
    {Opt_usrquota, EXT4_MOUNT_QUOTA, MOPT_NOSUPPORT},
    {Opt_grpquota, EXT4_MOUNT_QUOTA, MOPT_NOSUPPORT},
    {Opt_prjquota, EXT4_MOUNT_QUOTA, MOPT_NOSUPPORT},
    {Opt_noquota, EXT4_MOUNT_QUOTA, MOPT_NOSUPPORT},
    {Opt_usrjquota, 0, MOPT_NOSUPPORT},
    {Opt_grpjquota, 0, MOPT_NOSUPPORT},
    {Opt_jqfmt, 0, MOPT_NOSUPPORT},
    {Opt_nombcache, EXT4_MOUNT_NO_MBCACHE, MOPT_SET},
    {Opt_no_prefetch_block_bitmaps, EXT4_MOUNT_NO_PREFETCH_BLOCK_BITMAPS, MOPT_SET},
    {Opt_abort, EXT4_MOUNT2_ABORT, MOPT_SET | MOPT_2},
    {Opt_err, 0, 0},
};

static void ctx_set_mount_opt(struct ext4_fs_context *ctx, unsigned int bits, bool on)
{
    ctx->mask_s_mount_opt |= bits;
    if (on)
        ctx->vals_s_mount_opt |= bits;
    else
        ctx->vals_s_mount_opt &= ~bits;
}

static void ctx_set_mount_opt2(struct ext4_fs_context *ctx, unsigned int bits, bool on)
{
    ctx->mask_s_mount_opt2 |= bits;
    if (on)
        ctx->vals_s_mount_opt2 |= bits;
    else
        ctx->vals_s_mount_opt2 &= ~bits;
}

int ext4_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
    auto *ctx = static_cast<struct ext4_fs_context *>(fc->fs_private);
    struct fs_parse_result result;
    int token = fs_parse(fc, ext4_param_specs, param, &result);
    if (token < 0)
        return token;

    const struct mount_opts *m;
    for (m = ext4_mount_opts; m->token != Opt_err; m++)
        if (token == m->token)
            break;
    ctx->opt_flags |= m->flags;
    if (m->flags & MOPT_EXPLICIT) {
        if (m->mount_opt & EXT4_MOUNT_DELALLOC)
            ctx_set_mount_opt2(ctx, EXT4_MOUNT2_EXPLICIT_DELALLOC, true);
        else if (m->mount_opt & EXT4_MOUNT_JOURNAL_CHECKSUM)
            ctx_set_mount_opt2(ctx, EXT4_MOUNT2_EXPLICIT_JOURNAL_CHECKSUM, true);
        else
            return -EINVAL;
    }
    if (m->flags & MOPT_NOSUPPORT) {
        printk(KERN_ERR "EXT4-fs: %s option not supported\n", param->key);
        return 0;
    }

    switch (token) {
    case Opt_removed:
        printk(KERN_WARNING "EXT4-fs: Ignoring removed %s option\n", param->key);
        return 0;
    case Opt_inlinecrypt:
        printk(KERN_ERR "EXT4-fs: inline encryption not supported\n");
        return 0;
    case Opt_errors:
        ctx_set_mount_opt(ctx, EXT4_MOUNT_ERRORS_MASK, false);
        ctx_set_mount_opt(ctx, result.uint_32, true);
        return 0;
    case Opt_sb:
        if (fc->purpose == FS_CONTEXT_FOR_RECONFIGURE) {
            printk(KERN_WARNING "EXT4-fs: Ignoring %s option on remount\n", param->key);
            return 0;
        }
        ctx->s_sb_block = result.uint_32;
        ctx->given |= EXT4_GIVEN_s_sb_block;
        return 0;
    case Opt_commit:
        if (result.uint_32 == 0)
            result.uint_32 = 5;
        else if (result.uint_32 > INT_MAX / HZ) {
            printk(KERN_ERR "EXT4-fs: Invalid commit interval %d, must be smaller than %d\n", result.uint_32,
                   INT_MAX / HZ);
            return -EINVAL;
        }
        ctx->s_commit_interval = HZ * result.uint_32;
        ctx->given |= EXT4_GIVEN_s_commit_interval;
        return 0;
    case Opt_min_batch_time:
        ctx->s_min_batch_time = result.uint_32;
        ctx->given |= EXT4_GIVEN_s_min_batch_time;
        return 0;
    case Opt_max_batch_time:
        ctx->s_max_batch_time = result.uint_32;
        ctx->given |= EXT4_GIVEN_s_max_batch_time;
        return 0;
    case Opt_inode_readahead_blks:
        if (result.uint_32 && (result.uint_32 > (1 << 30) || (result.uint_32 & (result.uint_32 - 1)))) {
            printk(KERN_ERR "EXT4-fs: EXT4-fs: inode_readahead_blks must be 0 or a power of 2 smaller than 2^31\n");
            return -EINVAL;
        }
        ctx->s_inode_readahead_blks = result.uint_32;
        ctx->given |= EXT4_GIVEN_s_inode_readahead_blks;
        return 0;
    case Opt_stripe:
        ctx->s_stripe = result.uint_32;
        ctx->given |= EXT4_GIVEN_s_stripe;
        return 0;
    case Opt_resuid: {
        kuid_t uid = make_kuid(current_user_ns(), result.uint_32);
        if (!uid_valid(uid)) {
            printk(KERN_ERR "EXT4-fs: Invalid uid value %d\n", result.uint_32);
            return -EINVAL;
        }
        ctx->s_resuid = __kuid_val(uid);
        ctx->given |= EXT4_GIVEN_s_resuid;
        return 0;
    }
    case Opt_resgid: {
        kgid_t gid = make_kgid(current_user_ns(), result.uint_32);
        if (!gid_valid(gid)) {
            printk(KERN_ERR "EXT4-fs: Invalid gid value %d\n", result.uint_32);
            return -EINVAL;
        }
        ctx->s_resgid = __kgid_val(gid);
        ctx->given |= EXT4_GIVEN_s_resgid;
        return 0;
    }
    case Opt_journal_dev:
        if (fc->purpose == FS_CONTEXT_FOR_RECONFIGURE) {
            printk(KERN_ERR "EXT4-fs: Cannot specify journal on remount\n");
            return -EINVAL;
        }
        ctx->journal_devnum = new_decode_dev(result.uint_32);
        ctx->given |= EXT4_GIVEN_JOURNAL_DEV;
        return 0;
    case Opt_journal_path: {
        if (fc->purpose == FS_CONTEXT_FOR_RECONFIGURE) {
            printk(KERN_ERR "EXT4-fs: Cannot specify journal on remount\n");
            return -EINVAL;
        }
        struct path path;
        if (!param->string || kern_path(param->string, LOOKUP_FOLLOW, &path)) {
            printk(KERN_ERR "EXT4-fs: error: could not find journal device path\n");
            return -EINVAL;
        }
        ctx->journal_devnum = d_inode(path.dentry)->i_rdev;
        ctx->given |= EXT4_GIVEN_JOURNAL_DEV;
        path_put(&path);
        return 0;
    }
    case Opt_journal_ioprio:
        if (result.uint_32 > 7) {
            printk(KERN_ERR "EXT4-fs: Invalid journal IO priority (must be 0-7)\n");
            return -EINVAL;
        }
        ctx->journal_ioprio = (2 << 13) | result.uint_32;
        ctx->given |= EXT4_GIVEN_JOURNAL_IOPRIO;
        return 0;
    case Opt_max_dir_size_kb:
        ctx->s_max_dir_size_kb = result.uint_32;
        ctx->given |= EXT4_GIVEN_s_max_dir_size_kb;
        return 0;
    case Opt_init_itable:
        ctx_set_mount_opt(ctx, EXT4_MOUNT_INIT_INODE_TABLE, true);
        ctx->s_li_wait_mult = param->type == fs_value_is_flag ? 10 : result.uint_32;
        ctx->given |= EXT4_GIVEN_s_li_wait_mult;
        return 0;
    case Opt_debug_want_extra_isize:
        if ((result.uint_32 & 1) || result.uint_32 < 4) {
            printk(KERN_ERR "EXT4-fs: Invalid want_extra_isize %d\n", result.uint_32);
            return -EINVAL;
        }
        ctx->s_want_extra_isize = result.uint_32;
        ctx->given |= EXT4_GIVEN_s_want_extra_isize;
        return 0;
    case Opt_data:
        ctx_set_mount_opt(ctx, EXT4_MOUNT_DATA_FLAGS, false);
        ctx_set_mount_opt(ctx, result.uint_32, true);
        ctx->given |= EXT4_GIVEN_DATAJ;
        return 0;
    case Opt_data_err:
        ctx_set_mount_opt(ctx, EXT4_MOUNT_DATA_ERR_ABORT, result.uint_32 == Opt_data_err_abort);
        return 0;
    case Opt_barrier:
        if (param->type == fs_value_is_flag)
            result.uint_32 = 1;
        ctx_set_mount_opt(ctx, EXT4_MOUNT_BARRIER, result.uint_32 != 0);
        return 0;
    case Opt_auto_da_alloc:
        if (param->type == fs_value_is_flag)
            result.uint_32 = 1;
        ctx_set_mount_opt(ctx, EXT4_MOUNT_NO_AUTO_DA_ALLOC, result.uint_32 == 0);
        return 0;
    case Opt_dax:
    case Opt_dax_type:
        printk(KERN_INFO "EXT4-fs: dax option not supported\n");
        return -EINVAL;
    case Opt_test_dummy_encryption:
        printk(KERN_WARNING "EXT4-fs: test_dummy_encryption option not supported\n");
        return -EINVAL;
    case Opt_mb_optimize_scan:
        if (result.int_32 != 0 && result.int_32 != 1) {
            printk(KERN_WARNING "EXT4-fs: mb_optimize_scan should be set to 0 or 1.\n");
            return -EINVAL;
        }
        ctx->mb_optimize_scan = result.int_32;
        ctx_set_mount_opt2(ctx, EXT4_MOUNT2_MB_OPTIMIZE_SCAN, result.int_32 == 1);
        ctx->given |= EXT4_GIVEN_mb_optimize_scan;
        return 0;
    }
    if (!(m->flags & (MOPT_SET | MOPT_CLEAR))) {
        printk(KERN_WARNING "EXT4-fs: buggy handling of option %s\n", param->key);
        WARN_ON(1);
        return -EINVAL;
    }
    if (m->flags & MOPT_2)
        ctx_set_mount_opt2(ctx, m->mount_opt, !(m->flags & MOPT_CLEAR));
    else
        ctx_set_mount_opt(ctx, m->mount_opt, !(m->flags & MOPT_CLEAR));
    return 0;
}

void ext4_set_def_opts(struct super_block *sb, struct ext4_super_block *es)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    unsigned long def_mount_opts = le32_to_cpu(es->s_default_mount_opts);

    sbi->s_mount_opt = 0;
    sbi->s_mount_opt2 = 0;
    sbi->s_mount_opt |= EXT4_MOUNT_INIT_INODE_TABLE;
    if (def_mount_opts & EXT4_DEFM_DEBUG)
        sbi->s_mount_opt |= EXT4_MOUNT_DEBUG;
    if (def_mount_opts & EXT4_DEFM_BSDGROUPS)
        sbi->s_mount_opt |= EXT4_MOUNT_GRPID;
    if (def_mount_opts & EXT4_DEFM_UID16)
        sbi->s_mount_opt |= EXT4_MOUNT_NO_UID32;
    // Attributes and ACLs are always on in this build.
    sbi->s_mount_opt |= EXT4_MOUNT_XATTR_USER | EXT4_MOUNT_POSIX_ACL;
    if (ext4_has_feature_fast_commit(sb))
        sbi->s_mount_opt2 |= EXT4_MOUNT2_JOURNAL_FAST_COMMIT;
    if (ext4_has_feature_metadata_csum(sb))
        sbi->s_mount_opt |= EXT4_MOUNT_JOURNAL_CHECKSUM;
    if (ext4_has_feature_journal(sb)) {
        switch (def_mount_opts & EXT4_DEFM_JMODE) {
        case EXT4_DEFM_JMODE_DATA:
            sbi->s_mount_opt |= EXT4_MOUNT_JOURNAL_DATA;
            break;
        case EXT4_DEFM_JMODE_ORDERED:
            sbi->s_mount_opt |= EXT4_MOUNT_ORDERED_DATA;
            break;
        case EXT4_DEFM_JMODE_WBACK:
            sbi->s_mount_opt |= EXT4_MOUNT_WRITEBACK_DATA;
            break;
        }
    }
    if (le16_to_cpu(es->s_errors) == EXT4_ERRORS_PANIC)
        sbi->s_mount_opt |= EXT4_MOUNT_ERRORS_PANIC;
    else if (le16_to_cpu(es->s_errors) == EXT4_ERRORS_CONTINUE)
        sbi->s_mount_opt |= EXT4_MOUNT_ERRORS_CONT;
    else
        sbi->s_mount_opt |= EXT4_MOUNT_ERRORS_RO;
    sbi->s_mount_opt |= EXT4_MOUNT_BLOCK_VALIDITY;
    if (def_mount_opts & EXT4_DEFM_DISCARD)
        sbi->s_mount_opt |= EXT4_MOUNT_DISCARD;
    if (!(def_mount_opts & EXT4_DEFM_NOBARRIER))
        sbi->s_mount_opt |= EXT4_MOUNT_BARRIER;
    // ext2 and ext3 keep their allocation behaviour: no delayed allocation.
    if (!(def_mount_opts & EXT4_DEFM_NODELALLOC) && sb->s_type == &ext4_fs_type)
        sbi->s_mount_opt |= EXT4_MOUNT_DELALLOC;
    if (sb->s_blocksize == PAGE_SIZE)
        sbi->s_mount_opt |= EXT4_MOUNT_DIOREAD_NOLOCK;
}

int ext4_check_opt_consistency(struct fs_context *fc, struct super_block *sb)
{
    auto *ctx = static_cast<struct ext4_fs_context *>(fc->fs_private);
    const bool is_ext2 = sb->s_type == &ext2_fs_type, is_ext3 = sb->s_type == &ext3_fs_type;
    if ((ctx->opt_flags & MOPT_NO_EXT2) && is_ext2) {
        printk(KERN_ERR "EXT4-fs: Mount option(s) incompatible with ext2\n");
        return -EINVAL;
    }
    if ((ctx->opt_flags & MOPT_NO_EXT3) && is_ext3) {
        printk(KERN_ERR "EXT4-fs: Mount option(s) incompatible with ext3\n");
        return -EINVAL;
    }
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    // Before the superblock is read the inode size is unknown: the mount
    // checks the wanted size itself once it is.
    if ((ctx->given & EXT4_GIVEN_s_want_extra_isize) && sbi && sbi->s_es &&
        ctx->s_want_extra_isize > (unsigned int)(sbi->s_inode_size - EXT4_GOOD_OLD_INODE_SIZE)) {
        printk(KERN_ERR "EXT4-fs: Invalid want_extra_isize %d\n", ctx->s_want_extra_isize);
        return -EINVAL;
    }
    if ((ctx->mask_s_mount_opt & ctx->vals_s_mount_opt & EXT4_MOUNT_DIOREAD_NOLOCK) && sb->s_blocksize &&
        sb->s_blocksize < PAGE_SIZE)
        printk(KERN_WARNING "EXT4-fs: Warning: mounting with an experimental mount option 'dioread_nolock' for "
                            "blocksize < PAGE_SIZE\n");
    if (fc->purpose == FS_CONTEXT_FOR_RECONFIGURE && (ctx->given & EXT4_GIVEN_DATAJ) && sbi) {
        if (!sbi->s_journal) {
            printk(KERN_WARNING "EXT4-fs: Remounting file system with no journal so ignoring journalled data "
                                "option\n");
            ctx_set_mount_opt(ctx, EXT4_MOUNT_DATA_FLAGS, false);
        } else if ((ctx->vals_s_mount_opt & EXT4_MOUNT_DATA_FLAGS) != (sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS)) {
            printk(KERN_ERR "EXT4-fs: Cannot change data mode on remount\n");
            return -EINVAL;
        }
    }
    return 0;
}

void ext4_apply_options(struct fs_context *fc, struct super_block *sb)
{
    auto *ctx = static_cast<struct ext4_fs_context *>(fc->fs_private);
    struct ext4_sb_info *sbi = EXT4_SB(sb);

    sbi->s_mount_opt &= ~ctx->mask_s_mount_opt;
    sbi->s_mount_opt |= ctx->vals_s_mount_opt;
    sbi->s_mount_opt2 &= ~ctx->mask_s_mount_opt2;
    sbi->s_mount_opt2 |= ctx->vals_s_mount_opt2;
    if (ctx->given & EXT4_GIVEN_s_commit_interval)
        sbi->s_commit_interval = ctx->s_commit_interval;
    if (ctx->given & EXT4_GIVEN_s_min_batch_time)
        sbi->s_min_batch_time = ctx->s_min_batch_time;
    if (ctx->given & EXT4_GIVEN_s_max_batch_time)
        sbi->s_max_batch_time = ctx->s_max_batch_time;
    if (ctx->given & EXT4_GIVEN_s_inode_readahead_blks)
        sbi->s_inode_readahead_blks = ctx->s_inode_readahead_blks;
    if (ctx->given & EXT4_GIVEN_s_stripe)
        sbi->s_stripe = ctx->s_stripe;
    if (ctx->given & EXT4_GIVEN_s_li_wait_mult)
        sbi->s_li_wait_mult = ctx->s_li_wait_mult;
    if (ctx->given & EXT4_GIVEN_s_want_extra_isize)
        sbi->s_want_extra_isize = ctx->s_want_extra_isize;
    if (ctx->given & EXT4_GIVEN_s_max_dir_size_kb)
        sbi->s_max_dir_size_kb = ctx->s_max_dir_size_kb;
    if (ctx->given & EXT4_GIVEN_s_resuid)
        sbi->s_resuid = KUIDT_INIT(ctx->s_resuid);
    if (ctx->given & EXT4_GIVEN_s_resgid)
        sbi->s_resgid = KGIDT_INIT(ctx->s_resgid);
    sb->s_flags = (sb->s_flags & ~ctx->mask_s_flags) | ctx->vals_s_flags;
}

// Options stored in the volume, parsed as if given first.
int parse_apply_sb_mount_options(struct super_block *sb, struct fs_context *mount_fc)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    char s_mount_opts[65];
    if (!sbi->s_es->s_mount_opts[0])
        return 0;
    memcpy(s_mount_opts, sbi->s_es->s_mount_opts, 64);
    s_mount_opts[64] = '\0';

    struct ext4_fs_context s_ctx = {};
    struct fs_context fc = {};
    fc.fs_private = &s_ctx;
    fc.log = mount_fc->log;
    char *opts = s_mount_opts, *opt;
    int ret = 0;
    while ((opt = strsep(&opts, ",")) != nullptr) {
        if (!*opt)
            continue;
        struct fs_parameter param = {};
        char *value = strchr(opt, '=');
        if (value) {
            *value++ = '\0';
            param.type = fs_value_is_string;
            param.string = value;
            param.size = strlen(value);
        } else {
            param.type = fs_value_is_flag;
        }
        param.key = opt;
        ret = ext4_parse_param(&fc, &param);
        if (ret < 0)
            break;
    }
    if (ret < 0 || ext4_check_opt_consistency(&fc, sb) < 0) {
        // The split copy is cut at the commas: show the stored string.
        ext4_msg(sb, KERN_WARNING, "failed to parse options in superblock: %.*s", 64,
                 reinterpret_cast<const char *>(sbi->s_es->s_mount_opts));
        return 0;
    }
    ext4_apply_options(&fc, sb);
    return 0;
}

// Options that differ from the defaults, for /proc/mounts.
int _ext4_show_options(struct seq_file *seq, struct super_block *sb, int nodefs)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    struct ext4_super_block *es = sbi->s_es;
    const int def_errors = nodefs ? -1 : (int)(sbi->s_def_mount_opt & EXT4_MOUNT_ERRORS_MASK);
    const char *sep = nodefs ? "\n" : ",";
#define SEQ_OPTS_PUTS(str) seq_printf(seq, "%s" str, sep)
#define SEQ_OPTS_PRINT(str, arg) seq_printf(seq, "%s" str, sep, arg)

    if (sbi->s_sb_block != 1)
        SEQ_OPTS_PRINT("sb=%llu", (unsigned long long)sbi->s_sb_block);
    for (const struct mount_opts *m = ext4_mount_opts; m->token != Opt_err; m++) {
        if (((m->flags & (MOPT_SET | MOPT_CLEAR)) == 0) || (m->flags & (MOPT_SKIP | MOPT_NOSUPPORT | MOPT_2)))
            continue;
        if (!nodefs && !(m->mount_opt & (sbi->s_mount_opt ^ sbi->s_def_mount_opt)))
            continue;
        const bool set = (sbi->s_mount_opt & m->mount_opt) == m->mount_opt;
        if ((m->flags & MOPT_CLEAR) ? set : !set)
            continue;
        for (const struct fs_parameter_spec *p = ext4_param_specs; p->name; p++)
            if (p->opt == m->token && p->type == nullptr) {
                SEQ_OPTS_PRINT("%s", p->name);
                break;
            }
    }
    if (nodefs || !uid_eq(sbi->s_resuid, make_kuid(&init_user_ns, 0)) ||
        le16_to_cpu(es->s_def_resuid) != 0)
        SEQ_OPTS_PRINT("resuid=%u", from_kuid_munged(&init_user_ns, sbi->s_resuid));
    if (nodefs || !gid_eq(sbi->s_resgid, make_kgid(&init_user_ns, 0)) ||
        le16_to_cpu(es->s_def_resgid) != 0)
        SEQ_OPTS_PRINT("resgid=%u", from_kgid_munged(&init_user_ns, sbi->s_resgid));
    int def = (int)(sbi->s_mount_opt & EXT4_MOUNT_ERRORS_MASK);
    if (test_opt(sb, EXT4_MOUNT_ERRORS_RO) && def_errors != EXT4_MOUNT_ERRORS_RO)
        SEQ_OPTS_PUTS("errors=remount-ro");
    if (test_opt(sb, EXT4_MOUNT_ERRORS_CONT) && def_errors != EXT4_MOUNT_ERRORS_CONT)
        SEQ_OPTS_PUTS("errors=continue");
    if (test_opt(sb, EXT4_MOUNT_ERRORS_PANIC) && def_errors != EXT4_MOUNT_ERRORS_PANIC)
        SEQ_OPTS_PUTS("errors=panic");
    (void)def;
    if (nodefs || sbi->s_commit_interval != 5 * HZ)
        SEQ_OPTS_PRINT("commit=%lu", sbi->s_commit_interval / HZ);
    if (nodefs || sbi->s_min_batch_time != 0)
        SEQ_OPTS_PRINT("min_batch_time=%u", sbi->s_min_batch_time);
    if (nodefs || sbi->s_max_batch_time != 15000)
        SEQ_OPTS_PRINT("max_batch_time=%u", sbi->s_max_batch_time);
    if (nodefs || sbi->s_stripe)
        SEQ_OPTS_PRINT("stripe=%lu", sbi->s_stripe);
    if (nodefs || ((sbi->s_mount_opt ^ sbi->s_def_mount_opt) & EXT4_MOUNT_DATA_FLAGS)) {
        const unsigned data = sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS;
        if (data == EXT4_MOUNT_JOURNAL_DATA)
            SEQ_OPTS_PUTS("data=journal");
        else if (data == EXT4_MOUNT_ORDERED_DATA)
            SEQ_OPTS_PUTS("data=ordered");
        else if (data == EXT4_MOUNT_WRITEBACK_DATA)
            SEQ_OPTS_PUTS("data=writeback");
    }
    if (nodefs || sbi->s_inode_readahead_blks != 32)
        SEQ_OPTS_PRINT("inode_readahead_blks=%u", sbi->s_inode_readahead_blks);
    if (test_opt(sb, EXT4_MOUNT_INIT_INODE_TABLE) && (nodefs || sbi->s_li_wait_mult != 10))
        SEQ_OPTS_PRINT("init_itable=%u", sbi->s_li_wait_mult);
    if (nodefs || sbi->s_max_dir_size_kb)
        SEQ_OPTS_PRINT("max_dir_size_kb=%u", sbi->s_max_dir_size_kb);
    if (test_opt(sb, EXT4_MOUNT_DATA_ERR_ABORT))
        SEQ_OPTS_PUTS("data_err=abort");
    const bool optimize_scan = sbi->s_mount_opt2 & EXT4_MOUNT2_MB_OPTIMIZE_SCAN;
    if (sbi->s_groups_count >= 16 && !optimize_scan)
        SEQ_OPTS_PUTS("mb_optimize_scan=0");
    else if (sbi->s_groups_count < 16 && optimize_scan)
        SEQ_OPTS_PUTS("mb_optimize_scan=1");
#undef SEQ_OPTS_PUTS
#undef SEQ_OPTS_PRINT
    return 0;
}

int ext4_show_options(struct seq_file *seq, struct dentry *root) { return _ext4_show_options(seq, root->d_sb, 0); }

// /proc/fs/ext4/<dev>/options: the access mode, then every option, one a line.
int ext4_seq_options_show(struct seq_file *seq, void *offset)
{
    struct super_block *sb = static_cast<struct super_block *>(seq->private_);
    seq_puts(seq, sb_rdonly(sb) ? "ro" : "rw");
    int rc = _ext4_show_options(seq, sb, 1);
    seq_putc(seq, '\n');
    return rc;
}
