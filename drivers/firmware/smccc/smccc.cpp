// What the kernel knows of the firmware's SMC Calling Convention. PSCI
// discovers the version and conduit and hands them over at boot; after that
// everything here is read-only.
#include <norix/arm-smccc.h>
#include <norix/init.h>

static u32 smccc_version = ARM_SMCCC_VERSION_1_0;
static enum arm_smccc_conduit smccc_conduit = SMCCC_CONDUIT_NONE;
// This architecture has no firmware TRNG probe: the flag stays false and
// no TRNG device is ever registered.
static bool smccc_trng_available __ro_after_init;
static s32 smccc_soc_id_version __ro_after_init = SMCCC_RET_NOT_SUPPORTED;
static s32 smccc_soc_id_revision __ro_after_init = SMCCC_RET_NOT_SUPPORTED;

void arm_smccc_1_1_invoke(u32 function_id, unsigned long arg, struct arm_smccc_res *res)
{
    switch (arm_smccc_1_1_get_conduit()) {
    case SMCCC_CONDUIT_SMC:
        __arm_smccc_smc(function_id, arg, 0, 0, 0, 0, 0, 0, res, nullptr);
        break;
    case SMCCC_CONDUIT_HVC:
        __arm_smccc_hvc(function_id, arg, 0, 0, 0, 0, 0, 0, res, nullptr);
        break;
    default:
        *res = { (unsigned long)SMCCC_RET_NOT_SUPPORTED, 0, 0, 0 };
        break;
    }
}

void __init arm_smccc_version_init(u32 version, enum arm_smccc_conduit conduit)
{
    struct arm_smccc_res res;

    smccc_version = version;
    smccc_conduit = conduit;
    smccc_trng_available = false;

    if (version < ARM_SMCCC_VERSION_1_2 || conduit == SMCCC_CONDUIT_NONE)
        return;

    arm_smccc_1_1_invoke(ARM_SMCCC_ARCH_FEATURES_FUNC_ID, ARM_SMCCC_ARCH_SOC_ID, &res);
    if ((s32)res.a0 < 0)
        return;
    arm_smccc_1_1_invoke(ARM_SMCCC_ARCH_SOC_ID, 0, &res);
    smccc_soc_id_version = (s32)res.a0;
    arm_smccc_1_1_invoke(ARM_SMCCC_ARCH_SOC_ID, 1, &res);
    smccc_soc_id_revision = (s32)res.a0;
}

u32 arm_smccc_get_version(void) { return smccc_version; }

enum arm_smccc_conduit arm_smccc_1_1_get_conduit(void)
{
    if (smccc_version < ARM_SMCCC_VERSION_1_1)
        return SMCCC_CONDUIT_NONE;
    return smccc_conduit;
}

s32 arm_smccc_get_soc_id_version(void) { return smccc_soc_id_version; }
s32 arm_smccc_get_soc_id_revision(void) { return smccc_soc_id_revision; }
