#pragma once
// Private types of the architected timer driver.
#include <norix/time.h>
#include <norix/delay.h>
#include <norix/cpu_pm.h>

// Which per-CPU interrupt, in the device tree's order.
enum arch_timer_ppi_nr {
    ARCH_TIMER_PHYS_SECURE_PPI = 0,
    ARCH_TIMER_PHYS_NONSECURE_PPI,
    ARCH_TIMER_VIRT_PPI,
    ARCH_TIMER_HYP_PPI,
    ARCH_TIMER_HYP_VIRT_PPI,
    ARCH_TIMER_MAX_TIMER_PPI,
};

enum arch_timer_spi_nr {
    ARCH_TIMER_PHYS_SPI = 0,
    ARCH_TIMER_VIRT_SPI,
};

// Bits of arch_timers_present.
#define ARCH_TIMER_TYPE_CP15 (1U << 0)
#define ARCH_TIMER_TYPE_MEM (1U << 1)

struct arch_timer_kvm_info {
    struct timecounter timecounter;
    int virtual_irq;
    int physical_irq;
};

int arch_timer_cpu_pm_notify(unsigned long action);
struct arch_timer_kvm_info *arch_timer_get_kvm_info(void);

static inline bool of_has_property(const struct device_node *np, const char *name)
{
    return of_find_property(np, name, nullptr) != nullptr;
}
