// The KVM vendor hypervisor services, found when the kernel runs as a
// guest of that hypervisor.
#include <norix/arm-smccc.h>
#include <norix/init.h>
#include <norix/printk.h>

// Bit n of the 128-bit map: function n is offered. Word i holds 32i..32i+31.
static u32 __kvm_arm_hyp_services[ARM_SMCCC_KVM_NUM_FUNCS / 32] __ro_after_init;

void __init kvm_init_hyp_services(void)
{
    struct arm_smccc_res res;

    if (arm_smccc_1_1_get_conduit() != SMCCC_CONDUIT_HVC)
        return;

    arm_smccc_1_1_invoke(ARM_SMCCC_VENDOR_HYP_CALL_UID_FUNC_ID, 0, &res);
    if (res.a0 != ARM_SMCCC_VENDOR_HYP_UID_KVM_REG_0 || res.a1 != ARM_SMCCC_VENDOR_HYP_UID_KVM_REG_1 ||
        res.a2 != ARM_SMCCC_VENDOR_HYP_UID_KVM_REG_2 || res.a3 != ARM_SMCCC_VENDOR_HYP_UID_KVM_REG_3)
        return;

    arm_smccc_1_1_invoke(ARM_SMCCC_VENDOR_HYP_KVM_FEATURES_FUNC_ID, 0, &res);
    __kvm_arm_hyp_services[0] = res.a0;
    __kvm_arm_hyp_services[1] = res.a1;
    __kvm_arm_hyp_services[2] = res.a2;
    __kvm_arm_hyp_services[3] = res.a3;

    pr_info("smccc: KVM: hypervisor services detected (0x%08lx 0x%08lx 0x%08lx 0x%08lx)\n", res.a3, res.a2,
            res.a1, res.a0);
}

bool kvm_arm_hyp_service_available(u32 func_id)
{
    if (func_id >= ARM_SMCCC_KVM_NUM_FUNCS)
        return false;
    return __kvm_arm_hyp_services[func_id / 32] & (1U << (func_id % 32));
}
