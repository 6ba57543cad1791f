// Start-up probe of the device-tree timers in the timer table.
#include <norix/timer_of.h>
#include <norix/errno.h>
#include <norix/init.h>
#include <norix/of.h>
#include <norix/printk.h>

extern "C" const struct of_device_id __start___timer_of_table[] __weak;
extern "C" const struct of_device_id __stop___timer_of_table[] __weak;

void __init timer_probe(void)
{
    const struct of_device_id *entry;
    struct device_node *np;
    unsigned timers = 0;
    int ret;

    for (entry = __start___timer_of_table; entry < __stop___timer_of_table; entry++) {
        of_init_fn_1_ret init_func_ret = reinterpret_cast<of_init_fn_1_ret>(const_cast<void *>(entry->data));

        for (np = of_find_compatible_node(nullptr, nullptr, entry->compatible); np;
             np = of_find_compatible_node(np, nullptr, entry->compatible)) {
            if (!of_device_is_available(np))
                continue;
            ret = init_func_ret(np);
            if (ret) {
                if (ret != -EPROBE_DEFER)
                    pr_err("Failed to initialize '%pOF': %d\n", np, ret);
                continue;
            }
            timers++;
        }
    }

    if (!timers)
        pr_crit("%s: no matching timers found\n", __func__);
}
