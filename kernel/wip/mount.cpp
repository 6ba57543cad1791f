// Placeholders for calls the mount code makes into work that has not
// landed yet. Each is weak: the real definition replaces it.
#include <norix/compiler.h>
#include <norix/fs.h>

// Write-back of a whole file system (the block I/O and write-back layer):
// nothing is written back anywhere yet.
__weak int sync_filesystem(struct super_block *sb) { return 0; }

// Directory-changing operations (not built yet): symbolic-link bodies kept
// in the first page of the link's page cache.
#include <norix/namei.h>
#include <norix/pagemap.h>
#include <norix/libfs.h>
#include <norix/string.h>
#include <norix/mm.h>

__weak int page_symlink(struct inode *inode, const char *symname, int len)
{
    struct address_space *mapping = inode->i_mapping;
    const struct address_space_operations *aops = mapping->a_ops;
    struct page *page;
    void *fsdata = nullptr;
    int err;

    do {
        err = aops->write_begin(nullptr, mapping, 0, (unsigned)len - 1, &page, &fsdata);
        if (err)
            return err;
        memcpy(page_address(page), symname, (size_t)len - 1);
        err = aops->write_end(nullptr, mapping, 0, (unsigned)len - 1, (unsigned)len - 1, page, fsdata);
        if (err < 0)
            return err;
    } while (err < len - 1);
    mark_inode_dirty(inode);
    return 0;
}

static void page_put_link(void *arg) { folio_put((struct folio *)arg); }

__weak const char *page_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *callback)
{
    if (!dentry)
        return (const char *)ERR_PTR(-ECHILD);
    struct folio *folio = read_cache_folio(inode->i_mapping, 0, nullptr, nullptr);
    if (IS_ERR(folio))
        return (const char *)ERR_CAST(folio);
    set_delayed_call(callback, page_put_link, folio);
    char *kaddr = (char *)page_address(&folio->page);
    kaddr[min_t(loff_t, inode->i_size, PAGE_SIZE - 1)] = 0;
    return kaddr;
}

__weak const struct inode_operations page_symlink_inode_operations = {
    .get_link = page_get_link,
};
