// Device-managed resources: the per-device list of records, groups of
// records, and the memory, page, per-CPU and action families on top.
#include <norix/device.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/sprintf.h>
#include <norix/percpu.h>
#include <norix/sections.h>
#include <norix/bug.h>
#include <norix/gfp.h>

// The data area starts on the next 64-byte boundary after the header.
#define DEVRES_DATA_OFFSET 64

struct devres_node {
    struct list_head entry;
    dr_release_t release;
    const char *name;
    size_t size;
};

struct devres {
    struct devres_node node;
    // The data area starts 64 bytes into the record, wherever the
    // allocator put it.
    u8 pad[DEVRES_DATA_OFFSET - sizeof(struct devres_node)];
    u8 data[];
};
static_assert(offsetof(struct devres, data) == DEVRES_DATA_OFFSET);

struct devres_group {
    struct devres_node node[2];
    void *id;
    int color;
};

static void devres_log(struct device *dev, struct devres_node *node, const char *op)
{
    pr_debug("%s %3s %p %s (%zu bytes)\n", dev_name(dev), op, node, node->name, node->size);
}

static struct devres *data_to_devres(void *data)
{
    return container_of(static_cast<u8(*)[]>(data), struct devres, data);
}

static bool alloc_dr_size(size_t size, size_t *tot_size)
{
    if (size >= SIZE_MAX - DEVRES_DATA_OFFSET + 1)
        return false;
    // The whole bucket is asked for, so a later resize knows its room.
    *tot_size = kmalloc_size_roundup(DEVRES_DATA_OFFSET) + size;
    return true;
}

static struct devres *alloc_dr(dr_release_t release, size_t size, gfp_t gfp, int nid)
{
    size_t tot_size;

    if (!alloc_dr_size(size, &tot_size))
        return nullptr;
    auto *dr = static_cast<struct devres *>(kmalloc(tot_size, gfp));
    if (unlikely(!dr))
        return nullptr;
    // The data area was zeroed by the allocator if asked; the header always is.
    if (!(gfp & __GFP_ZERO))
        memset(dr, 0, offsetof(struct devres, data));
    INIT_LIST_HEAD(&dr->node.entry);
    dr->node.release = release;
    return dr;
}

static void add_dr(struct device *dev, struct devres_node *node)
{
    devres_log(dev, node, "ADD");
    BUG_ON(!list_empty(&node->entry));
    list_add_tail(&node->entry, &dev->devres_head);
}

static void replace_dr(struct device *dev, struct devres_node *old, struct devres_node *new_node)
{
    devres_log(dev, old, "REPLACE");
    BUG_ON(!list_empty(&new_node->entry));
    list_replace(&old->entry, &new_node->entry);
}

void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char *name)
{
    struct devres *dr = alloc_dr(release, size, gfp | __GFP_ZERO, nid);
    if (unlikely(!dr))
        return nullptr;
    dr->node.name = name;
    dr->node.size = size;
    return dr->data;
}

void devres_free(void *res)
{
    if (res) {
        struct devres *dr = data_to_devres(res);
        BUG_ON(!list_empty(&dr->node.entry));
        kfree(dr);
    }
}

void devres_add(struct device *dev, void *res)
{
    struct devres *dr = data_to_devres(res);
    unsigned long flags;

    spin_lock_irqsave(&dev->devres_lock, flags);
    add_dr(dev, &dr->node);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
}

static struct devres *find_dr(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    struct devres_node *node;

    list_for_each_entry_reverse(node, &dev->devres_head, entry) {
        struct devres *dr = container_of(node, struct devres, node);
        if (node->release != release)
            continue;
        if (match && !match(dev, dr->data, match_data))
            continue;
        return dr;
    }
    return nullptr;
}

void devres_for_each_res(struct device *dev, dr_release_t release, dr_match_t match, void *match_data,
                         void (*fn)(struct device *, void *, void *), void *data)
{
    struct devres_node *node, *tmp;
    unsigned long flags;

    if (!fn)
        return;
    spin_lock_irqsave(&dev->devres_lock, flags);
    list_for_each_entry_safe_reverse(node, tmp, &dev->devres_head, entry) {
        struct devres *dr = container_of(node, struct devres, node);
        if (node->release != release)
            continue;
        if (match && !match(dev, dr->data, match_data))
            continue;
        fn(dev, dr->data, data);
    }
    spin_unlock_irqrestore(&dev->devres_lock, flags);
}

void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    unsigned long flags;

    spin_lock_irqsave(&dev->devres_lock, flags);
    struct devres *dr = find_dr(dev, release, match, match_data);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    return dr ? dr->data : nullptr;
}

