// PSCI set-up against a fake firmware: every SMC or HVC lands in
// fake_call(), which answers from a table per function id. The module keeps
// its state in statics set once at boot, so each scenario runs in a child
// process of its own.
#include <gtest/gtest.h>
#include <host/layer.h>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include <norix/arm-smccc.h>
#include <norix/errno.h>
#include <norix/notifier.h>
#include <norix/of.h>
#include <norix/printk.h>
#include <norix/psci.h>
#include <norix/reboot.h>
#include <norix/smp.h>

u32 __cpu_logical_map[NR_CPUS] = { 0, 1 };
enum reboot_mode reboot_mode = REBOOT_COLD;
void (*pm_power_off)(void);
static struct notifier_block *restart_nb;
int register_restart_handler(struct notifier_block *nb)
{
    restart_nb = nb;
    return 0;
}

namespace {

struct Call {
    char conduit;
    unsigned long fn, a1, a2, a3;
};
std::vector<Call> calls;
std::map<unsigned long, long> answers;  // by function id; unlisted: NOT_SUPPORTED
std::map<unsigned long, long> features; // PSCI_FEATURES answers by queried id
std::map<unsigned long, std::vector<unsigned long>> multi; // r0..r3 answers

void fake_call(char conduit, unsigned long a0, unsigned long a1, unsigned long a2, unsigned long a3,
               struct arm_smccc_res *res)
{
    calls.push_back({ conduit, a0, a1, a2, a3 });
    struct arm_smccc_res r = { (unsigned long)-1, 0, 0, 0 };
    if (a0 == PSCI_1_0_FN_PSCI_FEATURES) {
        auto it = features.find(a1);
        if (it != features.end())
            r.a0 = it->second;
    } else if (auto m = multi.find(a0); m != multi.end()) {
        r = { m->second[0], m->second[1], m->second[2], m->second[3] };
    } else if (auto it = answers.find(a0); it != answers.end()) {
        r.a0 = it->second;
    }
    if (res)
        *res = r;
}

size_t count_calls(unsigned long fn)
{
    size_t n = 0;
    for (auto &c : calls)
        n += c.fn == fn;
    return n;
}

// The PSCI node.
std::string compatible = "arm,psci-1.0";
const char *method = "hvc";
bool available = true;
std::map<std::string, u32> u32_props;
struct device_node psci_node;

// QEMU's answers for PSCI 1.1 over HVC.
void qemu_firmware()
{
    answers = { { PSCI_0_2_FN_PSCI_VERSION, 0x10001 }, { PSCI_0_2_FN_MIGRATE_INFO_TYPE, 2 } };
    features = { { PSCI_0_2_FN_CPU_SUSPEND, 0 }, { PSCI_1_1_FN_SYSTEM_RESET2, 0 } };
}

// Runs `scenario` in a child; its gtest failures are printed there and
// reported here through the exit status.
void in_fresh_process(const std::function<void()> &scenario)
{
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        scenario();
        fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "scenario failed in the child";
}

} // namespace

extern "C" void __arm_smccc_smc(unsigned long a0, unsigned long a1, unsigned long a2, unsigned long a3,
                                unsigned long, unsigned long, unsigned long, unsigned long,
                                struct arm_smccc_res *res, struct arm_smccc_quirk *)
{
    fake_call('s', a0, a1, a2, a3, res);
}
extern "C" void __arm_smccc_hvc(unsigned long a0, unsigned long a1, unsigned long a2, unsigned long a3,
                                unsigned long, unsigned long, unsigned long, unsigned long,
                                struct arm_smccc_res *res, struct arm_smccc_quirk *)
{
    fake_call('h', a0, a1, a2, a3, res);
}

// The device-tree calls psci_dt_init makes, over the one fake node.
struct device_node *of_find_matching_node_and_match(struct device_node *from, const struct of_device_id *matches,
                                                    const struct of_device_id **match)
{
    for (; matches->compatible[0]; matches++) {
        if (compatible == matches->compatible) {
            *match = matches;
            return &psci_node;
        }
    }
    return nullptr;
}
bool of_device_is_available(const struct device_node *device) { return available; }
void of_node_put(struct device_node *node) {}
int of_property_read_string(const struct device_node *np, const char *propname, const char **out_string)
{
    if (std::string(propname) != "method" || !method)
        return -EINVAL;
    *out_string = method;
    return 0;
}
int of_property_read_variable_u32_array(const struct device_node *np, const char *propname, u32 *out_values,
                                        size_t sz_min, size_t sz_max)
{
    auto it = u32_props.find(propname);
    if (it == u32_props.end())
        return -EINVAL;
    *out_values = it->second;
    return 1;
}

