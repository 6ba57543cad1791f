// POSIX access control lists: objects, validation, the permission walk,
// the ACL and mode of a new inode, chmod, the per-inode cache and the
// extended-attribute encoding.
#include <norix/posix_acl.h>
#include <norix/mnt_idmapping.h>
#include <norix/user_namespace.h>
#include <norix/cred.h>
#include <norix/fs_struct.h>
#include <norix/dcache.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/sched.h>
#include <norix/bug.h>
#include <norix/byteorder.h>
#include <norix/namei.h>

static struct posix_acl **acl_by_type(struct inode *inode, int type)
{
    switch (type) {
    case ACL_TYPE_ACCESS:
        return &inode->i_acl;
    case ACL_TYPE_DEFAULT:
        return &inode->i_default_acl;
    default:
        BUG();
    }
}

struct posix_acl *get_cached_acl(struct inode *inode, int type)
{
    struct posix_acl **p = acl_by_type(inode, type);
    struct posix_acl *acl;

    for (;;) {
        rcu_read_lock();
        acl = rcu_dereference(*p);
        if (!acl || is_uncached_acl(acl) || refcount_inc_not_zero(&acl->a_refcount))
            break;
        rcu_read_unlock();
        cpu_relax();
    }
    rcu_read_unlock();
    return acl;
}

struct posix_acl *get_cached_acl_rcu(struct inode *inode, int type)
{
    struct posix_acl *acl = rcu_dereference(*acl_by_type(inode, type));
    if (acl == ACL_DONT_CACHE) {
        struct posix_acl *ret = inode->i_op->get_inode_acl(inode, type, true);
        if (!IS_ERR(ret))
            acl = ret;
    }
    return acl;
}

void set_cached_acl(struct inode *inode, int type, struct posix_acl *acl)
{
    struct posix_acl **p = acl_by_type(inode, type);
    struct posix_acl *old = xchg(p, posix_acl_dup(acl));
    if (!is_uncached_acl(old))
        posix_acl_release(old);
}

static void __forget_cached_acl(struct posix_acl **p)
{
    struct posix_acl *old = xchg(p, ACL_NOT_CACHED);
    if (!is_uncached_acl(old))
        posix_acl_release(old);
}

void forget_cached_acl(struct inode *inode, int type) { __forget_cached_acl(acl_by_type(inode, type)); }

void forget_all_cached_acls(struct inode *inode)
{
    __forget_cached_acl(&inode->i_acl);
    __forget_cached_acl(&inode->i_default_acl);
}

// Reads the ACL through the file system, caching it unless another task
// changed the cache meanwhile (the sentinel marks this task's read).
struct posix_acl *get_inode_acl(struct inode *inode, int type)
{
    void *sentinel;
    struct posix_acl **p;
    struct posix_acl *acl;

    acl = get_cached_acl(inode, type);
    if (!is_uncached_acl(acl))
        return acl;
    if (!IS_POSIXACL(inode))
        return nullptr;

    sentinel = (char *)current + 1;
    p = acl_by_type(inode, type);
    cmpxchg(p, ACL_NOT_CACHED, static_cast<struct posix_acl *>(sentinel));

    if (!inode->i_op->get_inode_acl) {
        set_cached_acl(inode, type, nullptr);
        return nullptr;
    }
    acl = inode->i_op->get_inode_acl(inode, type, false);
    if (IS_ERR(acl)) {
        cmpxchg(p, static_cast<struct posix_acl *>(sentinel), ACL_NOT_CACHED);
        return acl;
    }
    posix_acl_dup(acl);
    if (unlikely(cmpxchg(p, static_cast<struct posix_acl *>(sentinel), acl) != sentinel))
        posix_acl_release(acl);
    return acl;
}

void posix_acl_init(struct posix_acl *acl, int count)
{
    refcount_set(&acl->a_refcount, 1);
    acl->a_count = count;
}

struct posix_acl *posix_acl_alloc(int count, gfp_t flags)
{
    const size_t size = sizeof(struct posix_acl) + count * sizeof(struct posix_acl_entry);
    auto *acl = static_cast<struct posix_acl *>(kmalloc(size, flags));
    if (acl)
        posix_acl_init(acl, count);
    return acl;
}

