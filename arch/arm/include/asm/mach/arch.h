#pragma once
// Machine descriptions: one per supported board family, gathered by the
// linker between __arch_info_begin and __arch_info_end and matched against
// the device tree's root "compatible" list at boot.
#include <norix/types.h>

struct smp_operations;
struct tag;

enum reboot_mode {
    REBOOT_UNDEFINED = -1,
    REBOOT_COLD = 0,
    REBOOT_WARM,
    REBOOT_HARD,
    REBOOT_SOFT,
    REBOOT_GPIO,
};

struct machine_desc {
    unsigned int nr;
    const char *name;
    unsigned long atag_offset;
    const char *const *dt_compat; // null-terminated, or none
    unsigned int nr_irqs;
    phys_addr_t video_start;
    phys_addr_t video_end;
    unsigned char reserve_lp0 : 1;
    unsigned char reserve_lp1 : 1;
    unsigned char reserve_lp2 : 1;
    enum reboot_mode reboot_mode;
    unsigned l2c_aux_val;
    unsigned l2c_aux_mask;
    void (*l2c_write_sec)(unsigned long, unsigned);
    const struct smp_operations *smp;
    bool (*smp_init)(void);
    void (*fixup)(struct tag *, char **);
    void (*dt_fixup)(void);
    long long (*pv_fixup)(void);
    void (*reserve)(void);
    void (*map_io)(void);
    void (*init_early)(void);
    void (*init_irq)(void);
    void (*init_time)(void);
    void (*init_machine)(void);
    void (*init_late)(void);
    void (*restart)(enum reboot_mode, const char *);
};

extern const struct machine_desc __arch_info_begin[], __arch_info_end[];
extern const struct machine_desc *machine_desc;

#define for_each_machine_desc(p) for (p = __arch_info_begin; p < __arch_info_end; p++)

// Every description here is a device-tree machine and has no machine number.
#define DT_MACHINE_START(_name, _namestr)                                                   \
    static const struct machine_desc __mach_desc_##_name __used                             \
        __section(".arch.info.init") __aligned(4) = {                                       \
            .nr = ~0u,                                                                      \
            .name = _namestr,
#define MACHINE_END };