TEST(PsciProbe, QemuFirmwareGivesTheBootLinesAndAllOperations)
{
    in_fresh_process([] {
        qemu_firmware();
        host_take_log();
        EXPECT_EQ(psci_dt_init(), 0);
        EXPECT_EQ(host_take_log(), KERN_INFO "psci: probing for conduit method from DT.\n" KERN_INFO
                                   "psci: PSCIv1.1 detected in firmware.\n" KERN_INFO
                                   "psci: Using standard PSCI v0.2 function IDs\n" KERN_INFO
                                   "psci: Trusted OS migration not required\n" KERN_INFO
                                   "psci: SMC Calling Convention v1.0\n");
        for (auto &c : calls)
            EXPECT_EQ(c.conduit, 'h');
        EXPECT_TRUE(psci_ops.cpu_on && psci_ops.cpu_off && psci_ops.affinity_info && psci_ops.cpu_suspend &&
                    psci_ops.migrate && psci_ops.migrate_info_type);
        EXPECT_EQ(pm_power_off != nullptr, true);
        EXPECT_EQ(arm_smccc_1_1_get_conduit(), SMCCC_CONDUIT_NONE);

        // CPU_ON carries the hardware id and entry point; statuses translate.
        answers[PSCI_0_2_FN_CPU_ON] = 0;
        EXPECT_EQ(psci_ops.cpu_on(1, 0x40008000), 0);
        EXPECT_EQ(calls.back().fn, PSCI_0_2_FN_CPU_ON);
        EXPECT_EQ(calls.back().a1, 1u);
        EXPECT_EQ(calls.back().a2, 0x40008000u);
        EXPECT_EQ(calls.back().a3, 0u);
        for (auto [fw, err] : std::vector<std::pair<long, int>>{
                 { -1, -EOPNOTSUPP }, { -2, -EINVAL }, { -3, -EPERM }, { -4, -EINVAL }, { -9, -EINVAL } }) {
            answers[PSCI_0_2_FN_CPU_ON] = fw;
            EXPECT_EQ(psci_ops.cpu_on(1, 0), err) << fw;
        }
        // AFFINITY_INFO is passed through raw.
        answers[PSCI_0_2_FN_AFFINITY_INFO] = 1;
        EXPECT_EQ(psci_ops.affinity_info(1, 0), 1);

        // Restart: SYSTEM_RESET2 only for warm and soft restarts.
        ASSERT_NE(restart_nb, nullptr);
        EXPECT_EQ(restart_nb->priority, 129);
        struct {
            enum reboot_mode mode;
            unsigned long fn;
        } resets[] = { { REBOOT_COLD, PSCI_0_2_FN_SYSTEM_RESET }, { REBOOT_HARD, PSCI_0_2_FN_SYSTEM_RESET },
                       { REBOOT_WARM, PSCI_1_1_FN_SYSTEM_RESET2 }, { REBOOT_SOFT, PSCI_1_1_FN_SYSTEM_RESET2 } };
        for (auto r : resets) {
            reboot_mode = r.mode;
            EXPECT_EQ(restart_nb->notifier_call(restart_nb, 0, nullptr), NOTIFY_DONE);
            EXPECT_EQ(calls.back().fn, r.fn) << r.mode;
        }
        pm_power_off();
        EXPECT_EQ(calls.back().fn, PSCI_0_2_FN_SYSTEM_OFF);
    });
}

#define PROBING KERN_INFO "psci: probing for conduit method from DT.\n"

TEST(PsciProbe, MethodErrorsLeaveNoOperations)
{
    struct {
        const char *method;
        int err;
        const char *log;
    } cases[] = {
        { nullptr, -ENXIO, PROBING KERN_WARNING "psci: missing \"method\" property\n" },
        { "SMC", -EINVAL, PROBING KERN_WARNING "psci: invalid \"method\" property: SMC\n" },
        { "", -EINVAL, PROBING KERN_WARNING "psci: invalid \"method\" property: \n" },
    };
    for (auto c : cases) {
        in_fresh_process([&] {
            qemu_firmware();
            method = c.method;
            host_take_log();
            EXPECT_EQ(psci_dt_init(), c.err);
            EXPECT_EQ(host_take_log(), c.log);
            EXPECT_TRUE(calls.empty());
            EXPECT_EQ(psci_ops.cpu_on, nullptr);
        });
    }
    in_fresh_process([] {
        available = false;
        EXPECT_EQ(psci_dt_init(), -ENODEV);
        compatible = "vendor,other";
        available = true;
        EXPECT_EQ(psci_dt_init(), -ENODEV);
    });
}

