#pragma once
// A disk image in memory for the partition parsers: sectors are read from
// a byte vector, reads at or past the capacity note the attempt, and the
// logical block size can be set per disk.
#include <norix/blkdev.h>
#include <string>
#include <vector>

struct memdisk {
    struct gendisk disk{};
    struct block_device part0{};
    struct request_queue queue{};
    std::vector<unsigned char> image;
    int fail_sector = -1; // a sector whose read fails

    explicit memdisk(size_t bytes, const char *name = "vda");
    void set_capacity_sectors(sector_t n) { part0.bd_nr_sectors = n; }
    void set_logical_block_size(unsigned int n) { queue.limits.logical_block_size = n; }
    unsigned char *sector(sector_t n) { return image.data() + n * 512; }
};

// Runs the scan; the report line (without the log level) goes to *report.
struct parsed_partitions *memdisk_scan(memdisk &d, std::string *report);
