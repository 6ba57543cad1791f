// The firmware's PSCI service: the device-tree node chooses the conduit,
// the firmware tells its version and features, and the result is offered
// as psci_ops, a restart handler and the power-off hook.
#include <norix/psci.h>
#include <norix/arm-smccc.h>
#include <norix/errno.h>
#include <norix/init.h>
#include <norix/notifier.h>
#include <norix/of.h>
#include <norix/printk.h>
#include <norix/reboot.h>
#include <norix/smp.h>
#include <norix/string.h>
#include <asm/cputype.h>
#include <asm/smp_plat.h>

#undef pr_fmt
#define pr_fmt(fmt) "psci: " fmt

struct psci_operations psci_ops;

typedef unsigned long(psci_fn)(unsigned long, unsigned long, unsigned long, unsigned long);
static psci_fn *invoke_psci_fn;

static enum arm_smccc_conduit psci_conduit = SMCCC_CONDUIT_NONE;
static struct psci_0_1_function_ids psci_0_1_function_ids;
static u32 psci_cpu_suspend_feature;
static bool psci_system_reset2_supported;
// The logical CPU hosting a uniprocessor trusted OS, -1 when none is known.
static int resident_cpu = -1;

struct psci_0_1_function_ids get_psci_0_1_function_ids(void) { return psci_0_1_function_ids; }

bool psci_tos_resident_on(int cpu) { return cpu == resident_cpu; }

static bool psci_has_ext_power_state(void)
{
    return psci_cpu_suspend_feature & PSCI_1_0_FEATURES_CPU_SUSPEND_PF_MASK;
}

bool psci_has_osi_support(void) { return psci_cpu_suspend_feature & PSCI_1_0_OS_INITIATED; }

bool psci_power_state_is_valid(u32 state)
{
    const u32 valid_mask = psci_has_ext_power_state() ? PSCI_1_0_EXT_POWER_STATE_MASK : PSCI_0_2_POWER_STATE_MASK;
    return !(state & valid_mask);
}

static int psci_to_errno(int errno_)
{
    switch (errno_) {
    case PSCI_RET_SUCCESS:
        return 0;
    case PSCI_RET_NOT_SUPPORTED:
        return -EOPNOTSUPP;
    case PSCI_RET_INVALID_PARAMS:
        return -EINVAL;
    case PSCI_RET_DENIED:
        return -EPERM;
    }
    return -EINVAL;
}

static unsigned long __invoke_psci_fn_hvc(unsigned long function_id, unsigned long arg0, unsigned long arg1,
                                          unsigned long arg2)
{
    struct arm_smccc_res res;
    __arm_smccc_hvc(function_id, arg0, arg1, arg2, 0, 0, 0, 0, &res, nullptr);
    return res.a0;
}

static unsigned long __invoke_psci_fn_smc(unsigned long function_id, unsigned long arg0, unsigned long arg1,
                                          unsigned long arg2)
{
    struct arm_smccc_res res;
    __arm_smccc_smc(function_id, arg0, arg1, arg2, 0, 0, 0, 0, &res, nullptr);
    return res.a0;
}

static int psci_call(u32 fn, unsigned long a0 = 0, unsigned long a1 = 0, unsigned long a2 = 0)
{
    return (int)invoke_psci_fn(fn, a0, a1, a2);
}

int psci_set_osi_mode(bool enable)
{
    int err = psci_call(PSCI_1_0_FN_SET_SUSPEND_MODE, enable ? 1 : 0);
    if (err < 0)
        pr_info("[Firmware Bug]: failed to set %s mode: %d\n", enable ? "OSI" : "PC", err);
    return psci_to_errno(err);
}

static u32 psci_0_1_get_version(void) { return 1; }
static u32 psci_0_2_get_version(void) { return (u32)invoke_psci_fn(PSCI_0_2_FN_PSCI_VERSION, 0, 0, 0); }

static int __psci_cpu_suspend(u32 fn, u32 state, unsigned long entry_point)
{
    return psci_to_errno(psci_call(fn, state, entry_point));
}
static int psci_0_1_cpu_suspend(u32 state, unsigned long entry_point)
{
    return __psci_cpu_suspend(psci_0_1_function_ids.cpu_suspend, state, entry_point);
}
static int psci_0_2_cpu_suspend(u32 state, unsigned long entry_point)
{
    return __psci_cpu_suspend(PSCI_0_2_FN_CPU_SUSPEND, state, entry_point);
}

static int __psci_cpu_off(u32 fn, u32 state) { return psci_to_errno(psci_call(fn, state)); }
static int psci_0_1_cpu_off(u32 state) { return __psci_cpu_off(psci_0_1_function_ids.cpu_off, state); }
static int psci_0_2_cpu_off(u32 state) { return __psci_cpu_off(PSCI_0_2_FN_CPU_OFF, state); }

