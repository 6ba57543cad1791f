// The device-number range map: for a device number, the object registered
// for the narrowest range that holds it, found through 255 buckets keyed by
// major number.
#include <norix/kobj_map.h>
#include <norix/kobject.h>
#include <norix/kdev_t.h>
#include <norix/slab.h>
#include <norix/mutex.h>
#include <norix/errno.h>

struct kobj_map {
    struct probe {
        struct probe *next;
        dev_t dev;
        unsigned long range;
        struct module *owner;
        kobj_probe_t *get;
        int (*lock)(dev_t, void *);
        void *data;
    } *probes[255];
    struct mutex *lock;
};

// Built-in owners only: there is no module to pin.
static bool try_module_get(struct module *owner) { return true; }
static void module_put(struct module *owner) {}

int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, struct module *module, kobj_probe_t *probe,
             int (*lock)(dev_t, void *), void *data)
{
    unsigned int n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
    unsigned int index = MAJOR(dev);
    unsigned int i;
    struct kobj_map::probe *p;

    if (n > 255)
        n = 255;
    p = static_cast<struct kobj_map::probe *>(kmalloc_array(n, sizeof(struct kobj_map::probe), GFP_KERNEL));
    if (p == nullptr)
        return -ENOMEM;
    for (i = 0; i < n; i++, p++) {
        p->owner = module;
        p->get = probe;
        p->lock = lock;
        p->dev = dev;
        p->range = range;
        p->data = data;
    }
    mutex_lock(domain->lock);
    for (i = 0, p -= n; i < n; i++, p++, index++) {
        struct kobj_map::probe **s = &domain->probes[index % 255];
        // Narrowest first; the newest first among equals.
        while (*s && (*s)->range < range)
            s = &(*s)->next;
        p->next = *s;
        *s = p;
    }
    mutex_unlock(domain->lock);
    return 0;
}

void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range)
{
    unsigned int n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
    unsigned int index = MAJOR(dev);
    struct kobj_map::probe *found = nullptr;

    if (n > 255)
        n = 255;
    mutex_lock(domain->lock);
    for (unsigned int i = 0; i < n; i++, index++) {
        for (struct kobj_map::probe **s = &domain->probes[index % 255]; *s; s = &(*s)->next) {
            struct kobj_map::probe *p = *s;
            if (p->dev == dev && p->range == range) {
                *s = p->next;
                if (!found)
                    found = p;
                break;
            }
        }
    }
    mutex_unlock(domain->lock);
    kfree(found);
}

struct kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index)
{
    struct kobject *kobj;
    struct kobj_map::probe *p;
    unsigned long best = ~0UL;

retry:
    mutex_lock(domain->lock);
    for (p = domain->probes[MAJOR(dev) % 255]; p; p = p->next) {
        struct kobject *(*probe)(dev_t, int *, void *);
        struct module *owner;
        void *data;

        if (p->dev > dev || p->dev + p->range - 1 < dev)
            continue;
        if (p->range - 1 >= best)
            break;
        if (!try_module_get(p->owner))
            continue;
        owner = p->owner;
        data = p->data;
        probe = p->get;
        best = p->range - 1;
        *index = (int)(dev - p->dev);
        if (p->lock && p->lock(dev, data) < 0) {
            module_put(owner);
            continue;
        }
        mutex_unlock(domain->lock);
        kobj = probe(dev, index, data);
        module_put(owner);
        if (kobj)
            return kobj;
        // Only a strictly narrower entry, perhaps just added, is tried now.
        goto retry;
    }
    mutex_unlock(domain->lock);
    return nullptr;
}

struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, struct mutex *lock)
{
    auto *p = static_cast<struct kobj_map *>(kzalloc(sizeof(struct kobj_map), GFP_KERNEL));
    auto *base = static_cast<struct kobj_map::probe *>(kzalloc(sizeof(struct kobj_map::probe), GFP_KERNEL));

    if ((p == nullptr) || (base == nullptr)) {
        kfree(p);
        kfree(base);
        return nullptr;
    }
    // The catch-all: every number from 1, in every bucket, always last.
    base->dev = 1;
    base->range = ~0UL;
    base->get = base_probe;
    for (int i = 0; i < 255; i++)
        p->probes[i] = base;
    p->lock = lock;
    return p;
}
