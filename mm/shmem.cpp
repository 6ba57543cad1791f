// tmpfs superblocks: mount options, remount, inode allocation with its
// inode-space budget and numbering, statfs, and the internal mount on
// which the kernel makes its unlinked files.
#include <norix/shmem_fs.h>
#include <norix/fs_context.h>
#include <norix/fs_parser.h>
#include <norix/cmdline.h>
#include <norix/mount.h>
#include <norix/mnt_idmapping.h>
#include <norix/user_namespace.h>
#include <norix/capability.h>
#include <norix/cred.h>
#include <norix/pagemap.h>
#include <norix/percpu.h>
#include <norix/random.h>
#include <norix/uuid.h>
#include <norix/slab.h>
#include <norix/printk.h>
#include <norix/err.h>
#include <norix/init.h>
#include <norix/math64.h>
#include <norix/ctype.h>
#include <norix/seq_file.h>

struct vfsmount *shm_mnt;
static struct kmem_cache *shmem_inode_cachep;

static unsigned long shmem_default_max_blocks(void) { return totalram_pages() / 2; }

static unsigned long shmem_default_max_inodes(void)
{
    unsigned long nr_pages = totalram_pages();
    unsigned long lowmem = nr_pages - totalhigh_pages();
    unsigned long n = lowmem < nr_pages / 2 ? lowmem : nr_pages / 2;
    return n < SHMEM_MAX_INODES ? n : SHMEM_MAX_INODES;
}

// Inode numbers and inode space.

int shmem_reserve_inode(struct super_block *sb, ino_t *inop)
{
    struct shmem_sb_info *sbinfo = SHMEM_SB(sb);

    if (!(sb->s_flags & SB_KERNMOUNT)) {
        raw_spin_lock(&sbinfo->stat_lock);
        if (sbinfo->max_inodes) {
            if (sbinfo->free_ispace < BOGO_INODE_SIZE) {
                raw_spin_unlock(&sbinfo->stat_lock);
                return -ENOSPC;
            }
            sbinfo->free_ispace -= BOGO_INODE_SIZE;
        }
        if (inop) {
            ino_t ino = sbinfo->next_ino++;
            if (unlikely(ino == 0))
                ino = sbinfo->next_ino++;
            *inop = ino;
        }
        raw_spin_unlock(&sbinfo->stat_lock);
    } else if (inop) {
        // Kernel-internal mounts hand numbers out per CPU, a batch of
        // 1,024 at a time, so creating their files takes no shared lock.
        ino_t *next_ino = get_cpu_ptr(sbinfo->ino_batch);
        ino_t ino = *next_ino;
        if (unlikely(ino % 1024 == 0)) {
            raw_spin_lock(&sbinfo->stat_lock);
            ino = sbinfo->next_ino;
            sbinfo->next_ino += 1024;
            raw_spin_unlock(&sbinfo->stat_lock);
            if (unlikely(ino == 0))
                ino++;
        }
        *inop = ino;
        *next_ino = ++ino;
        put_cpu_ptr(sbinfo->ino_batch);
    }
    return 0;
}

void shmem_free_inode(struct super_block *sb, size_t freed_ispace)
{
    struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
    if (sbinfo->max_inodes) {
        raw_spin_lock(&sbinfo->stat_lock);
        sbinfo->free_ispace += BOGO_INODE_SIZE + freed_ispace;
        raw_spin_unlock(&sbinfo->stat_lock);
    }
}

