// tmpfs files and directories as the VFS sees them (read, write, seek,
// mmap, attribute and name operations, symbolic links), the unlinked files
// the kernel makes on the internal mount, and SHM_LOCK.
#include <norix/shmem_fs.h>
#include <norix/splice.h>
#include <norix/pipe_fs_i.h>
#include <norix/pagemap.h>
#include <norix/pagevec.h>
#include <norix/highmem.h>
#include <norix/swap.h>
#include <norix/writeback.h>
#include <norix/mm_fault.h>
#include <norix/mman.h>
#include <norix/mount.h>
#include <norix/mnt_idmapping.h>
#include <norix/namei.h>
#include <norix/dcache.h>
#include <norix/file.h>
#include <norix/fcntl.h>
#include <norix/uio.h>
#include <norix/slab.h>
#include <norix/sched.h>
#include <norix/string.h>
#include <norix/err.h>
#include <norix/stat.h>
#include <uapi/asm-generic/fcntl.h>
#include <norix/bug.h>

bool vma_is_anon_shmem(struct vm_area_struct *vma) { return vma->vm_ops == &shmem_anon_vm_ops; }
bool vma_is_shmem(struct vm_area_struct *vma) { return vma_is_anon_shmem(vma) || vma->vm_ops == &shmem_vm_ops; }

// The commit-limit charge of a file created without VM_NORESERVE is its
// whole size, made at creation and adjusted on resize.
static inline int shmem_acct_size(unsigned long flags, loff_t size)
{
    return (flags & VM_NORESERVE) ? 0 : security_vm_enough_memory_mm(current->mm, (long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT));
}
static inline void shmem_unacct_size(unsigned long flags, loff_t size)
{
    if (!(flags & VM_NORESERVE))
        vm_unacct_memory((long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT));
}
static int shmem_reacct_size(unsigned long flags, loff_t oldsize, loff_t newsize)
{
    if (flags & VM_NORESERVE)
        return 0;
    long oldpages = (long)((oldsize + PAGE_SIZE - 1) >> PAGE_SHIFT);
    long newpages = (long)((newsize + PAGE_SIZE - 1) >> PAGE_SHIFT);
    if (newpages > oldpages)
        return security_vm_enough_memory_mm(current->mm, newpages - oldpages);
    if (newpages < oldpages)
        vm_unacct_memory(oldpages - newpages);
    return 0;
}

// Reading and writing.

static ssize_t shmem_file_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
    struct file *file = iocb->ki_filp;
    struct inode *inode = file_inode(file);
    struct address_space *mapping = inode->i_mapping;
    pgoff_t index = (pgoff_t)(iocb->ki_pos >> PAGE_SHIFT);
    unsigned long offset = (unsigned long)iocb->ki_pos & (PAGE_SIZE - 1);
    ssize_t retval = 0;
    int error = 0;

    for (;;) {
        struct folio *folio = nullptr;
        loff_t i_size = i_size_read(inode);
        pgoff_t end_index = (pgoff_t)(i_size >> PAGE_SHIFT);
        unsigned long nr;

        if (index > end_index)
            break;
        if (index == end_index) {
            nr = (unsigned long)i_size & (PAGE_SIZE - 1);
            if (nr <= offset)
                break;
        }

        error = shmem_get_folio(inode, index, &folio, SGP_READ);
        if (error) {
            if (error == -EINVAL)
                error = 0;
            break;
        }
        if (folio)
            folio_unlock(folio);

        // The size may have changed while the page was looked up.
        i_size = i_size_read(inode);
        end_index = (pgoff_t)(i_size >> PAGE_SHIFT);
        nr = PAGE_SIZE;
        if (index == end_index) {
            nr = (unsigned long)i_size & (PAGE_SIZE - 1);
            if (nr <= offset) {
                if (folio)
                    folio_put(folio);
                break;
            }
        } else if (index > end_index) {
            if (folio)
                folio_put(folio);
            break;
        }
        nr -= offset;

        size_t ret;
        if (folio) {
            struct page *page = folio_page(folio, index - folio->index);
            // A user may be writing through a shared mapping.
            if (mapping_writably_mapped(mapping))
                flush_dcache_page(page);
            if (!offset)
                folio_mark_accessed(folio);
            ret = copy_page_to_iter(page, offset, nr, to);
            folio_put(folio);
        } else {
            // A hole reads as zeros and allocates nothing.
            ret = iov_iter_zero(nr, to);
        }

        retval += (ssize_t)ret;
        offset += ret;
        index += offset >> PAGE_SHIFT;
        offset &= PAGE_SIZE - 1;

        if (!iov_iter_count(to))
            break;
        if (ret < nr) {
            error = -EFAULT;
            break;
        }
    }

    iocb->ki_pos = ((loff_t)index << PAGE_SHIFT) + (loff_t)offset;
    file_accessed(file);
    return retval ? retval : error;
}

