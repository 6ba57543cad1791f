/*
 * Netlink for the nl_* programs: addresses, message and attribute headers,
 * the route and generic protocols' constants, and helpers that build a
 * request in a buffer and walk the answers.
 */
#ifndef USER_NL_H
#define USER_NL_H

#include "sock.h"

#define NETLINK_ROUTE 0
#define NETLINK_KOBJECT_UEVENT 15
#define NETLINK_GENERIC 16
#define SOL_NETLINK 270
#define NETLINK_ADD_MEMBERSHIP 1
#define NETLINK_CAP_ACK 10
#define NETLINK_EXT_ACK 11
#define NETLINK_GET_STRICT_CHK 12

struct sockaddr_nl {
    unsigned short nl_family, nl_pad;
    unsigned int nl_pid, nl_groups;
};

struct nlmsghdr {
    unsigned int nlmsg_len;
    unsigned short nlmsg_type, nlmsg_flags;
    unsigned int nlmsg_seq, nlmsg_pid;
};

struct nlattr {
    unsigned short nla_len, nla_type;
};

struct nlmsgerr {
    int error;
    struct nlmsghdr msg;
};

struct ifinfomsg {
    unsigned char ifi_family, pad;
    unsigned short ifi_type;
    int ifi_index;
    unsigned int ifi_flags, ifi_change;
};

struct genlmsghdr {
    unsigned char cmd, version;
    unsigned short reserved;
};

#define NLM_F_REQUEST 0x1
#define NLM_F_MULTI 0x2
#define NLM_F_ACK 0x4
#define NLM_F_DUMP 0x300
#define NLM_F_CREATE 0x400
#define NLM_F_CAPPED 0x100
#define NLM_F_ACK_TLVS 0x200
#define NLMSG_ERROR 2
#define NLMSG_DONE 3
#define NLMSGERR_ATTR_MSG 1
#define NLMSGERR_ATTR_OFFS 2

#define RTM_NEWLINK 16
#define RTM_GETLINK 18
#define RTM_SETLINK 19
#define RTM_NEWLINKPROP 108
#define IFLA_IFNAME 3
#define IFLA_MTU 4
#define IFLA_EXT_MASK 29
#define IFLA_PROP_LIST 52
#define IFLA_ALT_IFNAME 53
#define NLA_F_NESTED 0x8000

#define GENL_ID_CTRL 16
#define CTRL_CMD_NEWFAMILY 1
#define CTRL_CMD_GETFAMILY 3
#define CTRL_ATTR_FAMILY_ID 1
#define CTRL_ATTR_FAMILY_NAME 2

#define NL_ALIGN(n) (((n) + 3) & ~3u)

/* A request under construction: header, fixed part, attributes. */
struct nlreq {
    union {
        struct nlmsghdr h;
        unsigned char bytes[8192];
    };
};

static inline void *nl_start(struct nlreq *r, int type, int flags, unsigned int seq, const void *fixed, int flen)
{
    memset(r, 0, sizeof(struct nlmsghdr) + NL_ALIGN(flen));
    r->h.nlmsg_type = type;
    r->h.nlmsg_flags = flags;
    r->h.nlmsg_seq = seq;
    r->h.nlmsg_len = sizeof(struct nlmsghdr) + NL_ALIGN(flen);
    if (flen)
        memcpy(r->bytes + sizeof(struct nlmsghdr), fixed, flen);
    return r->bytes + sizeof(struct nlmsghdr);
}

/* Appends one attribute whose length field says `len` (the payload may be
 * shorter or longer than its kind wants: that is what some checks test). */
static inline struct nlattr *nl_attr(struct nlreq *r, int type, const void *data, int len)
{
    struct nlattr *a = (struct nlattr *)(r->bytes + NL_ALIGN(r->h.nlmsg_len));
    a->nla_len = 4 + len;
    a->nla_type = type;
    memset((unsigned char *)a + 4, 0, NL_ALIGN(len));
    if (len)
        memcpy((unsigned char *)a + 4, data, len);
    r->h.nlmsg_len = NL_ALIGN(r->h.nlmsg_len) + 4 + len;
    return a;
}

static inline void nl_attr_end(struct nlreq *r, struct nlattr *nest)
{
    nest->nla_len = (unsigned short)(r->bytes + r->h.nlmsg_len - (unsigned char *)nest);
}

static inline long nl_send(int fd, struct nlreq *r)
{
    struct sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
    return sys_sendto(fd, r, r->h.nlmsg_len, 0, &kernel, sizeof(kernel));
}

static inline struct nlattr *nl_find(void *start, int len, int type)
{
    unsigned char *p = (unsigned char *)start;
    while (len >= 4) {
        struct nlattr *a = (struct nlattr *)p;
        if (a->nla_len < 4 || a->nla_len > len)
            return 0;
        if ((a->nla_type & 0x3fff) == type)
            return a;
        len -= NL_ALIGN(a->nla_len);
        p += NL_ALIGN(a->nla_len);
    }
    return 0;
}

static inline int nl_streq(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

#endif
