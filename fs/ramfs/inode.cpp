// The RAM file system: every file is page-cache pages that are never
// written anywhere nor evicted, every directory is its cached dentries.
// Each positive dentry holds an extra reference from creation to unlink,
// so nothing is reclaimed while it exists.
#include <norix/splice.h>
#include <norix/ramfs.h>
#include <norix/libfs.h>
#include "../internal.h"
#include <norix/fs_context.h>
#include <norix/fs_parser.h>
#include <norix/namei.h>
#include <norix/mnt_idmapping.h>
#include <norix/pagemap.h>
#include <norix/mman.h>
#include <norix/sched.h>
#include <norix/slab.h>
#include <norix/init.h>

#define RAMFS_DEFAULT_MODE 0755

struct ramfs_mount_opts {
    umode_t mode;
};

struct ramfs_fs_info {
    struct ramfs_mount_opts mount_opts;
};

extern const struct inode_operations ramfs_dir_inode_operations;

struct inode *ramfs_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev)
{
    struct inode *inode = new_inode(sb);
    if (!inode)
        return nullptr;

    inode->i_ino = get_next_ino();
    inode_init_owner(&nop_mnt_idmap, inode, dir, mode);
    inode->i_mapping->a_ops = &ram_aops;
    mapping_set_gfp_mask(inode->i_mapping, GFP_HIGHUSER);
    mapping_set_unevictable(inode->i_mapping);
    simple_inode_init_ts(inode);
    switch (mode & S_IFMT) {
    default:
        init_special_inode(inode, mode, dev);
        break;
    case S_IFREG:
        inode->i_op = &ramfs_file_inode_operations;
        inode->i_fop = &ramfs_file_operations;
        break;
    case S_IFDIR:
        inode->i_op = &ramfs_dir_inode_operations;
        inode->i_fop = &simple_dir_operations;
        // Directories start with two links: their entry and ".".
        inc_nlink(inode);
        break;
    case S_IFLNK:
        inode->i_op = &page_symlink_inode_operations;
        inode_nohighmem(inode);
        break;
    }
    return inode;
}

static int ramfs_mknod(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
    struct inode *inode = ramfs_get_inode(dir->i_sb, dir, mode, dev);
    if (!inode)
        return -ENOSPC;
    d_instantiate(dentry, inode);
    dget(dentry); // the tree pins every entry
    dir->i_mtime = inode_set_ctime_current(dir);
    return 0;
}

static int ramfs_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode)
{
    int retval = ramfs_mknod(&nop_mnt_idmap, dir, dentry, mode | S_IFDIR, 0);
    if (!retval)
        inc_nlink(dir);
    return retval;
}

static int ramfs_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
    return ramfs_mknod(&nop_mnt_idmap, dir, dentry, mode | S_IFREG, 0);
}

static int ramfs_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, const char *symname)
{
    struct inode *inode = ramfs_get_inode(dir->i_sb, dir, S_IFLNK | S_IRWXUGO, 0);
    if (!inode)
        return -ENOSPC;
    int l = (int)strlen(symname) + 1;
    int error = page_symlink(inode, symname, l);
    if (error) {
        iput(inode);
        return error;
    }
    d_instantiate(dentry, inode);
    dget(dentry);
    dir->i_mtime = inode_set_ctime_current(dir);
    return 0;
}

static int ramfs_tmpfile(struct mnt_idmap *idmap, struct inode *dir, struct file *file, umode_t mode)
{
    struct inode *inode = ramfs_get_inode(dir->i_sb, dir, mode, 0);
    if (!inode)
        return -ENOSPC;
    d_tmpfile(file, inode);
    return finish_open(file, file->f_path.dentry, nullptr);
}

const struct inode_operations ramfs_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = ramfs_create,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = ramfs_symlink,
    .mkdir = ramfs_mkdir,
    .rmdir = simple_rmdir,
    .mknod = ramfs_mknod,
    .rename = simple_rename,
    .tmpfile = ramfs_tmpfile,
};

static unsigned long ramfs_mmu_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
                                                 unsigned long pgoff, unsigned long flags)
{
    return current->mm->get_unmapped_area(file, addr, len, pgoff, flags);
}

const struct file_operations ramfs_file_operations = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = generic_file_mmap,
    .fsync = noop_fsync,
    .get_unmapped_area = ramfs_mmu_get_unmapped_area,
    .splice_write = iter_file_splice_write,
    .splice_read = filemap_splice_read,
};

const struct inode_operations ramfs_file_inode_operations = {
    .setattr = simple_setattr,
};

static const struct super_operations ramfs_ops = {
    .drop_inode = generic_delete_inode,
    .statfs = simple_statfs,
};

enum ramfs_param {
    Opt_mode,
};

const struct fs_parameter_spec ramfs_fs_parameters[] = {
    fsparam_u32oct("mode", Opt_mode),
    {},
};

static int ramfs_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
    struct fs_parse_result result;
    struct ramfs_fs_info *fsi = (struct ramfs_fs_info *)fc->s_fs_info;
    int opt = fs_parse(fc, ramfs_fs_parameters, param, &result);

    if (opt == -ENOPARAM) {
        opt = vfs_parse_fs_param_source(fc, param);
        if (opt != -ENOPARAM)
            return opt;
        // Options ramfs does not have never fail a mount.
        return 0;
    }
    if (opt < 0)
        return opt;

    switch (opt) {
    case Opt_mode:
        fsi->mount_opts.mode = (umode_t)(result.uint_32 & S_IALLUGO);
        break;
    }
    return 0;
}

static int ramfs_fill_super(struct super_block *sb, struct fs_context *fc)
{
    struct ramfs_fs_info *fsi = (struct ramfs_fs_info *)sb->s_fs_info;
    struct inode *inode;

    sb->s_maxbytes = MAX_LFS_FILESIZE;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = RAMFS_MAGIC;
    sb->s_op = &ramfs_ops;
    sb->s_time_gran = 1;

    inode = ramfs_get_inode(sb, nullptr, S_IFDIR | fsi->mount_opts.mode, 0);
    sb->s_root = d_make_root(inode);
    if (!sb->s_root)
        return -ENOMEM;
    return 0;
}

static int ramfs_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, ramfs_fill_super); }

static void ramfs_free_fc(struct fs_context *fc) { kfree(fc->s_fs_info); }

static const struct fs_context_operations ramfs_context_ops = {
    .free = ramfs_free_fc,
    .parse_param = ramfs_parse_param,
    .get_tree = ramfs_get_tree,
};

int ramfs_init_fs_context(struct fs_context *fc)
{
    struct ramfs_fs_info *fsi = (struct ramfs_fs_info *)kzalloc(sizeof(*fsi), GFP_KERNEL);
    if (!fsi)
        return -ENOMEM;
    fsi->mount_opts.mode = RAMFS_DEFAULT_MODE;
    fc->s_fs_info = fsi;
    fc->ops = &ramfs_context_ops;
    return 0;
}

void ramfs_kill_sb(struct super_block *sb)
{
    kfree(sb->s_fs_info);
    kill_litter_super(sb);
}

struct file_system_type ramfs_fs_type = {
    .name = "ramfs",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = ramfs_init_fs_context,
    .parameters = ramfs_fs_parameters,
    .kill_sb = ramfs_kill_sb,
    .fs_supers = LIST_HEAD_INIT(ramfs_fs_type.fs_supers),
};

static int __init init_ramfs_fs(void) { return register_filesystem(&ramfs_fs_type); }
fs_initcall(init_ramfs_fs);
