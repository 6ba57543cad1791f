// Resource trees: the physical memory and I/O port ranges that firmware,
// the device tree and drivers declare and claim, kept as sorted,
// non-overlapping sibling lists under the two roots.
#define pr_fmt(fmt) "resource: " fmt

#include <norix/ioport.h>
#include <norix/device.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/rwlock.h>
#include <norix/wait.h>
#include <norix/sched.h>
#include <norix/bug.h>
#include <norix/init.h>
#include <norix/cmdline.h>
#include <norix/mm.h>

struct resource ioport_resource = {
    .start = 0,
    .end = 0,
    .name = "PCI IO",
    .flags = IORES_TYPE_IO,
};

struct resource iomem_resource = {
    .start = 0,
    .end = (resource_size_t)-1,
    .name = "PCI mem",
    .flags = IORES_TYPE_MEM,
};

static DEFINE_RWLOCK(resource_lock);
static DECLARE_WAIT_QUEUE_HEAD(muxed_resource_wait);
static int strict_iomem_checks;

// Depth first, in address order: child, then sibling, then up.
static struct resource *next_resource(struct resource *p, bool skip_children)
{
    if (!skip_children && p->child)
        return p->child;
    while (!p->sibling && p->parent)
        p = p->parent;
    return p->sibling;
}

static struct resource *__request_resource(struct resource *root, struct resource *new_res)
{
    resource_size_t start = new_res->start;
    resource_size_t end = new_res->end;
    struct resource *tmp, **p;

    if (end < start)
        return root;
    if (start < root->start)
        return root;
    if (end > root->end)
        return root;
    p = &root->child;
    for (;;) {
        tmp = *p;
        if (!tmp || tmp->start > end) {
            new_res->sibling = tmp;
            *p = new_res;
            new_res->parent = root;
            return nullptr;
        }
        p = &tmp->sibling;
        if (tmp->end < start)
            continue;
        return tmp;
    }
}

static int __release_resource(struct resource *old, bool release_child)
{
    struct resource *tmp, **p, *chd;

    p = &old->parent->child;
    for (;;) {
        tmp = *p;
        if (!tmp)
            break;
        if (tmp == old) {
            if (release_child || !tmp->child) {
                *p = tmp->sibling;
            } else {
                for (chd = tmp->child;; chd = chd->sibling) {
                    chd->parent = tmp->parent;
                    if (!chd->sibling)
                        break;
                }
                *p = tmp->child;
                chd->sibling = tmp->sibling;
            }
            old->parent = nullptr;
            return 0;
        }
        p = &tmp->sibling;
    }
    return -EINVAL;
}

static void __release_child_resources(struct resource *r)
{
    struct resource *tmp, *p;
    resource_size_t size;

    p = r->child;
    r->child = nullptr;
    while (p) {
        tmp = p;
        p = p->sibling;
        tmp->parent = nullptr;
        tmp->sibling = nullptr;
        __release_child_resources(tmp);
        printk(KERN_DEBUG "release child resource %pR\n", tmp);
        // Keep the size and flags; the range starts over at 0.
        size = resource_size(tmp);
        tmp->start = 0;
        tmp->end = size - 1;
    }
}

void release_child_resources(struct resource *r)
{
    write_lock(&resource_lock);
    __release_child_resources(r);
    write_unlock(&resource_lock);
}

struct resource *request_resource_conflict(struct resource *root, struct resource *new_res)
{
    write_lock(&resource_lock);
    struct resource *conflict = __request_resource(root, new_res);
    write_unlock(&resource_lock);
    return conflict;
}

int request_resource(struct resource *root, struct resource *new_res)
{
    return request_resource_conflict(root, new_res) ? -EBUSY : 0;
}

int release_resource(struct resource *old)
{
    write_lock(&resource_lock);
    int retval = __release_resource(old, true);
    write_unlock(&resource_lock);
    return retval;
}

int remove_resource(struct resource *old)
{
    write_lock(&resource_lock);
    int retval = __release_resource(old, false);
    write_unlock(&resource_lock);
    return retval;
}

// Inserts `new_res` below `parent`, descending into a conflict that holds
// it whole, and adopting the siblings that lie wholly inside it.
static struct resource *__insert_resource(struct resource *parent, struct resource *new_res)
{
    struct resource *first, *next;

    for (;; parent = first) {
        first = __request_resource(parent, new_res);
        if (!first)
            return first;
        if (first == parent)
            return first;
        if (WARN_ON(first == new_res))
            return first;
        if ((first->start > new_res->start) || (first->end < new_res->end))
            break;
        if ((first->start == new_res->start) && (first->end == new_res->end))
            break;
    }

