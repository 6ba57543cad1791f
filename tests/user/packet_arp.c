/*
 * Packet sockets on eth0 (QEMU's user-mode network, the device opened by
 * the kernel's network self-check): a raw socket sends an ARP request for
 * the gateway and reads the reply, a promiscuous membership reaches the
 * device, the statistics count and clear on read, and a datagram socket
 * does the same exchange without link-layer headers.
 */
#include "check.h"
#include "unix_sock.h"

#define ETH_P_ALL 0x0003
#define ETH_P_ARP 0x0806
#define SOL_PACKET 263
#define PACKET_ADD_MEMBERSHIP 1
#define PACKET_DROP_MEMBERSHIP 2
#define PACKET_STATISTICS 6
#define PACKET_MR_PROMISC 1
#define POLLIN 1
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

struct packet_mreq {
    int mr_ifindex;
    unsigned short mr_type;
    unsigned short mr_alen;
    unsigned char mr_address[8];
};

struct u_pollfd {
    int fd;
    short events, revents;
};

static unsigned short htons(unsigned short v) { return (unsigned short)((v << 8) | (v >> 8)); }

static const unsigned char guest[6] = { 0x52, 0x54, 0x00, 0x12, 0x34, 0x56 };
static const unsigned char gateway[6] = { 0x52, 0x55, 0x0a, 0x00, 0x02, 0x02 };
static const unsigned char bcast[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };

/* The 28-byte ARP request: who has 10.0.2.2, tell 10.0.2.15. */
static void build_arp(unsigned char *p)
{
    static const unsigned char head[8] = { 0, 1, 8, 0, 6, 4, 0, 1 };
    static const unsigned char sip[4] = { 10, 0, 2, 15 }, tip[4] = { 10, 0, 2, 2 };
    memcpy(p, head, 8);
    memcpy(p + 8, guest, 6);
    memcpy(p + 14, sip, 4);
    memset(p + 18, 0, 6);
    memcpy(p + 24, tip, 4);
}

static int wait_readable(int fd)
{
    struct u_pollfd pfd = { fd, POLLIN, 0 };
    return syscall3(NR_poll, (long)&pfd, 1, 3000) == 1;
}

/* Reads frames until the gateway's ARP reply; the length of the ARP part
 * (at offset skip of the data), or 0. */
static int read_reply(int s, int skip, struct sockaddr_ll *from)
{
    static unsigned char buf[1600];
    for (int i = 0; i < 50; i++) {
        if (!wait_readable(s))
            return 0;
        int alen = sizeof(*from);
        long n = u_recvfrom(s, buf, sizeof(buf), 0, from, &alen);
        if (n < skip + 28 || alen != 20)
            continue;
        const unsigned char *arp = buf + skip;
        if (from->sll_protocol == htons(ETH_P_ARP) && arp[7] == 2 && memcmp(arp + 8, gateway, 6) == 0 &&
            memcmp(from->sll_addr, gateway, 6) == 0)
            return n;
    }
    return 0;
}

int main(void)
{
    int s = u_socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    CHECK(3, s >= 0);
    struct sockaddr_ll sll;
    memset(&sll, 0, sizeof(sll));
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = ETH0;
    CHECK(4, u_bind(s, &sll, sizeof(sll)) == 0);
    /* Binding again to the same device and protocol changes nothing. */
    CHECK(5, u_bind(s, &sll, sizeof(sll)) == 0);

    struct packet_mreq mr = { ETH0, PACKET_MR_PROMISC, 0, { 0 } };
    CHECK(9, u_setsockopt(s, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr)) == 0);

    struct sockaddr_ll name;
    int nlen = sizeof(name);
    CHECK(10, u_getsockname(s, &name, &nlen) == 0 && nlen == 18 && name.sll_ifindex == ETH0 &&
                  name.sll_hatype == 1 && memcmp(name.sll_addr, guest, 6) == 0);

    /* Raw: the frame carries its Ethernet header. */
    static unsigned char frame[42];
    memcpy(frame, bcast, 6);
    memcpy(frame + 6, guest, 6);
    frame[12] = 0x08, frame[13] = 0x06;
    build_arp(frame + 14);
    int got = 0;
    for (int tries = 0; tries < 5 && !got; tries++) {
        CHECK(11, u_send(s, frame, sizeof(frame), 0) == sizeof(frame));
        struct sockaddr_ll from;
        got = read_reply(s, 14, &from);
        if (got)
            CHECK(12, from.sll_ifindex == ETH0 && from.sll_halen == 6 && from.sll_pkttype == 0);
    }
    CHECK(13, got >= 42);
    sys_write(1, "packet_arp: raw reply from 52:55:0a:00:02:02\n", 46);

    struct { unsigned int packets, drops; } st, st2;
    int slen = sizeof(st);
    CHECK(14, u_getsockopt(s, SOL_PACKET, PACKET_STATISTICS, &st, &slen) == 0 && slen == 8 && st.packets >= 2);
    slen = sizeof(st2);
    CHECK(15, u_getsockopt(s, SOL_PACKET, PACKET_STATISTICS, &st2, &slen) == 0 && st2.packets < st.packets);
    CHECK(16, u_setsockopt(s, SOL_PACKET, PACKET_DROP_MEMBERSHIP, &mr, sizeof(mr)) == 0);
    u_close(s);

    /* Datagram: the header is built from the address and removed on
     * receipt. */
    int d = u_socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ARP));
    CHECK(20, d >= 0);
    memset(&sll, 0, sizeof(sll));
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ARP);
    sll.sll_ifindex = ETH0;
    sll.sll_halen = 6;
    memcpy(sll.sll_addr, bcast, 6);
    got = 0;
    for (int tries = 0; tries < 5 && !got; tries++) {
        unsigned char arp[28];
        build_arp(arp);
        CHECK(21, u_sendto(d, arp, sizeof(arp), 0, &sll, sizeof(sll)) == sizeof(arp));
        struct sockaddr_ll from;
        got = read_reply(d, 0, &from);
    }
    /* Short frames arrive padded: at least the 28 ARP bytes. */
    CHECK(22, got >= 28);
    sys_write(1, "packet_arp: dgram reply from 52:55:0a:00:02:02\n", 48);
    u_close(d);
    sys_write(1, "packet_arp: all checks passed\n", 30);
    return 0;
}