TEST(PsciProbe, SmcConduitAndVersionRules)
{
    // A 0.2 node on firmware claiming 0.1 is refused.
    in_fresh_process([] {
        qemu_firmware();
        compatible = "arm,psci-0.2";
        method = "smc";
        answers[PSCI_0_2_FN_PSCI_VERSION] = 0x1;
        host_take_log();
        EXPECT_EQ(psci_dt_init(), -EINVAL);
        EXPECT_NE(host_take_log().find("psci: Conflicting PSCI version detected.\n"), std::string::npos);
        EXPECT_EQ(psci_ops.cpu_on, nullptr);
        EXPECT_EQ(calls.at(0).conduit, 's');
    });
    // Version 0.2: no features, no SMCCC version, plain SYSTEM_RESET.
    in_fresh_process([] {
        qemu_firmware();
        answers[PSCI_0_2_FN_PSCI_VERSION] = 0x2;
        EXPECT_EQ(psci_dt_init(), 0);
        EXPECT_EQ(count_calls(PSCI_1_0_FN_PSCI_FEATURES), 0u);
        EXPECT_EQ(count_calls(ARM_SMCCC_VERSION_FUNC_ID), 0u);
        reboot_mode = REBOOT_WARM;
        restart_nb->notifier_call(restart_nb, 0, nullptr);
        EXPECT_EQ(calls.back().fn, PSCI_0_2_FN_SYSTEM_RESET);
        EXPECT_FALSE(psci_power_state_is_valid(0x40000000));
    });
    // A v0.1 node: the ids come from the tree, absent ones leave the slot
    // empty, and the firmware is never asked its version.
    in_fresh_process([] {
        qemu_firmware();
        compatible = "arm,psci";
        u32_props = { { "cpu_on", 0x95c10000 }, { "cpu_off", 0x95c10001 } };
        EXPECT_EQ(psci_dt_init(), 0);
        EXPECT_EQ(psci_ops.get_version(), 1u);
        EXPECT_EQ(psci_ops.cpu_suspend, nullptr);
        EXPECT_EQ(psci_ops.migrate, nullptr);
        EXPECT_EQ(psci_ops.affinity_info, nullptr);
        answers[0x95c10000] = 0;
        EXPECT_EQ(psci_ops.cpu_on(1, 0x1000), 0);
        EXPECT_EQ(calls.back().fn, 0x95c10000u);
        EXPECT_EQ(get_psci_0_1_function_ids().cpu_off, 0x95c10001u);
        EXPECT_EQ(count_calls(PSCI_0_2_FN_PSCI_VERSION), 0u);
    });
}

TEST(PsciProbe, SmccVersionAnswers)
{
    // A NOT_SUPPORTED (or any negative) answer to SMCCC_VERSION is 1.0, not
    // a version of 0xffff.65535; 1.0 itself passes nothing on.
    struct {
        long answer;
        const char *line;
        u32 version;
    } cases[] = {
        { -1, "psci: SMC Calling Convention v1.0\n", 0x10000 },
        { -2, "psci: SMC Calling Convention v1.0\n", 0x10000 },
        { 0x10000, "psci: SMC Calling Convention v1.0\n", 0x10000 },
        { 0x10001, "psci: SMC Calling Convention v1.1\n", 0x10001 },
    };
    for (auto c : cases) {
        in_fresh_process([&] {
            qemu_firmware();
            features[ARM_SMCCC_VERSION_FUNC_ID] = 0;
            answers[ARM_SMCCC_VERSION_FUNC_ID] = c.answer;
            host_take_log();
            EXPECT_EQ(psci_dt_init(), 0);
            EXPECT_NE(host_take_log().find(c.line), std::string::npos) << c.answer;
            EXPECT_EQ(arm_smccc_get_version(), c.version);
            EXPECT_EQ(arm_smccc_1_1_get_conduit(),
                      c.version >= 0x10001 ? SMCCC_CONDUIT_HVC : SMCCC_CONDUIT_NONE);
        });
    }
    // SMCCC 1.2 over HVC: the SoC id is read and the KVM services found.
    in_fresh_process([] {
        qemu_firmware();
        features[ARM_SMCCC_VERSION_FUNC_ID] = 0;
        answers[ARM_SMCCC_VERSION_FUNC_ID] = 0x10002;
        answers[ARM_SMCCC_ARCH_FEATURES_FUNC_ID] = 0;
        multi[ARM_SMCCC_ARCH_SOC_ID] = { 0x036b0123, 0, 0, 0 };
        multi[ARM_SMCCC_VENDOR_HYP_CALL_UID_FUNC_ID] = { 0xB66FB428, 0xE911C52E, 0x564BCAA9, 0x743A004D };
        multi[ARM_SMCCC_VENDOR_HYP_KVM_FEATURES_FUNC_ID] = { 0x1, 0, 0, 0x80000000 };
        host_take_log();
        EXPECT_EQ(psci_dt_init(), 0);
        EXPECT_NE(host_take_log().find("smccc: KVM: hypervisor services detected (0x80000000 0x00000000 "
                                       "0x00000000 0x00000001)\n"),
                  std::string::npos);
        EXPECT_EQ(arm_smccc_get_soc_id_version(), 0x036b0123);
        EXPECT_TRUE(kvm_arm_hyp_service_available(0));
        EXPECT_TRUE(kvm_arm_hyp_service_available(127));
        EXPECT_FALSE(kvm_arm_hyp_service_available(1));
        EXPECT_FALSE(kvm_arm_hyp_service_available(128));
    });
    // A hypervisor with another UID: nothing is recorded or printed.
    in_fresh_process([] {
        qemu_firmware();
        features[ARM_SMCCC_VERSION_FUNC_ID] = 0;
        answers[ARM_SMCCC_VERSION_FUNC_ID] = 0x10001;
        multi[ARM_SMCCC_VENDOR_HYP_CALL_UID_FUNC_ID] = { 0xB66FB428, 0xE911C52E, 0x564BCAA9, 0x743A004E };
        multi[ARM_SMCCC_VENDOR_HYP_KVM_FEATURES_FUNC_ID] = { 0x1, 0, 0, 0 };
        host_take_log();
        EXPECT_EQ(psci_dt_init(), 0);
        EXPECT_EQ(host_take_log().find("KVM"), std::string::npos);
        EXPECT_FALSE(kvm_arm_hyp_service_available(0));
        EXPECT_EQ(count_calls(ARM_SMCCC_VENDOR_HYP_KVM_FEATURES_FUNC_ID), 0u);
    });
}

