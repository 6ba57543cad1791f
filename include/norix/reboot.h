#pragma once
// Restart, halt and power-off: the machine's final entries, the core's
// shutdown paths and the handlers that drivers and firmware offer for them.
#include <norix/types.h>

struct notifier_block;
struct device;

void machine_restart(char *cmd);
void machine_halt(void);
void machine_power_off(void);
void machine_shutdown(void);

// How the next restart is to be done (the "reboot=" choice).
enum reboot_mode {
    REBOOT_UNDEFINED = -1,
    REBOOT_COLD = 0,
    REBOOT_WARM = 1,
    REBOOT_HARD = 2,
    REBOOT_SOFT = 3,
    REBOOT_GPIO = 4,
};
extern enum reboot_mode reboot_mode;
// The mode a panic restarts with, when defined (an enum reboot_mode value).
extern int panic_reboot_mode;

// Recorded from "reboot="; nothing in the system acts on it.
enum reboot_type {
    BOOT_TRIPLE = 't',
    BOOT_KBD = 'k',
    BOOT_BIOS = 'b',
    BOOT_ACPI = 'a',
    BOOT_EFI = 'e',
    BOOT_CF9_FORCE = 'p',
    BOOT_CF9_SAFE = 'q',
};
extern enum reboot_type reboot_type;
extern int reboot_default;
extern int reboot_cpu;
extern int reboot_force;

// reboot(2): the two magic words and the commands.
constexpr unsigned int NORIX_REBOOT_MAGIC1 = 0xfee1dead;
constexpr unsigned int NORIX_REBOOT_MAGIC2 = 0x28121969;
constexpr unsigned int NORIX_REBOOT_MAGIC2A = 0x05121996;
constexpr unsigned int NORIX_REBOOT_MAGIC2B = 0x16041998;
constexpr unsigned int NORIX_REBOOT_MAGIC2C = 0x20112000;

constexpr unsigned int NORIX_REBOOT_CMD_RESTART = 0x01234567;
constexpr unsigned int NORIX_REBOOT_CMD_HALT = 0xCDEF0123;
constexpr unsigned int NORIX_REBOOT_CMD_CAD_ON = 0x89ABCDEF;
constexpr unsigned int NORIX_REBOOT_CMD_CAD_OFF = 0x00000000;
constexpr unsigned int NORIX_REBOOT_CMD_POWER_OFF = 0x4321FEDC;
constexpr unsigned int NORIX_REBOOT_CMD_RESTART2 = 0xA1B2C3D4;

// Events of the reboot notifier chain.
constexpr unsigned long SYS_RESTART = 1;
constexpr unsigned long SYS_HALT = 2;
constexpr unsigned long SYS_POWER_OFF = 3;

long sys_reboot(int magic1, int magic2, unsigned int cmd, void *arg);

void kernel_restart_prepare(char *cmd);
[[noreturn]] void kernel_restart(char *cmd);
[[noreturn]] void kernel_halt(void);
[[noreturn]] void kernel_power_off(void);
void emergency_restart(void);
bool kernel_can_power_off(void);
void ctrl_alt_del(void);
void migrate_to_reboot_cpu(void);

// Ask user space to power off or reboot (poweroff_cmd, "/sbin/reboot");
// callable from atomic context, they only queue work.
void orderly_poweroff(bool force);
void orderly_reboot(void);
// Overheating or a power fault: start one orderly power-off per boot and
// force it after ms_until_forced milliseconds (none if 0 or less).
void hw_protection_shutdown(const char *reason, int ms_until_forced);

// Restart handlers run in priority order when the machine restarts; the
// first that resets the machine ends the walk.
int register_restart_handler(struct notifier_block *nb);
int unregister_restart_handler(struct notifier_block *nb);
void do_kernel_restart(char *cmd);

int register_reboot_notifier(struct notifier_block *nb);
int unregister_reboot_notifier(struct notifier_block *nb);
int devm_register_reboot_notifier(struct device *dev, struct notifier_block *nb);

// The firmware's or board's way of switching the machine off.
extern void (*pm_power_off)(void);
void do_kernel_power_off(void);

enum sys_off_mode : int {
    SYS_OFF_MODE_POWER_OFF_PREPARE = 0,
    SYS_OFF_MODE_POWER_OFF = 1,
    SYS_OFF_MODE_RESTART_PREPARE = 2,
    SYS_OFF_MODE_RESTART = 3,
};

struct sys_off_data {
    int mode;
    void *cb_data;
    const char *cmd;
};

constexpr int SYS_OFF_PRIO_PLATFORM = -256;
constexpr int SYS_OFF_PRIO_DEFAULT = 0;

struct sys_off_handler;
struct sys_off_handler *register_sys_off_handler(enum sys_off_mode mode, int priority,
                                                 int (*callback)(struct sys_off_data *data), void *cb_data);
void unregister_sys_off_handler(struct sys_off_handler *handler);
int devm_register_sys_off_handler(struct device *dev, enum sys_off_mode mode, int priority,
                                  int (*callback)(struct sys_off_data *data), void *cb_data);
int devm_register_power_off_handler(struct device *dev, int (*callback)(struct sys_off_data *data), void *cb_data);
int devm_register_restart_handler(struct device *dev, int (*callback)(struct sys_off_data *data), void *cb_data);
int register_platform_power_off(void (*power_off)(void));
void unregister_platform_power_off(void (*power_off)(void));