struct inode *__shmem_get_inode(struct mnt_idmap *idmap, struct super_block *sb, struct inode *dir, umode_t mode,
                                dev_t dev, unsigned long flags)
{
    struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
    ino_t ino;
    int err = shmem_reserve_inode(sb, &ino);
    if (err)
        return (struct inode *)ERR_PTR(err);

    struct inode *inode = new_inode(sb);
    if (!inode) {
        shmem_free_inode(sb, 0);
        return (struct inode *)ERR_PTR(-ENOSPC);
    }

    inode->i_ino = ino;
    inode_init_owner(idmap, inode, dir, mode);
    inode->i_blocks = 0;
    simple_inode_init_ts(inode);
    inode->i_generation = get_random_u32();

    struct shmem_inode_info *info = SHMEM_I(inode);
    memset(info, 0, offsetof(struct shmem_inode_info, vfs_inode));
    spin_lock_init(&info->lock);
    atomic_set(&info->stop_eviction, 0);
    info->seals = F_SEAL_SEAL;
    info->flags = flags & VM_NORESERVE;
    info->i_crtime = inode->i_mtime;
    if (dir) {
        info->fsflags = SHMEM_I(dir)->fsflags & SHMEM_FL_INHERITED;
        if (info->fsflags & FS_NOATIME_FL)
            inode->i_flags |= S_NOATIME;
    }
    INIT_LIST_HEAD(&info->shrinklist);
    INIT_LIST_HEAD(&info->swaplist);
    if (sbinfo->noswap)
        mapping_set_unevictable(inode->i_mapping);
    inode->i_acl = inode->i_default_acl = nullptr;
    mapping_set_gfp_mask(inode->i_mapping, GFP_HIGHUSER_MOVABLE);

    switch (mode & S_IFMT) {
    default:
        inode->i_op = &shmem_special_inode_operations;
        init_special_inode(inode, mode, dev);
        break;
    case S_IFREG:
        inode->i_mapping->a_ops = &shmem_aops;
        inode->i_op = &shmem_inode_operations;
        inode->i_fop = &shmem_file_operations;
        break;
    case S_IFDIR:
        inc_nlink(inode);
        // Some things misbehave if size == 0 on a directory.
        inode->i_size = 2 * BOGO_DIRENT_SIZE;
        inode->i_op = &shmem_dir_inode_operations;
        inode->i_fop = &simple_offset_dir_operations;
        simple_offset_init(&info->dir_offsets);
        break;
    case S_IFLNK:
        break;
    }
    return inode;
}

static struct inode *shmem_alloc_inode(struct super_block *sb)
{
    auto *info = (struct shmem_inode_info *)kmem_cache_alloc(shmem_inode_cachep, GFP_KERNEL);
    if (!info)
        return nullptr;
    return &info->vfs_inode;
}

static void shmem_destroy_inode(struct inode *inode)
{
    if (S_ISDIR(inode->i_mode))
        simple_offset_destroy(&SHMEM_I(inode)->dir_offsets);
}

static void shmem_free_in_core_inode(struct inode *inode)
{
    struct shmem_inode_info *info = SHMEM_I(inode);
    if (S_ISLNK(inode->i_mode))
        kfree(info->link);
    kmem_cache_free(shmem_inode_cachep, info);
}

static void shmem_init_inode(void *foo)
{
    struct shmem_inode_info *info = (struct shmem_inode_info *)foo;
    inode_init_once(&info->vfs_inode);
}

int shmem_statfs(struct dentry *dentry, struct kstatfs *buf)
{
    struct shmem_sb_info *sbinfo = SHMEM_SB(dentry->d_sb);

    buf->f_type = TMPFS_MAGIC;
    buf->f_bsize = PAGE_SIZE;
    buf->f_namelen = NAME_MAX;
    if (sbinfo->max_blocks) {
        buf->f_blocks = sbinfo->max_blocks;
        buf->f_bavail = buf->f_bfree = sbinfo->max_blocks - percpu_counter_sum(&sbinfo->used_blocks);
    }
    if (sbinfo->max_inodes) {
        buf->f_files = sbinfo->max_inodes;
        buf->f_ffree = sbinfo->free_ispace / BOGO_INODE_SIZE;
    }
    const u8 *u = dentry->d_sb->s_uuid;
    u32 w[4];
    memcpy(w, u, sizeof(w));
    buf->f_fsid.val[0] = (int)(w[0] ^ w[2]);
    buf->f_fsid.val[1] = (int)(w[1] ^ w[3]);
    return 0;
}

