// File handles of tmpfs: generation, inode number and a zero high word; an
// inode enters the inode hash by number plus generation the first time a
// handle is made for it, so that decoding finds it while it lives.
#include <norix/exportfs.h>
#include <norix/shmem_fs.h>
#include <norix/dcache.h>
#include <norix/fs.h>
#include <norix/spinlock.h>
#include <norix/err.h>

static int shmem_match(struct inode *ino, void *vfh)
{
    auto *fh = static_cast<u32 *>(vfh);
    u64 inum = fh[2];
    inum = (inum << 32) | fh[1];
    return ino->i_ino == inum && fh[0] == ino->i_generation;
}

static struct dentry *shmem_find_alias(struct inode *inode)
{
    struct dentry *alias = d_find_alias(inode);
    return alias ?: d_find_any_alias(inode);
}

static struct dentry *shmem_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int)
{
    struct dentry *dentry = nullptr;

    if (fh_len < 3)
        return nullptr;
    u64 inum = fid->raw[2];
    inum = (inum << 32) | fid->raw[1];
    struct inode *inode = ilookup5(sb, (unsigned long)(inum + fid->raw[0]), shmem_match, fid->raw);
    if (inode) {
        dentry = shmem_find_alias(inode);
        iput(inode);
    }
    return dentry;
}

static int shmem_encode_fh(struct inode *inode, u32 *fh, int *len, struct inode *)
{
    if (*len < 3) {
        *len = 3;
        return FILEID_INVALID;
    }
    if (inode_unhashed(inode)) {
        // Hashed once, even when two handles are made at the same time.
        static DEFINE_SPINLOCK(lock);
        spin_lock(&lock);
        if (inode_unhashed(inode))
            __insert_inode_hash(inode, inode->i_ino + inode->i_generation);
        spin_unlock(&lock);
    }
    fh[0] = inode->i_generation;
    fh[1] = (u32)inode->i_ino;
    fh[2] = (u32)((u64)inode->i_ino >> 32);
    *len = 3;
    return FILEID_INO32_GEN;
}

static struct dentry *shmem_get_parent(struct dentry *) { return (struct dentry *)ERR_PTR(-ESTALE); }

const struct export_operations shmem_export_ops = {
    .encode_fh = shmem_encode_fh,
    .fh_to_dentry = shmem_fh_to_dentry,
    .fh_to_parent = nullptr,
    .get_name = nullptr,
    .get_parent = shmem_get_parent,
};
