#include "memdisk.h"
#include <host/layer.h>
#include <norix/err.h>

memdisk::memdisk(size_t bytes, const char *name) : image(bytes)
{
    strcpy(disk.disk_name, name);
    disk.part0 = &part0;
    disk.queue = &queue;
    part0.bd_queue = &queue;
    part0.bd_disk = &disk;
    part0.bd_nr_sectors = bytes / 512;
    disk.private_data = this;
}

void *read_part_sector(struct parsed_partitions *state, sector_t n, Sector *p)
{
    auto *d = static_cast<memdisk *>(state->disk->private_data);
    if (n >= get_capacity(state->disk)) {
        state->access_beyond_eod = true;
        return nullptr;
    }
    if ((long long)n == d->fail_sector || (n + 1) * 512 > d->image.size())
        return nullptr;
    p->v = nullptr;
    return d->sector(n);
}

void put_dev_sector(Sector p) {}

struct parsed_partitions *memdisk_scan(memdisk &d, std::string *report)
{
    host_take_log();
    struct parsed_partitions *state = check_partition(&d.disk);
    std::string log = host_take_log();
    // Strip the level markers.
    std::string out;
    for (size_t i = 0; i < log.size(); i++) {
        if (log[i] == '\001' && i + 1 < log.size()) {
            i++;
            continue;
        }
        out += log[i];
    }
    if (report)
        *report = out;
    return state;
}
