/*
 * Packet sockets before eth0 is opened: creation needs the raw-network
 * capability and a packet socket type; binding to the down device
 * succeeds, hooks nothing and leaves ENETDOWN pending for the next
 * receive; a short address is refused. Bringing eth0 up (an interface
 * ioctl on a Unix socket) hooks the bound socket: it sees a frame another
 * packet socket sends.
 */
#include "check.h"
#include "unix_sock.h"

#define ETH_P_ALL 0x0003
#define ETH0 2

struct sockaddr_ll {
    unsigned short sll_family;
    unsigned short sll_protocol;
    int sll_ifindex;
    unsigned short sll_hatype;
    unsigned char sll_pkttype;
    unsigned char sll_halen;
    unsigned char sll_addr[8];
};

struct ifreq {
    char ifr_name[16];
    union {
        short ifr_flags;
        char pad[16];
    };
};

struct u_pollfd {
    int fd;
    short events, revents;
};

#define SIOCGIFFLAGS 0x8913
#define SIOCSIFFLAGS 0x8914
#define IFF_UP 0x1

static long set_eth0(int up)
{
    int u = u_socket(AF_UNIX, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, "eth0", 5);
    if (u < 0 || u_ioctl(u, SIOCGIFFLAGS, &ifr) != 0)
        return -1;
    if (up)
        ifr.ifr_flags |= IFF_UP;
    else
        ifr.ifr_flags &= ~IFF_UP;
    long r = u_ioctl(u, SIOCSIFFLAGS, &ifr);
    u_close(u);
    return r;
}

static unsigned short htons(unsigned short v) { return (unsigned short)((v << 8) | (v >> 8)); }

int main(void)
{
    pid_t pid = syscall0(__NR_fork);
    if (pid == 0)
        sys_exit_group(syscall3(NR_setresuid, 1000, 1000, 1000) == 0 &&
                               u_socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL)) == -EPERM
                           ? 0
                           : 1);
    int status = -1;
    CHECK(1, sys_wait4(pid, &status, 0, 0) == pid && status == 0);
    CHECK(2, u_socket(AF_PACKET, SOCK_STREAM, 0) == -94 /* ESOCKTNOSUPPORT */);

    int s = u_socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    CHECK(3, s >= 0);
    struct sockaddr_ll sll;
    memset(&sll, 0, sizeof(sll));
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = ETH0;
    CHECK(4, u_bind(s, &sll, sizeof(sll)) == 0);
    char b;
    CHECK(5, u_recv(s, &b, 1, MSG_DONTWAIT) == -ENETDOWN);
    CHECK(6, u_recv(s, &b, 1, MSG_DONTWAIT) == -EAGAIN);
    CHECK(7, u_bind(s, &sll, 19) == -EINVAL);
    sll.sll_ifindex = 99;
    CHECK(8, u_bind(s, &sll, sizeof(sll)) == -19 /* ENODEV */);
    struct sockaddr_ll name;
    int nlen = sizeof(name);
    CHECK(9, u_getsockname(s, &name, &nlen) == 0 && name.sll_ifindex == ETH0 && nlen == 18);

    CHECK(10, set_eth0(1) == 0);
    /* A broadcast frame from a socket that is bound to nothing. */
    int t = u_socket(AF_PACKET, SOCK_RAW, 0);
    static unsigned char frame[42];
    memset(frame, 0xff, 6);
    memset(frame + 6, 0x52, 6);
    frame[12] = 0x08, frame[13] = 0x06;
    memset(&sll, 0, sizeof(sll));
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(0x0806);
    sll.sll_ifindex = ETH0;
    sll.sll_halen = 6;
    CHECK(11, t >= 0 && u_sendto(t, frame, sizeof(frame), 0, &sll, sizeof(sll)) == sizeof(frame));
    struct u_pollfd pfd = { s, 1, 0 };
    CHECK(12, syscall3(NR_poll, (long)&pfd, 1, 3000) == 1);
    static unsigned char buf[128];
    struct sockaddr_ll from;
    int alen = sizeof(from);
    CHECK(13, u_recvfrom(s, buf, sizeof(buf), 0, &from, &alen) == sizeof(frame) && from.sll_pkttype == 4 &&
                  memcmp(buf, frame, sizeof(frame)) == 0);
    u_close(t);
    /* Down again, as the other build's run expects to find it; the bound
     * socket is unhooked with ENETDOWN. */
    CHECK(14, set_eth0(0) == 0);
    CHECK(15, u_recv(s, buf, 1, MSG_DONTWAIT) == -ENETDOWN);
    u_close(s);
    sys_write(1, "packet_down: all checks passed\n", 31);
    return 0;
}
