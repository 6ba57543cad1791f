// Helpers the buffered read and write sides of iomap share.
#ifndef FS_IOMAP_INTERNAL_H
#define FS_IOMAP_INTERNAL_H

#include <norix/iomap.h>

// The next run of blocks of the folio that is not uptodate, from *pos on:
// its offset in the folio and length; *pos moves past leading uptodate
// blocks.
void iomap_adjust_read_range(struct inode *inode, struct folio *folio, loff_t *pos, loff_t length, size_t *offp,
                             size_t *lenp);
// The block at pos has no data on the device to read: zero it instead.
bool iomap_block_needs_zeroing(const struct iomap_iter *iter, loff_t pos);
int iomap_read_inline_data(const struct iomap_iter *iter, struct folio *folio);
// The first offset in [start, end) whose page-cache state matches: for
// SEEK_DATA a page that is cached and up to date, for SEEK_HOLE one that is
// not. end when there is none.
loff_t mapping_seek_hole_data(struct address_space *mapping, loff_t start, loff_t end, int whence);

#endif
