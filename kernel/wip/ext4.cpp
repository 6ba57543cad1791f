// Placeholders for what ext4 calls in work that has not landed yet. Each is
// weak: the real definition replaces it.
#include <norix/compiler.h>
#include <norix/crc32c.h>
#include <norix/errno.h>
#include <norix/fs.h>
#include "../../fs/ext4/ext4.h"
#include "../../fs/ext4/ext4_crypto.h"

// crypto API: one crc32c transform, the descriptor's context is the running value.
static int placeholder_crc32c_tfm;
__weak struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask)
{
    return reinterpret_cast<struct crypto_shash *>(&placeholder_crc32c_tfm);
}
// crypto API: continues the running crc32c over the data.
__weak int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
    desc->ctx[0] = __crc32c_le(desc->ctx[0], data, len);
    return 0;
}
// crypto API: nothing to free for the placeholder transform.
__weak void crypto_free_shash(struct crypto_shash *tfm) {}

// ext4 directories: operation tables of directories and symlinks.
__weak const struct inode_operations ext4_dir_inode_operations = {};
// ext4 directories: readdir.
__weak const struct file_operations ext4_dir_operations = {};
// ext4 symlinks: slow symlinks.
__weak const struct inode_operations ext4_symlink_inode_operations = {};
// ext4 symlinks: text in the inode.
__weak const struct inode_operations ext4_fast_symlink_inode_operations = {};
// ext4 symlinks: encrypted (never mounted in this build).
__weak const struct inode_operations ext4_encrypted_symlink_inode_operations = {};
// ext4 inline data: the in-inode attribute holding data.
__weak int ext4_find_inline_data_nolock(struct inode *inode) { return 0; }
// ext4 inline data: a file page filled from the inode.
__weak int ext4_readpage_inline(struct inode *inode, struct folio *folio) { return -EOPNOTSUPP; }
