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

// Seeking and opening (open files, read_write.cpp and open.cpp).
loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize);
loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof);
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence);
int finish_open(struct file *file, struct dentry *dentry, int (*open)(struct inode *, struct file *));

#ifdef __NORIX_HOST__
void inode_hash_init_for_test(unsigned int shift);
#endif

// The default file-max for a memory of `total` pages of which `free_pages`
// are free.
unsigned long files_max_for_memory(unsigned long total, long free_pages);
