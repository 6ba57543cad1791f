#pragma once
// What the VFS sources share among themselves.
#include <norix/fs.h>
#include <norix/percpu.h>

struct inodes_stat_t {
    long nr_inodes;
    long nr_unused;
    long dummy[5];
};
extern struct inodes_stat_t inodes_stat;
void proc_nr_inodes(void);

extern spinlock_t inode_hash_lock;
DECLARE_PER_CPU(unsigned long, nr_inodes);
DECLARE_PER_CPU(unsigned long, nr_unused);

// Default operations of special inodes. Character devices, block devices
// and FIFOs are not built: opening one fails with -ENXIO.
extern const struct file_operations def_chr_fops;
extern const struct file_operations def_blk_fops;
extern const struct file_operations pipefifo_fops;

// Superblocks: s_umount taken in the mode asked for once the superblock is
// born (true) or dying (false); the caller releases it either way.
bool super_lock(struct super_block *sb, bool excl);
// Every superblock that is not dying, with no lock held.
void __iterate_supers(void (*f)(struct super_block *));
int sync_filesystem(struct super_block *sb);

#ifdef __NORIX_HOST__
void inode_hash_init_for_test(unsigned int shift);
#endif