static ssize_t shmem_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
    struct file *file = iocb->ki_filp;
    struct inode *inode = file->f_mapping->host;
    ssize_t ret;

    inode_lock(inode);
    ret = generic_write_checks(iocb, from);
    if (ret <= 0)
        goto unlock;
    ret = file_remove_privs(file);
    if (ret)
        goto unlock;
    ret = file_update_time(file);
    if (ret)
        goto unlock;
    ret = generic_perform_write(iocb, from);
unlock:
    inode_unlock(inode);
    return ret;
}

static int shmem_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                             struct page **pagep, void **fsdata)
{
    struct inode *inode = mapping->host;
    struct shmem_inode_info *info = SHMEM_I(inode);
    pgoff_t index = (pgoff_t)(pos >> PAGE_SHIFT);
    struct folio *folio;

    if (unlikely(info->seals & (F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_FUTURE_WRITE))) {
        if (info->seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE))
            return -EPERM;
        if ((info->seals & F_SEAL_GROW) && pos + len > inode->i_size)
            return -EPERM;
    }

    int ret = shmem_get_folio(inode, index, &folio, SGP_WRITE);
    if (ret)
        return ret;
    *pagep = folio_page(folio, index - folio->index);
    return 0;
}

static int shmem_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                           unsigned copied, struct page *page, void *fsdata)
{
    struct folio *folio = page_folio(page);
    struct inode *inode = mapping->host;

    if (pos + copied > inode->i_size)
        i_size_write(inode, pos + copied);

    if (!PageUptodate(&folio->page)) {
        size_t from = (size_t)(pos & (PAGE_SIZE - 1));
        if (copied < folio_size(folio))
            zero_user_segments(page, 0, (unsigned)from, (unsigned)(from + copied), PAGE_SIZE);
        SetPageUptodate(&folio->page);
    }
    folio_mark_dirty(folio);
    folio_unlock(folio);
    folio_put(folio);
    return (int)copied;
}

static int shmem_error_remove_page(struct address_space *mapping, struct page *page) { return 0; }

const struct address_space_operations shmem_aops = {
    .writepage = shmem_writepage,
    .dirty_folio = noop_dirty_folio,
    .write_begin = shmem_write_begin,
    .write_end = shmem_write_end,
    .error_remove_page = shmem_error_remove_page,
};

// SEEK_DATA and SEEK_HOLE: a page counts as data when it is in the cache
// up to date or in swap; fallocated pages nobody wrote are holes.
static bool shmem_slot_has_data(void *entry)
{
    if (!entry)
        return false;
    if (xa_is_value(entry))
        return true;
    return PageUptodate(&((struct folio *)entry)->page);
}

static loff_t shmem_seek_hole_data(struct address_space *mapping, loff_t start, loff_t end, int whence)
{
    pgoff_t index = (pgoff_t)(start >> PAGE_SHIFT);
    pgoff_t last = (pgoff_t)((end - 1) >> PAGE_SHIFT);
    bool want_data = whence == SEEK_DATA;

    for (;;) {
        bool data = shmem_slot_has_data(xa_load(&mapping->i_pages, index));
        if (data == want_data) {
            loff_t pos = (loff_t)index << PAGE_SHIFT;
            if (pos < start)
                pos = start;
            if (pos >= end)
                return want_data ? -ENXIO : end;
            return pos;
        }
        if (index >= last)
            break;
        if (want_data) {
            // Jump to the next present slot.
            unsigned long next = index + 1;
            if (!xa_find(&mapping->i_pages, &next, last, XA_PRESENT))
                return -ENXIO;
            index = (pgoff_t)next;
        } else {
            index++;
        }
    }
    return want_data ? -ENXIO : end;
}