// Mount options that differ from the defaults, for the mount records.
static int shmem_show_options(struct seq_file *seq, struct dentry *root)
{
    struct shmem_sb_info *sbinfo = SHMEM_SB(root->d_sb);

    if (sbinfo->max_blocks != shmem_default_max_blocks())
        seq_printf(seq, ",size=%luk", sbinfo->max_blocks << (PAGE_SHIFT - 10));
    if (sbinfo->max_inodes != shmem_default_max_inodes())
        seq_printf(seq, ",nr_inodes=%lu", sbinfo->max_inodes);
    if (sbinfo->mode != (0777 | S_ISVTX))
        seq_printf(seq, ",mode=%03ho", sbinfo->mode);
    // Ids unmappable in the initial namespace show as the overflow id.
    if (__kuid_val(sbinfo->uid) != 0) {
        u32 uid = from_kuid(&init_user_ns, sbinfo->uid);
        seq_printf(seq, ",uid=%u", uid == (u32)-1 ? 65534u : uid);
    }
    if (__kgid_val(sbinfo->gid) != 0) {
        u32 gid = from_kgid(&init_user_ns, sbinfo->gid);
        seq_printf(seq, ",gid=%u", gid == (u32)-1 ? 65534u : gid);
    }
    if (sbinfo->full_inums)
        seq_printf(seq, ",inode%d", 64);
    if (sbinfo->noswap)
        seq_printf(seq, ",noswap");
    return 0;
}

static void shmem_put_super(struct super_block *sb)
{
    struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
    if (!sbinfo)
        return;
    free_percpu(sbinfo->ino_batch);
    percpu_counter_destroy(&sbinfo->used_blocks);
    kfree(sbinfo);
    sb->s_fs_info = nullptr;
}

static const struct super_operations shmem_ops = {
    .alloc_inode = shmem_alloc_inode,
    .destroy_inode = shmem_destroy_inode,
    .free_inode = shmem_free_in_core_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = shmem_evict_inode,
    .put_super = shmem_put_super,
    .statfs = shmem_statfs,
    .show_options = shmem_show_options,
};

// Mount options.

enum shmem_param {
    Opt_gid,
    Opt_huge,
    Opt_mode,
    Opt_mpol,
    Opt_nr_blocks,
    Opt_nr_inodes,
    Opt_size,
    Opt_uid,
    Opt_inode32,
    Opt_inode64,
    Opt_noswap,
};

static const struct constant_table shmem_param_enums_huge[] = {
    {"never", 0}, {"always", 1}, {"within_size", 2}, {"advise", 3}, {},
};

static const struct fs_parameter_spec shmem_fs_parameters[] = {
    fsparam_u32("gid", Opt_gid),
    fsparam_enum("huge", Opt_huge, shmem_param_enums_huge),
    fsparam_u32oct("mode", Opt_mode),
    fsparam_string("mpol", Opt_mpol),
    fsparam_string("nr_blocks", Opt_nr_blocks),
    fsparam_string("nr_inodes", Opt_nr_inodes),
    fsparam_string("size", Opt_size),
    fsparam_u32("uid", Opt_uid),
    fsparam_flag("inode32", Opt_inode32),
    fsparam_flag("inode64", Opt_inode64),
    fsparam_flag("noswap", Opt_noswap),
    {},
};

// size=: bytes with a memparse suffix, or a percentage of RAM. The page
// count must fit max_blocks (32 bits); a larger one would wrap to a tiny or
// to no limit at all, so it is refused like any other bad value.
bool shmem_size_to_blocks(const char *str, unsigned long long *blocks)
{
    char *rest;
    unsigned long long size = memparse(str, &rest);
    if (*rest == '%') {
        unsigned long long ram = totalram_pages();
        // size × 4,096 × pages must not wrap 64 bits.
        if (ram && size > ~0ULL / PAGE_SIZE / ram)
            return false;
        size = div_u64(size * PAGE_SIZE * ram, 100);
        rest++;
    }
    if (*rest)
        return false;
    unsigned long long pages = (size >> PAGE_SHIFT) + ((size & (PAGE_SIZE - 1)) != 0);
    if (pages > 0xFFFFFFFFULL)
        return false;
    *blocks = pages;
    return true;
}

