// Symbolic-link bodies: kept in the first page of the link's page cache by
// file systems without a place of their own, and read back by readlink.
#include "namei_internal.h"
#include <norix/libfs.h>
#include <norix/pagemap.h>
#include <norix/page-flags.h>
#include <norix/uaccess.h>
#include <norix/string.h>
#include <norix/sched.h>
#include <norix/mm.h>
#include <norix/err.h>
#include <norix/bug.h>

int readlink_copy(char *buffer, int buflen, const char *link)
{
    if (IS_ERR(link))
        return PTR_ERR(link);
    int len = (int)strlen(link);
    if (len > buflen)
        len = buflen;
    if (copy_to_user(buffer, link, len))
        return -EFAULT;
    return len;
}

int vfs_readlink(struct dentry *dentry, char *buffer, int buflen)
{
    struct inode *inode = d_inode(dentry);
    DEFINE_DELAYED_CALL(done);

    if (unlikely(!(inode->i_opflags & IOP_DEFAULT_READLINK))) {
        if (unlikely(inode->i_op->readlink))
            return inode->i_op->readlink(dentry, buffer, buflen);
        if (!d_is_symlink(dentry))
            return -EINVAL;
        spin_lock(&inode->i_lock);
        inode->i_opflags |= IOP_DEFAULT_READLINK;
        spin_unlock(&inode->i_lock);
    }

    const char *link = inode->i_link;
    if (!link) {
        link = inode->i_op->get_link(dentry, inode, &done);
        if (IS_ERR(link))
            return PTR_ERR(link);
    }
    int res = readlink_copy(buffer, buflen, link);
    do_delayed_call(&done);
    return res;
}

const char *vfs_get_link(struct dentry *dentry, struct delayed_call *done)
{
    struct inode *inode = d_inode(dentry);
    if (!d_is_symlink(dentry))
        return (const char *)ERR_PTR(-EINVAL);
    return inode->i_op->get_link(dentry, inode, done);
}

void page_put_link(void *arg) { put_page((struct page *)arg); }

const char *page_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *callback)
{
    struct address_space *mapping = inode->i_mapping;
    struct page *page;

    if (!dentry) {
        // An RCU walk may not sleep for a read.
        struct folio *folio = filemap_get_folio(mapping, 0);
        if (IS_ERR_OR_NULL(folio))
            return (const char *)ERR_PTR(-ECHILD);
        page = &folio->page;
        if (!PageUptodate(page)) {
            put_page(page);
            return (const char *)ERR_PTR(-ECHILD);
        }
    } else {
        struct folio *folio = read_cache_folio(mapping, 0, nullptr, nullptr);
        if (IS_ERR(folio))
            return (const char *)ERR_CAST(folio);
        page = &folio->page;
    }
    set_delayed_call(callback, page_put_link, page);
    BUG_ON(mapping_gfp_mask(mapping) & __GFP_HIGHMEM);
    char *kaddr = (char *)page_address(page);
    kaddr[min_t(loff_t, i_size_read(inode), PAGE_SIZE - 1)] = 0;
    return kaddr;
}

int page_readlink(struct dentry *dentry, char *buffer, int buflen)
{
    DEFINE_DELAYED_CALL(done);
    int res = readlink_copy(buffer, buflen, page_get_link(dentry, d_inode(dentry), &done));
    do_delayed_call(&done);
    return res;
}

int page_symlink(struct inode *inode, const char *symname, int len)
{
    struct address_space *mapping = inode->i_mapping;
    const struct address_space_operations *aops = mapping->a_ops;
    // A file system whose allocations may not recurse into it keeps the
    // write of the body from reclaiming through it.
    bool nofs = !(mapping_gfp_mask(mapping) & __GFP_FS);
    struct page *page;
    void *fsdata = nullptr;
    int err;

    for (;;) {
        unsigned int old_flags = current->flags;
        if (nofs)
            current->flags |= PF_MEMALLOC_NOFS;
        err = aops->write_begin(nullptr, mapping, 0, (unsigned)len - 1, &page, &fsdata);
        if (nofs)
            current->flags = (current->flags & ~PF_MEMALLOC_NOFS) | (old_flags & PF_MEMALLOC_NOFS);
        if (err)
            return err;
        memcpy(page_address(page), symname, (size_t)len - 1);
        err = aops->write_end(nullptr, mapping, 0, (unsigned)len - 1, (unsigned)len - 1, page, fsdata);
        if (err < 0)
            return err;
        if (err >= len - 1)
            break;
    }
    mark_inode_dirty(inode);
    return 0;
}

const struct inode_operations page_symlink_inode_operations = {
    .get_link = page_get_link,
};
