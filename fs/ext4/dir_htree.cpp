// Hash-order readdir: the names of one or more leaves are kept in a tree
// ordered by (major, minor) hash on the open file, and emitted with
// positions that are hash cookies, so telldir/seekdir survive insertions.
#include "dir.h"
#include <norix/fs.h>
#include <norix/rbtree.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/sched.h>
#include <norix/printk.h>

struct fname {
    u32 hash;
    u32 minor_hash;
    struct rb_node rb_hash;
    struct fname *next;
    u32 inode;
    u8 name_len;
    u8 file_type;
    char name[];
};

struct dir_private_info {
    struct rb_root root;
    struct rb_node *curr_node;
    struct fname *extra_fname;
    loff_t last_pos;
    u32 curr_hash;
    u32 curr_minor_hash;
    u32 next_hash;
};

static inline bool is_32bit_file(struct file *filp)
{
    return (filp->f_mode & FMODE_32BITHASH) || !(filp->f_mode & FMODE_64BITHASH);
}

static inline loff_t hash2pos(struct file *filp, u32 major, u32 minor)
{
    if (is_32bit_file(filp))
        return major >> 1;
    return ((u64)(major >> 1) << 32) | minor;
}

static inline u32 pos2maj_hash(struct file *filp, loff_t pos)
{
    if (is_32bit_file(filp))
        return (pos << 1) & 0xffffffff;
    return ((pos >> 32) << 1) & 0xffffffff;
}

static inline u32 pos2min_hash(struct file *filp, loff_t pos)
{
    if (is_32bit_file(filp))
        return 0;
    return pos & 0xffffffff;
}

static struct dir_private_info *ext4_htree_create_dir_info(struct file *filp, loff_t pos)
{
    auto *p = static_cast<struct dir_private_info *>(kzalloc(sizeof(struct dir_private_info), GFP_KERNEL));
    if (!p)
        return nullptr;
    p->curr_hash = pos2maj_hash(filp, pos);
    p->curr_minor_hash = pos2min_hash(filp, pos);
    return p;
}

static void free_rb_tree_fname(struct rb_root *root)
{
    struct fname *fname, *next;
    rbtree_postorder_for_each_entry_safe(fname, next, root, rb_hash)
    {
        while (fname) {
            struct fname *old = fname;
            fname = fname->next;
            kfree(old);
        }
    }
    *root = RB_ROOT;
}

void ext4_htree_free_dir_info(struct dir_private_info *p)
{
    free_rb_tree_fname(&p->root);
    kfree(p);
}

int ext4_htree_store_dirent(struct file *dir_file, u32 hash, u32 minor_hash, struct ext4_dir_entry_2 *dirent,
                            struct qstr *ent_name)
{
    struct rb_node **p, *parent = nullptr;
    struct fname *fname, *new_fn;
    auto *info = static_cast<struct dir_private_info *>(dir_file->private_data);
    int len = sizeof(struct fname) + ent_name->len + 1;

    new_fn = static_cast<struct fname *>(kzalloc(len, GFP_KERNEL));
    if (!new_fn)
        return -ENOMEM;
    new_fn->hash = hash;
    new_fn->minor_hash = minor_hash;
    new_fn->inode = le32_to_cpu(dirent->inode);
    new_fn->name_len = ent_name->len;
    new_fn->file_type = dirent->file_type;
    memcpy(new_fn->name, ent_name->name, ent_name->len);

    p = &info->root.rb_node;
    while (*p) {
        parent = *p;
        fname = rb_entry(parent, struct fname, rb_hash);
        // Equal pairs chain behind the node already in the tree.
        if (new_fn->hash == fname->hash && new_fn->minor_hash == fname->minor_hash) {
            new_fn->next = fname->next;
            fname->next = new_fn;
            return 0;
        }
        if (new_fn->hash < fname->hash)
            p = &(*p)->rb_left;
        else if (new_fn->hash > fname->hash)
            p = &(*p)->rb_right;
        else if (new_fn->minor_hash < fname->minor_hash)
            p = &(*p)->rb_left;
        else
            p = &(*p)->rb_right;
    }
    rb_link_node(&new_fn->rb_hash, parent, p);
    rb_insert_color(&new_fn->rb_hash, &info->root);
    return 0;
}

