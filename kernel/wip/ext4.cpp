// Placeholders for what ext4 calls in work that has not landed yet. Each is
// weak: the real definition replaces it.
#include <norix/compiler.h>
#include <norix/crc32c.h>
#include <norix/errno.h>
#include <norix/fs.h>
#include "../../fs/ext4/ext4.h"
#include "../../fs/ext4/ext4_crypto.h"
#include "../../fs/ext4/ext4_jbd2.h"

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

// jbd2: a journal object that loads with nothing to replay.
static char placeholder_journal;
__weak journal_t *jbd2_journal_init_inode(struct inode *inode)
{
    iput(inode);
    return reinterpret_cast<journal_t *>(&placeholder_journal);
}
// jbd2: loading (with replay).
__weak int jbd2_journal_load(journal_t *journal) { return 0; }
// jbd2: releasing the journal.
__weak int jbd2_journal_destroy(journal_t *journal) { return 0; }
// jbd2: wiping an empty log.
__weak int jbd2_journal_wipe(journal_t *journal, int write) { return 0; }
// jbd2: flushing the log home.
__weak int jbd2_journal_flush(journal_t *journal, unsigned int flags) { return 0; }
// jbd2: the recorded error of an earlier abort.
__weak int jbd2_journal_errno(journal_t *journal) { return 0; }
// jbd2: forgetting that error.
__weak int jbd2_journal_clear_err(journal_t *journal) { return 0; }
// jbd2: writing the error number to the journal superblock.
__weak void jbd2_journal_update_sb_errno(journal_t *journal) {}
// jbd2: feature words of the journal superblock.
__weak int jbd2_journal_set_features(journal_t *journal, unsigned long compat, unsigned long ro,
                                     unsigned long incompat)
{
    return 1;
}
// jbd2: feature words of the journal superblock.
__weak void jbd2_journal_clear_features(journal_t *journal, unsigned long compat, unsigned long ro,
                                        unsigned long incompat)
{
}
// jbd2: features the journal can take; a version-2 journal has revoke records.
__weak int jbd2_journal_check_available_features(journal_t *journal, unsigned long compat, unsigned long ro,
                                                 unsigned long incompat)
{
    return 1;
}
// jbd2: holding off new handles.
__weak void jbd2_journal_lock_updates(journal_t *journal) {}
// jbd2: letting handles start again.
__weak void jbd2_journal_unlock_updates(journal_t *journal) {}
// ext4 journal: the volume as the journal's private pointer (needs the journal object's layout).
__weak void ext4_journal_attach(journal_t *journal, struct super_block *sb) {}
