// Placeholders for calls the seq-file and /proc code make into work that
// has not landed yet. Each is weak: the real definition replaces it.
#include <norix/string.h>
#include <norix/namei.h>
// Path names (the directory-name layer builds the real ones): the names of
// the dentries up to the root, crossing mounts by their mount points; no
// lock is taken and unlinked entries get no " (deleted)" mark.
#include <norix/dcache.h>
#include <norix/sched.h>
#include <norix/fs_struct.h>
#include <norix/err.h>
#include "../../fs/mount.h"

static char *wip_prepend(char *p, char *buf, const char *s, size_t len)
{
    if ((size_t)(p - buf) < len)
        return nullptr;
    p -= len;
    memcpy(p, s, len);
    return p;
}

static char *wip_path_walk(const struct path *path, const struct path *root, char *buf, int buflen, bool *reached)
{
    struct dentry *d = path->dentry;
    struct mount *mnt = real_mount(path->mnt);
    char *p = buf + buflen;
    *reached = false;
    if (buflen < 1)
        return (char *)ERR_PTR(-ENAMETOOLONG);
    *--p = '\0';
    bool any = false;
    while (true) {
        if (root && d == root->dentry && &mnt->mnt == root->mnt) {
            *reached = true;
            break;
        }
        if (d == mnt->mnt.mnt_root) {
            if (!mnt_has_parent(mnt))
                break;
            d = mnt->mnt_mountpoint;
            mnt = mnt->mnt_parent;
            continue;
        }
        p = wip_prepend(p, buf, (const char *)d->d_name.name, d->d_name.len);
        if (p)
            p = wip_prepend(p, buf, "/", 1);
        if (!p)
            return (char *)ERR_PTR(-ENAMETOOLONG);
        any = true;
        d = d->d_parent;
    }
    if (!any) {
        p = wip_prepend(p, buf, "/", 1);
        if (!p)
            return (char *)ERR_PTR(-ENAMETOOLONG);
    }
    return p;
}

__attribute__((weak)) char *d_path(const struct path *path, char *buf, int buflen)
{
    struct path root;
    get_fs_root(current->fs, &root);
    bool reached;
    char *p = wip_path_walk(path, &root, buf, buflen, &reached);
    path_put(&root);
    return p;
}

__attribute__((weak)) char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen)
{
    bool reached;
    char *p = wip_path_walk(path, root, buf, buflen, &reached);
    if (!IS_ERR(p) && !reached)
        return nullptr;
    return p;
}

__attribute__((weak)) char *dentry_path(const struct dentry *dentry, char *buf, int buflen)
{
    char *p = buf + buflen;
    if (buflen < 1)
        return (char *)ERR_PTR(-ENAMETOOLONG);
    *--p = '\0';
    bool any = false;
    for (; !IS_ROOT(dentry); dentry = dentry->d_parent) {
        p = wip_prepend(p, buf, (const char *)dentry->d_name.name, dentry->d_name.len);
        if (p)
            p = wip_prepend(p, buf, "/", 1);
        if (!p)
            return (char *)ERR_PTR(-ENAMETOOLONG);
        any = true;
    }
    if (!any && !(p = wip_prepend(p, buf, "/", 1)))
        return (char *)ERR_PTR(-ENAMETOOLONG);
    return p;
}