    for (next = first;; next = next->sibling) {
        if (next->start < new_res->start || next->end > new_res->end)
            return next;
        if (!next->sibling)
            break;
        if (next->sibling->start > new_res->end)
            break;
    }

    new_res->parent = parent;
    new_res->sibling = next->sibling;
    new_res->child = first;
    next->sibling = nullptr;
    for (next = first; next; next = next->sibling)
        next->parent = new_res;

    if (parent->child == first) {
        parent->child = new_res;
    } else {
        next = parent->child;
        while (next->sibling != first)
            next = next->sibling;
        next->sibling = new_res;
    }
    return nullptr;
}

struct resource *insert_resource_conflict(struct resource *parent, struct resource *new_res)
{
    write_lock(&resource_lock);
    struct resource *conflict = __insert_resource(parent, new_res);
    write_unlock(&resource_lock);
    return conflict;
}

int insert_resource(struct resource *parent, struct resource *new_res)
{
    return insert_resource_conflict(parent, new_res) ? -EBUSY : 0;
}

void insert_resource_expand_to_fit(struct resource *root, struct resource *new_res)
{
    if (new_res->parent)
        return;
    write_lock(&resource_lock);
    for (;;) {
        struct resource *conflict = __insert_resource(root, new_res);
        if (!conflict)
            break;
        if (conflict == root)
            break;
        if (conflict->start < new_res->start)
            new_res->start = conflict->start;
        if (conflict->end > new_res->end)
            new_res->end = conflict->end;
        pr_info("Expanded resource %s due to conflict with %s\n", new_res->name, conflict->name);
    }
    write_unlock(&resource_lock);
}

static int __adjust_resource(struct resource *res, resource_size_t start, resource_size_t size)
{
    struct resource *tmp, *parent = res->parent;
    resource_size_t end = start + size - 1;
    int result = -EBUSY;

    if (!parent)
        goto skip;
    if ((start < parent->start) || (end > parent->end))
        goto out;
    if (res->sibling && (res->sibling->start <= end))
        goto out;
    tmp = parent->child;
    if (tmp != res) {
        while (tmp->sibling != res)
            tmp = tmp->sibling;
        if (start <= tmp->end)
            goto out;
    }
skip:
    for (tmp = res->child; tmp; tmp = tmp->sibling)
        if ((tmp->start < start) || (tmp->end > end))
            goto out;
    res->start = start;
    res->end = end;
    result = 0;
out:
    return result;
}

int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size)
{
    write_lock(&resource_lock);
    int result = __adjust_resource(res, start, size);
    write_unlock(&resource_lock);
    return result;
}

struct resource *lookup_resource(struct resource *root, resource_size_t start)
{
    struct resource *res;

    read_lock(&resource_lock);
    for (res = root->child; res; res = res->sibling)
        if (res->start == start)
            break;
    read_unlock(&resource_lock);
    return res;
}

resource_size_t resource_alignment(struct resource *res)
{
    switch (res->flags & (IORES_SIZEALIGN | IORES_STARTALIGN)) {
    case IORES_SIZEALIGN:
        return resource_size(res);
    case IORES_STARTALIGN:
        return res->start;
    default:
        return 0;
    }
}

int region_intersects(resource_size_t start, size_t size, unsigned long flags, unsigned long desc)
{
    struct resource res = {};
    int type = 0, other = 0;

    res.start = start;
    res.end = start + size - 1;
    read_lock(&resource_lock);
    for (struct resource *p = iomem_resource.child; p; p = p->sibling) {
        if (!resource_overlaps(p, &res))
            continue;
        bool is_type = ((p->flags & flags) == flags) && (desc == IORES_DESC_NONE || desc == p->desc);
        if (is_type)
            type++;
        else
            other++;
    }
    read_unlock(&resource_lock);
    if (type == 0)
        return REGION_DISJOINT;
    if (other == 0)
        return REGION_INTERSECTS;
    return REGION_MIXED;
}

static int find_next_iomem_res(resource_size_t start, resource_size_t end, unsigned long flags, unsigned long desc,
                               struct resource *res)
{
    struct resource *p;

