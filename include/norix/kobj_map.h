#pragma once
// A map from ranges of device numbers to kernel objects: a lookup finds the
// object registered for the narrowest range that holds a number.
#include <norix/types.h>
#include <norix/mutex.h>

struct kobject;
struct module;
struct kobj_map;

typedef struct kobject *kobj_probe_t(dev_t dev, int *index, void *data);

[[nodiscard]] struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, struct mutex *lock);
[[nodiscard]] int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, struct module *owner,
                           kobj_probe_t *probe, int (*lock)(dev_t, void *), void *data);
void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range);
struct kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index);
