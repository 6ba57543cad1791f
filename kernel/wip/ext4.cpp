// Placeholders for what ext4 calls in work that has not landed yet. Each is
// weak: the real definition replaces it.
#include <norix/compiler.h>
#include <norix/errno.h>
#include <norix/fs.h>
#include "../../fs/ext4/ext4.h"
#include "../../fs/ext4/ext4_jbd2.h"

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

// jbd2: holding off new handles.
__weak void jbd2_journal_lock_updates(journal_t *journal) {}
// jbd2: letting handles start again.
__weak void jbd2_journal_unlock_updates(journal_t *journal) {}
