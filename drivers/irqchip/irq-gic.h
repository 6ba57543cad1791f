#pragma once
// GIC version 2 registers and the driver's per-controller state.
#include <norix/types.h>
#include <norix/cpu_pm.h>
#include <norix/percpu.h>

#define GIC_CPU_CTRL 0x00
#define GIC_CPU_PRIMASK 0x04
#define GIC_CPU_INTACK 0x0c
#define GIC_CPU_EOI 0x10
#define GIC_CPU_ACTIVEPRIO 0xd0
#define GIC_CPU_IDENT 0xfc
#define GIC_CPU_DEACTIVATE 0x1000

#define GICC_ENABLE 0x1
#define GICC_INT_PRI_THRESHOLD 0xf0
#define GICC_IIDR_MASK 0x00ff0fff
#define GICC_IIDR_ARM_V2 0x0002043b
#define GIC_CPU_CTRL_EOImodeNS (1 << 9)
#define GICC_DIS_BYPASS_MASK 0x1e0
#define GICC_IAR_INT_ID_MASK 0x3ff
#define GICC_INT_SPURIOUS 1023

#define GIC_DIST_CTRL 0x000
#define GIC_DIST_CTR 0x004
#define GIC_DIST_ENABLE_SET 0x100
#define GIC_DIST_ENABLE_CLEAR 0x180
#define GIC_DIST_PENDING_SET 0x200
#define GIC_DIST_PENDING_CLEAR 0x280
#define GIC_DIST_ACTIVE_SET 0x300
#define GIC_DIST_ACTIVE_CLEAR 0x380
#define GIC_DIST_PRI 0x400
#define GIC_DIST_TARGET 0x800
#define GIC_DIST_CONFIG 0xc00
#define GIC_DIST_SOFTINT 0xf00

#define GICD_ENABLE 0x1
#define GICD_DISABLE 0x0
#define GICD_INT_ACTLOW_LVLTRIG 0x0
#define GICD_INT_EN_CLR_X32 0xffffffff
#define GICD_INT_EN_SET_SGI 0x0000ffff
#define GICD_INT_EN_CLR_PPI 0xffff0000
#define GICD_INT_DEF_PRI 0xa0
#define GICD_INT_DEF_PRI_X4 (GICD_INT_DEF_PRI << 24 | GICD_INT_DEF_PRI << 16 | GICD_INT_DEF_PRI << 8 | GICD_INT_DEF_PRI)

#define NR_GIC_CPU_IF 8
#define CONFIG_ARM_GIC_MAX_NR 1

struct irq_domain;

union gic_base {
    void *common_base;
};

struct gic_chip_data {
    union gic_base dist_base;
    union gic_base cpu_base;
    void *raw_dist_base;
    void *raw_cpu_base;
    u32 percpu_offset;
    u32 saved_spi_enable[32];
    u32 saved_spi_active[32];
    u32 saved_spi_conf[64];
    u32 saved_spi_target[255];
    u32 *saved_ppi_enable;
    u32 *saved_ppi_active;
    u32 *saved_ppi_conf;
    struct irq_domain *domain;
    unsigned int gic_irqs;
};

extern struct gic_chip_data gic_data[CONFIG_ARM_GIC_MAX_NR];
extern u8 gic_cpu_map[NR_GIC_CPU_IF];
extern bool supports_deactivate_key;
extern bool gicv2_force_probe;

struct device_node;
struct pt_regs;
int gic_of_init(struct device_node *node, struct device_node *parent);
void gic_handle_irq(struct pt_regs *regs);
int gic_cpu_if_down(unsigned int gic_nr);
int gic_cpu_pm_event(unsigned long cmd);
void gic_dist_save(struct gic_chip_data *gic);
void gic_dist_restore(struct gic_chip_data *gic);
void gic_cpu_save(struct gic_chip_data *gic);
void gic_cpu_restore(struct gic_chip_data *gic);
