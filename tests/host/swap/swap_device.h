#pragma once
// A memory-backed swap target for host tests: a block-device node or a
// regular file whose blocks sit on a fake device, with its page cache,
// dentry and open file, and the block-layer calls swap makes on it.
#include <norix/swapfile.h>
#include <norix/blkdev.h>
#include <norix/dcache.h>
#include <norix/file.h>
#include <set>
#include <string>
#include <vector>

class SwapDevice {
  public:
    // A device node (block == true) or a regular file of `pages` pages.
    SwapDevice(const char *path, unsigned long pages, bool block);
    ~SwapDevice();
    // Page n of the area; a file's pages sit one page into the device,
    // since no file system maps a file block to device block 0.
    unsigned char *page(unsigned long n) { return &bytes[(n + base) * PAGE_SIZE]; }
    unsigned long base;
    // Write a header as a formatting tool would.
    void format(unsigned int last_page, std::vector<unsigned int> badpages = {});
    long swapon(int flags = 0);
    long swapoff();
    struct swap_info_struct *area();
    struct file *file() { return &file_; }

    std::string path;
    std::vector<unsigned char> bytes;
    bool nonrot = false;
    bool synchronous = true;
    unsigned int max_discard = 0;
    // File blocks without a device block (regular files only).
    std::set<unsigned long> holes;
    // Sector ranges discarded, and reads and writes by slot.
    std::vector<std::pair<sector_t, sector_t>> discards;
    unsigned long reads = 0, writes = 0;
    // The next read fails.
    bool fail_read = false;

    // The disk the device node opens: its bios are served from `bytes`.
    struct block_device *bdev() { return &bdev_; }

  private:
    struct super_block sb_;
    struct block_device bdev_;
    struct inode bdev_inode_;
    struct gendisk disk_;
    struct request_queue queue_;
    struct inode inode_;
    struct dentry dentry_;
    struct file file_;
};

// The device whose block-device handle is handed out.
SwapDevice *device_of(struct block_device *bdev);
