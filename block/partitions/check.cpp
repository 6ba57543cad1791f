// The partition-table scan: each parser in turn looks at the disk's first
// sectors; the first that recognises its format fills the slots, and the
// report line names what it found.
#include "check.h"
#include <norix/slab.h>
#include <norix/printk.h>
#include <norix/sprintf.h>
#include <norix/ctype.h>
#include <norix/gfp.h>
#include <norix/err.h>

namespace {

constexpr size_t PP_BUF_SIZE = 4096;

int (*const check_part[])(struct parsed_partitions *) = {
    cmdline_partition,
    efi_partition,
    msdos_partition,
};

struct parsed_partitions *allocate_partitions(struct gendisk *hd)
{
    auto *state = static_cast<struct parsed_partitions *>(kzalloc(sizeof(struct parsed_partitions), GFP_KERNEL));
    if (!state)
        return nullptr;
    state->limit = DISK_MAX_PARTS;
    state->parts = static_cast<struct parsed_partition *>(kcalloc(state->limit, sizeof(state->parts[0]), GFP_KERNEL));
    if (!state->parts) {
        kfree(state);
        return nullptr;
    }
    state->disk = hd;
    return state;
}

} // namespace

void free_partitions(struct parsed_partitions *state)
{
    kfree(state->parts);
    kfree(state->pp_buf);
    kfree(state);
}

void part_report(struct parsed_partitions *state, const char *fmt, ...)
{
    size_t len = strlen(state->pp_buf);
    if (len >= PP_BUF_SIZE - 1)
        return;
    va_list args;
    va_start(args, fmt);
    vsnprintf(state->pp_buf + len, PP_BUF_SIZE - len, fmt, args);
    va_end(args);
}

void put_partition(struct parsed_partitions *p, int n, sector_t from, sector_t size)
{
    if (n < p->limit) {
        p->parts[n].from = from;
        p->parts[n].size = size;
        part_report(p, " %s%d", p->name, n);
    }
}

struct parsed_partitions *check_partition(struct gendisk *hd)
{
    struct parsed_partitions *state = allocate_partitions(hd);
    if (!state)
        return nullptr;
    state->pp_buf = static_cast<char *>(kzalloc(PP_BUF_SIZE, GFP_KERNEL));
    if (!state->pp_buf) {
        free_partitions(state);
        return nullptr;
    }

    strscpy(state->name, hd->disk_name, sizeof(state->name));
    snprintf(state->pp_buf, PP_BUF_SIZE, " %s:", state->name);
    size_t len = strlen(state->name);
    if (len && isdigit(state->name[len - 1]))
        snprintf(state->name, sizeof(state->name), "p");

    int err = 0, res = 0;
    for (auto parser : check_part) {
        memset(state->parts, 0, state->limit * sizeof(state->parts[0]));
        res = parser(state);
        if (res > 0)
            break;
        if (res < 0)
            err = res;
    }
    if (res > 0) {
        printk(KERN_INFO "%s", state->pp_buf);
        kfree(state->pp_buf);
        state->pp_buf = nullptr;
        return state;
    }
    if (state->access_beyond_eod)
        err = -ENOSPC;
    if (err) {
        part_report(state, " unable to read partition table\n");
        printk(KERN_INFO "%s", state->pp_buf);
    }
    free_partitions(state);
    return err ? static_cast<struct parsed_partitions *>(ERR_PTR(err)) : nullptr;
}
