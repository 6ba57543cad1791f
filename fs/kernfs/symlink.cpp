// Kernfs symbolic links: a link node holds a reference on its target and
// reads as the relative path from the link's directory to the target.
#include "kernfs-internal.h"
#include <norix/fcntl.h>
#include <norix/libfs.h>
#include <norix/namei.h>
#include <norix/file.h>
#include <norix/mm.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/dcache.h>

struct kernfs_node *kernfs_create_link(struct kernfs_node *parent, const char *name, struct kernfs_node *target)
{
    kuid_t uid = GLOBAL_ROOT_UID;
    kgid_t gid = GLOBAL_ROOT_GID;

    if (target->iattr) {
        uid = target->iattr->ia_uid;
        gid = target->iattr->ia_gid;
    }
    struct kernfs_node *kn = kernfs_new_node(parent, name, S_IFLNK | S_IRWXUGO, uid, gid, KERNFS_LINK);
    if (!kn)
        return static_cast<struct kernfs_node *>(ERR_PTR(-ENOMEM));
    if (kernfs_ns_enabled(parent))
        kn->ns = target->ns;
    kn->symlink.target_kn = target;
    kernfs_get(target);

    int error = kernfs_add_one(kn);
    if (!error)
        return kn;
    kernfs_put(kn);
    return static_cast<struct kernfs_node *>(ERR_PTR(error));
}

// "../" once for every level from the link's directory up to the common
// ancestor, then the target's names down from there.
static int kernfs_get_target_path(struct kernfs_node *parent, struct kernfs_node *target, char *path)
{
    char *s = path;
    int len = 0;

    struct kernfs_node *base = parent;
    for (;;) {
        struct kernfs_node *kn = target->parent;
        while (kn->parent && base != kn)
            kn = kn->parent;
        if (base == kn)
            break;
        if ((s - path) + 3 >= (long)PATH_MAX)
            return -ENAMETOOLONG;
        strcpy(s, "../");
        s += 3;
        base = base->parent;
    }

    for (struct kernfs_node *kn = target; kn->parent && kn != base; kn = kn->parent)
        len += (int)strlen(kn->name) + 1;
    if (len < 2)
        return -EINVAL;
    len--;
    if ((s - path) + len >= (long)PATH_MAX)
        return -ENAMETOOLONG;

    for (struct kernfs_node *kn = target; kn->parent && kn != base; kn = kn->parent) {
        size_t slen = strlen(kn->name);
        len -= (int)slen;
        memcpy(s + len, kn->name, slen);
        if (len)
            s[--len] = '/';
    }
    return 0;
}

static const char *kernfs_iop_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
    if (!dentry)
        return static_cast<const char *>(ERR_PTR(-ECHILD));
    char *body = static_cast<char *>(kzalloc(PATH_MAX, GFP_KERNEL));
    if (!body)
        return static_cast<const char *>(ERR_PTR(-ENOMEM));

    auto *kn = static_cast<struct kernfs_node *>(inode->i_private);
    struct kernfs_root *root = kernfs_root(kn);
    down_read(&root->kernfs_rwsem);
    int error = kernfs_get_target_path(kn->parent, kn->symlink.target_kn, body);
    up_read(&root->kernfs_rwsem);
    if (error < 0) {
        kfree(body);
        return static_cast<const char *>(ERR_PTR(error));
    }
    set_delayed_call(done, kfree_link, body);
    return body;
}

const struct inode_operations kernfs_symlink_iops = {
    .get_link = kernfs_iop_get_link,
};