struct posix_acl *posix_acl_clone(const struct posix_acl *acl, gfp_t flags)
{
    struct posix_acl *clone = nullptr;
    if (acl) {
        int size = sizeof(struct posix_acl) + acl->a_count * sizeof(struct posix_acl_entry);
        clone = static_cast<struct posix_acl *>(kmemdup(acl, size, flags));
        if (clone)
            refcount_set(&clone->a_refcount, 1);
    }
    return clone;
}

void posix_acl_release(struct posix_acl *acl)
{
    if (acl && refcount_dec_and_test(&acl->a_refcount))
        kfree_rcu(acl, a_rcu);
}

int posix_acl_valid(struct user_namespace *user_ns, const struct posix_acl *acl)
{
    const struct posix_acl_entry *pa, *pe;
    int state = ACL_USER_OBJ;
    int needs_mask = 0;

    FOREACH_ACL_ENTRY(pa, acl, pe)
    {
        if (pa->e_perm & ~(ACL_READ | ACL_WRITE | ACL_EXECUTE))
            return -EINVAL;
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
            if (state == ACL_USER_OBJ) {
                state = ACL_USER;
                break;
            }
            return -EINVAL;
        case ACL_USER:
            if (state != ACL_USER)
                return -EINVAL;
            if (!kuid_has_mapping(user_ns, pa->e_uid))
                return -EINVAL;
            needs_mask = 1;
            break;
        case ACL_GROUP_OBJ:
            if (state == ACL_USER) {
                state = ACL_GROUP;
                break;
            }
            return -EINVAL;
        case ACL_GROUP:
            if (state != ACL_GROUP)
                return -EINVAL;
            if (!kgid_has_mapping(user_ns, pa->e_gid))
                return -EINVAL;
            needs_mask = 1;
            break;
        case ACL_MASK:
            if (state != ACL_GROUP)
                return -EINVAL;
            state = ACL_OTHER;
            break;
        case ACL_OTHER:
            if (state == ACL_OTHER || (state == ACL_GROUP && !needs_mask)) {
                state = 0;
                break;
            }
            return -EINVAL;
        default:
            return -EINVAL;
        }
    }
    if (state == 0)
        return 0;
    return -EINVAL;
}

int posix_acl_equiv_mode(const struct posix_acl *acl, umode_t *mode_p)
{
    const struct posix_acl_entry *pa, *pe;
    umode_t mode = 0;
    int not_equiv = 0;

    if (!acl)
        return 0;
    FOREACH_ACL_ENTRY(pa, acl, pe)
    {
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
            mode |= (pa->e_perm & S_IRWXO) << 6;
            break;
        case ACL_GROUP_OBJ:
            mode |= (pa->e_perm & S_IRWXO) << 3;
            break;
        case ACL_OTHER:
            mode |= pa->e_perm & S_IRWXO;
            break;
        case ACL_MASK:
            mode = (mode & ~S_IRWXG) | ((pa->e_perm & S_IRWXO) << 3);
            not_equiv = 1;
            break;
        case ACL_USER:
        case ACL_GROUP:
            not_equiv = 1;
            break;
        default:
            return -EINVAL;
        }
    }
    if (mode_p)
        *mode_p = (*mode_p & ~S_IRWXUGO) | mode;
    return not_equiv;
}

struct posix_acl *posix_acl_from_mode(umode_t mode, gfp_t flags)
{
    struct posix_acl *acl = posix_acl_alloc(3, flags);
    if (!acl)
        return static_cast<struct posix_acl *>(ERR_PTR(-ENOMEM));
    acl->a_entries[0].e_tag = ACL_USER_OBJ;
    acl->a_entries[0].e_perm = (mode & S_IRWXU) >> 6;
    acl->a_entries[1].e_tag = ACL_GROUP_OBJ;
    acl->a_entries[1].e_perm = (mode & S_IRWXG) >> 3;
    acl->a_entries[2].e_tag = ACL_OTHER;
    acl->a_entries[2].e_perm = (mode & S_IRWXO);
    return acl;
}