static bool call_filldir(struct file *file, struct dir_context *ctx, struct fname *fname)
{
    auto *info = static_cast<struct dir_private_info *>(file->private_data);
    struct inode *inode = file_inode(file);
    struct super_block *sb = inode->i_sb;

    if (!fname) {
        ext4_msg(sb, KERN_ERR, "%s:%d: inode #%lu: comm %s: called with null fname?!?", __func__, __LINE__,
                 inode->i_ino, current->comm);
        return false;
    }
    ctx->pos = hash2pos(file, fname->hash, fname->minor_hash);
    while (fname) {
        struct ext4_dir_entry_2 de = {};
        de.file_type = fname->file_type;
        if (!dir_emit(ctx, fname->name, fname->name_len, fname->inode, ext4_get_de_file_type(sb, &de))) {
            info->extra_fname = fname;
            return false;
        }
        fname = fname->next;
    }
    return true;
}

static u64 dir_version(struct inode *inode) { return atomic64_read(&inode->i_version); }

int ext4_dx_readdir(struct file *file, struct dir_context *ctx)
{
    auto *info = static_cast<struct dir_private_info *>(file->private_data);
    struct inode *inode = file_inode(file);
    struct fname *fname;
    int ret = 0;

    if (!info) {
        info = ext4_htree_create_dir_info(file, ctx->pos);
        if (!info)
            return -ENOMEM;
        file->private_data = info;
    }

    if (ctx->pos == ext4_get_htree_eof(file))
        return 0;

    // A seek happened: start over from the position's hash.
    if (info->last_pos != ctx->pos) {
        free_rb_tree_fname(&info->root);
        info->curr_node = nullptr;
        info->extra_fname = nullptr;
        info->curr_hash = pos2maj_hash(file, ctx->pos);
        info->curr_minor_hash = pos2min_hash(file, ctx->pos);
    }

    // A chain the consumer did not take last time comes first.
    if (info->extra_fname) {
        if (!call_filldir(file, ctx, info->extra_fname))
            goto finished;
        info->extra_fname = nullptr;
        goto next_node;
    } else if (!info->curr_node) {
        info->curr_node = rb_first(&info->root);
    }

    while (1) {
        // Refill when the tree is used up or the directory changed.
        if ((!info->curr_node) || (file->f_version != dir_version(inode))) {
            info->curr_node = nullptr;
            free_rb_tree_fname(&info->root);
            file->f_version = dir_version(inode);
            ret = ext4_htree_fill_tree(file, info->curr_hash, info->curr_minor_hash, &info->next_hash);
            if (ret < 0)
                goto finished;
            if (ret == 0) {
                ctx->pos = ext4_get_htree_eof(file);
                break;
            }
            info->curr_node = rb_first(&info->root);
        }

        fname = rb_entry(info->curr_node, struct fname, rb_hash);
        info->curr_hash = fname->hash;
        info->curr_minor_hash = fname->minor_hash;
        if (!call_filldir(file, ctx, fname))
            break;
    next_node:
        info->curr_node = rb_next(info->curr_node);
        if (info->curr_node) {
            fname = rb_entry(info->curr_node, struct fname, rb_hash);
            info->curr_hash = fname->hash;
            info->curr_minor_hash = fname->minor_hash;
        } else {
            if (info->next_hash == ~0U) {
                ctx->pos = ext4_get_htree_eof(file);
                break;
            }
            info->curr_hash = info->next_hash;
            info->curr_minor_hash = 0;
        }
    }
finished:
    info->last_pos = ctx->pos;
    return ret < 0 ? ret : 0;
}
