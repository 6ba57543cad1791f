// ACLs of ext4 inodes: the compact on-disk form (version 1, short entries
// for the base tags) in the attributes of index 2 and 3.
#include "xattr.h"
#include <norix/posix_acl.h>
#include <norix/user_namespace.h>
#include <norix/slab.h>

#define EXT4_ACL_VERSION 0x0001

struct ext4_acl_entry {
    __le16 e_tag;
    __le16 e_perm;
    __le32 e_id;
};
struct ext4_acl_entry_short {
    __le16 e_tag;
    __le16 e_perm;
};
struct ext4_acl_header {
    __le32 a_version;
};

static inline int ext4_acl_count(size_t size)
{
    ssize_t s;
    size -= sizeof(struct ext4_acl_header);
    s = size - 4 * sizeof(struct ext4_acl_entry_short);
    if (s < 0) {
        if (size % sizeof(struct ext4_acl_entry_short))
            return -1;
        return size / sizeof(struct ext4_acl_entry_short);
    }
    if (s % sizeof(struct ext4_acl_entry))
        return -1;
    return s / sizeof(struct ext4_acl_entry) + 4;
}

struct posix_acl *ext4_acl_from_disk(const void *value, size_t size)
{
    const char *end = (const char *)value + size;
    int n, count;
    struct posix_acl *acl;

    if (!value)
        return nullptr;
    if (size < sizeof(struct ext4_acl_header))
        return static_cast<struct posix_acl *>(ERR_PTR(-EINVAL));
    if (static_cast<const struct ext4_acl_header *>(value)->a_version != cpu_to_le32(EXT4_ACL_VERSION))
        return static_cast<struct posix_acl *>(ERR_PTR(-EINVAL));
    value = (const char *)value + sizeof(struct ext4_acl_header);
    count = ext4_acl_count(size);
    if (count < 0)
        return static_cast<struct posix_acl *>(ERR_PTR(-EINVAL));
    if (count == 0)
        return nullptr;
    acl = posix_acl_alloc(count, GFP_NOFS);
    if (!acl)
        return static_cast<struct posix_acl *>(ERR_PTR(-ENOMEM));
    for (n = 0; n < count; n++) {
        auto *entry = static_cast<const struct ext4_acl_entry *>(value);
        if ((const char *)value + sizeof(struct ext4_acl_entry_short) > end)
            goto fail;
        acl->a_entries[n].e_tag = le16_to_cpu(entry->e_tag);
        acl->a_entries[n].e_perm = le16_to_cpu(entry->e_perm);

        switch (acl->a_entries[n].e_tag) {
        case ACL_USER_OBJ:
        case ACL_GROUP_OBJ:
        case ACL_MASK:
        case ACL_OTHER:
            value = (const char *)value + sizeof(struct ext4_acl_entry_short);
            break;
        case ACL_USER:
            value = (const char *)value + sizeof(struct ext4_acl_entry);
            if ((const char *)value > end)
                goto fail;
            acl->a_entries[n].e_uid = make_kuid(&init_user_ns, le32_to_cpu(entry->e_id));
            break;
        case ACL_GROUP:
            value = (const char *)value + sizeof(struct ext4_acl_entry);
            if ((const char *)value > end)
                goto fail;
            acl->a_entries[n].e_gid = make_kgid(&init_user_ns, le32_to_cpu(entry->e_id));
            break;
        default:
            goto fail;
        }
    }
    if (value != end)
        goto fail;
    return acl;

fail:
    posix_acl_release(acl);
    return static_cast<struct posix_acl *>(ERR_PTR(-EINVAL));
}

struct posix_acl *ext4_get_acl(struct inode *inode, int type, bool rcu)
{
    int name_index;
    char *value = nullptr;
    struct posix_acl *acl;
    int retval;

    if (rcu)
        return static_cast<struct posix_acl *>(ERR_PTR(-ECHILD));

    switch (type) {
    case ACL_TYPE_ACCESS:
        name_index = EXT4_XATTR_INDEX_POSIX_ACL_ACCESS;
        break;
    case ACL_TYPE_DEFAULT:
        name_index = EXT4_XATTR_INDEX_POSIX_ACL_DEFAULT;
        break;
    default:
        BUG();
    }
    retval = ext4_xattr_get(inode, name_index, "", nullptr, 0);
    if (retval > 0) {
        value = static_cast<char *>(kmalloc(retval, GFP_NOFS));
        if (!value)
            return static_cast<struct posix_acl *>(ERR_PTR(-ENOMEM));
        retval = ext4_xattr_get(inode, name_index, "", value, retval);
    }
    if (retval > 0)
        acl = ext4_acl_from_disk(value, retval);
    else if (retval == -ENODATA || retval == -ENOSYS)
        acl = nullptr;
    else
        acl = static_cast<struct posix_acl *>(ERR_PTR(retval));
    kfree(value);
    return acl;
}
