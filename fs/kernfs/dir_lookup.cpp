// Kernfs names and paths, lookup by name and by path, rename, and the
// directory side of the VFS: lookup, revalidation and reading.
#include "kernfs-internal.h"
#include <norix/fcntl.h>
#include <norix/libfs.h>
#include <norix/namei.h>
#include <norix/file.h>
#include <norix/mm.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/printk.h>
#include <norix/bug.h>
#include <norix/dcache.h>
#include <norix/namei.h>

DEFINE_RWLOCK(kernfs_rename_lock);

static size_t kernfs_depth(struct kernfs_node *from, struct kernfs_node *to)
{
    size_t depth = 0;

    while (to->parent && to != from) {
        depth++;
        to = to->parent;
    }
    return depth;
}

static struct kernfs_node *kernfs_common_ancestor(struct kernfs_node *a, struct kernfs_node *b)
{
    if (a == b)
        return a;
    if (kernfs_root(a) != kernfs_root(b))
        return nullptr;
    size_t da = kernfs_depth(kernfs_root(a)->kn, a);
    size_t db = kernfs_depth(kernfs_root(b)->kn, b);
    while (da > db) {
        a = a->parent;
        da--;
    }
    while (db > da) {
        b = b->parent;
        db--;
    }
    while (a != b) {
        a = a->parent;
        b = b->parent;
    }
    return a;
}

// The path of `kn_to` relative to `kn_from` ("../" for every level up),
// or absolute when `kn_from` is NULL; the length it needs, -EINVAL.
static int kernfs_path_from_node_locked(struct kernfs_node *kn_to, struct kernfs_node *kn_from, char *buf,
                                        size_t buflen)
{
    if (!kn_from)
        kn_from = kernfs_root(kn_to)->kn;
    if (kn_from == kn_to)
        return (int)strscpy(buf, "/", buflen);

    struct kernfs_node *common = kernfs_common_ancestor(kn_from, kn_to);
    if (WARN_ON(!common))
        return -EINVAL;

    size_t depth_to = kernfs_depth(common, kn_to);
    size_t depth_from = kernfs_depth(common, kn_from);
    size_t len = 0;
    if (buflen)
        buf[0] = '\0';

    for (size_t i = 0; i < depth_from; i++) {
        size_t n = strlcpy(buf + (len < buflen ? len : buflen), "/..", len < buflen ? buflen - len : 0);
        len += n;
    }
    for (ssize_t i = (ssize_t)depth_to - 1; i >= 0; i--) {
        struct kernfs_node *kn = kn_to;
        for (ssize_t j = 0; j < i; j++)
            kn = kn->parent;
        len += strlcpy(buf + (len < buflen ? len : buflen), "/", len < buflen ? buflen - len : 0);
        len += strlcpy(buf + (len < buflen ? len : buflen), kn->name, len < buflen ? buflen - len : 0);
    }
    return (int)len;
}

int kernfs_name(struct kernfs_node *kn, char *buf, size_t buflen)
{
    unsigned long flags;
    read_lock_irqsave(&kernfs_rename_lock, flags);
    int ret = kn ? (int)strlcpy(buf, kn->parent ? kn->name : "/", buflen) : (int)strlcpy(buf, "(null)", buflen);
    read_unlock_irqrestore(&kernfs_rename_lock, flags);
    return ret;
}

int kernfs_path_from_node(struct kernfs_node *to, struct kernfs_node *from, char *buf, size_t buflen)
{
    unsigned long flags;
    read_lock_irqsave(&kernfs_rename_lock, flags);
    int ret = kernfs_path_from_node_locked(to, from, buf, buflen);
    read_unlock_irqrestore(&kernfs_rename_lock, flags);
    return ret;
}

struct kernfs_node *kernfs_get_parent(struct kernfs_node *kn)
{
    unsigned long flags;
    read_lock_irqsave(&kernfs_rename_lock, flags);
    struct kernfs_node *parent = kn->parent;
    kernfs_get(parent);
    read_unlock_irqrestore(&kernfs_rename_lock, flags);
    return parent;
}

