/*
 * Packet sockets before eth0 is opened: creation needs the raw-network
 * capability and a packet socket type; binding to the down device
 * succeeds, hooks nothing and leaves ENETDOWN pending for the next
 * receive; a short address is refused.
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
    u_close(s);
    sys_write(1, "packet_down: all checks passed\n", 31);
    return 0;
}
