#pragma once
// The firmware's Power State Coordination Interface: CPU power on and off,
// idle states, system reset and power-off.
#include <norix/types.h>

#define PSCI_0_2_FN_BASE 0x84000000U
#define PSCI_0_2_FN(n) (PSCI_0_2_FN_BASE + (n))
#define PSCI_0_2_FN_PSCI_VERSION PSCI_0_2_FN(0)
#define PSCI_0_2_FN_CPU_SUSPEND PSCI_0_2_FN(1)
#define PSCI_0_2_FN_CPU_OFF PSCI_0_2_FN(2)
#define PSCI_0_2_FN_CPU_ON PSCI_0_2_FN(3)
#define PSCI_0_2_FN_AFFINITY_INFO PSCI_0_2_FN(4)
#define PSCI_0_2_FN_MIGRATE PSCI_0_2_FN(5)
#define PSCI_0_2_FN_MIGRATE_INFO_TYPE PSCI_0_2_FN(6)
#define PSCI_0_2_FN_MIGRATE_INFO_UP_CPU PSCI_0_2_FN(7)
#define PSCI_0_2_FN_SYSTEM_OFF PSCI_0_2_FN(8)
#define PSCI_0_2_FN_SYSTEM_RESET PSCI_0_2_FN(9)
#define PSCI_1_0_FN_PSCI_FEATURES PSCI_0_2_FN(10)
#define PSCI_1_0_FN_SYSTEM_SUSPEND PSCI_0_2_FN(14)
#define PSCI_1_0_FN_SET_SUSPEND_MODE PSCI_0_2_FN(15)
#define PSCI_1_1_FN_SYSTEM_RESET2 PSCI_0_2_FN(18)

#define PSCI_RET_SUCCESS 0
#define PSCI_RET_NOT_SUPPORTED (-1)
#define PSCI_RET_INVALID_PARAMS (-2)
#define PSCI_RET_DENIED (-3)

#define PSCI_0_2_AFFINITY_LEVEL_ON 0
#define PSCI_0_2_AFFINITY_LEVEL_OFF 1
#define PSCI_0_2_AFFINITY_LEVEL_ON_PENDING 2

#define PSCI_0_2_TOS_UP_MIGRATE 0
#define PSCI_0_2_TOS_UP_NO_MIGRATE 1
#define PSCI_0_2_TOS_MP 2

// CPU_SUSPEND power states: the 0.2 format and the extended one.
#define PSCI_0_2_POWER_STATE_TYPE_MASK (1U << 16)
#define PSCI_0_2_POWER_STATE_MASK 0xFCFE0000U
#define PSCI_1_0_EXT_POWER_STATE_TYPE_MASK (1U << 30)
#define PSCI_1_0_EXT_POWER_STATE_MASK 0xB0000000U
// PSCI_FEATURES(CPU_SUSPEND) flags.
#define PSCI_1_0_OS_INITIATED (1U << 0)
#define PSCI_1_0_FEATURES_CPU_SUSPEND_PF_MASK (1U << 1)

#define PSCI_VERSION_MAJOR(v) ((v) >> 16)
#define PSCI_VERSION_MINOR(v) ((v) & 0xffff)

struct psci_operations {
    u32 (*get_version)(void);
    int (*cpu_suspend)(u32 state, unsigned long entry_point);
    int (*cpu_off)(u32 state);
    int (*cpu_on)(unsigned long cpuid, unsigned long entry_point);
    int (*migrate)(unsigned long cpuid);
    int (*affinity_info)(unsigned long target_affinity, unsigned long lowest_affinity_level);
    int (*migrate_info_type)(void);
};
extern struct psci_operations psci_ops;

struct psci_0_1_function_ids {
    u32 cpu_suspend;
    u32 cpu_on;
    u32 cpu_off;
    u32 migrate;
};
struct psci_0_1_function_ids get_psci_0_1_function_ids(void);

// Called once from setup_arch: -ENODEV without an enabled PSCI node.
int psci_dt_init(void);
bool psci_tos_resident_on(int cpu);
bool psci_has_osi_support(void);
bool psci_power_state_is_valid(u32 state);
int psci_set_osi_mode(bool enable);
