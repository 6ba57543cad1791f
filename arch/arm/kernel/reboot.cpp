// Restart, halt and power-off entries.
#include <norix/reboot.h>
#include <norix/irqflags.h>
#include <norix/delay.h>
#include <norix/printk.h>
#include <norix/smp.h>
#include <asm/processor.h>

// Other CPUs are stopped first (SMP's); restart and power-off handler
// chains (the core's).
void smp_send_stop(void);
void smp_shutdown_nonboot_cpus(unsigned int primary_cpu);
void do_kernel_restart(char *cmd);
void do_kernel_power_off(void);

void machine_shutdown(void) { smp_shutdown_nonboot_cpus(smp_processor_id()); }

[[noreturn]] static void halt_here(void)
{
    for (;;)
        cpu_relax();
}

void machine_halt(void)
{
    local_irq_disable();
    smp_send_stop();
    halt_here();
}

void machine_power_off(void)
{
    local_irq_disable();
    smp_send_stop();
    do_kernel_power_off();
}

void machine_restart(char *cmd)
{
    local_irq_disable();
    smp_send_stop();
    do_kernel_restart(cmd);

    // Give the restart a second to take effect.
    for (int i = 0; i < 1000; i++)
        mdelay(1);
    pr_emerg("Reboot failed -- System halted\n");
    halt_here();
}