int posix_acl_permission(struct mnt_idmap *idmap, struct inode *inode, const struct posix_acl *acl, int want)
{
    const struct posix_acl_entry *pa, *pe, *mask_obj;
    struct user_namespace *fs_userns = i_user_ns(inode);
    int found = 0;
    vfsuid_t vfsuid;
    vfsgid_t vfsgid;

    want &= MAY_READ | MAY_WRITE | MAY_EXEC;

    FOREACH_ACL_ENTRY(pa, acl, pe)
    {
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
            vfsuid = i_uid_into_vfsuid(idmap, inode);
            if (vfsuid_eq_kuid(vfsuid, current_fsuid()))
                goto check_perm;
            break;
        case ACL_USER:
            vfsuid = make_vfsuid(idmap, fs_userns, pa->e_uid);
            if (vfsuid_eq_kuid(vfsuid, current_fsuid()))
                goto mask;
            break;
        case ACL_GROUP_OBJ:
            vfsgid = i_gid_into_vfsgid(idmap, inode);
            if (vfsgid_in_group_p(vfsgid)) {
                found = 1;
                if ((pa->e_perm & want) == want)
                    goto mask;
            }
            break;
        case ACL_GROUP:
            vfsgid = make_vfsgid(idmap, fs_userns, pa->e_gid);
            if (vfsgid_in_group_p(vfsgid)) {
                found = 1;
                if ((pa->e_perm & want) == want)
                    goto mask;
            }
            break;
        case ACL_MASK:
            break;
        case ACL_OTHER:
            if (found)
                return -EACCES;
            else
                goto check_perm;
        default:
            return -EIO;
        }
    }
    return -EIO;

mask:
    for (mask_obj = pa + 1; mask_obj != pe; mask_obj++) {
        if (mask_obj->e_tag == ACL_MASK) {
            if ((pa->e_perm & mask_obj->e_perm & want) == want)
                return 0;
            return -EACCES;
        }
    }

check_perm:
    if ((pa->e_perm & want) == want)
        return 0;
    return -EACCES;
}

// Narrows a new inode's inherited ACL and mode to each other.
static int posix_acl_create_masq(struct posix_acl *acl, umode_t *mode_p)
{
    struct posix_acl_entry *pa, *pe;
    struct posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
    umode_t mode = *mode_p;
    int not_equiv = 0;

    FOREACH_ACL_ENTRY(pa, acl, pe)
    {
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
            pa->e_perm &= (mode >> 6) | ~S_IRWXO;
            mode &= (pa->e_perm << 6) | ~S_IRWXU;
            break;
        case ACL_USER:
        case ACL_GROUP:
            not_equiv = 1;
            break;
        case ACL_GROUP_OBJ:
            group_obj = pa;
            break;
        case ACL_OTHER:
            pa->e_perm &= mode | ~S_IRWXO;
            mode &= pa->e_perm | ~S_IRWXO;
            break;
        case ACL_MASK:
            mask_obj = pa;
            not_equiv = 1;
            break;
        default:
            return -EIO;
        }
    }
    if (mask_obj) {
        mask_obj->e_perm &= (mode >> 3) | ~S_IRWXO;
        mode &= (mask_obj->e_perm << 3) | ~S_IRWXG;
    } else {
        if (!group_obj)
            return -EIO;
        group_obj->e_perm &= (mode >> 3) | ~S_IRWXO;
        mode &= (group_obj->e_perm << 3) | ~S_IRWXG;
    }
    *mode_p = (*mode_p & ~S_IRWXUGO) | mode;
    return not_equiv;
}