static int __psci_cpu_on(u32 fn, unsigned long cpuid, unsigned long entry_point)
{
    return psci_to_errno(psci_call(fn, cpuid, entry_point));
}
static int psci_0_1_cpu_on(unsigned long cpuid, unsigned long entry_point)
{
    return __psci_cpu_on(psci_0_1_function_ids.cpu_on, cpuid, entry_point);
}
static int psci_0_2_cpu_on(unsigned long cpuid, unsigned long entry_point)
{
    return __psci_cpu_on(PSCI_0_2_FN_CPU_ON, cpuid, entry_point);
}

static int __psci_migrate(u32 fn, unsigned long cpuid) { return psci_to_errno(psci_call(fn, cpuid)); }
static int psci_0_1_migrate(unsigned long cpuid) { return __psci_migrate(psci_0_1_function_ids.migrate, cpuid); }
static int psci_0_2_migrate(unsigned long cpuid) { return __psci_migrate(PSCI_0_2_FN_MIGRATE, cpuid); }

static int psci_affinity_info(unsigned long target_affinity, unsigned long lowest_affinity_level)
{
    return psci_call(PSCI_0_2_FN_AFFINITY_INFO, target_affinity, lowest_affinity_level);
}

static int psci_migrate_info_type(void) { return psci_call(PSCI_0_2_FN_MIGRATE_INFO_TYPE); }

static unsigned long psci_migrate_info_up_cpu(void)
{
    return invoke_psci_fn(PSCI_0_2_FN_MIGRATE_INFO_UP_CPU, 0, 0, 0);
}

static int psci_features(u32 psci_func_id) { return psci_call(PSCI_1_0_FN_PSCI_FEATURES, psci_func_id); }

static int psci_sys_reset(struct notifier_block *nb, unsigned long action, void *data)
{
    if ((reboot_mode == REBOOT_WARM || reboot_mode == REBOOT_SOFT) && psci_system_reset2_supported)
        // Reset type 0 is the architectural warm reset.
        invoke_psci_fn(PSCI_1_1_FN_SYSTEM_RESET2, 0, 0, 0);
    else
        invoke_psci_fn(PSCI_0_2_FN_SYSTEM_RESET, 0, 0, 0);
    return NOTIFY_DONE;
}

static struct notifier_block psci_sys_reset_nb = {
    .notifier_call = psci_sys_reset,
    .next = nullptr,
    .priority = 129,
};

static void psci_sys_poweroff(void) { invoke_psci_fn(PSCI_0_2_FN_SYSTEM_OFF, 0, 0, 0); }

static int get_set_conduit_method(const struct device_node *np)
{
    const char *method;

    pr_info("probing for conduit method from DT.\n");
    if (of_property_read_string(np, "method", &method)) {
        pr_warn("missing \"method\" property\n");
        return -ENXIO;
    }
    if (!strcmp("hvc", method)) {
        invoke_psci_fn = __invoke_psci_fn_hvc;
        psci_conduit = SMCCC_CONDUIT_HVC;
    } else if (!strcmp("smc", method)) {
        invoke_psci_fn = __invoke_psci_fn_smc;
        psci_conduit = SMCCC_CONDUIT_SMC;
    } else {
        pr_warn("invalid \"method\" property: %s\n", method);
        return -EINVAL;
    }
    return 0;
}

static void __init psci_init_migrate(void)
{
    int type = psci_ops.migrate_info_type();

    if (type == PSCI_0_2_TOS_MP) {
        pr_info("Trusted OS migration not required\n");
        return;
    }
    if (type == PSCI_RET_NOT_SUPPORTED) {
        pr_info("MIGRATE_INFO_TYPE not supported.\n");
        return;
    }
    if (type != PSCI_0_2_TOS_UP_MIGRATE && type != PSCI_0_2_TOS_UP_NO_MIGRATE) {
        pr_err("MIGRATE_INFO_TYPE returned unknown type (%d)\n", type);
        return;
    }

    unsigned long cpuid = psci_migrate_info_up_cpu();
    if (cpuid & ~MPIDR_HWID_BITMASK) {
        pr_warn("MIGRATE_INFO_UP_CPU reported invalid physical ID (0x%lx)\n", cpuid);
        return;
    }
    resident_cpu = -1;
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (cpu_logical_map(cpu) == cpuid) {
            resident_cpu = cpu;
            break;
        }
    }
    pr_info("Trusted OS resident on physical CPU 0x%lx\n", cpuid);
}