void *devres_get(struct device *dev, void *new_res, dr_match_t match, void *match_data)
{
    struct devres *new_dr = data_to_devres(new_res);
    unsigned long flags;

    spin_lock_irqsave(&dev->devres_lock, flags);
    struct devres *dr = find_dr(dev, new_dr->node.release, match, match_data);
    if (!dr) {
        add_dr(dev, &new_dr->node);
        dr = new_dr;
        new_res = nullptr;
    }
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    devres_free(new_res);
    return dr->data;
}

void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    unsigned long flags;

    spin_lock_irqsave(&dev->devres_lock, flags);
    struct devres *dr = find_dr(dev, release, match, match_data);
    if (dr) {
        list_del_init(&dr->node.entry);
        devres_log(dev, &dr->node, "REM");
    }
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    return dr ? dr->data : nullptr;
}

int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    void *res = devres_remove(dev, release, match, match_data);
    if (unlikely(!res))
        return -ENOENT;
    devres_free(res);
    return 0;
}

int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    void *res = devres_remove(dev, release, match, match_data);
    if (unlikely(!res))
        return -ENOENT;
    (*release)(dev, res);
    devres_free(res);
    return 0;
}

static void group_open_release(struct device *dev, void *res) {}
static void group_close_release(struct device *dev, void *res) {}

static struct devres_group *node_to_group(struct devres_node *node)
{
    if (node->release == &group_open_release)
        return container_of(node, struct devres_group, node[0]);
    if (node->release == &group_close_release)
        return container_of(node, struct devres_group, node[1]);
    return nullptr;
}

static bool devres_node_listed(struct devres_node *node) { return !list_empty(&node->entry); }

// Moves the ordinary records of [first, end) to `todo`, and the groups
// that lie wholly inside the range after them.
static int remove_nodes(struct device *dev, struct list_head *first, struct list_head *end, struct list_head *todo)
{
    int cnt = 0, nr_groups = 0;
    struct list_head *cur;

    cur = first;
    while (cur != end) {
        struct devres_node *node = list_entry(cur, struct devres_node, entry);
        cur = cur->next;
        struct devres_group *grp = node_to_group(node);
        if (grp) {
            grp->color = 0;
            nr_groups++;
        } else {
            if (&node->entry == first)
                first = first->next;
            list_move_tail(&node->entry, todo);
            cnt++;
        }
    }
    if (!nr_groups)
        return cnt;

    cur = first;
    while (cur != end) {
        struct devres_node *node = list_entry(cur, struct devres_node, entry);
        cur = cur->next;
        struct devres_group *grp = node_to_group(node);
        BUG_ON(!grp || list_empty(&grp->node[0].entry));
        grp->color++;
        if (list_empty(&grp->node[1].entry))
            grp->color++;
        BUG_ON(grp->color <= 0 || grp->color > 2);
        if (grp->color == 2) {
            list_move_tail(&grp->node[0].entry, todo);
            list_del_init(&grp->node[1].entry);
        }
    }
    return cnt;
}

static void release_nodes(struct device *dev, struct list_head *todo)
{
    struct devres_node *node, *tmp;

    list_for_each_entry_safe_reverse(node, tmp, todo, entry) {
        devres_log(dev, node, "REL");
        if (node_to_group(node)) {
            list_del_init(&node->entry);
            kfree(container_of(node, struct devres_group, node[0]));
            continue;
        }
        struct devres *dr = container_of(node, struct devres, node);
        node->release(dev, dr->data);
        kfree(dr);
    }
}

int devres_release_all(struct device *dev)
{
    unsigned long flags;
    LIST_HEAD(todo);

    if (WARN_ON(dev->devres_head.next == nullptr))
        return -ENODEV;
    if (list_empty(&dev->devres_head))
        return 0;
    spin_lock_irqsave(&dev->devres_lock, flags);
    int cnt = remove_nodes(dev, dev->devres_head.next, &dev->devres_head, &todo);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    release_nodes(dev, &todo);
    return cnt;
}

void *devres_open_group(struct device *dev, void *id, gfp_t gfp)
{
    auto *grp = static_cast<struct devres_group *>(kmalloc(sizeof(struct devres_group), gfp));
    if (unlikely(!grp))
        return nullptr;
    grp->node[0].release = &group_open_release;
    grp->node[1].release = &group_close_release;
    INIT_LIST_HEAD(&grp->node[0].entry);
    INIT_LIST_HEAD(&grp->node[1].entry);
    grp->node[0].name = "grp<";
    grp->node[1].name = "grp>";
    grp->node[0].size = 0;
    grp->node[1].size = 0;
    grp->id = grp;
    if (id)
        grp->id = id;
    grp->color = 0;

    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    add_dr(dev, &grp->node[0]);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    return grp->id;
}

static struct devres_group *find_group(struct device *dev, void *id)
{
    struct devres_node *node;