static loff_t shmem_file_llseek(struct file *file, loff_t offset, int whence)
{
    struct inode *inode = file->f_mapping->host;

    if (whence != SEEK_DATA && whence != SEEK_HOLE)
        return generic_file_llseek_size(file, offset, whence, MAX_LFS_FILESIZE, i_size_read(inode));
    if (offset < 0)
        return -ENXIO;

    inode_lock(inode);
    if (offset >= inode->i_size)
        offset = -ENXIO;
    else
        offset = shmem_seek_hole_data(file->f_mapping, offset, inode->i_size, whence);
    if (offset >= 0) {
        if (offset > inode->i_sb->s_maxbytes)
            offset = -EINVAL;
        else if (offset != file->f_pos) {
            file->f_pos = offset;
            file->f_version = 0;
        }
    }
    inode_unlock(inode);
    return offset;
}

// Mapping.

static int shmem_mmap(struct file *file, struct vm_area_struct *vma)
{
    struct inode *inode = file_inode(file);
    struct shmem_inode_info *info = SHMEM_I(inode);

    // A future-write seal keeps new shared mappings from ever writing.
    if ((info->seals & F_SEAL_FUTURE_WRITE) && (vma->vm_flags & VM_SHARED)) {
        if (vma->vm_flags & VM_WRITE)
            return -EPERM;
        vm_flags_clear(vma, VM_MAYWRITE);
    }
    file_accessed(file);
    if (inode->i_nlink)
        vma->vm_ops = &shmem_vm_ops;
    else
        vma->vm_ops = &shmem_anon_vm_ops;
    return 0;
}

static unsigned long shmem_get_unmapped_area(struct file *file, unsigned long uaddr, unsigned long len,
                                             unsigned long pgoff, unsigned long flags)
{
    if (len > TASK_SIZE)
        return -ENOMEM;
    return current->mm->get_unmapped_area(file, uaddr, len, pgoff, flags);
}

static int shmem_file_open(struct inode *inode, struct file *file)
{
    file->f_mode |= FMODE_CAN_ODIRECT;
    return generic_file_open(inode, file);
}

extern struct page *empty_zero_page;

// Page references into the pipe: cached pages as they are, holes as the
// zero page, never past the size.
static ssize_t shmem_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                                      unsigned int flags)
{
    struct inode *inode = file_inode(in);
    ssize_t total = 0;
    int error = 0;

    while (len && !pipe_full(pipe->head, pipe->tail, pipe->max_usage)) {
        loff_t isize = i_size_read(inode);
        if (*ppos >= isize)
            break;
        size_t part = min(len, (size_t)(PAGE_SIZE - (*ppos & (PAGE_SIZE - 1))));
        if ((loff_t)part > isize - *ppos)
            part = (size_t)(isize - *ppos);

        struct folio *folio = nullptr;
        error = shmem_get_folio(inode, (pgoff_t)(*ppos >> PAGE_SHIFT), &folio, SGP_READ);
        if (error) {
            if (error == -EINVAL)
                error = 0;
            break;
        }
        size_t n;
        if (folio) {
            folio_unlock(folio);
            n = splice_folio_into_pipe(pipe, folio, *ppos, part);
            folio_put(folio);
        } else {
            n = splice_folio_into_pipe(pipe, page_folio(empty_zero_page), *ppos, part);
        }
        if (!n)
            break;
        *ppos += (loff_t)n;
        total += (ssize_t)n;
        len -= n;
    }
    if (total)
        file_accessed(in);
    return total ? total : error;
}

