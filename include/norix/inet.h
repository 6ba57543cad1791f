#pragma once
// Textual IPv4 and IPv6 addresses, socket address layouts, and the
// incremental checksum updates used when a covered header field changes.
#include <norix/types.h>

struct net;
struct sk_buff;

#define AF_UNSPEC 0
#define AF_INET 2
#define AF_INET6 10
#define INET_ADDRSTRLEN 16
#define INET6_ADDRSTRLEN 48

typedef unsigned short sa_family_t;

struct sockaddr {
    sa_family_t sa_family;
    char sa_data[14];
};

struct in_addr {
    __be32 s_addr;
};

struct sockaddr_in {
    sa_family_t sin_family;
    __be16 sin_port;
    struct in_addr sin_addr;
    unsigned char __pad[8];
};

struct in6_addr {
    union {
        u8 u6_addr8[16];
        __be16 u6_addr16[8];
        __be32 u6_addr32[4];
    } in6_u;
#define s6_addr in6_u.u6_addr8
#define s6_addr32 in6_u.u6_addr32
};

struct sockaddr_in6 {
    sa_family_t sin6_family;
    __be16 sin6_port;
    __be32 sin6_flowinfo;
    struct in6_addr sin6_addr;
    u32 sin6_scope_id;
};

struct sockaddr_storage {
    sa_family_t ss_family;
    alignas(sizeof(long)) char __data[128 - sizeof(long)];
};

bool net_ratelimit(void);
__be32 in_aton(const char *str);
int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
int inet_pton_with_scope(struct net *net, unsigned short af, const char *src, const char *port,
                         struct sockaddr_storage *addr);
bool inet_addr_is_any(struct sockaddr *addr);
void inet_proto_csum_replace4(__sum16 *sum, struct sk_buff *skb, __be32 from, __be32 to, bool pseudohdr);
void inet_proto_csum_replace16(__sum16 *sum, struct sk_buff *skb, const __be32 *from, const __be32 *to,
                               bool pseudohdr);
void inet_proto_csum_replace_by_diff(__sum16 *sum, struct sk_buff *skb, __wsum diff, bool pseudohdr);
