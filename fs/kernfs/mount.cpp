// Kernfs on the VFS: super blocks of a root (one per namespace tag),
// directory lookup and reading, and dentry revalidation against the tree.
#include "kernfs-internal.h"
#include <norix/fcntl.h>
#include <norix/libfs.h>
#include <norix/namei.h>
#include <norix/file.h>
#include <norix/mm.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/dcache.h>
#include <norix/namei.h>
#include <norix/fs_context.h>
#include <norix/libfs.h>

static int kernfs_dop_revalidate(struct dentry *dentry, unsigned int flags)
{
    if (flags & LOOKUP_RCU)
        return -ECHILD;
    // A negative dentry stays valid until the directory changes.
    if (d_really_is_negative(dentry)) {
        struct dentry *parent = dget_parent(dentry);
        struct kernfs_node *pkn = kernfs_dentry_node(parent);
        bool ok = pkn && (unsigned long)dentry->d_fsdata == pkn->dir.rev;
        dput(parent);
        return ok;
    }
    struct kernfs_node *kn = kernfs_dentry_node(dentry);
    struct kernfs_root *root = kernfs_root(kn);
    down_read(&root->kernfs_rwsem);
    bool valid = kernfs_active(kn) && kn->parent == kernfs_dentry_node(dentry->d_parent) &&
                 strcmp((const char *)dentry->d_name.name, kn->name) == 0 &&
                 (!kn->parent || !kernfs_ns_enabled(kn->parent) || kernfs_info(dentry->d_sb)->ns == kn->ns);
    up_read(&root->kernfs_rwsem);
    return valid;
}

const struct dentry_operations kernfs_dops = {
    .d_revalidate = kernfs_dop_revalidate,
};

static struct dentry *kernfs_iop_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    auto *parent = static_cast<struct kernfs_node *>(dir->i_private);
    struct kernfs_root *root = kernfs_root(parent);
    struct inode *inode = nullptr;

    down_read(&root->kernfs_rwsem);
    const void *ns = kernfs_ns_enabled(parent) ? kernfs_info(dir->i_sb)->ns : nullptr;
    struct kernfs_node *kn = kernfs_find_ns(parent, (const unsigned char *)dentry->d_name.name, ns);
    if (kn && kernfs_active(kn)) {
        inode = kernfs_get_inode(dir->i_sb, kn);
        if (!inode)
            inode = static_cast<struct inode *>(ERR_PTR(-ENOMEM));
    }
    // Remembered so that the negative dentry is dropped when a child is added.
    if (!IS_ERR(inode) && !inode)
        dentry->d_fsdata = (void *)parent->dir.rev;
    up_read(&root->kernfs_rwsem);
    return d_splice_alias(inode, dentry);
}

const struct inode_operations kernfs_dir_iops = {
    .lookup = kernfs_iop_lookup,
};

static struct kernfs_node *kernfs_dir_pos(const void *ns, struct kernfs_node *parent, loff_t hash,
                                          struct kernfs_node *pos)
{
    if (pos) {
        bool valid = kernfs_active(pos) && pos->parent == parent && hash == pos->hash;
        kernfs_put(pos);
        if (!valid)
            pos = nullptr;
    }
    if (!pos && hash > 1 && hash < INT_MAX) {
        struct rb_node *node = parent->dir.children.rb_node;
        while (node) {
            pos = rb_to_kn(node);
            if (hash < pos->hash)
                node = node->rb_left;
            else if (hash > pos->hash)
                node = node->rb_right;
            else
                break;
        }
    }
    // Skip over entries that are inactive or in the wrong namespace.
    while (pos && (!kernfs_active(pos) || pos->ns != ns)) {
        struct rb_node *node = rb_next(&pos->rb);
        pos = node ? rb_to_kn(node) : nullptr;
    }
    return pos;
}

static struct kernfs_node *kernfs_dir_next_pos(const void *ns, struct kernfs_node *parent, loff_t ino,
                                               struct kernfs_node *pos)
{
    pos = kernfs_dir_pos(ns, parent, ino, pos);
    if (pos) {
        do {
            struct rb_node *node = rb_next(&pos->rb);
            pos = node ? rb_to_kn(node) : nullptr;
        } while (pos && (!kernfs_active(pos) || pos->ns != ns));
    }
    return pos;
}

