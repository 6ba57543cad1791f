// Out of memory in a page fault. Until the OOM killer exists the faulting
// task itself is killed: retrying would only fail the same way.
#include <norix/mm.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/printk.h>

void force_sig(int sig);

void pagefault_out_of_memory(void)
{
    if (__fatal_signal_pending(current))
        return;
    pr_err("Out of memory: Killed process %d (%s) in a page fault\n", current->pid, current->comm);
    force_sig(9);
}
