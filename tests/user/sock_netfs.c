/*
 * The network files of sysfs and procfs: the attributes of lo and eth0
 * under /sys/class/net, refusals of a down device, the statistics
 * directory, and /proc/net (a link to self/net) with its "dev" counters
 * and "protocols" table. The eth0 counters are printed for the boot case
 * to compare with the frames QEMU recorded.
 */
#include "names.h"

static char buf[4096];

static long u_mount(const char *src, const char *dst, const char *type, unsigned long flags, const void *data)
{
    return syscall5(NR_mount, (long)src, (long)dst, (long)type, (long)flags, (long)data);
}

static long read_file(const char *name)
{
    long fd = u_open(name, O_RDONLY, 0);
    if (fd < 0)
        return fd;
    long n = u_read(fd, buf, sizeof(buf) - 1);
    u_close(fd);
    if (n >= 0)
        buf[n] = 0;
    return n;
}

static int file_is(const char *name, const char *want)
{
    long n = read_file(name);
    return n >= 0 && (size_t)n == strlen(want) && !memcmp(buf, want, n);
}

static int starts_with(const char *s, const char *prefix) { return !memcmp(s, prefix, strlen(prefix)); }

static void say(const char *s) { u_write(1, s, strlen(s)); }

/* Skips blanks, then reads one decimal number. */
static const char *number(const char *p, unsigned long long *v)
{
    while (*p == ' ')
        p++;
    *v = 0;
    while (*p >= '0' && *p <= '9')
        *v = *v * 10 + (unsigned long long)(*p++ - '0');
    return p;
}

static char *append(char *p, const char *s)
{
    while (*s)
        *p++ = *s++;
    *p = 0;
    return p;
}

static char *utoa(char *p, unsigned long long v)
{
    char tmp[24];
    int n = 0;
    do
        tmp[n++] = (char)('0' + v % 10);
    while (v /= 10);
    while (n)
        *p++ = tmp[--n];
    return p;
}

struct attr_case {
    const char *path, *want;
};

static const struct attr_case attrs[] = {
    {"/sys/class/net/lo/ifindex", "1\n"},
    {"/sys/class/net/lo/type", "772\n"},
    {"/sys/class/net/lo/mtu", "65536\n"},
    {"/sys/class/net/lo/address", "00:00:00:00:00:00\n"},
    {"/sys/class/net/lo/addr_len", "6\n"},
    {"/sys/class/net/eth0/ifindex", "2\n"},
    {"/sys/class/net/eth0/iflink", "2\n"},
    {"/sys/class/net/eth0/type", "1\n"},
    {"/sys/class/net/eth0/mtu", "1500\n"},
    {"/sys/class/net/eth0/address", "52:54:00:12:34:56\n"},
    {"/sys/class/net/eth0/broadcast", "ff:ff:ff:ff:ff:ff\n"},
    {"/sys/class/net/eth0/tx_queue_len", "1000\n"},
    {"/sys/class/net/eth0/dev_id", "0x0\n"},
    {"/sys/class/net/eth0/ifalias", ""},
    {"/sys/class/net/eth0/uevent", "INTERFACE=eth0\nIFINDEX=2\n"},
    {"/sys/class/net/eth0/queues/tx-0/byte_queue_limits/limit_max", "1879048192\n"},
    {"/proc/sys/net/core/somaxconn", "4096\n"},
    {"/proc/sys/net/core/txrehash", "1\n"},
    {"/proc/sys/net/core/wmem_max", "180224\n"},
    {"/proc/sys/net/core/rmem_default", "180224\n"},
    {"/proc/sys/net/core/optmem_max", "10240\n"},
    {"/proc/sys/net/core/message_cost", "5\n"},
    {"/proc/sys/net/core/default_qdisc", "pfifo_fast\n"},
};

int main(void)
{
    u_mkdir("/proc", 0555);
    u_mkdir("/sys", 0555);
    /* The second build of this program finds them mounted. */
    long r = u_mount("proc", "/proc", "proc", 0, 0);
    CHECK(1, r == 0 || r == -EBUSY);
    r = u_mount("sysfs", "/sys", "sysfs", 0, 0);
    CHECK(2, r == 0 || r == -EBUSY);

    for (unsigned int i = 0; i < sizeof(attrs) / sizeof(attrs[0]); i++)
        CHECK(10 + i, file_is(attrs[i].path, attrs[i].want));

    /* The device self-check left eth0 up with its carrier. */
    CHECK(40, file_is("/sys/class/net/eth0/carrier", "1\n"));
    CHECK(41, file_is("/sys/class/net/eth0/dormant", "0\n"));
    CHECK(42, file_is("/sys/class/net/eth0/operstate", "up\n"));
    CHECK(43, read_file("/sys/class/net/lo/statistics/rx_packets") >= 2);
    CHECK(44, read_file("/sys/class/net/lo/queues/rx-0/rps_flow_cnt") >= 0);
    CHECK(45, read_file("/sys/class/net/eth0/phys_port_id") == -EOPNOTSUPP);
    /* Writing a read-only attribute and a setting without a number. */
    long fd = u_open("/sys/class/net/eth0/mtu", O_WRONLY, 0);
    CHECK(46, fd >= 0 && u_write(fd, "abc", 3) == -EINVAL);
    u_close(fd);

    /* Settings below their minimum are refused and leave the value. */
    fd = u_open("/proc/sys/net/core/wmem_max", O_WRONLY, 0);
    CHECK(47, fd >= 0 && u_write(fd, "4479\n", 5) == -EINVAL);
    u_close(fd);
    CHECK(48, file_is("/proc/sys/net/core/wmem_max", "180224\n"));
    fd = u_open("/proc/sys/net/core/flow_limit_table_len", O_WRONLY, 0);
    CHECK(49, fd >= 0 && u_write(fd, "1000\n", 5) == -EINVAL);
    u_close(fd);

    /* /proc/net is a link to the reader's own namespace directory. */
    CHECK(50, u_readlink("/proc/net", buf, sizeof(buf)) == 8 && !memcmp(buf, "self/net", 8));
    CHECK(51, read_file("/proc/net/protocols") > 0 && starts_with(buf, "protocol  size sockets  memory press maxhdr"));
    CHECK(52, read_file("/proc/net/dev") > 0);
    CHECK(53, starts_with(buf, "Inter-|   Receive                                                |  Transmit\n"
                               " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
                               "fifo colls carrier compressed\n"));
    CHECK(54, read_file("/proc/net/softnet_stat") > 0 && read_file("/proc/net/ptype") > 0 &&
                  starts_with(buf, "Type Device      Function\n"));

    /* eth0's line: name, then rx bytes, rx packets, 6 more, tx bytes, tx packets. */
    CHECK(60, read_file("/proc/net/dev") > 0);
    const char *line = buf;
    while (*line && !starts_with(line, "  eth0: "))
        line++;
    CHECK(61, *line);
    unsigned long long v[10];
    const char *p = line + 8;
    for (int i = 0; i < 10; i++)
        p = number(p, &v[i]);
    static char out[96];
    char *o = append(out, "sock_netfs: eth0 rx_packets ");
    o = utoa(o, v[1]);
    o = append(o, " tx_packets ");
    o = utoa(o, v[9]);
    append(o, "\n");
    say(out);

    say("sock_netfs: all checks passed\n");
    return 0;
}