static int kernfs_fop_readdir(struct file *file, struct dir_context *ctx)
{
    struct dentry *dentry = file->f_path.dentry;
    struct kernfs_node *parent = kernfs_dentry_node(dentry);
    auto *pos = static_cast<struct kernfs_node *>(file->private_data);
    struct kernfs_root *root = kernfs_root(parent);

    if (!dir_emit_dots(file, ctx))
        return 0;
    down_read(&root->kernfs_rwsem);
    const void *ns = kernfs_ns_enabled(parent) ? kernfs_info(dentry->d_sb)->ns : nullptr;
    for (pos = kernfs_dir_pos(ns, parent, ctx->pos, pos); pos;
         pos = kernfs_dir_next_pos(ns, parent, ctx->pos, pos)) {
        const char *name = pos->name;
        unsigned int type = fs_umode_to_dtype(pos->mode);
        int len = (int)strlen(name);
        ino_t ino = kernfs_ino(pos);

        ctx->pos = pos->hash;
        file->private_data = pos;
        kernfs_get(pos);
        // Emitting may fault on the user buffer: not under the tree lock.
        up_read(&root->kernfs_rwsem);
        if (!dir_emit(ctx, name, len, ino, type))
            return 0;
        down_read(&root->kernfs_rwsem);
    }
    up_read(&root->kernfs_rwsem);
    file->private_data = nullptr;
    ctx->pos = INT_MAX;
    return 0;
}

static int kernfs_dir_fop_release(struct inode *inode, struct file *filp)
{
    kernfs_put(static_cast<struct kernfs_node *>(filp->private_data));
    return 0;
}

static loff_t kernfs_dir_fop_llseek(struct file *file, loff_t offset, int whence)
{
    return generic_file_llseek(file, offset, whence);
}

const struct file_operations kernfs_dir_fops = {
    .llseek = kernfs_dir_fop_llseek,
    .read = generic_read_dir,
    .iterate_shared = kernfs_fop_readdir,
    .release = kernfs_dir_fop_release,
};

void kernfs_evict_inode(struct inode *inode);

const struct super_operations kernfs_sops = {
    .drop_inode = generic_delete_inode,
    .evict_inode = kernfs_evict_inode,
    .statfs = simple_statfs,
};

struct kernfs_node *kernfs_node_from_dentry(struct dentry *dentry)
{
    if (dentry->d_sb->s_op == &kernfs_sops)
        return kernfs_dentry_node(dentry);
    return nullptr;
}

struct kernfs_root *kernfs_root_from_sb(struct super_block *sb)
{
    if (sb->s_op == &kernfs_sops)
        return kernfs_info(sb)->root;
    return nullptr;
}

const void *kernfs_super_ns(struct super_block *sb) { return kernfs_info(sb)->ns; }

static int kernfs_fill_super(struct super_block *sb, struct kernfs_fs_context *kfc)
{
    struct kernfs_super_info *info = kernfs_info(sb);

    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = kfc->magic;
    sb->s_op = &kernfs_sops;
    sb->s_time_gran = 1;
    sb->s_d_op = &kernfs_dops;

    down_read(&info->root->kernfs_rwsem);
    struct inode *inode = kernfs_get_inode(sb, info->root->kn);
    up_read(&info->root->kernfs_rwsem);
    if (!inode)
        return -ENOMEM;
    struct dentry *root = d_make_root(inode);
    if (!root)
        return -ENOMEM;
    sb->s_root = root;
    return 0;
}

static int kernfs_test_super(struct super_block *sb, struct fs_context *fc)
{
    struct kernfs_super_info *sb_info = kernfs_info(sb);
    auto *info = static_cast<struct kernfs_super_info *>(fc->s_fs_info);
    return sb_info->root == info->root && sb_info->ns == info->ns;
}

// One super block per root and namespace tag: a second mount shares it.
int kernfs_get_tree(struct fs_context *fc)
{
    auto *kfc = static_cast<struct kernfs_fs_context *>(fc->fs_private);
    auto *info = static_cast<struct kernfs_super_info *>(kzalloc(sizeof(struct kernfs_super_info), GFP_KERNEL));
    if (!info)
        return -ENOMEM;
    info->root = kfc->root;
    info->ns = kfc->ns_tag;
    INIT_LIST_HEAD(&info->node);

    fc->s_fs_info = info;
    struct super_block *sb = sget_fc(fc, kernfs_test_super, set_anon_super_fc);
    if (IS_ERR(sb))
        return (int)PTR_ERR(sb);

    if (!sb->s_root) {
        struct kernfs_super_info *sbi = kernfs_info(sb);
        kfc->new_sb_created = true;
        int error = kernfs_fill_super(sb, kfc);
        if (error) {
            deactivate_locked_super(sb);
            return error;
        }
        sb->s_flags |= SB_ACTIVE;
        down_write(&kfc->root->kernfs_supers_rwsem);
        list_add(&sbi->node, &kfc->root->supers);
        up_write(&kfc->root->kernfs_supers_rwsem);
    }
    fc->root = dget(sb->s_root);
    return 0;
}

void kernfs_free_fs_context(struct fs_context *fc)
{
    // The super block took the information over if it was made.
    kfree(fc->s_fs_info);
    fc->s_fs_info = nullptr;
}

void kernfs_kill_sb(struct super_block *sb)
{
    struct kernfs_super_info *info = kernfs_info(sb);

    down_write(&info->root->kernfs_supers_rwsem);
    list_del(&info->node);
    up_write(&info->root->kernfs_supers_rwsem);
    kill_anon_super(sb);
    kfree(info);
}
