// The file-system sysctls every file system shares.
#include <norix/sysctl.h>
#include <norix/uidgid.h>
#include <norix/init.h>

// Reported in place of an identity with no 16-bit form.
int fs_overflowuid = DEFAULT_OVERFLOWUID;
int fs_overflowgid = DEFAULT_OVERFLOWGID;

static const struct ctl_table fs_shared_sysctls[] = {
    {
        .procname = "overflowuid",
        .data = &fs_overflowuid,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec_minmax,
        .extra1 = SYSCTL_ZERO,
        .extra2 = SYSCTL_MAXOLDUID,
    },
    {
        .procname = "overflowgid",
        .data = &fs_overflowgid,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec_minmax,
        .extra1 = SYSCTL_ZERO,
        .extra2 = SYSCTL_MAXOLDUID,
    },
};

static int __init init_fs_sysctls(void)
{
    register_sysctl_init("fs", fs_shared_sysctls);
    return 0;
}
early_initcall(init_fs_sysctls);
