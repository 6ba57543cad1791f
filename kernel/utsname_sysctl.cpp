// The UTS names under /proc/sys/kernel: each entry names a field of the
// initial UTS namespace and serves that field of the caller's namespace.
#include <norix/sysctl.h>
#include <norix/utsname.h>
#include <norix/rwsem.h>
#include <norix/random.h>
#include <norix/string.h>
#include <norix/init.h>

// Every task uses the initial UTS namespace.
static char *get_uts(const struct ctl_table *table)
{
    char *which = (char *)table->data;
    return which;
}

static int proc_do_uts_string(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    struct ctl_table uts_table;
    char tmp_data[__NEW_UTS_LEN + 1];
    int r;

    memcpy(&uts_table, table, sizeof(uts_table));
    uts_table.data = tmp_data;

    // Work on a copy: the names can change while a user copy sleeps.
    down_read(&uts_sem);
    memcpy(tmp_data, get_uts(table), sizeof(tmp_data));
    up_read(&uts_sem);
    r = proc_dostring(&uts_table, write, buffer, lenp, ppos);

    if (write) {
        add_device_randomness(tmp_data, sizeof(tmp_data));
        down_write(&uts_sem);
        memcpy(get_uts(table), tmp_data, sizeof(tmp_data));
        up_write(&uts_sem);
        proc_sys_poll_notify(table->poll);
    }
    return r;
}

static DEFINE_CTL_TABLE_POLL(hostname_poll);
static DEFINE_CTL_TABLE_POLL(domainname_poll);

static const struct ctl_table uts_kern_table[] = {
    {
        .procname = "arch",
        .data = init_uts_ns.name.machine,
        .maxlen = sizeof(init_uts_ns.name.machine),
        .mode = 0444,
        .proc_handler = proc_do_uts_string,
    },
    {
        .procname = "ostype",
        .data = init_uts_ns.name.sysname,
        .maxlen = sizeof(init_uts_ns.name.sysname),
        .mode = 0444,
        .proc_handler = proc_do_uts_string,
    },
    {
        .procname = "osrelease",
        .data = init_uts_ns.name.release,
        .maxlen = sizeof(init_uts_ns.name.release),
        .mode = 0444,
        .proc_handler = proc_do_uts_string,
    },
    {
        .procname = "version",
        .data = init_uts_ns.name.version,
        .maxlen = sizeof(init_uts_ns.name.version),
        .mode = 0444,
        .proc_handler = proc_do_uts_string,
    },
    {
        .procname = "hostname",
        .data = init_uts_ns.name.nodename,
        .maxlen = sizeof(init_uts_ns.name.nodename),
        .mode = 0644,
        .proc_handler = proc_do_uts_string,
        .poll = &hostname_poll,
    },
    {
        .procname = "domainname",
        .data = init_uts_ns.name.domainname,
        .maxlen = sizeof(init_uts_ns.name.domainname),
        .mode = 0644,
        .proc_handler = proc_do_uts_string,
        .poll = &domainname_poll,
    },
};

// sethostname and setdomainname report their change to pollers.
void uts_proc_notify(enum uts_proc proc)
{
    const struct ctl_table *table = &uts_kern_table[proc];
    proc_sys_poll_notify(table->poll);
}

static int __init utsname_sysctl_init(void)
{
    register_sysctl("kernel", uts_kern_table);
    return 0;
}
device_initcall(utsname_sysctl_init);