    list_for_each_entry_reverse(node, &dev->devres_head, entry) {
        if (node->release != &group_open_release)
            continue;
        struct devres_group *grp = container_of(node, struct devres_group, node[0]);
        if (id) {
            if (grp->id == id)
                return grp;
        } else if (list_empty(&grp->node[1].entry)) {
            return grp;
        }
    }
    return nullptr;
}

void devres_close_group(struct device *dev, void *id)
{
    unsigned long flags;

    spin_lock_irqsave(&dev->devres_lock, flags);
    struct devres_group *grp = find_group(dev, id);
    if (grp)
        add_dr(dev, &grp->node[1]);
    else
        WARN_ON(1);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
}

void devres_remove_group(struct device *dev, void *id)
{
    unsigned long flags;

    spin_lock_irqsave(&dev->devres_lock, flags);
    struct devres_group *grp = find_group(dev, id);
    if (grp) {
        list_del_init(&grp->node[0].entry);
        list_del_init(&grp->node[1].entry);
        devres_log(dev, &grp->node[0], "REM");
    } else {
        WARN_ON(1);
    }
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    kfree(grp);
}

int devres_release_group(struct device *dev, void *id)
{
    unsigned long flags;
    LIST_HEAD(todo);
    int cnt = 0;

    spin_lock_irqsave(&dev->devres_lock, flags);
    struct devres_group *grp = find_group(dev, id);
    if (grp) {
        struct list_head *first = &grp->node[0].entry;
        struct list_head *end = &dev->devres_head;
        if (devres_node_listed(&grp->node[1]))
            end = grp->node[1].entry.next;
        cnt = remove_nodes(dev, first, end, &todo);
        spin_unlock_irqrestore(&dev->devres_lock, flags);
        release_nodes(dev, &todo);
    } else {
        WARN_ON(1);
        spin_unlock_irqrestore(&dev->devres_lock, flags);
    }
    return cnt;
}

struct action_devres {
    void *data;
    void (*action)(void *);
};

static int devm_action_match(struct device *dev, void *res, void *p)
{
    auto *devres = static_cast<struct action_devres *>(res);
    auto *target = static_cast<struct action_devres *>(p);
    return devres->action == target->action && devres->data == target->data;
}

static void devm_action_release(struct device *dev, void *res)
{
    auto *devres = static_cast<struct action_devres *>(res);
    devres->action(devres->data);
}

int __devm_add_action(struct device *dev, void (*action)(void *), void *data, const char *name)
{
    auto *devres = static_cast<struct action_devres *>(
        __devres_alloc_node(devm_action_release, sizeof(struct action_devres), GFP_KERNEL, -1, name));
    if (!devres)
        return -ENOMEM;
    devres->data = data;
    devres->action = action;
    devres_add(dev, devres);
    return 0;
}

void devm_remove_action(struct device *dev, void (*action)(void *), void *data)
{
    struct action_devres devres = { .data = data, .action = action };
    WARN_ON(devres_destroy(dev, devm_action_release, devm_action_match, &devres));
}

void devm_release_action(struct device *dev, void (*action)(void *), void *data)
{
    struct action_devres devres = { .data = data, .action = action };
    WARN_ON(devres_release(dev, devm_action_release, devm_action_match, &devres));
}

// The memory goes with the record.
static void devm_kmalloc_release(struct device *dev, void *res) {}

static int devm_kmalloc_match(struct device *dev, void *res, void *data) { return res == data; }

void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp)
{
    if (unlikely(!size))
        return ZERO_SIZE_PTR;
    struct devres *dr = alloc_dr(devm_kmalloc_release, size, gfp, -1);
    if (unlikely(!dr))
        return nullptr;
    dr->node.name = "devm_kzalloc_release";
    dr->node.size = size;
    devres_add(dev, dr->data);
    return dr->data;
}

void *devm_krealloc(struct device *dev, void *ptr, size_t new_size, gfp_t gfp)
{
    size_t total_new_size, total_old_size;
    struct devres *old_dr, *new_dr;
    unsigned long flags;

    if (unlikely(!new_size)) {
        devm_kfree(dev, ptr);
        return ZERO_SIZE_PTR;
    }
    if (unlikely(ZERO_OR_NULL_PTR(ptr)))
        return devm_kmalloc(dev, new_size, gfp);
    if (WARN_ON(is_kernel_rodata((unsigned long)ptr)))
        return nullptr;
    if (!alloc_dr_size(new_size, &total_new_size))
        return nullptr;
    total_old_size = ksize(data_to_devres(ptr));
    if (total_old_size == 0) {
        WARN(1, "Pointer doesn't point to dynamically allocated memory.");
        return nullptr;
    }
    if (total_new_size <= total_old_size)
        return ptr;

    new_dr = alloc_dr(devm_kmalloc_release, total_new_size, gfp, -1);
    if (!new_dr)
        return nullptr;
    new_dr->node.name = "devm_kzalloc_release";
    new_dr->node.size = new_size;

    spin_lock_irqsave(&dev->devres_lock, flags);
    old_dr = find_dr(dev, devm_kmalloc_release, devm_kmalloc_match, ptr);
    if (!old_dr) {
        spin_unlock_irqrestore(&dev->devres_lock, flags);
        kfree(new_dr);
        WARN(1, "Memory chunk not managed or managed by a different device.");
        return nullptr;
    }
    replace_dr(dev, &old_dr->node, &new_dr->node);
    spin_unlock_irqrestore(&dev->devres_lock, flags);

    memcpy(new_dr->data, old_dr->data, total_old_size - offsetof(struct devres, data));
    kfree(old_dr);
    return new_dr->data;
}

