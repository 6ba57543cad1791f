#pragma once
// The firmware's SMC Calling Convention: which version it speaks and which
// conduit (SMC into the secure monitor, HVC into a hypervisor) reaches it.
#include <norix/types.h>

enum arm_smccc_conduit {
    SMCCC_CONDUIT_NONE = 0,
    SMCCC_CONDUIT_SMC = 1,
    SMCCC_CONDUIT_HVC = 2,
};

// r0..r3 after a call.
struct arm_smccc_res {
    unsigned long a0;
    unsigned long a1;
    unsigned long a2;
    unsigned long a3;
};

struct arm_smccc_quirk {
    int id;
    union {
        unsigned long a6;
    } state;
};

#define ARM_SMCCC_VERSION_1_0 0x10000
#define ARM_SMCCC_VERSION_1_1 0x10001
#define ARM_SMCCC_VERSION_1_2 0x10002
#define ARM_SMCCC_VERSION_FUNC_ID 0x80000000U
#define ARM_SMCCC_ARCH_FEATURES_FUNC_ID 0x80000001U
#define ARM_SMCCC_ARCH_SOC_ID 0x80000002U
#define ARM_SMCCC_VENDOR_HYP_CALL_UID_FUNC_ID 0x8600FF01U
#define ARM_SMCCC_VENDOR_HYP_KVM_FEATURES_FUNC_ID 0x86000000U
#define SMCCC_RET_NOT_SUPPORTED (-1)

// The KVM hypervisor service's UID, r0..r3 of the call-UID query.
#define ARM_SMCCC_VENDOR_HYP_UID_KVM_REG_0 0xB66FB428U
#define ARM_SMCCC_VENDOR_HYP_UID_KVM_REG_1 0xE911C52EU
#define ARM_SMCCC_VENDOR_HYP_UID_KVM_REG_2 0x564BCAA9U
#define ARM_SMCCC_VENDOR_HYP_UID_KVM_REG_3 0x743A004DU
#define ARM_SMCCC_KVM_NUM_FUNCS 128

// The trampolines (arch/arm/kernel/smccc-call.S): SMC #0 or HVC #0 with
// a0..a7 in r0..r7; r0..r3 are stored in *res when it is given.
extern "C" void __arm_smccc_smc(unsigned long a0, unsigned long a1, unsigned long a2, unsigned long a3,
                                unsigned long a4, unsigned long a5, unsigned long a6, unsigned long a7,
                                struct arm_smccc_res *res, struct arm_smccc_quirk *quirk);
extern "C" void __arm_smccc_hvc(unsigned long a0, unsigned long a1, unsigned long a2, unsigned long a3,
                                unsigned long a4, unsigned long a5, unsigned long a6, unsigned long a7,
                                struct arm_smccc_res *res, struct arm_smccc_quirk *quirk);

// Set by PSCI at boot when the firmware reports SMCCC 1.1 or later.
void arm_smccc_version_init(u32 version, enum arm_smccc_conduit conduit);
u32 arm_smccc_get_version(void);
// NONE while the version is below 1.1: no SMCCC 1.1 call may be issued then.
enum arm_smccc_conduit arm_smccc_1_1_get_conduit(void);
s32 arm_smccc_get_soc_id_version(void);
s32 arm_smccc_get_soc_id_revision(void);

// An SMCCC 1.1 call through the recorded conduit; with no conduit it makes
// no call and answers NOT_SUPPORTED.
void arm_smccc_1_1_invoke(u32 function_id, unsigned long arg, struct arm_smccc_res *res);

// The KVM vendor hypervisor services (boot only, from PSCI 1.0 set-up).
void kvm_init_hyp_services(void);
bool kvm_arm_hyp_service_available(u32 func_id);