const struct file_operations shmem_file_operations = {
    .llseek = shmem_file_llseek,
    .read_iter = shmem_file_read_iter,
    .write_iter = shmem_file_write_iter,
    .mmap = shmem_mmap,
    .open = shmem_file_open,
    .fsync = noop_fsync,
    .get_unmapped_area = shmem_get_unmapped_area,
    .fallocate = shmem_fallocate,
    .splice_write = iter_file_splice_write,
    .splice_read = shmem_file_splice_read,
};

const struct vm_operations_struct shmem_vm_ops = {
    .fault = shmem_fault,
    .map_pages = filemap_map_pages,
};

const struct vm_operations_struct shmem_anon_vm_ops = {
    .fault = shmem_fault,
    .map_pages = filemap_map_pages,
};

// Attributes.

static int shmem_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
{
    struct inode *inode = d_inode(dentry);
    struct shmem_inode_info *info = SHMEM_I(inode);
    int error;
    bool update_mtime = false;
    bool update_ctime = true;

    error = setattr_prepare(idmap, dentry, attr);
    if (error)
        return error;

    if ((info->seals & F_SEAL_EXEC) && (attr->ia_valid & ATTR_MODE)) {
        if ((inode->i_mode ^ attr->ia_mode) & 0111)
            return -EPERM;
    }

    if (S_ISREG(inode->i_mode) && (attr->ia_valid & ATTR_SIZE)) {
        loff_t oldsize = inode->i_size;
        loff_t newsize = attr->ia_size;

        if ((newsize < oldsize && (info->seals & F_SEAL_SHRINK)) ||
            (newsize > oldsize && (info->seals & F_SEAL_GROW)))
            return -EPERM;

        if (newsize != oldsize) {
            error = shmem_reacct_size(SHMEM_I(inode)->flags, oldsize, newsize);
            if (error)
                return error;
            i_size_write(inode, newsize);
            update_mtime = true;
        } else {
            update_ctime = false;
        }
        if (newsize <= oldsize) {
            loff_t holebegin = round_up(newsize, (loff_t)PAGE_SIZE);
            if (oldsize > holebegin)
                unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
            if (info->alloced)
                shmem_truncate_range(inode, newsize, (loff_t)-1);
            // Private copies made meanwhile go too.
            if (oldsize > holebegin)
                unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
        }
    }

    setattr_copy(idmap, inode, attr);
    if (!error && update_ctime) {
        inode_set_ctime_current(inode);
        if (update_mtime)
            inode->i_mtime = inode_get_ctime(inode);
    }
    return error;
}

static int shmem_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
                         unsigned int query_flags)
{
    struct inode *inode = path->dentry->d_inode;
    struct shmem_inode_info *info = SHMEM_I(inode);

    // Pages freed behind the file's back leave the block count first.
    if (info->alloced - info->swapped != inode->i_mapping->nrpages)
        shmem_recalc_inode(inode, 0, 0);
    if (info->fsflags & FS_APPEND_FL)
        stat->attributes |= STATX_ATTR_APPEND;
    if (info->fsflags & FS_IMMUTABLE_FL)
        stat->attributes |= STATX_ATTR_IMMUTABLE;
    if (info->fsflags & FS_NODUMP_FL)
        stat->attributes |= STATX_ATTR_NODUMP;
    stat->attributes_mask |= STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE | STATX_ATTR_NODUMP;
    generic_fillattr(idmap, request_mask, inode, stat);
    if (request_mask & STATX_BTIME) {
        stat->result_mask |= STATX_BTIME;
        stat->btime = info->i_crtime;
    }
    return 0;
}

const struct inode_operations shmem_inode_operations = {
    .setattr = shmem_setattr,
    .getattr = shmem_getattr,
};

const struct inode_operations shmem_special_inode_operations = {
    .setattr = shmem_setattr,
    .getattr = shmem_getattr,
};

// Names.

static void shmem_dir_changed(struct inode *dir)
{
    dir->i_mtime = inode_set_ctime_current(dir);
}

