/*
 * Uevents on netlink protocol 15: a listener on group 1 gets the event
 * that writing "change" to a device's uevent file raises, as the header
 * "action@path" followed by the variables, each ending in a NUL.
 */
#include "nl.h"

#define NR_mkdir 39
#define NR_mount 21
#define O_WRONLY 1

static char buf[4096];

/* The variable of that name in the message, or 0. */
static const char *var(const char *msg, long len, const char *name)
{
    size_t n = strlen(name);
    for (const char *p = msg; p < msg + len; p += strlen(p) + 1)
        if (memcmp(p, name, n) == 0 && p[n] == '=')
            return p + n + 1;
    return 0;
}

int main(void)
{
    syscall2(NR_mkdir, (long)"/sys", 0755);
    /* Mounted once per boot: a second mount of the same kind may refuse. */
    syscall5(NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);

    int fd = (int)sys_socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
    struct sockaddr_nl group = {AF_NETLINK, 0, 0, 1};
    CHECK(1, fd >= 0 && sys_bind(fd, &group, sizeof(group)) == 0);
    int file = (int)sys_open("/sys/class/net/lo/uevent", O_WRONLY, 0);
    CHECK(2, file >= 0);
    CHECK(3, sys_write(file, "change", 6) == 6);
    sys_close(file);

    struct sockaddr_nl from;
    int alen = sizeof(from);
    long n = sys_recvfrom(fd, buf, sizeof(buf) - 1, MSG_DONTWAIT, &from, &alen);
    CHECK(4, n > 0 && from.nl_pid == 0 && from.nl_groups == 1);
    buf[n] = 0;
    CHECK(5, nl_streq(buf, "change@/devices/virtual/net/lo"));
    const char *v = var(buf, n, "ACTION");
    CHECK(6, v && nl_streq(v, "change"));
    v = var(buf, n, "DEVPATH");
    CHECK(7, v && nl_streq(v, "/devices/virtual/net/lo"));
    v = var(buf, n, "SUBSYSTEM");
    CHECK(8, v && nl_streq(v, "net"));
    v = var(buf, n, "INTERFACE");
    CHECK(10, v && nl_streq(v, "lo"));
    v = var(buf, n, "IFINDEX");
    CHECK(11, v && nl_streq(v, "1"));
    CHECK(9, var(buf, n, "SEQNUM") != 0);
    say(buf);
    say("\n");
    return 0;
}
