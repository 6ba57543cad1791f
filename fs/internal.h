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

#ifdef __NORIX_HOST__
void inode_hash_init_for_test(unsigned int shift);
#endif

// The default file-max for a memory of `total` pages of which `free_pages`
// are free.
unsigned long files_max_for_memory(unsigned long total, long free_pages);