TEST(PsciProbe, TrustedOsPlacementAndPowerStates)
{
    struct {
        long type;
        unsigned long up_cpu;
        int resident;
        const char *line;
    } cases[] = {
        { 0, 0x1, 1, "psci: Trusted OS resident on physical CPU 0x1\n" },
        { 1, 0x5, -1, "psci: Trusted OS resident on physical CPU 0x5\n" },
        { 1, 0x01000000, -1, "psci: MIGRATE_INFO_UP_CPU reported invalid physical ID (0x1000000)\n" },
        { -1, 0, -1, "psci: MIGRATE_INFO_TYPE not supported.\n" },
        { 7, 0, -1, "psci: MIGRATE_INFO_TYPE returned unknown type (7)\n" },
    };
    for (auto c : cases) {
        in_fresh_process([&] {
            qemu_firmware();
            answers[PSCI_0_2_FN_MIGRATE_INFO_TYPE] = c.type;
            answers[PSCI_0_2_FN_MIGRATE_INFO_UP_CPU] = c.up_cpu;
            host_take_log();
            EXPECT_EQ(psci_dt_init(), 0);
            EXPECT_NE(host_take_log().find(c.line), std::string::npos) << c.line;
            EXPECT_EQ(psci_tos_resident_on(1), c.resident == 1);
            EXPECT_FALSE(psci_tos_resident_on(0));
        });
    }
    // Extended state format and OS-initiated mode: the firmware is put in
    // platform-coordinated mode at once; a refusal is a firmware bug.
    in_fresh_process([] {
        qemu_firmware();
        features[PSCI_0_2_FN_CPU_SUSPEND] = 0x3;
        answers[PSCI_1_0_FN_SET_SUSPEND_MODE] = -3;
        host_take_log();
        EXPECT_EQ(psci_dt_init(), 0);
        std::string log = host_take_log();
        EXPECT_NE(log.find("psci: OSI mode supported.\n"), std::string::npos);
        EXPECT_NE(log.find("psci: [Firmware Bug]: failed to set PC mode: -3\n"), std::string::npos);
        EXPECT_EQ(calls.back().fn, PSCI_1_0_FN_SET_SUSPEND_MODE);
        EXPECT_EQ(calls.back().a1, 0u);
        EXPECT_TRUE(psci_has_osi_support());
        EXPECT_TRUE(psci_power_state_is_valid(0x00010000));
        EXPECT_TRUE(psci_power_state_is_valid(0x40000000));
        EXPECT_FALSE(psci_power_state_is_valid(0x10000000));
        answers[PSCI_1_0_FN_SET_SUSPEND_MODE] = 0;
        EXPECT_EQ(psci_set_osi_mode(true), 0);
        EXPECT_EQ(calls.back().a1, 1u);
    });
    in_fresh_process([] {
        qemu_firmware();
        EXPECT_EQ(psci_dt_init(), 0);
        EXPECT_TRUE(psci_power_state_is_valid(0x00010000));
        EXPECT_FALSE(psci_power_state_is_valid(0x40000000));
        EXPECT_FALSE(psci_power_state_is_valid(0x10000000));
    });
}