char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp)
{
    if (!s)
        return nullptr;
    return static_cast<char *>(devm_kmemdup(dev, s, strlen(s) + 1, gfp));
}

const char *devm_kstrdup_const(struct device *dev, const char *s, gfp_t gfp)
{
    if (!s || is_kernel_rodata((unsigned long)s))
        return s;
    return devm_kstrdup(dev, s, gfp);
}

void *devm_kmemdup(struct device *dev, const void *src, size_t len, gfp_t gfp)
{
    void *p = devm_kmalloc(dev, len, gfp);
    if (p)
        memcpy(p, src, len);
    return p;
}

char *devm_kvasprintf(struct device *dev, gfp_t gfp, const char *fmt, va_list ap)
{
    va_list aq;
    va_copy(aq, ap);
    unsigned int len = (unsigned int)vsnprintf(nullptr, 0, fmt, aq);
    va_end(aq);
    auto *p = static_cast<char *>(devm_kmalloc(dev, len + 1, gfp));
    if (!p)
        return nullptr;
    vsnprintf(p, len + 1, fmt, ap);
    return p;
}

char *devm_kasprintf(struct device *dev, gfp_t gfp, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *p = devm_kvasprintf(dev, gfp, fmt, ap);
    va_end(ap);
    return p;
}

void devm_kfree(struct device *dev, const void *p)
{
    // Constant strings from devm_kstrdup_const and the zero-size pointer
    // were never recorded.
    if (unlikely(is_kernel_rodata((unsigned long)p) || ZERO_OR_NULL_PTR(p)))
        return;
    int rc = devres_destroy(dev, devm_kmalloc_release, devm_kmalloc_match, const_cast<void *>(p));
    WARN_ON(rc);
}

struct pages_devres {
    unsigned long addr;
    unsigned int order;
};

static int devm_pages_match(struct device *dev, void *res, void *p)
{
    auto *devres = static_cast<struct pages_devres *>(res);
    auto *target = static_cast<struct pages_devres *>(p);
    return devres->addr == target->addr;
}

static void devm_pages_release(struct device *dev, void *res)
{
    auto *devres = static_cast<struct pages_devres *>(res);
    free_pages(devres->addr, devres->order);
}

unsigned long devm_get_free_pages(struct device *dev, gfp_t gfp_mask, unsigned int order)
{
    unsigned long addr = __get_free_pages(gfp_mask, order);
    if (unlikely(!addr))
        return 0;
    auto *devres = static_cast<struct pages_devres *>(devres_alloc(devm_pages_release, sizeof(struct pages_devres),
                                                                   GFP_KERNEL));
    if (unlikely(!devres)) {
        free_pages(addr, order);
        return 0;
    }
    devres->addr = addr;
    devres->order = order;
    devres_add(dev, devres);
    return addr;
}

void devm_free_pages(struct device *dev, unsigned long addr)
{
    struct pages_devres devres = { .addr = addr, .order = 0 };
    WARN_ON(devres_release(dev, devm_pages_release, devm_pages_match, &devres));
}

static void devm_percpu_release(struct device *dev, void *pdata)
{
    free_percpu(*static_cast<void **>(pdata));
}

static int devm_percpu_match(struct device *dev, void *data, void *p)
{
    return *static_cast<void **>(data) == p;
}

void *__devm_alloc_percpu(struct device *dev, size_t size, size_t align)
{
    void *pcpu = __alloc_percpu(size, align);
    if (!pcpu)
        return nullptr;
    auto *p = static_cast<void **>(devres_alloc(devm_percpu_release, sizeof(void *), GFP_KERNEL));
    if (!p) {
        free_percpu(pcpu);
        return nullptr;
    }
    *p = pcpu;
    devres_add(dev, p);
    return pcpu;
}

void devm_free_percpu(struct device *dev, void *pdata)
{
    WARN_ON(devres_release(dev, devm_percpu_release, devm_percpu_match, pdata));
}