static int shmem_parse_one(struct fs_context *fc, struct fs_parameter *param)
{
    struct shmem_options *ctx = (struct shmem_options *)fc->fs_private;
    struct fs_parse_result result;
    char *rest;
    kuid_t kuid;
    kgid_t kgid;

    int opt = fs_parse(fc, shmem_fs_parameters, param, &result);
    if (opt < 0)
        return opt;

    switch (opt) {
    case Opt_size:
        if (!shmem_size_to_blocks(param->string, &ctx->blocks))
            goto bad_value;
        ctx->seen |= SHMEM_SEEN_BLOCKS;
        break;
    case Opt_nr_blocks:
        ctx->blocks = memparse(param->string, &rest);
        if (*rest || ctx->blocks > 0x7fffffffULL)
            goto bad_value;
        ctx->seen |= SHMEM_SEEN_BLOCKS;
        break;
    case Opt_nr_inodes:
        ctx->inodes = memparse(param->string, &rest);
        if (*rest || ctx->inodes > SHMEM_MAX_INODES)
            goto bad_value;
        ctx->seen |= SHMEM_SEEN_INODES;
        break;
    case Opt_mode:
        ctx->mode = (umode_t)(result.uint_32 & 07777);
        break;
    case Opt_uid:
        kuid = make_kuid(current_user_ns(), result.uint_32);
        if (!uid_valid(kuid) || !kuid_has_mapping(fc->user_ns, kuid))
            goto bad_value;
        ctx->uid = kuid;
        break;
    case Opt_gid:
        kgid = make_kgid(current_user_ns(), result.uint_32);
        if (!gid_valid(kgid) || !kgid_has_mapping(fc->user_ns, kgid))
            goto bad_value;
        ctx->gid = kgid;
        break;
    case Opt_huge:
        // No large folios in this build: only "never" is meaningful.
        if (result.uint_32 != 0)
            goto unsupported_parameter;
        ctx->huge = 0;
        ctx->seen |= SHMEM_SEEN_HUGE;
        break;
    case Opt_mpol:
        goto unsupported_parameter;
    case Opt_inode32:
        ctx->full_inums = false;
        ctx->seen |= SHMEM_SEEN_INUMS;
        break;
    case Opt_inode64:
        return invalfc(fc, "Cannot use inode64 with <64bit inums in kernel\n");
    case Opt_noswap:
        if (fc->user_ns != &init_user_ns || !capable(CAP_SYS_ADMIN))
            return invalfc(fc, "Turning off swap in unprivileged tmpfs mounts unsupported");
        ctx->noswap = true;
        ctx->seen |= SHMEM_SEEN_NOSWAP;
        break;
    }
    return 0;

unsupported_parameter:
    return invalfc(fc, "Unsupported parameter '%s'", param->key);
bad_value:
    return invalfc(fc, "Bad value for '%s'", param->key);
}

int shmem_parse_options(struct fs_context *fc, void *data)
{
    char *options = (char *)data;

    if (!options)
        return 0;
    while (options != nullptr) {
        char *this_char = options;
        // A comma followed by a digit belongs to the option (node lists).
        for (;;) {
            options = strchr(options, ',');
            if (options == nullptr)
                break;
            options++;
            if (!isdigit(*options)) {
                options[-1] = '\0';
                break;
            }
        }
        if (*this_char) {
            char *value = strchr(this_char, '=');
            size_t len = 0;
            if (value) {
                *value++ = '\0';
                len = strlen(value);
            }
            int err = vfs_parse_fs_string(fc, this_char, value, len);
            if (err < 0)
                return err;
        }
    }
    return 0;
}

