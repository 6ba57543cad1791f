// The command-line parser: splits a string into words and gives each to the
// matching parameter of a table or to the caller's handler of other words.
// Start-up, module loading and dynamic debug all parse through parse_args.
#include <norix/moduleparam.h>
#include <norix/mutex.h>
#include <norix/taint.h>
#include <norix/cmdline.h>
#include <norix/irqflags.h>
#include <norix/kernel.h>
#include <norix/string.h>

static char dash2underscore(char c)
{
    return c == '-' ? '_' : c;
}

bool parameqn(const char *a, const char *b, size_t n)
{
    // Stops at the first difference, so a shorter string ends the walk at
    // its terminator before either string is overrun.
    for (size_t i = 0; i < n; i++) {
        if (dash2underscore(a[i]) != dash2underscore(b[i]))
            return false;
    }
    return true;
}

bool parameq(const char *a, const char *b)
{
    return parameqn(a, b, strlen(a) + 1);
}

// Built-in parameters share one lock; a module's have their own, which
// comes with module loading.
static DEFINE_MUTEX(param_lock);

void kernel_param_lock(struct module *mod) { mutex_lock(&param_lock); }
void kernel_param_unlock(struct module *mod) { mutex_unlock(&param_lock); }

static int parse_one(char *param, char *val, const char *doing, const struct kernel_param *params,
                     unsigned num_params, s16 min_level, s16 max_level, void *arg,
                     parse_unknown_fn handle_unknown)
{
    for (unsigned i = 0; i < num_params; i++) {
        const struct kernel_param *kp = &params[i];
        if (!parameq(param, kp->name))
            continue;
        // A parameter of another level is set by that level's pass.
        if (kp->level < min_level || kp->level > max_level)
            return 0;
        if (!val && !(kp->ops->flags & KERNEL_PARAM_OPS_FL_NOARG))
            return -EINVAL;
        pr_debug("handling %s with %p\n", param, (void *)kp->ops->set);
        kernel_param_lock(kp->mod);
        if (kp->flags & KERNEL_PARAM_FL_UNSAFE) {
            pr_notice("Setting dangerous option %s - tainting kernel\n", kp->name);
            add_taint(TAINT_USER, LOCKDEP_STILL_OK);
        }
        int err = kp->ops->set(val, kp);
        kernel_param_unlock(kp->mod);
        return err;
    }

    if (handle_unknown) {
        pr_debug("doing %s: %s='%s'\n", doing, param, val);
        return handle_unknown(param, val, doing, arg);
    }
    pr_debug("Unknown argument '%s'\n", param);
    return -ENOENT;
}

char *parse_args(const char *doing, char *args, const struct kernel_param *params, unsigned num,
                 s16 min_level, s16 max_level, void *arg, parse_unknown_fn unknown)
{
    char *param, *val, *err = nullptr;

    args = skip_spaces(args);
    if (*args)
        pr_debug("doing %s, parsing ARGS: '%s'\n", doing, args);

    while (*args) {
        args = next_arg(args, &param, &val);
        // A lone "--" ends the options; the rest belongs to the caller.
        if (!val && strcmp(param, "--") == 0)
            return err ? err : args;

        bool irq_was_disabled = irqs_disabled();
        int ret = parse_one(param, val, doing, params, num, min_level, max_level, arg, unknown);
        if (irq_was_disabled && !irqs_disabled())
            pr_warn("%s: option '%s' enabled irq's!\n", doing, param);

        switch (ret) {
        case 0:
            continue;
        case -ENOENT:
            pr_err("%s: Unknown parameter `%s'\n", doing, param);
            break;
        case -ENOSPC:
            pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ? val : "", param);
            break;
        default:
            pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ? val : "", param);
            break;
        }
        err = static_cast<char *>(ERR_PTR(ret));
    }
    return err;
}