static int __posix_acl_chmod_masq(struct posix_acl *acl, umode_t mode)
{
    struct posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
    struct posix_acl_entry *pa, *pe;

    FOREACH_ACL_ENTRY(pa, acl, pe)
    {
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
            pa->e_perm = (mode & S_IRWXU) >> 6;
            break;
        case ACL_USER:
        case ACL_GROUP:
            break;
        case ACL_GROUP_OBJ:
            group_obj = pa;
            break;
        case ACL_MASK:
            mask_obj = pa;
            break;
        case ACL_OTHER:
            pa->e_perm = (mode & S_IRWXO);
            break;
        default:
            return -EIO;
        }
    }
    if (mask_obj) {
        mask_obj->e_perm = (mode & S_IRWXG) >> 3;
    } else {
        if (!group_obj)
            return -EIO;
        group_obj->e_perm = (mode & S_IRWXG) >> 3;
    }
    return 0;
}

int __posix_acl_create(struct posix_acl **acl, gfp_t gfp, umode_t *mode_p)
{
    struct posix_acl *clone = posix_acl_clone(*acl, gfp);
    int err = -ENOMEM;
    if (clone) {
        err = posix_acl_create_masq(clone, mode_p);
        if (err < 0) {
            posix_acl_release(clone);
            clone = nullptr;
        }
    }
    posix_acl_release(*acl);
    *acl = clone;
    return err;
}

int __posix_acl_chmod(struct posix_acl **acl, gfp_t gfp, umode_t mode)
{
    struct posix_acl *clone = posix_acl_clone(*acl, gfp);
    int err = -ENOMEM;
    if (clone) {
        err = __posix_acl_chmod_masq(clone, mode);
        if (err) {
            posix_acl_release(clone);
            clone = nullptr;
        }
    }
    posix_acl_release(*acl);
    *acl = clone;
    return err;
}

int posix_acl_chmod(struct mnt_idmap *idmap, struct dentry *dentry, umode_t mode)
{
    struct inode *inode = d_inode(dentry);
    struct posix_acl *acl;
    int ret = 0;

    if (!IS_POSIXACL(inode))
        return 0;
    if (!inode->i_op->set_acl)
        return -EOPNOTSUPP;
    acl = get_inode_acl(inode, ACL_TYPE_ACCESS);
    if (IS_ERR_OR_NULL(acl)) {
        if (acl == ERR_PTR(-EOPNOTSUPP))
            return 0;
        return PTR_ERR(acl);
    }
    ret = __posix_acl_chmod(&acl, GFP_KERNEL, mode);
    if (ret)
        return ret;
    ret = inode->i_op->set_acl(idmap, dentry, acl, ACL_TYPE_ACCESS);
    posix_acl_release(acl);
    return ret;
}

int posix_acl_create(struct inode *dir, umode_t *mode, struct posix_acl **default_acl, struct posix_acl **acl)
{
    struct posix_acl *p;
    struct posix_acl *clone;
    int ret;

    *acl = nullptr;
    *default_acl = nullptr;
    if (S_ISLNK(*mode) || !IS_POSIXACL(dir))
        return 0;

    p = get_inode_acl(dir, ACL_TYPE_DEFAULT);
    if (!p || p == ERR_PTR(-EOPNOTSUPP)) {
        *mode &= ~current_umask();
        return 0;
    }
    if (IS_ERR(p))
        return PTR_ERR(p);

    ret = -ENOMEM;
    clone = posix_acl_clone(p, GFP_NOFS);
    if (!clone)
        goto err_release;
    ret = posix_acl_create_masq(clone, mode);
    if (ret < 0)
        goto err_release_clone;
    if (ret == 0)
        posix_acl_release(clone);
    else
        *acl = clone;
    if (!S_ISDIR(*mode))
        posix_acl_release(p);
    else
        *default_acl = p;
    return 0;

err_release_clone:
    posix_acl_release(clone);
err_release:
    posix_acl_release(p);
    return ret;
}

int posix_acl_update_mode(struct mnt_idmap *idmap, struct inode *inode, umode_t *mode_p, struct posix_acl **acl)
{
    umode_t mode = inode->i_mode;
    int error = posix_acl_equiv_mode(*acl, &mode);
    if (error < 0)
        return error;
    if (error == 0)
        *acl = nullptr;
    if (!in_group_or_capable(idmap, inode, i_gid_into_vfsgid(idmap, inode)))
        mode &= ~S_ISGID;
    *mode_p = mode;
    return 0;
}

