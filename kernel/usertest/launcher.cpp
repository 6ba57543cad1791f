// The user-mode test launcher: with the boot option usertest=NAME[,NAME...]
// PID 1, where it would start the first program, runs each named test
// program from the initial RAM file system (/usertest/arm/NAME and
// /usertest/thumb/NAME) in a new process and reports how it ended. NAME
// runs both builds in turn, NAME.arm or NAME.thumb only one.
#include <norix/usertest.h>
#include <norix/binfmts.h>
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/printk.h>
#include <norix/string.h>
#include <norix/sprintf.h>
#include <norix/sched.h>
#include <norix/sched/task.h>
#include <norix/sched/signal.h>
#include <norix/signal.h>
#include <norix/namei.h>
#include <norix/fs.h>
#include <norix/errno.h>
#include <norix/syscalls.h>

static constexpr int WAIT_NOHANG = 0x1;
static constexpr int WAIT_ALL_CHILDREN = 0x40000000;
static const char *const usertest_modes[] = { "arm", "thumb" };

static char *usertest_list;

static int __init usertest_setup(char *str)
{
    usertest_list = str;
    return 1;
}
__setup("usertest=", usertest_setup);

struct usertest_program {
    const char *name;
    const char *mode;
    char path[96];
};

// The first code of the new process, still in kernel mode: descriptors 1
// and 2 on the console, then the program replaces the kernel's image and
// ret_from_fork enters it.
static int usertest_enter(void *arg)
{
    const auto *prog = (const struct usertest_program *)arg;
    if (usertest_open_console())
        do_exit(wait_status_exited(127));
    const char *const argv[] = { prog->path, nullptr };
    const char *const envp[] = { "HOME=/", "PATH=/bin:/usr/bin", nullptr };
    int err = kernel_execve(prog->path, argv, envp);
    if (err) {
        pr_err("usertest: %s.%s: cannot run %s (%d)\n", prog->name, prog->mode, prog->path, err);
        do_exit(wait_status_exited(127));
    }
    return 0;
}

static void usertest_report(const struct usertest_program *prog, int status)
{
    if ((status & 0x7f) == 0)
        pr_info("usertest: %s.%s: status 0x%04x, exit %d\n", prog->name, prog->mode, status, (status >> 8) & 0xff);
    else
        pr_info("usertest: %s.%s: status 0x%04x, signal %d%s\n", prog->name, prog->mode, status, status & 0x7f,
                (status & WAIT_STATUS_CORE) ? ", core dumped" : "");
}

static void usertest_run_one(struct usertest_program *prog)
{
    pid_t pid = user_mode_thread(usertest_enter, prog, SIGCHLD);
    if (pid < 0) {
        pr_err("usertest: %s.%s: cannot start (%d)\n", prog->name, prog->mode, pid);
        return;
    }
    int status = 0;
    pid_t ret = kernel_wait(pid, &status);
    if (ret != pid) {
        pr_err("usertest: %s.%s: wait failed (%d)\n", prog->name, prog->mode, ret);
        return;
    }
    usertest_report(prog, status);
    // Children the program left behind became PID 1's when it ended:
    // reap those that have ended too, as init does.
    while (kernel_wait4(-1, nullptr, WAIT_NOHANG | WAIT_ALL_CHILDREN, nullptr) > 0)
        ;
}

static bool usertest_exists(const char *path)
{
    struct path p;
    if (kern_path(path, LOOKUP_FOLLOW, &p))
        return false;
    path_put(&p);
    return true;
}

// Runs the builds NAME asks for: both, or NAME.arm or NAME.thumb alone.
static unsigned int usertest_run_name(char *name)
{
    const char *only = nullptr;
    char *dot = strrchr(name, '.');
    if (dot && (!strcmp(dot + 1, "arm") || !strcmp(dot + 1, "thumb"))) {
        *dot = '\0';
        only = dot + 1;
    }
    unsigned int ran = 0;
    bool found = false;
    for (const char *mode : usertest_modes) {
        if (only && strcmp(only, mode))
            continue;
        struct usertest_program prog = { .name = name, .mode = mode, .path = {} };
        snprintf(prog.path, sizeof(prog.path), "/usertest/%s/%s", mode, name);
        if (!strchr(name, '/') && usertest_exists(prog.path)) {
            found = true;
            usertest_run_one(&prog);
            ran++;
        }
    }
    if (dot)
        *dot = '.';
    if (!found)
        pr_err("usertest: no program \"%s\"\n", name);
    return ran;
}

bool usertest_wanted(void) { return usertest_list; }

void usertest_run(void)
{
    if (!usertest_list)
        return;
    unsigned int ran = 0;
    char *list = usertest_list;
    for (char *name = strsep(&list, ","); name; name = strsep(&list, ",")) {
        if (*name)
            ran += usertest_run_name(name);
    }
    pr_info("usertest: done, %u run\n", ran);
}
