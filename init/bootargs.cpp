// The boot command line's consumers: the early pass, the option table of
// __setup registrations, and the first program, which gets every word
// nobody claims (with '=' as an environment variable, else as an argument).
#include "bootargs.h"

#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/moduleparam.h>
#include <norix/string.h>

char boot_command_line[COMMAND_LINE_SIZE] __initdata;
char *saved_command_line __ro_after_init;
unsigned int saved_command_line_len __ro_after_init;
// Never freed: the first program's words and string parameters point into it.
char *static_command_line;

const char *argv_init[MAX_INIT_ARGS + 2] = {"init", nullptr};
const char *envp_init[MAX_INIT_ENVS + 2] = {"HOME=/", "TERM=norix", nullptr};
const char *panic_later;
const char *panic_param;

const char *execute_command;
const char *ramdisk_execute_command = "/init";

int __init do_early_param(char *param, char *val, const char *unused, void *arg)
{
    for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
        // "console=" also sets up an early console.
        bool wanted = (p->early && parameq(param, p->str)) ||
                      (strcmp(param, "console") == 0 && strcmp(p->str, "earlycon") == 0);
        if (!wanted || !p->setup_func)
            continue;
        if (p->setup_func(val) != 0)
            pr_warn("Malformed early option '%s'\n", param);
    }
    // The early pass never reports unknown words.
    return 0;
}

void __init parse_early_options(char *cmdline)
{
    parse_args("early options", cmdline, nullptr, 0, 0, 0, nullptr, do_early_param);
}

void __init parse_early_param(void)
{
    static bool done __initdata;
    static char tmp_cmdline[COMMAND_LINE_SIZE] __initdata;

    if (done)
        return;
    // The pass cuts its string up; boot_command_line must stay whole.
    strscpy(tmp_cmdline, boot_command_line, COMMAND_LINE_SIZE);
    parse_early_options(tmp_cmdline);
    done = true;
}

// next_arg cut the word into name and value; join them again as
// "name=value", dropping the quotes around a quoted value.
static void __init repair_env_string(char *param, char *val)
{
    if (!val)
        return;
    size_t len = strlen(param);
    if (val == param + len + 1) {
        val[-1] = '=';
    } else if (val == param + len + 2) {
        val[-2] = '=';
        memmove(val - 1, val, strlen(val) + 1);
    }
}

// Walks the option table for a non-early handler of the joined word.
static bool __init obsolete_checksetup(char *line)
{
    bool had_early_param = false;

    for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
        size_t n = strlen(p->str);
        if (!parameqn(line, p->str, n))
            continue;
        if (p->early) {
            // The early pass handled it only if the name matched exactly.
            if (line[n] == '\0' || line[n] == '=')
                had_early_param = true;
        } else if (!p->setup_func) {
            pr_warn("Parameter %s is obsolete, ignored\n", p->str);
            return true;
        } else if (p->setup_func(line + n)) {
            return true;
        }
        // A zero result declines the word; later entries may take it.
    }
    return had_early_param;
}

int __init unknown_bootoption(char *param, char *val, const char *unused, void *arg)
{
    size_t len = strlen(param);

    repair_env_string(param, val);

    if (obsolete_checksetup(param))
        return 0;

    // A parameter of a module that is not built in: module loading reads it.
    if (memchr(param, '.', len))
        return 0;

    if (panic_later)
        return 0;

    if (val) {
        unsigned int i;
        for (i = 0; envp_init[i]; i++) {
            if (i == MAX_INIT_ENVS) {
                // Storing it would overwrite the terminating null.
                panic_later = "env";
                panic_param = param;
                return 0;
            }
            // The same variable again replaces the earlier value.
            if (!strncmp(param, envp_init[i], len + 1))
                break;
        }
        envp_init[i] = param;
    } else {
        unsigned int i;
        for (i = 0; argv_init[i]; i++) {
            if (i == MAX_INIT_ARGS) {
                panic_later = "init";
                panic_param = param;
                return 0;
            }
        }
        argv_init[i] = param;
    }
    return 0;
}

int __init set_init_arg(char *param, char *val, const char *unused, void *arg)
{
    if (panic_later)
        return 0;

    repair_env_string(param, val);

    unsigned int i;
    for (i = 0; argv_init[i]; i++) {
        if (i == MAX_INIT_ARGS) {
            panic_later = "init";
            panic_param = param;
            return 0;
        }
    }
    argv_init[i] = param;
    return 0;
}

int __init ignore_unknown_bootoption(char *param, char *val, const char *unused, void *arg)
{
    return 0;
}

// Only the words after init= or rdinit= reach the program they name.
static void __init clear_init_args(void)
{
    for (unsigned int i = 1; i < MAX_INIT_ARGS; i++)
        argv_init[i] = nullptr;
}

static int __init init_setup(char *str)
{
    execute_command = str;
    clear_init_args();
    return 1;
}
__setup("init=", init_setup);

static int __init rdinit_setup(char *str)
{
    ramdisk_execute_command = str;
    clear_init_args();
    return 1;
}
__setup("rdinit=", rdinit_setup);
