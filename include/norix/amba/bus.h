#pragma once
// The AMBA (PrimeCell) bus: peripherals that identify themselves by the
// ID registers at the end of their window, matched by masked peripheral ID.
#include <norix/device.h>
#include <norix/mod_devicetable.h>
#include <norix/mutex.h>

struct clk;

#define AMBA_NR_IRQS 9
#define AMBA_CID 0xb105f00d
#define CORESIGHT_CID 0xb105900d

// The DEVARCH and DEVTYPE registers in a CoreSight part's last 4 KiB.
#define UCI_REG_DEVTYPE_OFFSET 0xfcc
#define UCI_REG_DEVARCH_OFFSET 0xfbc

struct amba_cs_uci_id;

struct amba_device {
    struct device dev;
    struct resource res;
    struct clk *pclk;
    struct device_dma_parameters dma_parms;
    unsigned int periphid;
    struct mutex periphid_lock;
    unsigned int cid;
    struct {
        unsigned int devarch;
        unsigned int devtype;
    } uci;
    unsigned int irq[AMBA_NR_IRQS];
    const char *driver_override;
};

struct amba_driver {
    struct device_driver drv;
    int (*probe)(struct amba_device *, const struct amba_id *);
    void (*remove)(struct amba_device *);
    void (*shutdown)(struct amba_device *);
    const struct amba_id *id_table;
    bool driver_managed_dma;
};

extern const struct bus_type amba_bustype;

#define to_amba_device(d) container_of(d, struct amba_device, dev)
#define amba_get_drvdata(d) dev_get_drvdata(&(d)->dev)
#define amba_set_drvdata(d, p) dev_set_drvdata(&(d)->dev, p)

static inline struct amba_driver *to_amba_driver(const struct device_driver *drv)
{
    if (!drv)
        return nullptr;
    return container_of(const_cast<struct device_driver *>(drv), struct amba_driver, drv);
}

[[nodiscard]] int __amba_driver_register(struct amba_driver *, struct module *);
#define amba_driver_register(drv) __amba_driver_register(drv, nullptr)
void amba_driver_unregister(struct amba_driver *);
struct amba_device *amba_device_alloc(const char *, resource_size_t, size_t);
void amba_device_put(struct amba_device *);
[[nodiscard]] int amba_device_add(struct amba_device *, struct resource *);
[[nodiscard]] int amba_device_register(struct amba_device *, struct resource *);
void amba_device_unregister(struct amba_device *);
int amba_request_regions(struct amba_device *, const char *);
void amba_release_regions(struct amba_device *);

#define amba_part(d) ((d)->periphid & 0xfff)
#define amba_manf(d) (((d)->periphid >> 12) & 0xff)
#define amba_rev(d) (((d)->periphid >> 20) & 0x0f)
#define amba_config(d) (((d)->periphid >> 24) & 0xff)

#define module_amba_driver(__amba_drv) module_driver(__amba_drv, amba_driver_register, amba_driver_unregister)
#define builtin_amba_driver(__amba_drv) builtin_driver(__amba_drv, amba_driver_register)
