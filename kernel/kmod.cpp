// Module requests: "/sbin/modprobe -q -- NAME" as a user-mode helper, at
// most 50 at a time.
#include <norix/kmod.h>
#include <norix/umh.h>
#include <norix/async.h>
#include <norix/errno.h>
#include <norix/kernel.h>
#include <norix/printk.h>
#include <norix/ratelimit.h>
#include <norix/semaphore.h>
#include <norix/slab.h>
#include <norix/sprintf.h>
#include <norix/string.h>
#include <norix/sysctl.h>
#include <norix/init.h>

constexpr int MODULE_NAME_LEN = 60;
constexpr int MAX_KMOD_CONCURRENT = 50;
constexpr int MAX_KMOD_ALL_BUSY_TIMEOUT = 5;

static DEFINE_SEMAPHORE(kmod_concurrent_max, MAX_KMOD_CONCURRENT);

char modprobe_path[256] = "/sbin/modprobe";

static void free_modprobe_argv(struct subprocess_info *info)
{
    kfree(info->argv[3]);
    kfree(info->argv);
}

static int call_modprobe(char *orig_module_name, int wait)
{
    static char *envp[] = { const_cast<char *>("HOME=/"), const_cast<char *>("TERM=norix"),
                            const_cast<char *>("PATH=/sbin:/usr/sbin:/bin:/usr/bin"), nullptr };
    auto **argv = static_cast<char **>(kmalloc(sizeof(char *) * 5, GFP_KERNEL));
    if (!argv)
        return -ENOMEM;
    char *module_name = kstrdup(orig_module_name, GFP_KERNEL);
    if (!module_name) {
        kfree(argv);
        return -ENOMEM;
    }
    argv[0] = modprobe_path;
    argv[1] = const_cast<char *>("-q");
    argv[2] = const_cast<char *>("--");
    argv[3] = module_name;
    argv[4] = nullptr;

    struct subprocess_info *info =
        call_usermodehelper_setup(modprobe_path, argv, envp, GFP_KERNEL, nullptr, free_modprobe_argv, nullptr);
    if (!info) {
        kfree(module_name);
        kfree(argv);
        return -ENOMEM;
    }
    return call_usermodehelper_exec(info, wait | UMH_WAIT_KILLABLE);
}

int __request_module(bool wait, const char *fmt, ...)
{
    char module_name[MODULE_NAME_LEN];
    va_list args;

    // Waiting for a module from an asynchronous call can deadlock against
    // module initialisation, which waits for asynchronous calls.
    WARN_ON_ONCE(wait && current_is_async());

    if (!modprobe_path[0])
        return -ENOENT;

    va_start(args, fmt);
    int ret = vsnprintf(module_name, MODULE_NAME_LEN, fmt, args);
    va_end(args);
    if (ret >= MODULE_NAME_LEN)
        return -ENAMETOOLONG;

    ret = down_timeout(&kmod_concurrent_max, MAX_KMOD_ALL_BUSY_TIMEOUT * HZ);
    if (ret) {
        static DEFINE_RATELIMIT_STATE(kmod_busy, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        if (__ratelimit(&kmod_busy))
            pr_warn("request_module: modprobe %s cannot be processed, kmod busy with %d threads for more than %d seconds now",
                    module_name, MAX_KMOD_CONCURRENT, MAX_KMOD_ALL_BUSY_TIMEOUT);
        return ret;
    }

    ret = call_modprobe(module_name, wait ? UMH_WAIT_EXIT : UMH_WAIT_EXECUTED);
    up(&kmod_concurrent_max);
    return ret;
}

static const struct ctl_table kmod_sysctls[] = {
    {
        .procname = "modprobe",
        .data = &modprobe_path,
        .maxlen = sizeof(modprobe_path),
        .mode = 0644,
        .proc_handler = proc_dostring,
    },
};

static int __init init_kmod_sysctls(void)
{
    register_sysctl_init("kernel", kmod_sysctls);
    return 0;
}
late_initcall(init_kmod_sysctls);