static int shmem_mknod(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
    struct inode *inode = __shmem_get_inode(idmap, dir->i_sb, dir, mode, dev, VM_NORESERVE);
    if (IS_ERR(inode))
        return (int)PTR_ERR(inode);

    int error = simple_offset_add(&SHMEM_I(dir)->dir_offsets, dentry);
    if (error) {
        iput(inode);
        return error;
    }
    dir->i_size += BOGO_DIRENT_SIZE;
    shmem_dir_changed(dir);
    d_instantiate(dentry, inode);
    dget(dentry); // Extra count: the entry stays until unlinked.
    return 0;
}

static int shmem_tmpfile(struct mnt_idmap *idmap, struct inode *dir, struct file *file, umode_t mode)
{
    struct inode *inode = __shmem_get_inode(idmap, dir->i_sb, dir, mode, 0, VM_NORESERVE);
    if (IS_ERR(inode))
        return (int)PTR_ERR(inode);
    d_tmpfile(file, inode);
    return finish_open(file, file->f_path.dentry, nullptr);
}

static int shmem_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode)
{
    int error = shmem_mknod(idmap, dir, dentry, mode | S_IFDIR, 0);
    if (error)
        return error;
    inc_nlink(dir);
    return 0;
}

static int shmem_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
    return shmem_mknod(idmap, dir, dentry, mode | S_IFREG, 0);
}

static int shmem_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
    struct inode *inode = d_inode(old_dentry);
    int ret = 0;

    // An O_TMPFILE inode linked for the first time already paid for itself.
    if (inode->i_nlink) {
        ret = shmem_reserve_inode(inode->i_sb, nullptr);
        if (ret)
            return ret;
    }
    ret = simple_offset_add(&SHMEM_I(dir)->dir_offsets, dentry);
    if (ret) {
        if (inode->i_nlink)
            shmem_free_inode(inode->i_sb, 0);
        return ret;
    }
    dir->i_size += BOGO_DIRENT_SIZE;
    dir->i_mtime = inode_set_ctime_current(dir);
    inode_set_ctime_current(inode);
    inc_nlink(inode);
    ihold(inode);
    dget(dentry);
    d_instantiate(dentry, inode);
    return 0;
}

static int shmem_unlink(struct inode *dir, struct dentry *dentry)
{
    struct inode *inode = d_inode(dentry);

    if (inode->i_nlink > 1 && !S_ISDIR(inode->i_mode))
        shmem_free_inode(inode->i_sb, 0);
    simple_offset_remove(&SHMEM_I(dir)->dir_offsets, dentry);
    dir->i_size -= BOGO_DIRENT_SIZE;
    dir->i_mtime = inode_set_ctime_current(dir);
    inode_set_ctime_current(inode);
    drop_nlink(inode);
    dput(dentry); // Undo the count from create: this may free the inode.
    return 0;
}

static int shmem_rmdir(struct inode *dir, struct dentry *dentry)
{
    if (!simple_empty(dentry))
        return -ENOTEMPTY;
    drop_nlink(d_inode(dentry));
    drop_nlink(dir);
    return shmem_unlink(dir, dentry);
}

// A whiteout is a 0:0 character device left under the old name.
static int shmem_whiteout(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry)
{
    struct dentry *whiteout = d_alloc(old_dentry->d_parent, &old_dentry->d_name);
    if (!whiteout)
        return -ENOMEM;
    int error = shmem_mknod(idmap, old_dir, whiteout, S_IFCHR | 0, 0);
    dput(whiteout);
    if (error)
        return error;
    // Hashed now, while the old entry is still there.
    d_rehash(whiteout);
    return 0;
}

static int shmem_rename2(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry,
                         struct inode *new_dir, struct dentry *new_dentry, unsigned int flags)
{
    struct inode *inode = d_inode(old_dentry);
    int they_are_dirs = S_ISDIR(inode->i_mode);
    int error;

    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
        return -EINVAL;
    if (flags & RENAME_EXCHANGE)
        return simple_offset_rename_exchange(old_dir, old_dentry, new_dir, new_dentry);
    if (!simple_empty(new_dentry))
        return -ENOTEMPTY;

    if (flags & RENAME_WHITEOUT) {
        error = shmem_whiteout(idmap, old_dir, old_dentry);
        if (error)
            return error;
    }

