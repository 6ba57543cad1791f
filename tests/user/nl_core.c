/*
 * Netlink from user space: send-side refusals, strict checking with
 * extended acknowledgements, a link request and a link dump spread over
 * several receives with a second dump refused while it runs, attribute
 * length checks, the generic controller, the interface ioctls, and the
 * privilege a link change needs.
 */
#include "nl.h"

#define __NR_setresuid32 208
#ifndef ENODEV
#define ENODEV 19
#endif
#ifndef EBUSY
#define EBUSY 16
#endif
#define SIOCGIFNAME 0x8910
#define SIOCGIFFLAGS 0x8913
#define SIOCGIFMTU 0x8921
#define SIOCSIFMTU 0x8922
#define SIOCGIFHWADDR 0x8927
#define SIOCGIFINDEX 0x8933

struct ifreq {
    char name[16];
    union {
        struct sockaddr addr;
        short flags;
        int ivalue;
    };
};

static unsigned char buf[32768];
static struct nlreq req;

static int nl_socket(int protocol, int strict)
{
    int fd = (int)sys_socket(AF_NETLINK, SOCK_RAW, protocol);
    int on = 1;
    if (fd >= 0 && strict) {
        sys_setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof(on));
        sys_setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof(on));
    }
    return fd;
}

/* The error code of the acknowledgement that answers the last request, or
 * 1 when a non-error message came first. */
static int ack_of(int fd, struct nlmsgerr **out)
{
    long n = sys_recv(fd, buf, sizeof(buf), 0);
    if (n < (long)sizeof(struct nlmsghdr))
        return 1000;
    struct nlmsghdr *h = (struct nlmsghdr *)buf;
    if (h->nlmsg_type != NLMSG_ERROR)
        return 1;
    struct nlmsgerr *e = (struct nlmsgerr *)(h + 1);
    if (out)
        *out = e;
    return e->error;
}

static int link_request(int fd, int type, int flags, int index, const char *name)
{
    struct ifinfomsg ifi = {0};
    ifi.ifi_index = index;
    nl_start(&req, type, NLM_F_REQUEST | flags, 1, &ifi, sizeof(ifi));
    if (name)
        nl_attr(&req, IFLA_IFNAME, name, strlen(name) + 1);
    return 0;
}