static int shmem_reconfigure(struct fs_context *fc)
{
    struct shmem_options *ctx = (struct shmem_options *)fc->fs_private;
    struct shmem_sb_info *sbinfo = SHMEM_SB(fc->root->d_sb);
    const char *err;

    raw_spin_lock(&sbinfo->stat_lock);
    unsigned long used_isp = sbinfo->max_inodes * BOGO_INODE_SIZE - sbinfo->free_ispace;

    if ((ctx->seen & SHMEM_SEEN_BLOCKS) && ctx->blocks) {
        if (!sbinfo->max_blocks) {
            err = "Cannot retroactively limit size";
            goto out;
        }
        if (percpu_counter_compare(&sbinfo->used_blocks, (s64)ctx->blocks) > 0) {
            err = "Too small a size for current use";
            goto out;
        }
    }
    if ((ctx->seen & SHMEM_SEEN_INODES) && ctx->inodes) {
        if (!sbinfo->max_inodes) {
            err = "Cannot retroactively limit inodes";
            goto out;
        }
        if (ctx->inodes * BOGO_INODE_SIZE < used_isp) {
            err = "Too few inodes for current use";
            goto out;
        }
    }
    if ((ctx->seen & SHMEM_SEEN_NOSWAP) && ctx->noswap && !sbinfo->noswap) {
        err = "Cannot disable swap on remount";
        goto out;
    }
    if (!(ctx->seen & SHMEM_SEEN_NOSWAP) && !ctx->noswap && sbinfo->noswap) {
        err = "Cannot enable swap on remount if it was disabled on first mount";
        goto out;
    }

    if (ctx->seen & SHMEM_SEEN_HUGE)
        sbinfo->huge = (unsigned char)ctx->huge;
    if (ctx->seen & SHMEM_SEEN_INUMS)
        sbinfo->full_inums = ctx->full_inums;
    if (ctx->seen & SHMEM_SEEN_BLOCKS)
        sbinfo->max_blocks = (unsigned long)ctx->blocks;
    if (ctx->seen & SHMEM_SEEN_INODES) {
        sbinfo->max_inodes = (unsigned long)ctx->inodes;
        sbinfo->free_ispace = ctx->inodes ? (unsigned long)ctx->inodes * BOGO_INODE_SIZE - used_isp : 0;
    }
    raw_spin_unlock(&sbinfo->stat_lock);
    return 0;
out:
    raw_spin_unlock(&sbinfo->stat_lock);
    return invalfc(fc, "%s", err);
}