    if (start >= end)
        return -EINVAL;
    read_lock(&resource_lock);
    for (p = iomem_resource.child; p; p = next_resource(p, false)) {
        if (p->start > end) {
            p = nullptr;
            break;
        }
        if (p->end < start)
            continue;
        if ((p->flags & flags) != flags)
            continue;
        if ((desc != IORES_DESC_NONE) && (desc != p->desc))
            continue;
        break;
    }
    if (p) {
        *res = {};
        res->start = max(start, p->start);
        res->end = min(end, p->end);
        res->flags = p->flags;
        res->desc = p->desc;
        res->parent = p->parent;
    }
    read_unlock(&resource_lock);
    return p ? 0 : -ENODEV;
}

static int __walk_iomem_res_desc(resource_size_t start, resource_size_t end, unsigned long flags,
                                 unsigned long desc, void *arg, int (*func)(struct resource *, void *))
{
    struct resource res;
    int ret = -EINVAL;

    while (start < end && !find_next_iomem_res(start, end, flags, desc, &res)) {
        ret = (*func)(&res, arg);
        if (ret)
            break;
        start = res.end + 1;
    }
    return ret;
}

int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
                        int (*func)(struct resource *, void *))
{
    return __walk_iomem_res_desc((resource_size_t)start, (resource_size_t)end, flags, desc, arg, func);
}

int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *))
{
    return __walk_iomem_res_desc((resource_size_t)start, (resource_size_t)end, IORES_SYSTEM_RAM | IORES_BUSY,
                                 IORES_DESC_NONE, arg, func);
}

int walk_mem_res(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *))
{
    return __walk_iomem_res_desc((resource_size_t)start, (resource_size_t)end, IORES_TYPE_MEM | IORES_BUSY,
                                 IORES_DESC_NONE, arg, func);
}

int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
                          int (*func)(unsigned long, unsigned long, void *))
{
    resource_size_t start = (resource_size_t)start_pfn << PAGE_SHIFT;
    resource_size_t end = ((resource_size_t)(start_pfn + nr_pages) << PAGE_SHIFT) - 1;
    unsigned long flags = IORES_SYSTEM_RAM | IORES_BUSY;
    struct resource res;
    int ret = -EINVAL;

    while (start < end && !find_next_iomem_res(start, end, flags, IORES_DESC_NONE, &res)) {
        unsigned long pfn = (unsigned long)((res.start + PAGE_SIZE - 1) >> PAGE_SHIFT);
        unsigned long end_pfn = (unsigned long)((res.end + 1) >> PAGE_SHIFT);
        if (end_pfn > pfn)
            ret = (*func)(pfn, end_pfn - pfn, arg);
        if (ret)
            break;
        start = res.end + 1;
    }
    return ret;
}

static int __is_ram(unsigned long pfn, unsigned long nr_pages, void *arg) { return 1; }

int page_is_ram(unsigned long pfn) { return walk_system_ram_range(pfn, 1, nullptr, __is_ram) == 1; }

static void free_resource(struct resource *res)
{
    // Resources made before the slab allocator was up are never freed.
    kfree(res);
}

struct resource *__request_region(struct resource *parent, resource_size_t start, resource_size_t n,
                                  const char *name, int flags)
{
    auto *res = static_cast<struct resource *>(kzalloc(sizeof(struct resource), GFP_KERNEL));
    if (!res)
        return nullptr;
    res->name = name;
    res->start = start;
    res->end = start + n - 1;

    write_lock(&resource_lock);
    for (;;) {
        struct resource *conflict;

        res->flags = resource_type(parent) | resource_ext_type(parent);
        res->flags |= IORES_BUSY | (unsigned long)flags;
        res->desc = parent->desc;

        conflict = __request_resource(parent, res);
        if (!conflict)
            break;
        if (conflict->desc == IORES_DESC_DEVICE_PRIVATE_MEMORY)
            pr_warn("Unaddressable device %s %pR conflicts with %pR", conflict->name, conflict, res);
        if (conflict != parent) {
            if (!(conflict->flags & IORES_BUSY)) {
                parent = conflict;
                continue;
            }
        }
        if (conflict->flags & flags & IORES_MUXED) {
            DEFINE_WAIT(wait);
            prepare_to_wait(&muxed_resource_wait, &wait, TASK_UNINTERRUPTIBLE);
            write_unlock(&resource_lock);
            schedule();
            finish_wait(&muxed_resource_wait, &wait);
            write_lock(&resource_lock);
            continue;
        }
        free_resource(res);
        res = nullptr;
        break;
    }
    write_unlock(&resource_lock);
    return res;
}