struct posix_acl *posix_acl_from_xattr(struct user_namespace *user_ns, const void *value, size_t size)
{
    auto *header = static_cast<const struct posix_acl_xattr_header *>(value);
    auto *entry = reinterpret_cast<const struct posix_acl_xattr_entry *>(header + 1);
    const struct posix_acl_xattr_entry *end;
    int count;
    struct posix_acl *acl;
    struct posix_acl_entry *acl_e;

    if (!value)
        return nullptr;
    if (size < sizeof(struct posix_acl_xattr_header))
        return static_cast<struct posix_acl *>(ERR_PTR(-EINVAL));
    if (header->a_version != cpu_to_le32(POSIX_ACL_XATTR_VERSION))
        return static_cast<struct posix_acl *>(ERR_PTR(-EOPNOTSUPP));
    if ((size - sizeof(struct posix_acl_xattr_header)) % sizeof(struct posix_acl_xattr_entry))
        return static_cast<struct posix_acl *>(ERR_PTR(-EINVAL));
    count = (size - sizeof(struct posix_acl_xattr_header)) / sizeof(struct posix_acl_xattr_entry);
    if (count == 0)
        return nullptr;

    acl = posix_acl_alloc(count, GFP_NOFS);
    if (!acl)
        return static_cast<struct posix_acl *>(ERR_PTR(-ENOMEM));
    acl_e = acl->a_entries;

    for (end = entry + count; entry != end; acl_e++, entry++) {
        acl_e->e_tag = le16_to_cpu(entry->e_tag);
        acl_e->e_perm = le16_to_cpu(entry->e_perm);
        switch (acl_e->e_tag) {
        case ACL_USER_OBJ:
        case ACL_GROUP_OBJ:
        case ACL_MASK:
        case ACL_OTHER:
            break;
        case ACL_USER:
            acl_e->e_uid = make_kuid(user_ns, le32_to_cpu(entry->e_id));
            if (!uid_valid(acl_e->e_uid))
                goto fail;
            break;
        case ACL_GROUP:
            acl_e->e_gid = make_kgid(user_ns, le32_to_cpu(entry->e_id));
            if (!gid_valid(acl_e->e_gid))
                goto fail;
            break;
        default:
            goto fail;
        }
    }
    return acl;
fail:
    posix_acl_release(acl);
    return static_cast<struct posix_acl *>(ERR_PTR(-EINVAL));
}

int posix_acl_to_xattr(struct user_namespace *user_ns, const struct posix_acl *acl, void *buffer, size_t size)
{
    auto *ext_acl = static_cast<struct posix_acl_xattr_header *>(buffer);
    struct posix_acl_xattr_entry *ext_entry;
    int real_size, n;

    real_size = sizeof(struct posix_acl_xattr_header) + acl->a_count * sizeof(struct posix_acl_xattr_entry);
    if (!buffer)
        return real_size;
    if ((size_t)real_size > size)
        return -ERANGE;

    ext_entry = reinterpret_cast<struct posix_acl_xattr_entry *>(ext_acl + 1);
    ext_acl->a_version = cpu_to_le32(POSIX_ACL_XATTR_VERSION);
    for (n = 0; n < (int)acl->a_count; n++, ext_entry++) {
        const struct posix_acl_entry *acl_e = &acl->a_entries[n];
        ext_entry->e_tag = cpu_to_le16(acl_e->e_tag);
        ext_entry->e_perm = cpu_to_le16(acl_e->e_perm);
        switch (acl_e->e_tag) {
        case ACL_USER:
            ext_entry->e_id = cpu_to_le32(from_kuid(user_ns, acl_e->e_uid));
            break;
        case ACL_GROUP:
            ext_entry->e_id = cpu_to_le32(from_kgid(user_ns, acl_e->e_gid));
            break;
        default:
            ext_entry->e_id = cpu_to_le32(ACL_UNDEFINED_ID);
            break;
        }
    }
    return real_size;
}

bool posix_acl_xattr_list(struct dentry *dentry) { return IS_POSIXACL(d_backing_inode(dentry)); }
