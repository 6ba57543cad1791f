#pragma once
// The machine's restart, halt and power-off entries.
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

// Restart handlers run in priority order when the machine restarts; the
// first that resets the machine ends the walk.
struct notifier_block;
int register_restart_handler(struct notifier_block *nb);
int unregister_restart_handler(struct notifier_block *nb);
void do_kernel_restart(char *cmd);

// The firmware's or board's way of switching the machine off.
extern void (*pm_power_off)(void);
void do_kernel_power_off(void);
