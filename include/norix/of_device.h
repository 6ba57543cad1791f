#pragma once
// Devices made from device-tree nodes: matching, module aliases, the OF_*
// uevent variables and DMA set-up from the bus.
#include <norix/of.h>

struct device;
struct device_driver;
struct kobj_uevent_env;

const struct of_device_id *of_match_device(const struct of_device_id *matches, const struct device *dev);
const void *of_device_get_match_data(const struct device *dev);
static inline int of_driver_match_device(struct device *dev, const struct device_driver *drv);
ssize_t of_modalias(const struct device_node *np, char *str, ssize_t len);
ssize_t of_device_modalias(struct device *dev, char *str, ssize_t len);
void of_device_uevent(const struct device *dev, struct kobj_uevent_env *env);
int of_device_uevent_modalias(const struct device *dev, struct kobj_uevent_env *env);
int of_dma_configure_id(struct device *dev, struct device_node *np, bool force_dma, const u32 *id);
static inline int of_dma_configure(struct device *dev, struct device_node *np, bool force_dma)
{
    return of_dma_configure_id(dev, np, force_dma, nullptr);
}

#include <norix/device/driver.h>
static inline int of_driver_match_device(struct device *dev, const struct device_driver *drv)
{
    return of_match_device(drv->of_match_table, dev) != nullptr;
}

// CPU nodes.
struct device_node *of_get_cpu_node(int cpu, unsigned int *thread);
int of_cpu_node_to_id(struct device_node *cpu_node);
u64 of_get_cpu_hwid(struct device_node *cpun, unsigned int thread);
bool arch_find_n_match_cpu_physical_id(struct device_node *cpun, int cpu, unsigned int *thread);
bool arch_match_cpu_phys_id(int cpu, u64 phys_id);
