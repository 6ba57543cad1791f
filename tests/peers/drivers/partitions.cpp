// peer_partitions [LBS] < image: scans the disk image with the kernel's
// partition parsers as a disk of LBS-byte logical blocks; prints the report
// line, then "N START SIZE UUID NAME" per partition (sectors of 512 bytes,
// "-" for a missing field).
#include <norix/blkdev.h>
#include <norix/err.h>
#include <host/layer.h>
#include "io.h"

static std::vector<unsigned char> image;
static unsigned int lbs = 512;

void *read_part_sector(struct parsed_partitions *state, sector_t n, Sector *p)
{
    if (n >= get_capacity(state->disk)) {
        state->access_beyond_eod = true;
        return nullptr;
    }
    p->v = nullptr;
    return image.data() + n * 512;
}

void put_dev_sector(Sector p) {}

int main(int argc, char **argv)
{
    if (argc > 1)
        lbs = (unsigned)atoi(argv[1]);
    image = peer_io::read_all();
    struct gendisk disk = {};
    struct block_device part0 = {};
    struct request_queue queue = {};
    queue.limits.logical_block_size = lbs;
    strcpy(disk.disk_name, "vda");
    disk.part0 = &part0;
    disk.queue = &queue;
    part0.bd_queue = &queue;
    part0.bd_disk = &disk;
    part0.bd_nr_sectors = image.size() / 512;

    host_take_log();
    struct parsed_partitions *state = check_partition(&disk);
    std::string log = host_take_log();
    for (size_t i = 0; i < log.size(); i++) {
        if (log[i] == '\001') {
            i++;
            continue;
        }
        putchar(log[i]);
    }
    if (IS_ERR_OR_NULL(state))
        return 0;
    for (int i = 1; i < state->limit; i++) {
        struct parsed_partition *p = &state->parts[i];
        if (!p->size)
            continue;
        printf("%d %llu %llu %s %s\n", i, (unsigned long long)p->from, (unsigned long long)p->size,
               p->has_info && p->info.uuid[0] ? p->info.uuid : "-",
               p->has_info && p->info.volname[0] ? (const char *)p->info.volname : "-");
    }
    free_partitions(state);
    return 0;
}