void __release_region(struct resource *parent, resource_size_t start, resource_size_t n)
{
    struct resource **p;
    resource_size_t end = start + n - 1;

    p = &parent->child;
    write_lock(&resource_lock);
    for (;;) {
        struct resource *res = *p;
        if (!res)
            break;
        if (res->start <= start && res->end >= end) {
            if (!(res->flags & IORES_BUSY)) {
                p = &res->child;
                continue;
            }
            if (res->start != start || res->end != end)
                break;
            *p = res->sibling;
            write_unlock(&resource_lock);
            if (res->flags & IORES_MUXED)
                wake_up(&muxed_resource_wait);
            free_resource(res);
            return;
        }
        p = &res->sibling;
    }
    write_unlock(&resource_lock);
    pr_warn("Trying to free nonexistent resource <%pa-%pa>\n", &start, &end);
}

static void devm_resource_release(struct device *dev, void *ptr)
{
    struct resource **r = static_cast<struct resource **>(ptr);
    release_resource(*r);
}

int devm_request_resource(struct device *dev, struct resource *root, struct resource *new_res)
{
    auto *ptr = static_cast<struct resource **>(devres_alloc(devm_resource_release, sizeof(struct resource *), GFP_KERNEL));
    if (!ptr)
        return -ENOMEM;
    *ptr = new_res;
    struct resource *conflict = request_resource_conflict(root, new_res);
    if (conflict) {
        dev_err(dev, "resource collision: %pR conflicts with %s %pR\n", new_res, conflict->name, conflict);
        devres_free(ptr);
        return -EBUSY;
    }
    devres_add(dev, ptr);
    return 0;
}

static int devm_resource_match(struct device *dev, void *res, void *data)
{
    struct resource **ptr = static_cast<struct resource **>(res);
    return *ptr == data;
}

void devm_release_resource(struct device *dev, struct resource *new_res)
{
    WARN_ON(devres_release(dev, devm_resource_release, devm_resource_match, new_res));
}

struct region_devres {
    struct resource *parent;
    resource_size_t start;
    resource_size_t n;
};

static void devm_region_release(struct device *dev, void *res)
{
    auto *this_res = static_cast<struct region_devres *>(res);
    __release_region(this_res->parent, this_res->start, this_res->n);
}

static int devm_region_match(struct device *dev, void *res, void *match_data)
{
    auto *this_res = static_cast<struct region_devres *>(res);
    auto *match = static_cast<struct region_devres *>(match_data);
    return this_res->parent == match->parent && this_res->start == match->start && this_res->n == match->n;
}

struct resource *__devm_request_region(struct device *dev, struct resource *parent, resource_size_t start,
                                       resource_size_t n, const char *name)
{
    auto *dr = static_cast<struct region_devres *>(devres_alloc(devm_region_release, sizeof(struct region_devres),
                                                                GFP_KERNEL));
    if (!dr)
        return nullptr;
    dr->parent = parent;
    dr->start = start;
    dr->n = n;
    struct resource *res = __request_region(parent, start, n, name, 0);
    if (res)
        devres_add(dev, dr);
    else
        devres_free(dr);
    return res;
}

void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start, resource_size_t n)
{
    struct region_devres match_data = { parent, start, n };

    __release_region(parent, start, n);
    WARN_ON(devres_destroy(dev, devm_region_release, devm_region_match, &match_data));
}

#define MAXRESERVE 4
static int __init reserve_setup(char *str)
{
    static int reserved;
    static struct resource reserve[MAXRESERVE];

    for (;;) {
        unsigned int io_start, io_num;
        int x = reserved;
        struct resource *parent;

        if (get_option(&str, (int *)&io_start) != 2)
            break;
        if (get_option(&str, (int *)&io_num) == 0)
            break;
        if (x < MAXRESERVE) {
            struct resource *res = reserve + x;
            // I/O below 64 KiB, memory above.
            if (io_start < 0x10000) {
                res->flags = IORES_TYPE_IO;
                parent = &ioport_resource;
            } else {
                res->flags = IORES_TYPE_MEM;
                parent = &iomem_resource;
            }
            res->name = "reserved";
            res->start = io_start;
            res->end = io_start + io_num - 1;
            res->flags |= IORES_BUSY;
            res->desc = IORES_DESC_NONE;
            res->child = nullptr;
            if (request_resource(parent, res) == 0)
                reserved = x + 1;
        }
    }
    return 1;
}
__setup("reserve=", reserve_setup);

static int __init strict_iomem(char *str)
{
    if (strstr(str, "relaxed"))
        strict_iomem_checks = 0;
    if (strstr(str, "strict"))
        strict_iomem_checks = 1;
    return 1;
}
__setup("iomem=", strict_iomem);