static int shmem_fill_super(struct super_block *sb, struct fs_context *fc)
{
    struct shmem_options *ctx = (struct shmem_options *)fc->fs_private;
    struct inode *inode;
    int error = -ENOMEM;

    auto *sbinfo = (struct shmem_sb_info *)kzalloc(sizeof(struct shmem_sb_info), GFP_KERNEL);
    if (!sbinfo)
        return error;
    sb->s_fs_info = sbinfo;

    if (!(sb->s_flags & SB_KERNMOUNT)) {
        if (!(ctx->seen & SHMEM_SEEN_BLOCKS))
            ctx->blocks = shmem_default_max_blocks();
        if (!(ctx->seen & SHMEM_SEEN_INODES))
            ctx->inodes = shmem_default_max_inodes();
        if (!(ctx->seen & SHMEM_SEEN_INUMS))
            ctx->full_inums = false;
        sbinfo->noswap = ctx->noswap;
    } else {
        sb->s_flags |= SB_NOUSER;
    }
    sb->s_export_op = &shmem_export_ops;
    sb->s_flags |= SB_NOSEC | SB_I_VERSION;

    sbinfo->max_blocks = (unsigned long)ctx->blocks;
    sbinfo->max_inodes = (unsigned long)ctx->inodes;
    sbinfo->free_ispace = sbinfo->max_inodes * BOGO_INODE_SIZE;
    if (sb->s_flags & SB_KERNMOUNT) {
        sbinfo->ino_batch = alloc_percpu(ino_t);
        if (!sbinfo->ino_batch)
            goto failed;
    }
    sbinfo->uid = ctx->uid;
    sbinfo->gid = ctx->gid;
    sbinfo->full_inums = ctx->full_inums;
    sbinfo->mode = ctx->mode;
    sbinfo->huge = (unsigned char)ctx->huge;
    sbinfo->mpol = ctx->mpol;
    ctx->mpol = nullptr;
    raw_spin_lock_init(&sbinfo->stat_lock);
    if (percpu_counter_init(&sbinfo->used_blocks, 0, GFP_KERNEL))
        goto failed;
    spin_lock_init(&sbinfo->shrinklist_lock);
    INIT_LIST_HEAD(&sbinfo->shrinklist);

    sb->s_maxbytes = SHMEM_MAX_BYTES;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = TMPFS_MAGIC;
    sb->s_op = &shmem_ops;
    sb->s_time_gran = 1;
    {
        uuid_t uuid;
        uuid_gen(&uuid);
        memcpy(sb->s_uuid, &uuid, sizeof(sb->s_uuid));
    }

    inode = __shmem_get_inode(&nop_mnt_idmap, sb, nullptr, (umode_t)(S_IFDIR | sbinfo->mode), 0, VM_NORESERVE);
    if (IS_ERR(inode)) {
        error = (int)PTR_ERR(inode);
        goto failed;
    }
    inode->i_uid = sbinfo->uid;
    inode->i_gid = sbinfo->gid;
    sb->s_root = d_make_root(inode);
    if (!sb->s_root)
        goto failed;
    return 0;

failed:
    shmem_put_super(sb);
    return error;
}

static int shmem_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, shmem_fill_super); }

static void shmem_free_fc(struct fs_context *fc) { kfree(fc->fs_private); }

static const struct fs_context_operations shmem_fs_context_ops = {
    .free = shmem_free_fc,
    .parse_param = shmem_parse_one,
    .parse_monolithic = shmem_parse_options,
    .get_tree = shmem_get_tree,
    .reconfigure = shmem_reconfigure,
};

int shmem_init_fs_context(struct fs_context *fc)
{
    auto *ctx = (struct shmem_options *)kzalloc(sizeof(struct shmem_options), GFP_KERNEL);
    if (!ctx)
        return -ENOMEM;
    ctx->mode = 0777 | S_ISVTX;
    ctx->uid = current_fsuid();
    ctx->gid = current_fsgid();
    fc->fs_private = ctx;
    fc->ops = &shmem_fs_context_ops;
    return 0;
}

struct file_system_type shmem_fs_type = {
    .name = "tmpfs",
    .fs_flags = FS_USERNS_MOUNT | FS_ALLOW_IDMAP,
    .init_fs_context = shmem_init_fs_context,
    .parameters = shmem_fs_parameters,
    .kill_sb = kill_litter_super,
    .fs_supers = LIST_HEAD_INIT(shmem_fs_type.fs_supers),
};

void __init shmem_init(void)
{
    shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(struct shmem_inode_info), 0,
                                           SLAB_PANIC | SLAB_ACCOUNT, shmem_init_inode);
    int error = register_filesystem(&shmem_fs_type);
    if (error) {
        pr_err("Could not register tmpfs\n");
        goto out;
    }
    shm_mnt = kern_mount(&shmem_fs_type);
    if (IS_ERR(shm_mnt)) {
        error = (int)PTR_ERR(shm_mnt);
        pr_err("Could not kern_mount tmpfs\n");
        unregister_filesystem(&shmem_fs_type);
        goto out;
    }
    return;
out:
    kmem_cache_destroy(shmem_inode_cachep);
    shmem_inode_cachep = nullptr;
    shm_mnt = (struct vfsmount *)ERR_PTR(error);
}