int main(void)
{
    /* Sends the family refuses before anything is queued. */
    int fd = nl_socket(NETLINK_ROUTE, 0);
    CHECK(1, fd >= 0);
    struct sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
    CHECK(2, sys_sendto(fd, buf, 0, 0, &kernel, sizeof(kernel)) == -ENODATA);
    int small = 1;
    CHECK(3, sys_setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)) == 0);
    CHECK(4, sys_sendto(fd, buf, 8192, 0, &kernel, sizeof(kernel)) == -EMSGSIZE);
    struct sockaddr_nl me;
    int alen = sizeof(me);
    CHECK(5, sys_getsockname(fd, &me, &alen) == 0 && alen == 12 && me.nl_family == AF_NETLINK && me.nl_pid != 0);

    /* One link by name. */
    link_request(fd, RTM_GETLINK, 0, 0, "lo");
    CHECK(10, nl_send(fd, &req) > 0);
    long n = sys_recv(fd, buf, sizeof(buf), 0);
    struct nlmsghdr *h = (struct nlmsghdr *)buf;
    CHECK(11, n > 0 && h->nlmsg_type == RTM_NEWLINK && h->nlmsg_seq == 1);
    struct ifinfomsg *ifi = (struct ifinfomsg *)(h + 1);
    CHECK(12, ifi->ifi_index == 1 && ifi->ifi_type == 772);
    struct nlattr *mtu = nl_find(ifi + 1, h->nlmsg_len - sizeof(*h) - sizeof(*ifi), IFLA_MTU);
    CHECK(13, mtu && *(unsigned int *)(mtu + 1) == 65536);

    /* A wrong fixed length is only a warning when parsing liberally... */
    unsigned char six[6] = {0};
    link_request(fd, RTM_GETLINK, 0, 0, "lo");
    nl_attr(&req, IFLA_EXT_MASK, six, 6);
    CHECK(20, nl_send(fd, &req) > 0);
    n = sys_recv(fd, buf, sizeof(buf), 0);
    CHECK(21, n > 0 && h->nlmsg_type == RTM_NEWLINK);
    /* ...a too short one is an error in any mode. */
    link_request(fd, RTM_SETLINK, NLM_F_ACK, 1, 0);
    nl_attr(&req, IFLA_MTU, six, 2);
    CHECK(22, nl_send(fd, &req) > 0);
    CHECK(23, ack_of(fd, 0) == -ERANGE);

    /* Strict checking answers with the reason in the acknowledgement. */
    int sfd = nl_socket(NETLINK_ROUTE, 1);
    CHECK(30, sfd >= 0);
    link_request(sfd, RTM_GETLINK, NLM_F_DUMP, 3, 0);
    req.h.nlmsg_len = sizeof(struct nlmsghdr) + sizeof(struct ifinfomsg);
    CHECK(31, nl_send(sfd, &req) > 0);
    /* A dump that fails at its start ends at once, with the error as its
     * final status and the reason attached. */
    n = sys_recv(sfd, buf, sizeof(buf), 0);
    h = (struct nlmsghdr *)buf;
    CHECK(32, n > 0 && h->nlmsg_type == NLMSG_DONE && *(int *)(h + 1) == -EINVAL);
    CHECK(33, h->nlmsg_flags & NLM_F_ACK_TLVS);
    struct nlattr *msg = nl_find((unsigned char *)(h + 1) + 4, h->nlmsg_len - sizeof(*h) - 4, NLMSGERR_ATTR_MSG);
    CHECK(34, msg && nl_streq((char *)(msg + 1), "Filter by device index not supported for link dumps"));
    /* A failed request carries the text and where the bad attribute was. */
    unsigned char two[2] = {0};
    link_request(sfd, RTM_SETLINK, 0, 1, 0);
    struct nlattr *bad = nl_attr(&req, IFLA_MTU, two, 2);
    unsigned int bad_offset = (unsigned char *)bad - req.bytes;
    CHECK(35, nl_send(sfd, &req) > 0);
    struct nlmsgerr *e = 0;
    CHECK(36, ack_of(sfd, &e) == -ERANGE);
    h = (struct nlmsghdr *)buf;
    unsigned char *tlv = (unsigned char *)e + sizeof(*e) + NL_ALIGN(e->msg.nlmsg_len - sizeof(struct nlmsghdr));
    msg = nl_find(tlv, (unsigned char *)h + h->nlmsg_len - tlv, NLMSGERR_ATTR_MSG);
    CHECK(37, (h->nlmsg_flags & NLM_F_ACK_TLVS) && msg &&
                  nl_streq((char *)(msg + 1), "Attribute failed policy validation"));
    struct nlattr *offs = nl_find(tlv, (unsigned char *)h + h->nlmsg_len - tlv, NLMSGERR_ATTR_OFFS);
    CHECK(38, offs && *(unsigned int *)(offs + 1) == bad_offset);

    /* No address family registers policy-routing rules. */
    unsigned char rule[12] = {2};
    nl_start(&req, 32, NLM_F_REQUEST | NLM_F_ACK, 4, rule, sizeof(rule));
    CHECK(39, nl_send(sfd, &req) > 0 && ack_of(sfd, &e) == -EAFNOSUPPORT);
    h = (struct nlmsghdr *)buf;
    tlv = (unsigned char *)e + sizeof(*e) + NL_ALIGN(e->msg.nlmsg_len - sizeof(struct nlmsghdr));
    msg = nl_find(tlv, (unsigned char *)h + h->nlmsg_len - tlv, NLMSGERR_ATTR_MSG);
    CHECK(40, msg && nl_streq((char *)(msg + 1), "Rule family not supported"));

    /* The generic controller finds itself at id 16. */
    int gfd = nl_socket(NETLINK_GENERIC, 0);
    CHECK(41, gfd >= 0);
    struct genlmsghdr g = {CTRL_CMD_GETFAMILY, 2, 0};
    nl_start(&req, GENL_ID_CTRL, NLM_F_REQUEST, 7, &g, sizeof(g));
    nl_attr(&req, CTRL_ATTR_FAMILY_NAME, "nlctrl", 7);
    CHECK(42, nl_send(gfd, &req) > 0);
    n = sys_recv(gfd, buf, sizeof(buf), 0);
    h = (struct nlmsghdr *)buf;
    CHECK(43, n > 0 && h->nlmsg_type == GENL_ID_CTRL && ((struct genlmsghdr *)(h + 1))->cmd == CTRL_CMD_NEWFAMILY);
    struct nlattr *id = nl_find((unsigned char *)(h + 1) + 4, h->nlmsg_len - sizeof(*h) - 4, CTRL_ATTR_FAMILY_ID);
    CHECK(44, id && *(unsigned short *)(id + 1) == 16);
    /* The controller describes its own policies: one message per command
     * with a policy, then one per policy entry. */
    g.cmd = 10;
    nl_start(&req, GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_DUMP, 11, &g, sizeof(g));
    nl_attr(&req, CTRL_ATTR_FAMILY_NAME, "nlctrl", 7);
    CHECK(47, nl_send(gfd, &req) > 0);
    int op_policies = 0, entries = 0, ended = 0;
    for (int r = 0; r < 20 && !ended; r++) {
        n = sys_recv(gfd, buf, sizeof(buf), 0);
        CHECK(48, n > 0);
        for (unsigned char *p = buf; p < buf + n; p += NL_ALIGN(((struct nlmsghdr *)p)->nlmsg_len)) {
            h = (struct nlmsghdr *)p;
            if (h->nlmsg_type == NLMSG_DONE) {
                ended = 1;
                CHECK(49, *(int *)(h + 1) == 0);
                continue;
            }
            unsigned char *attrs = (unsigned char *)(h + 1) + 4;
            int alen2 = h->nlmsg_len - sizeof(*h) - 4;
            if (nl_find(attrs, alen2, 9))
                op_policies++;
            if (nl_find(attrs, alen2, 8))
                entries++;
        }
    }
    CHECK(50, ended && op_policies == 2 && entries >= 3);
    /* A policy dump parses strictly: a family id of 4 bytes is refused. */
    int one = 1;
    sys_setsockopt(gfd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof(one));
    g.cmd = 10;
    nl_start(&req, GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_DUMP, 8, &g, sizeof(g));
    unsigned int sixteen = 16;
    nl_attr(&req, CTRL_ATTR_FAMILY_ID, &sixteen, 4);
    CHECK(45, nl_send(gfd, &req) > 0);
    CHECK(46, ack_of(gfd, &e) == -EINVAL);

    /* Alternative names make lo's description large, so a link dump needs
     * more than one batch; a second dump on the socket meanwhile is busy. */
    for (int i = 0; i < 20; i++) {
        char name[101];
        memset(name, 'a' + i, 100);
        name[100] = 0;
        link_request(fd, RTM_NEWLINKPROP, NLM_F_ACK, 1, 0);
        struct nlattr *list = nl_attr(&req, IFLA_PROP_LIST | NLA_F_NESTED, 0, 0);
        nl_attr(&req, IFLA_ALT_IFNAME, name, 101);
        nl_attr_end(&req, list);
        CHECK(51, nl_send(fd, &req) > 0);
        CHECK(52, ack_of(fd, 0) == 0);
    }
    int dfd = nl_socket(NETLINK_ROUTE, 0);
    struct { struct nlmsghdr h; unsigned char family; } dump = {{20, RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 9, 0}, 0};
    CHECK(53, sys_send(dfd, &dump, 20, 0) == 20);
    dump.h.nlmsg_seq = 10;
    CHECK(54, sys_send(dfd, &dump, 20, 0) == 20);
    int receives = 0, links = 0, busy = 0, done = 0;
    while (!done && receives < 10) {
        n = sys_recv(dfd, buf, sizeof(buf), MSG_DONTWAIT);
        CHECK(55, n > 0);
        receives++;
        for (unsigned char *p = buf; p < buf + n; p += NL_ALIGN(((struct nlmsghdr *)p)->nlmsg_len)) {
            h = (struct nlmsghdr *)p;
            if (h->nlmsg_type == RTM_NEWLINK && h->nlmsg_seq == 9 && (h->nlmsg_flags & NLM_F_MULTI))
                links++;
            else if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_seq == 10 &&
                     ((struct nlmsgerr *)(h + 1))->error == -EBUSY)
                busy = 1;
            else if (h->nlmsg_type == NLMSG_DONE && h->nlmsg_seq == 9)
                done = 1;
        }
    }
    CHECK(56, done && busy && links == 2 && receives >= 3);
    for (int i = 0; i < 20; i++) {
        char name[101];
        memset(name, 'a' + i, 100);
        name[100] = 0;
        link_request(fd, RTM_NEWLINKPROP + 1, NLM_F_ACK, 1, 0);
        struct nlattr *list = nl_attr(&req, IFLA_PROP_LIST | NLA_F_NESTED, 0, 0);
        nl_attr(&req, IFLA_ALT_IFNAME, name, 101);
        nl_attr_end(&req, list);
        CHECK(57, nl_send(fd, &req) > 0);
        CHECK(58, ack_of(fd, 0) == 0);
    }

    /* The interface ioctls, on a netlink socket: it leaves them to the
     * device layer. */
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.name, "lo", 3);
    CHECK(60, sys_ioctl(fd, SIOCGIFINDEX, (long)&ifr) == 0 && ifr.ivalue == 1);
    memset(&ifr, 0, sizeof(ifr));
    ifr.ivalue = 1;
    CHECK(61, sys_ioctl(fd, SIOCGIFNAME, (long)&ifr) == 0 && nl_streq(ifr.name, "lo"));
    memcpy(ifr.name, "eth0:1", 7);
    CHECK(62, sys_ioctl(fd, SIOCGIFFLAGS, (long)&ifr) == 0 && (ifr.flags & 0x1002) == 0x1002 &&
                  nl_streq(ifr.name, "eth0:1"));
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.name, "eth0", 5);
    ifr.ivalue = 1400;
    CHECK(63, sys_ioctl(fd, SIOCSIFMTU, (long)&ifr) == 0);
    ifr.ivalue = 0;
    CHECK(64, sys_ioctl(fd, SIOCGIFMTU, (long)&ifr) == 0 && ifr.ivalue == 1400);
    ifr.ivalue = 1500;
    CHECK(65, sys_ioctl(fd, SIOCSIFMTU, (long)&ifr) == 0);
    CHECK(66, sys_ioctl(fd, SIOCGIFHWADDR, (long)&ifr) == 0 && ifr.addr.sa_family == 1 &&
                  memcmp(ifr.addr.sa_data, "\x52\x54\x00\x12\x34\x56", 6) == 0);
    memcpy(ifr.name, "nosuch0", 8);
    CHECK(67, sys_ioctl(fd, SIOCGIFINDEX, (long)&ifr) == -ENODEV);

    /* Without privilege a link change is refused before any handler. */
    CHECK(70, syscall3(__NR_setresuid32, 1000, 1000, 1000) == 0);
    link_request(fd, RTM_NEWLINK, NLM_F_ACK, 1, 0);
    CHECK(71, nl_send(fd, &req) > 0);
    CHECK(72, ack_of(fd, 0) == -EPERM);
    ifr.ivalue = 1400;
    memcpy(ifr.name, "eth0", 5);
    CHECK(73, sys_ioctl(fd, SIOCSIFMTU, (long)&ifr) == -EPERM);
    say("nl_core: all checks passed\n");
    return 0;
}
