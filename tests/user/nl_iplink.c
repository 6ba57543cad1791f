/*
 * Link changes over rtnetlink, each announced to a listener and shown by
 * busybox's ip link: eth0 up, its MTU and address, down again; then a new
 * network namespace, which holds only lo. The listings go to the console,
 * where the boot case checks their exact lines.
 */
#include "nl.h"

/* A command line through busybox's shell; its wait status. */
static int run_sh(const char *cmd)
{
    long pid = syscall0(__NR_fork);
    if (pid == 0) {
        char *argv[] = {"sh", "-c", (char *)cmd, 0};
        char *envp[] = {"PATH=/bin", "HOME=/", 0};
        long ret = syscall3(11, (long)"/bin/busybox", (long)argv, (long)envp);
        sys_exit_group(100 + (int)-ret);
    }
    int status = -1;
    if (sys_wait4((int)pid, &status, 0, 0) != pid)
        return -1;
    return status;
}

#define CLONE_NEWNET 0x40000000
#define NR_unshare 337
#define IFF_UP 0x1
#define IFLA_ADDRESS 1
#define RTNLGRP_LINK 1
#define RTM_NEWNSID 88
#define RTM_GETNSID 90
#define NETNSA_NSID 1
#define NETNSA_PID 2
#ifndef EEXIST
#define EEXIST 17
#endif

/* The listing goes through a file and the shell's echo, so that each line
 * reaches the console in one write. */
#define LIST "ip link > /iplink.txt && while IFS= read -r l; do echo \"$l\"; done < /iplink.txt"

static unsigned char buf[16384];
static struct nlreq req;

static int setlink(int fd, unsigned int flags, unsigned int change, int mtu, const unsigned char *mac)
{
    struct ifinfomsg ifi = {0};
    ifi.ifi_index = 2;
    ifi.ifi_flags = flags;
    ifi.ifi_change = change;
    nl_start(&req, RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, 5, &ifi, sizeof(ifi));
    if (mtu)
        nl_attr(&req, IFLA_MTU, &mtu, 4);
    if (mac)
        nl_attr(&req, IFLA_ADDRESS, mac, 6);
    if (nl_send(fd, &req) <= 0)
        return -1;
    long n = sys_recv(fd, buf, sizeof(buf), 0);
    struct nlmsghdr *h = (struct nlmsghdr *)buf;
    if (n <= 0 || h->nlmsg_type != NLMSG_ERROR)
        return -2;
    return ((struct nlmsgerr *)(h + 1))->error;
}

/* Whether the listener has a link message for eth0 carrying this MTU. */
static int announced(int fd, unsigned int mtu)
{
    for (;;) {
        long n = sys_recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0)
            return 0;
        struct nlmsghdr *h = (struct nlmsghdr *)buf;
        struct ifinfomsg *ifi = (struct ifinfomsg *)(h + 1);
        struct nlattr *a = nl_find(ifi + 1, h->nlmsg_len - sizeof(*h) - sizeof(*ifi), IFLA_MTU);
        if (h->nlmsg_type == RTM_NEWLINK && ifi->ifi_index == 2 && a && *(unsigned int *)(a + 1) == mtu)
            return 1;
    }
}

int main(void)
{
    int fd = (int)sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    int lfd = (int)sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    struct sockaddr_nl groups = {AF_NETLINK, 0, 0, 1 << (RTNLGRP_LINK - 1)};
    CHECK(1, fd >= 0 && lfd >= 0 && sys_bind(lfd, &groups, sizeof(groups)) == 0);

    CHECK(2, setlink(fd, IFF_UP, IFF_UP, 0, 0) == 0);
    CHECK(3, announced(lfd, 1500));
    /* The carrier comes up through the link watch, a moment later. */
    CHECK(4, run_sh("i=0; until ip link | grep -q \"<BROADCAST,MULTICAST,UP,LOWER_UP>\" || [ $i = 50 ]; do i=$((i+1)); sleep 0.1; done") == 0);
    CHECK(5, run_sh(LIST) == 0);
    CHECK(6, setlink(fd, 0, 0, 1400, (const unsigned char *)"\x52\x54\x00\x12\x34\x57") == 0);
    CHECK(7, announced(lfd, 1400));
    CHECK(8, run_sh(LIST) == 0);
    CHECK(9, setlink(fd, 0, IFF_UP, 1500, (const unsigned char *)"\x52\x54\x00\x12\x34\x56") == 0);
    CHECK(10, run_sh(LIST) == 0);
    /* An MTU the device refuses changes nothing. */
    CHECK(11, setlink(fd, 0, 0, 70000, 0) == -EINVAL);
    /* The tool's own changes go through the interface ioctls. */
    CHECK(12, run_sh("ip link set eth0 up && ip link set eth0 mtu 1300 && ip link set eth0 down") == 0);
    CHECK(13, announced(lfd, 1300));
    CHECK(14, run_sh("ip link set eth0 mtu 1500") == 0);

    CHECK(20, syscall1(NR_unshare, CLONE_NEWNET) == 0);
    CHECK(21, run_sh("echo new namespace: && " LIST) == 0);

    /* Namespace ids: the initial namespace, named by a process in it, gets
     * the lowest free id here, once. */
    int nfd = (int)sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    CHECK(22, nfd >= 0);
    for (int round = 0; round < 2; round++) {
        unsigned char family[4] = {0};
        int any = -1, init_pid = 1;
        nl_start(&req, RTM_NEWNSID, NLM_F_REQUEST | NLM_F_ACK, 30 + round, family, 1);
        nl_attr(&req, NETNSA_NSID, &any, 4);
        nl_attr(&req, NETNSA_PID, &init_pid, 4);
        CHECK(23, nl_send(nfd, &req) > 0 && sys_recv(nfd, buf, sizeof(buf), 0) > 0);
        struct nlmsghdr *h = (struct nlmsghdr *)buf;
        CHECK(24, h->nlmsg_type == NLMSG_ERROR && ((struct nlmsgerr *)(h + 1))->error == (round ? -EEXIST : 0));
    }
    unsigned char family[4] = {0};
    int init_pid = 1;
    nl_start(&req, RTM_GETNSID, NLM_F_REQUEST, 40, family, 1);
    nl_attr(&req, NETNSA_PID, &init_pid, 4);
    CHECK(25, nl_send(nfd, &req) > 0 && sys_recv(nfd, buf, sizeof(buf), 0) > 0);
    struct nlmsghdr *h = (struct nlmsghdr *)buf;
    struct nlattr *id = nl_find((unsigned char *)(h + 1) + 4, h->nlmsg_len - sizeof(*h) - 4, NETNSA_NSID);
    CHECK(26, h->nlmsg_type == RTM_NEWNSID && id && *(int *)(id + 1) == 0);
    return 0;
}
