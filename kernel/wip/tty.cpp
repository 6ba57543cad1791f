// Placeholders for calls the terminal and character-device code makes into
// work that has not landed yet. Each is weak: the real definition replaces
// it.
#include <norix/compiler.h>
#include <norix/kobj_map.h>
#include <norix/kmod.h>
#include <norix/slab.h>
#include <norix/mutex.h>
#include <norix/kdev_t.h>
#include <norix/errno.h>

struct seq_file;

// Module loading (start-up and kernel core): there is no loader to ask.
__weak int __request_module(bool wait, const char *fmt, ...) { return -ENOENT; }

// The device-number range map (device model): a plain list of ranges,
// searched for the narrowest one that holds a number.
struct wip_probe {
    struct wip_probe *next;
    dev_t dev;
    unsigned long range;
    kobj_probe_t *get;
    int (*lock)(dev_t, void *);
    void *data;
};

struct kobj_map {
    struct wip_probe *probes;
    kobj_probe_t *base;
    struct mutex *lock;
};

__weak struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, struct mutex *lock)
{
    auto *m = (struct kobj_map *)kzalloc(sizeof(struct kobj_map), GFP_KERNEL);
    if (m) {
        m->base = base_probe;
        m->lock = lock;
    }
    return m;
}

__weak int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, struct module *owner,
                    kobj_probe_t *probe, int (*lock)(dev_t, void *), void *data)
{
    auto *p = (struct wip_probe *)kzalloc(sizeof(struct wip_probe), GFP_KERNEL);
    if (!p)
        return -ENOMEM;
    p->dev = dev;
    p->range = range;
    p->get = probe;
    p->lock = lock;
    p->data = data;
    mutex_lock(domain->lock);
    struct wip_probe **s = &domain->probes;
    while (*s && (*s)->range < range)
        s = &(*s)->next;
    p->next = *s;
    *s = p;
    mutex_unlock(domain->lock);
    return 0;
}

__weak void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range)
{
    struct wip_probe *found = nullptr;
    mutex_lock(domain->lock);
    for (struct wip_probe **s = &domain->probes; *s; s = &(*s)->next) {
        if ((*s)->dev == dev && (*s)->range == range) {
            found = *s;
            *s = found->next;
            break;
        }
    }
    mutex_unlock(domain->lock);
    kfree(found);
}

__weak struct kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index)
{
    for (int pass = 0; pass < 2; pass++) {
        mutex_lock(domain->lock);
        for (struct wip_probe *p = domain->probes; p; p = p->next) {
            if (dev < p->dev || dev - p->dev >= p->range)
                continue;
            *index = dev - p->dev;
            if (p->lock && p->lock(dev, p->data) < 0)
                continue;
            kobj_probe_t *get = p->get;
            void *data = p->data;
            mutex_unlock(domain->lock);
            struct kobject *kobj = get(dev, index, data);
            if (kobj)
                return kobj;
            mutex_lock(domain->lock);
        }
        mutex_unlock(domain->lock);
        if (pass == 0 && domain->base) {
            *index = dev - 1;
            domain->base(dev, index, nullptr);
        }
    }
    return nullptr;
}

#include <norix/fs.h>
#include <norix/mm.h>
#include <norix/memdev.h>

// /dev/kmsg (start-up and kernel core): the log is not readable as records
// yet.
static int kmsg_open_placeholder(struct inode *inode, struct file *file) { return -ENXIO; }
__weak extern const struct file_operations kmsg_fops = {.open = kmsg_open_placeholder};

// Shared anonymous memory (tmpfs): shared mappings of /dev/zero need it.
__weak int shmem_zero_setup(struct vm_area_struct *vma) { return -ENOMEM; }

// The page protection of a /dev/mem mapping (ARM architecture support).
__weak pgprot_t phys_mem_access_prot(struct file *file, unsigned long pfn, unsigned long size, pgprot_t vma_prot)
{
    return vma_prot;
}


// Asynchronous notification (file control): no file is in signal-driven
// mode yet.
struct fasync_struct;
__weak int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp) { return 0; }
__weak void kill_fasync(struct fasync_struct **fp, int sig, int band) {}

// File owners for signal-driven I/O (file control).
#include <norix/pid.h>
#include "../../drivers/tty/tty.h"
__weak void __f_setown(struct file *filp, struct pid *pid, enum pid_type type, int force) {}

// The "dev/tty" sysctl directory (sysctl registry): the defaults stand.
__weak void tty_sysctl_init(void) {}



// Exclusive memory regions (resource trees): nothing is claimed
// exclusively yet.
__weak bool iomem_is_exclusive(u64 addr) { return false; }
