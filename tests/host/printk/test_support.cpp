// Test-only stand-ins: a formatter over the C library (the kernel's own
// lives in lib/), a settable clock and writer PID, and access to the
// command-line handler table.
#include "test_support.h"

#include <norix/init.h>
#include <norix/sprintf.h>
#include <norix/irq_work.h>
#include <norix/wait.h>

#include <cstdio>
#include <cstring>

u64 test_clock_ns;
thread_local int test_task_pid;

u64 sched_clock(void) { return test_clock_ns; }
int printk_task_pid(void) { return test_task_pid; }

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    if (size == 0)
        return 0;
    int n = std::vsnprintf(buf, size, fmt, args);
    if (n < 0)
        return 0;
    return (size_t)n >= size ? (int)size - 1 : n;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vscnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

extern "C" const struct obs_kernel_param __start_norix_setup[];
extern "C" const struct obs_kernel_param __stop_norix_setup[];

int test_run_setup(const char *option, const char *value)
{
    static char storage[16][256];
    static int used;
    for (const obs_kernel_param *p = __start_norix_setup; p < __stop_norix_setup; p++) {
        if (std::strcmp(p->str, option) == 0) {
            // Handlers may keep pointers into the command line.
            char *copy = storage[used++ % 16];
            std::snprintf(copy, 256, "%s", value);
            return p->setup_func(copy);
        }
    }
    return -1;
}

std::vector<test_record> test_records_from(u64 seq)
{
    std::vector<test_record> out;
    static char text[2048];
    struct printk_info info;
    struct printk_record r;
    prb_rec_init_rd(&r, &info, text, sizeof(text));
    prb_for_each_record(seq, prb, seq, &r) {
        out.push_back({ info.seq, info.level, info.flags, info.caller_id,
                        std::string(text, std::min<size_t>(info.text_len, sizeof(text))) });
    }
    return out;
}

// The panic state lives with the panic code, which never returns and is
// not linked here; tests set it to play a panic on another CPU.
int panic_cpu = PANIC_CPU_INVALID;
int oops_in_progress;

// Log readers never sleep in these tests; the wake-up of the deferred work
// has nobody to wake.
__attribute__((weak)) int __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr, void *key)
{
    return 0;
}
__attribute__((weak)) bool irq_work_queue(struct irq_work *work) { return true; }
