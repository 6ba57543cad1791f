#pragma once
// A file for page-cache tests: an inode and mapping of a given size whose
// pages read back as a pattern of their index, with a log of the reads.
#include <norix/pagemap.h>
#include <norix/readahead.h>
#include <norix/writeback.h>
#include <vector>

class TestFile {
  public:
    explicit TestFile(loff_t size, unsigned int ra_pages = 32);
    ~TestFile();
    struct address_space *mapping() { return &inode_.i_data; }
    struct file *file() { return &file_; }
    struct inode *inode() { return &inode_; }
    // Indexes read through read_folio or readahead, in order.
    std::vector<pgoff_t> reads;
    // The byte a page of this file holds at every offset.
    static unsigned char pattern(pgoff_t index) { return (unsigned char)(0x40 + index); }
    // Read one page as a reader would: sync readahead on a miss, async on
    // a mark; returns the folio (referenced) after the read completed.
    struct folio *read_page(pgoff_t index);
    // Writeback through writepage: the error the next write reports.
    int next_write_error = 0;
    std::vector<pgoff_t> writes;
    // Another open file of the same inode.
    void open_another(struct file *f);
    // Direct I/O: reads take the pattern, at most this many bytes per call;
    // writes are logged by position.
    size_t direct_read_limit = 0;
    std::vector<loff_t> direct_writes;

  private:
    struct backing_dev_info bdi_;
    struct super_block sb_;
    struct inode inode_;
    struct file file_;
};

// A folio of 2^order pages from the test memory, laid out as the
// allocator gives a compound block.
struct folio *alloc_test_folio(unsigned int order);
