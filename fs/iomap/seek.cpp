// SEEK_HOLE and SEEK_DATA over a file system's extent report. Unwritten
// extents read as zeroes, but their cached pages may already hold data.
#include <norix/iomap.h>
#include <norix/fs.h>
#include <norix/pagemap.h>
#include <norix/mm.h>
#include <norix/fcntl.h>
#include <norix/page-flags.h>
#include "internal.h"

loff_t mapping_seek_hole_data(struct address_space *mapping, loff_t start, loff_t end, int whence)
{
    for (loff_t pos = start; pos < end;) {
        struct folio *folio = filemap_get_folio(mapping, (pgoff_t)(pos >> PAGE_SHIFT));
        bool data = !IS_ERR_OR_NULL(folio) && PageUptodate(&folio->page);
        if (!IS_ERR_OR_NULL(folio))
            folio_put(folio);
        if (data == (whence == SEEK_DATA))
            return pos;
        pos = (pos & ~(loff_t)(PAGE_SIZE - 1)) + PAGE_SIZE;
    }
    return end;
}

loff_t iomap_seek_hole(struct inode *inode, loff_t pos, const struct iomap_ops *ops)
{
    const loff_t size = i_size_read(inode);
    if (pos < 0 || pos >= size)
        return -ENXIO;
    struct iomap_iter iter = {};
    iter.inode = inode;
    iter.pos = pos;
    iter.len = (u64)(size - pos);
    iter.flags = IOMAP_REPORT;
    loff_t hole = pos;
    int ret;
    while ((ret = iomap_iter(&iter, ops)) > 0) {
        const loff_t length = (loff_t)iomap_length(&iter);
        switch (iter.iomap.type) {
        case IOMAP_UNWRITTEN:
            hole = mapping_seek_hole_data(inode->i_mapping, iter.pos, iter.pos + length, SEEK_HOLE);
            iter.processed = hole == iter.pos + length ? length : 0;
            break;
        case IOMAP_HOLE:
            hole = iter.pos;
            iter.processed = 0;
            break;
        default:
            iter.processed = length;
        }
    }
    if (ret < 0)
        return ret;
    return iter.len ? hole : size;
}

loff_t iomap_seek_data(struct inode *inode, loff_t pos, const struct iomap_ops *ops)
{
    const loff_t size = i_size_read(inode);
    if (pos < 0 || pos >= size)
        return -ENXIO;
    struct iomap_iter iter = {};
    iter.inode = inode;
    iter.pos = pos;
    iter.len = (u64)(size - pos);
    iter.flags = IOMAP_REPORT;
    loff_t data = pos;
    int ret;
    while ((ret = iomap_iter(&iter, ops)) > 0) {
        const loff_t length = (loff_t)iomap_length(&iter);
        switch (iter.iomap.type) {
        case IOMAP_HOLE:
            iter.processed = length;
            break;
        case IOMAP_UNWRITTEN:
            data = mapping_seek_hole_data(inode->i_mapping, iter.pos, iter.pos + length, SEEK_DATA);
            iter.processed = data == iter.pos + length ? length : 0;
            break;
        default:
            data = iter.pos;
            iter.processed = 0;
        }
    }
    if (ret < 0)
        return ret;
    return iter.len ? data : -ENXIO;
}