    simple_offset_remove(&SHMEM_I(old_dir)->dir_offsets, old_dentry);
    error = simple_offset_add(&SHMEM_I(new_dir)->dir_offsets, old_dentry);
    if (error)
        return error;

    if (d_really_is_positive(new_dentry)) {
        (void)shmem_unlink(new_dir, new_dentry);
        if (they_are_dirs) {
            drop_nlink(d_inode(new_dentry));
            drop_nlink(old_dir);
        }
    } else if (they_are_dirs) {
        drop_nlink(old_dir);
        inc_nlink(new_dir);
    }

    old_dir->i_size -= BOGO_DIRENT_SIZE;
    new_dir->i_size += BOGO_DIRENT_SIZE;
    simple_rename_timestamp(old_dir, old_dentry, new_dir, new_dentry);
    return 0;
}

static int shmem_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, const char *symname)
{
    size_t len = strlen(symname);
    struct folio *folio;
    int error;

    if (len + 1 > PAGE_SIZE)
        return -ENAMETOOLONG;

    struct inode *inode = __shmem_get_inode(idmap, dir->i_sb, dir, S_IFLNK | 0777, 0, VM_NORESERVE);
    if (IS_ERR(inode))
        return (int)PTR_ERR(inode);

    error = simple_offset_add(&SHMEM_I(dir)->dir_offsets, dentry);
    if (error)
        goto out_iput;

    inode->i_size = (loff_t)len;
    if (len + 1 <= SHORT_SYMLINK_LEN) {
        char *link = (char *)kmemdup(symname, len + 1, GFP_KERNEL);
        if (!link) {
            error = -ENOMEM;
            goto out_remove_offset;
        }
        SHMEM_I(inode)->link = link;
        inode->i_link = link;
        inode->i_op = &shmem_short_symlink_operations;
    } else {
        inode_nohighmem(inode);
        inode->i_mapping->a_ops = &shmem_aops;
        error = shmem_get_folio(inode, 0, &folio, SGP_WRITE);
        if (error)
            goto out_remove_offset;
        inode->i_op = &shmem_symlink_inode_operations;
        memcpy((char *)folio_address(folio), symname, len + 1);
        SetPageUptodate(&folio->page);
        folio_mark_dirty(folio);
        folio_unlock(folio);
        folio_put(folio);
    }
    dir->i_size += BOGO_DIRENT_SIZE;
    shmem_dir_changed(dir);
    d_instantiate(dentry, inode);
    dget(dentry);
    return 0;

out_remove_offset:
    simple_offset_remove(&SHMEM_I(dir)->dir_offsets, dentry);
out_iput:
    iput(inode);
    return error;
}

static void shmem_put_link(void *arg)
{
    struct folio *folio = (struct folio *)arg;
    folio_mark_accessed(folio);
    folio_put(folio);
}

static const char *shmem_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
    struct folio *folio = nullptr;

    if (!dentry) {
        // An RCU walk may use a cached, up-to-date page only.
        folio = filemap_get_folio(inode->i_mapping, 0);
        if (IS_ERR(folio))
            return (const char *)ERR_PTR(-ECHILD);
        if (!PageUptodate(&folio->page)) {
            folio_put(folio);
            return (const char *)ERR_PTR(-ECHILD);
        }
    } else {
        int error = shmem_get_folio(inode, 0, &folio, SGP_READ);
        if (error)
            return (const char *)ERR_PTR(error);
        if (!folio)
            return (const char *)ERR_PTR(-ECHILD);
        folio_unlock(folio);
    }
    set_delayed_call(done, shmem_put_link, folio);
    return (const char *)folio_address(folio);
}

const struct inode_operations shmem_short_symlink_operations = {
    .get_link = simple_get_link,
    .setattr = shmem_setattr,
    .getattr = shmem_getattr,
};

const struct inode_operations shmem_symlink_inode_operations = {
    .get_link = shmem_get_link,
    .setattr = shmem_setattr,
    .getattr = shmem_getattr,
};

static struct offset_ctx *shmem_get_offset_ctx(struct inode *inode) { return &SHMEM_I(inode)->dir_offsets; }

