// Partition layouts given on the command line ("blkdevparts="): for boards
// whose layout is fixed and not written on the medium. The option is parsed
// by the first scan after start-up; a disk named in it gets that layout and
// no table is read from it.
//
//   blkdevparts=NAME:SIZE[@OFFSET][(PARTNAME)][ro][lk],...;NAME:...
//
// SIZE is a byte count with an optional K/M/G suffix, or "-" for the rest
// of the disk. Any malformed piece voids the whole option.
#include "check.h"
#include <norix/cmdline.h>
#include <norix/printk.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/err.h>

extern char *blkdevparts_cmdline;

namespace {

constexpr sector_t CMDLINE_UNSET = ~(sector_t)0;
constexpr unsigned long long CMDLINE_MIN_SIZE = 4096;
constexpr int CMDLINE_NAME_LEN = 32;
constexpr int PF_RDONLY = 0x01;
constexpr int PF_POWERUP_LOCK = 0x02;

struct cmdline_subpart {
    char name[CMDLINE_NAME_LEN];
    sector_t from; // bytes
    sector_t size; // bytes
    int flags;
    struct cmdline_subpart *next_subpart;
};

struct cmdline_parts {
    char name[CMDLINE_NAME_LEN];
    unsigned int nr_subparts;
    struct cmdline_subpart *subpart;
    struct cmdline_parts *next_parts;
};

struct cmdline_parts *bdev_parts;

void free_subpart(struct cmdline_parts *parts)
{
    while (parts->subpart) {
        struct cmdline_subpart *next = parts->subpart->next_subpart;
        kfree(parts->subpart);
        parts->subpart = next;
    }
}

void cmdline_parts_free(struct cmdline_parts **parts)
{
    while (*parts) {
        struct cmdline_parts *next = (*parts)->next_parts;
        free_subpart(*parts);
        kfree(*parts);
        *parts = next;
    }
}

// Copies at most dst_len - 1 characters of [src, src + n).
void copy_name(char *dst, const char *src, size_t n)
{
    if (n >= CMDLINE_NAME_LEN)
        n = CMDLINE_NAME_LEN - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

int parse_subpart(struct cmdline_subpart **subpart, char *partdef)
{
    auto *new_subpart = static_cast<struct cmdline_subpart *>(kzalloc(sizeof(struct cmdline_subpart), GFP_KERNEL));
    if (!new_subpart)
        return -ENOMEM;
    *subpart = new_subpart;

    if (*partdef == '-') {
        new_subpart->size = CMDLINE_UNSET;
        partdef++;
    } else {
        new_subpart->size = memparse(partdef, &partdef);
        if (new_subpart->size < CMDLINE_MIN_SIZE) {
            pr_warn("cmdline partition size is invalid.");
            goto fail;
        }
    }

    if (*partdef == '@')
        new_subpart->from = memparse(partdef + 1, &partdef);
    else
        new_subpart->from = CMDLINE_UNSET;

    if (*partdef == '(') {
        partdef++;
        char *next = strchr(partdef, ')');
        if (!next) {
            pr_warn("cmdline partition format is invalid.");
            goto fail;
        }
        copy_name(new_subpart->name, partdef, (size_t)(next - partdef));
        partdef = next + 1;
    }

    if (!strncmp(partdef, "ro", 2)) {
        new_subpart->flags |= PF_RDONLY;
        partdef += 2;
    }
    if (!strncmp(partdef, "lk", 2))
        new_subpart->flags |= PF_POWERUP_LOCK;
    return 0;

fail:
    kfree(new_subpart);
    *subpart = nullptr;
    return -EINVAL;
}

int parse_parts(struct cmdline_parts **parts, char *bdevdef)
{
    *parts = nullptr;
    auto *newparts = static_cast<struct cmdline_parts *>(kzalloc(sizeof(struct cmdline_parts), GFP_KERNEL));
    if (!newparts)
        return -ENOMEM;

    int ret = -EINVAL;
    char *next = strchr(bdevdef, ':');
    if (!next) {
        pr_warn("cmdline partition has no block device.");
        goto fail;
    }
    copy_name(newparts->name, bdevdef, (size_t)(next - bdevdef));

    {
        struct cmdline_subpart **next_subpart = &newparts->subpart;
        bdevdef = next + 1;
        while (bdevdef) {
            char *comma = strchr(bdevdef, ',');
            if (comma)
                *comma++ = '\0';
            ret = parse_subpart(next_subpart, bdevdef);
            if (ret)
                goto fail;
            newparts->nr_subparts++;
            next_subpart = &(*next_subpart)->next_subpart;
            bdevdef = comma;
        }
    }

    if (!newparts->subpart) {
        pr_warn("cmdline partition has no valid partition.");
        ret = -EINVAL;
        goto fail;
    }
    *parts = newparts;
    return 0;

fail:
    free_subpart(newparts);
    kfree(newparts);
    return ret;
}

int cmdline_parts_parse(struct cmdline_parts **parts, const char *cmdline)
{
    *parts = nullptr;
    char *buf = kstrdup(cmdline, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;

    int ret = 0;
    struct cmdline_parts **next_parts = parts;
    char *pbuf = buf;
    while (pbuf) {
        char *semi = strchr(pbuf, ';');
        if (semi)
            *semi++ = '\0';
        ret = parse_parts(next_parts, pbuf);
        if (ret)
            goto fail;
        next_parts = &(*next_parts)->next_parts;
        pbuf = semi;
    }
    if (!*parts) {
        pr_warn("cmdline partition has no valid partition.");
        ret = -EINVAL;
        goto fail;
    }
    kfree(buf);
    return 0;

fail:
    cmdline_parts_free(parts);
    kfree(buf);
    return ret;
}

struct cmdline_parts *cmdline_parts_find(struct cmdline_parts *parts, const char *bdev)
{
    while (parts && strncmp(bdev, parts->name, sizeof(parts->name)))
        parts = parts->next_parts;
    return parts;
}

// Lays the partitions out on a disk of disk_size bytes: an unset offset
// follows the previous partition, a size past the end is cut to it.
void cmdline_parts_set(struct cmdline_parts *parts, sector_t disk_size, struct parsed_partitions *state)
{
    sector_t from = 0;
    int slot = 1;
    for (struct cmdline_subpart *subpart = parts->subpart; subpart; subpart = subpart->next_subpart, slot++) {
        if (subpart->from == CMDLINE_UNSET)
            subpart->from = from;
        else
            from = subpart->from;
        if (from >= disk_size)
            break;
        if (subpart->size > disk_size - from)
            subpart->size = disk_size - from;
        from += subpart->size;

        if (slot >= state->limit)
            break;
        put_partition(state, slot, subpart->from >> 9, subpart->size >> 9);
        put_partition_info(state, slot, "", reinterpret_cast<const u8 *>(subpart->name), strlen(subpart->name));
        part_report(state, "(%s)", subpart->name);
    }
}

bool has_overlaps(sector_t from, sector_t size, sector_t from2, sector_t size2)
{
    sector_t end = from + size, end2 = from2 + size2;
    if (from >= from2 && from < end2)
        return true;
    if (end > from2 && end <= end2)
        return true;
    if (from2 >= from && from2 < end)
        return true;
    if (end2 > from && end2 <= end)
        return true;
    return false;
}

void overlaps_warns_header(bool *header_printed)
{
    if (*header_printed)
        return;
    pr_warn("Overlapping partitions are used in command line partitions.");
    pr_warn("Don't use filesystems on overlapping partitions:");
    *header_printed = true;
}

void cmdline_parts_verifier(int slot, struct parsed_partitions *state, bool *header_printed)
{
    const struct parsed_partition *a = &state->parts[slot];
    for (int i = slot + 1; i < state->limit && state->parts[i].has_info; i++) {
        const struct parsed_partition *b = &state->parts[i];
        if (has_overlaps(a->from, a->size, b->from, b->size)) {
            overlaps_warns_header(header_printed);
            pr_warn("%s[%llu,%llu] overlaps with %s[%llu,%llu].", a->info.volname,
                    (unsigned long long)a->from << 9, (unsigned long long)a->size << 9, b->info.volname,
                    (unsigned long long)b->from << 9, (unsigned long long)b->size << 9);
        }
    }
}

} // namespace

int cmdline_partition(struct parsed_partitions *state)
{
    if (blkdevparts_cmdline) {
        if (bdev_parts)
            cmdline_parts_free(&bdev_parts);
        int ret = cmdline_parts_parse(&bdev_parts, blkdevparts_cmdline);
        blkdevparts_cmdline = nullptr;
        if (ret)
            return -1;
    }
    if (!bdev_parts)
        return 0;

    struct cmdline_parts *parts = cmdline_parts_find(bdev_parts, state->disk->disk_name);
    if (!parts)
        return 0;

    sector_t disk_size = get_capacity(state->disk) << 9;
    cmdline_parts_set(parts, disk_size, state);

    bool header_printed = false;
    for (int slot = 1; slot < state->limit && state->parts[slot].has_info; slot++)
        cmdline_parts_verifier(slot, state, &header_printed);

    part_report(state, "\n");
    return 1;
}