struct kernfs_node *kernfs_find_ns(struct kernfs_node *parent, const unsigned char *name, const void *ns)
{
    const char *cname = reinterpret_cast<const char *>(name);
    bool has_ns = kernfs_ns_enabled(parent);

    if (WARN(has_ns != (bool)ns, "kernfs: ns %s in '%s' for '%s'\n", has_ns ? "required" : "invalid",
             parent->name, cname))
        return nullptr;
    unsigned int hash = kernfs_name_hash(cname, ns);
    struct rb_node *node = parent->dir.children.rb_node;
    while (node) {
        struct kernfs_node *kn = rb_to_kn(node);
        int result = kernfs_name_compare(hash, cname, ns, kn);
        if (result < 0)
            node = node->rb_left;
        else if (result > 0)
            node = node->rb_right;
        else
            return kn;
    }
    return nullptr;
}

struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name, const void *ns)
{
    struct kernfs_root *root = kernfs_root(parent);

    down_read(&root->kernfs_rwsem);
    struct kernfs_node *kn = kernfs_find_ns(parent, (const unsigned char *)name, ns);
    kernfs_get(kn);
    up_read(&root->kernfs_rwsem);
    return kn;
}

struct kernfs_node *kernfs_walk_and_get_ns(struct kernfs_node *parent, const char *path, const void *ns)
{
    struct kernfs_root *root = kernfs_root(parent);
    size_t len = strlen(path) + 1;
    char *buf = static_cast<char *>(kmalloc(len, GFP_KERNEL));
    if (!buf)
        return nullptr;
    memcpy(buf, path, len);

    down_read(&root->kernfs_rwsem);
    char *p = buf;
    char *name;
    while ((name = strsep(&p, "/")) && parent) {
        if (*name == '\0')
            continue;
        parent = kernfs_find_ns(parent, (const unsigned char *)name, ns);
    }
    kernfs_get(parent);
    up_read(&root->kernfs_rwsem);
    kfree(buf);
    return parent;
}

int kernfs_rename_ns(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name,
                     const void *new_ns)
{
    // A root node cannot move.
    if (!kn->parent)
        return -EINVAL;
    struct kernfs_root *root = kernfs_root(kn);
    int error;

    down_write(&root->kernfs_rwsem);
    error = -ENOENT;
    if (!kernfs_active(kn) || !kernfs_active(new_parent) || (new_parent->flags & KERNFS_EMPTY_DIR))
        goto out;
    error = 0;
    if (kn->parent == new_parent && kn->ns == new_ns && strcmp(kn->name, new_name) == 0)
        goto out;
    error = -EEXIST;
    if (kernfs_find_ns(new_parent, (const unsigned char *)new_name, new_ns))
        goto out;

    {
        const char *old_name = nullptr;
        if (strcmp(kn->name, new_name) != 0) {
            error = -ENOMEM;
            const char *dup = kstrdup_const(new_name, GFP_KERNEL);
            if (!dup)
                goto out;
            old_name = dup;
        }
        (void)kernfs_unlink_sibling(kn);
        kernfs_get(new_parent);

        unsigned long flags;
        write_lock_irqsave(&kernfs_rename_lock, flags);
        struct kernfs_node *old_parent = kn->parent;
        kn->parent = new_parent;
        kn->ns = new_ns;
        if (old_name) {
            const char *t = kn->name;
            kn->name = old_name;
            old_name = t;
        }
        write_unlock_irqrestore(&kernfs_rename_lock, flags);

        kn->hash = kernfs_name_hash(kn->name, kn->ns);
        error = kernfs_link_sibling(kn);
        WARN_ON(error);
        kernfs_put(old_parent);
        kfree_const(old_name);
        error = 0;
    }
out:
    up_write(&root->kernfs_rwsem);
    return error;
}