const struct inode_operations shmem_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = shmem_create,
    .link = shmem_link,
    .unlink = shmem_unlink,
    .symlink = shmem_symlink,
    .mkdir = shmem_mkdir,
    .rmdir = shmem_rmdir,
    .mknod = shmem_mknod,
    .rename = shmem_rename2,
    .setattr = shmem_setattr,
    .getattr = shmem_getattr,
    .tmpfile = shmem_tmpfile,
    .get_offset_ctx = shmem_get_offset_ctx,
};

// Unlinked files on the internal mount.

static struct file *__shmem_file_setup(struct vfsmount *mnt, const char *name, loff_t size, unsigned long flags,
                                       unsigned int i_flags)
{
    if (IS_ERR(mnt))
        return (struct file *)ERR_CAST(mnt);
    if (size < 0 || size > SHMEM_MAX_BYTES)
        return (struct file *)ERR_PTR(-EINVAL);
    if (shmem_acct_size(flags, size))
        return (struct file *)ERR_PTR(-ENOMEM);
    if (mnt->mnt_idmap != &nop_mnt_idmap)
        return (struct file *)ERR_PTR(-EINVAL);

    struct inode *inode =
        __shmem_get_inode(&nop_mnt_idmap, mnt->mnt_sb, nullptr, S_IFREG | 0777, 0, flags);
    if (IS_ERR(inode)) {
        shmem_unacct_size(flags, size);
        return (struct file *)ERR_CAST(inode);
    }
    inode->i_flags |= i_flags;
    inode->i_size = size;
    clear_nlink(inode); // It is unlinked from birth.
    struct file *res = alloc_file_pseudo(inode, mnt, name, O_RDWR, &shmem_file_operations);
    if (IS_ERR(res))
        iput(inode);
    return res;
}

struct file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags)
{
    return __shmem_file_setup(shm_mnt, name, size, flags, S_PRIVATE);
}

struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags)
{
    return __shmem_file_setup(shm_mnt, name, size, flags, 0);
}

struct file *shmem_file_setup_with_mnt(struct vfsmount *mnt, const char *name, loff_t size, unsigned long flags)
{
    return __shmem_file_setup(mnt, name, size, flags, 0);
}

int shmem_zero_setup(struct vm_area_struct *vma)
{
    loff_t size = (loff_t)(vma->vm_end - vma->vm_start);

    // Named "dev/zero" for what it is: shared anonymous memory, or a
    // shared mapping of the zero device.
    struct file *file = shmem_kernel_file_setup("dev/zero", size, vma->vm_flags);
    if (IS_ERR(file))
        return (int)PTR_ERR(file);
    if (vma->vm_file)
        fput(vma->vm_file);
    vma->vm_file = file;
    vma->vm_ops = &shmem_anon_vm_ops;
    return 0;
}

// SHM_LOCK: a locked segment's pages stay off the reclaimable lists.
int shmem_lock(struct file *file, int lock, struct ucounts *ucounts)
{
    struct inode *inode = file_inode(file);
    struct shmem_inode_info *info = SHMEM_I(inode);
    int retval = -ENOMEM;

    if (lock && !(info->flags & VM_LOCKED)) {
        if (!user_shm_lock((size_t)inode->i_size, ucounts))
            goto out_nomem;
        info->flags |= VM_LOCKED;
        mapping_set_unevictable(file->f_mapping);
    }
    if (!lock && (info->flags & VM_LOCKED) && ucounts) {
        user_shm_unlock((size_t)inode->i_size, ucounts);
        info->flags &= ~VM_LOCKED;
        mapping_clear_unevictable(file->f_mapping);
    }
    retval = 0;
out_nomem:
    return retval;
}

void shmem_unlock_mapping(struct address_space *mapping)
{
    struct folio_batch fbatch;
    pgoff_t index = 0;

    folio_batch_init(&fbatch);
    // Give up when the mapping is locked again meanwhile.
    while (!mapping_unevictable(mapping) && filemap_get_folios(mapping, &index, (pgoff_t)-1, &fbatch)) {
        check_move_unevictable_folios(&fbatch);
        folio_batch_release(&fbatch);
    }
}