static void __init psci_init_smccc(void)
{
    u32 ver = ARM_SMCCC_VERSION_1_0;

    if (psci_features(ARM_SMCCC_VERSION_FUNC_ID) != PSCI_RET_NOT_SUPPORTED) {
        // A negative answer is an error (NOT_SUPPORTED included), not a
        // version: the firmware then speaks 1.0 only.
        int answer = psci_call(ARM_SMCCC_VERSION_FUNC_ID);
        if (answer > ARM_SMCCC_VERSION_1_0) {
            ver = answer;
            arm_smccc_version_init(ver, psci_conduit);
        }
    }
    pr_info("SMC Calling Convention v%d.%d\n", PSCI_VERSION_MAJOR(ver), PSCI_VERSION_MINOR(ver));
}

static void __init psci_0_2_set_functions(void)
{
    pr_info("Using standard PSCI v0.2 function IDs\n");
    psci_ops = (struct psci_operations){
        .get_version = psci_0_2_get_version,
        .cpu_suspend = psci_0_2_cpu_suspend,
        .cpu_off = psci_0_2_cpu_off,
        .cpu_on = psci_0_2_cpu_on,
        .migrate = psci_0_2_migrate,
        .affinity_info = psci_affinity_info,
        .migrate_info_type = psci_migrate_info_type,
    };
    register_restart_handler(&psci_sys_reset_nb);
    pm_power_off = psci_sys_poweroff;
}

static int __init psci_0_2_init(const struct device_node *np)
{
    int err = get_set_conduit_method(np);
    if (err)
        return err;

    u32 ver = psci_0_2_get_version();
    pr_info("PSCIv%d.%d detected in firmware.\n", PSCI_VERSION_MAJOR(ver), PSCI_VERSION_MINOR(ver));
    if (PSCI_VERSION_MAJOR(ver) == 0 && PSCI_VERSION_MINOR(ver) < 2) {
        pr_err("Conflicting PSCI version detected.\n");
        return -EINVAL;
    }

    psci_0_2_set_functions();
    psci_init_migrate();

    if (PSCI_VERSION_MAJOR(ver) >= 1) {
        psci_init_smccc();
        int feature = psci_features(PSCI_0_2_FN_CPU_SUSPEND);
        if (feature != PSCI_RET_NOT_SUPPORTED)
            psci_cpu_suspend_feature = feature;
        // System suspend needs the suspend core, which this kernel lacks:
        // SYSTEM_SUSPEND is not offered even when the firmware has it.
        if (psci_features(PSCI_1_1_FN_SYSTEM_RESET2) != PSCI_RET_NOT_SUPPORTED)
            psci_system_reset2_supported = true;
        kvm_init_hyp_services();
    }
    return 0;
}

static int __init psci_0_1_init(const struct device_node *np)
{
    u32 id;
    int err = get_set_conduit_method(np);
    if (err)
        return err;

    pr_info("Using PSCI v0.1 Function IDs from DT\n");
    psci_ops.get_version = psci_0_1_get_version;
    if (!of_property_read_u32(np, "cpu_suspend", &id)) {
        psci_0_1_function_ids.cpu_suspend = id;
        psci_ops.cpu_suspend = psci_0_1_cpu_suspend;
    }
    if (!of_property_read_u32(np, "cpu_off", &id)) {
        psci_0_1_function_ids.cpu_off = id;
        psci_ops.cpu_off = psci_0_1_cpu_off;
    }
    if (!of_property_read_u32(np, "cpu_on", &id)) {
        psci_0_1_function_ids.cpu_on = id;
        psci_ops.cpu_on = psci_0_1_cpu_on;
    }
    if (!of_property_read_u32(np, "migrate", &id)) {
        psci_0_1_function_ids.migrate = id;
        psci_ops.migrate = psci_0_1_migrate;
    }
    return 0;
}

static int __init psci_1_0_init(const struct device_node *np)
{
    int err = psci_0_2_init(np);
    if (err)
        return err;

    if (psci_has_osi_support()) {
        pr_info("OSI mode supported.\n");
        // The firmware starts in platform-coordinated mode until a PM
        // domain driver asks for OS-initiated suspend.
        psci_set_osi_mode(false);
    }
    return 0;
}

typedef int (*psci_initcall_t)(const struct device_node *);

static const struct of_device_id psci_of_match[] __initdata = {
    { .name = "", .type = "", .compatible = "arm,psci", .data = (const void *)psci_0_1_init },
    { .name = "", .type = "", .compatible = "arm,psci-0.2", .data = (const void *)psci_0_2_init },
    { .name = "", .type = "", .compatible = "arm,psci-1.0", .data = (const void *)psci_1_0_init },
    {},
};

int __init psci_dt_init(void)
{
    const struct of_device_id *matched_np;

    struct device_node *np = of_find_matching_node_and_match(nullptr, psci_of_match, &matched_np);
    if (!np || !of_device_is_available(np)) {
        of_node_put(np);
        return -ENODEV;
    }
    auto init_fn = (psci_initcall_t)matched_np->data;
    int ret = init_fn(np);
    of_node_put(np);
    return ret;
}
