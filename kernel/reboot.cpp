// The restart-handler chain and the power-off hook that the machine's
// restart and power-off entries end in.
#include <norix/reboot.h>
#include <norix/notifier.h>

enum reboot_mode reboot_mode = REBOOT_COLD;
void (*pm_power_off)(void);

// Handlers run with interrupts off on the restarting CPU.
static ATOMIC_NOTIFIER_HEAD(restart_handler_list);

int register_restart_handler(struct notifier_block *nb)
{
    return atomic_notifier_chain_register(&restart_handler_list, nb);
}

int unregister_restart_handler(struct notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&restart_handler_list, nb);
}

void do_kernel_restart(char *cmd) { atomic_notifier_call_chain(&restart_handler_list, reboot_mode, cmd); }

void do_kernel_power_off(void)
{
    if (pm_power_off)
        pm_power_off();
}
