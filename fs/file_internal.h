#pragma once
// What the descriptor-table sources share among themselves.
#include <norix/file.h>
#include <norix/bitops.h>

struct fdtable *alloc_fdtable(unsigned int nr);
void free_fdtable(struct fdtable *fdt);
void copy_fd_bitmaps(struct fdtable *nfdt, struct fdtable *ofdt, unsigned int count);
void __put_unused_fd(struct files_struct *files, unsigned int fd);
struct file *pick_file(struct files_struct *files, unsigned fd);

static inline void __clear_open_fd(unsigned int fd, struct fdtable *fdt)
{
    __clear_bit(fd, fdt->open_fds);
    __clear_bit(fd / BITS_PER_LONG, fdt->full_fds_bits);
}
