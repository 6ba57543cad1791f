// Small network routines: the shared message rate limit, address text
// parsers, and incremental checksum updates for rewritten header fields.
#include <norix/inet.h>
#include <norix/skbuff.h>
#include <norix/netdevice.h>
#include <norix/ratelimit.h>
#include <norix/jiffies.h>
#include <norix/kstrtox.h>
#include <norix/string.h>
#include <norix/ctype.h>
#include <norix/hexdump.h>
#include <norix/printk.h>
#include <norix/byteorder.h>

struct net_device *dev_get_by_name(struct net *net, const char *name);

DEFINE_RATELIMIT_STATE(net_ratelimit_state, 5 * HZ, 10);

bool net_ratelimit(void) { return __ratelimit(&net_ratelimit_state); }

__be32 in_aton(const char *str)
{
    u32 l = 0;
    for (int i = 0; i < 4; i++) {
        l <<= 8;
        if (*str != '\0') {
            unsigned int val = 0;
            while (*str != '\0' && *str != '.' && *str != '\n') {
                val *= 10;
                val += *str - '0';
                str++;
            }
            l |= val;
            if (*str != '\0')
                str++;
        }
    }
    return cpu_to_be32(l);
}

#define IN6PTON_XDIGIT 0x00010000
#define IN6PTON_DIGIT 0x00020000
#define IN6PTON_COLON_MASK 0x00700000
#define IN6PTON_COLON_1 0x00100000
#define IN6PTON_COLON_2 0x00200000
#define IN6PTON_COLON_1_2 0x00400000
#define IN6PTON_DOT 0x00800000
#define IN6PTON_DELIM 0x10000000
#define IN6PTON_NULL 0x20000000
#define IN6PTON_UNKNOWN 0x40000000

static inline int xdigit2bin(char c, int delim)
{
    if (c == delim || c == '\0')
        return IN6PTON_DELIM;
    if (c == ':')
        return IN6PTON_COLON_MASK;
    if (c == '.')
        return IN6PTON_DOT;
    int val = hex_to_bin(c);
    if (val >= 0)
        return val | IN6PTON_XDIGIT | (val < 10 ? IN6PTON_DIGIT : 0);
    if (delim == -1)
        return IN6PTON_DELIM;
    return IN6PTON_UNKNOWN;
}

int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
    const char *s = src;
    u8 dbuf[4];
    u8 *d = dbuf;
    int ret = 0, i = 0, w = 0;
    bool digits = false;

    if (srclen < 0)
        srclen = strlen(src);
    while (1) {
        int c = xdigit2bin(srclen > 0 ? *s : '\0', delim);
        if (!(c & (IN6PTON_DIGIT | IN6PTON_DOT | IN6PTON_DELIM | IN6PTON_COLON_MASK)))
            goto out;
        if (c & (IN6PTON_DOT | IN6PTON_DELIM | IN6PTON_COLON_MASK)) {
            if (!digits)
                goto out;
            *d++ = w & 0xff;
            w = 0;
            digits = false;
            i++;
            if (c & (IN6PTON_DELIM | IN6PTON_COLON_MASK)) {
                if (i != 4)
                    goto out;
                break;
            }
            goto cont;
        }
        w = w * 10 + (c & 0xff);
        digits = true;
        if (w > 255)
            goto out;
cont:
        if (i >= 4)
            goto out;
        s++;
        srclen--;
    }
    ret = 1;
    memcpy(dst, dbuf, sizeof(dbuf));
out:
    if (end)
        *end = s;
    return ret;
}

int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
    const char *s, *tok = nullptr;
    u8 *d, *dc = nullptr;
    u8 dbuf[16];
    int ret = 0, i, state = IN6PTON_COLON_1_2 | IN6PTON_XDIGIT | IN6PTON_NULL, w = 0;

    memset(dbuf, 0, sizeof(dbuf));
    s = src;
    d = dbuf;
    if (srclen < 0)
        srclen = strlen(src);

    while (1) {
        int c = xdigit2bin(srclen > 0 ? *s : '\0', delim);
        if (!(c & state))
            goto out;
        if (c & (IN6PTON_DELIM | IN6PTON_COLON_MASK)) {
            // Process one 16-bit word.
            if (!(state & IN6PTON_NULL)) {
                *d++ = (w >> 8) & 0xff;
                *d++ = w & 0xff;
            }
            w = 0;
            if (c & IN6PTON_DELIM)
                break; // end of the address
            // Colon.
            if (state & IN6PTON_COLON_2) {
                dc = d;
                state = IN6PTON_XDIGIT | IN6PTON_DELIM;
                if (dc - dbuf >= (int)sizeof(dbuf))
                    state |= IN6PTON_NULL;
            } else if ((state & IN6PTON_COLON_1) && (state & IN6PTON_COLON_1_2)) {
                state = IN6PTON_XDIGIT | IN6PTON_COLON_2;
            } else if (state & IN6PTON_COLON_1) {
                state = IN6PTON_XDIGIT;
            } else if (state & IN6PTON_COLON_1_2) {
                state = IN6PTON_COLON_2;
            } else {
                state = 0;
            }
            tok = s + 1;
            goto cont;
        }
        if (c & IN6PTON_DOT) {
            ret = in4_pton(tok ? tok : s, srclen + (int)(s - tok), d, delim, &s);
            if (ret > 0) {
                d += 4;
                break;
            }
            goto out;
        }
        w = (w << 4) | (0xff & c);
        state = IN6PTON_COLON_1 | IN6PTON_DELIM;
        if (!(w & 0xf000))
            state |= IN6PTON_XDIGIT;
        if (!dc && d + 2 < dbuf + sizeof(dbuf)) {
            state |= IN6PTON_COLON_1_2;
            state &= ~IN6PTON_DELIM;
        }
        if (d + 2 >= dbuf + sizeof(dbuf))
            state &= ~(IN6PTON_COLON_1 | IN6PTON_COLON_1_2);
cont:
        if ((dc && d + 4 < dbuf + sizeof(dbuf)) || d + 4 == dbuf + sizeof(dbuf))
            state |= IN6PTON_DOT;
        if (d >= dbuf + sizeof(dbuf))
            state &= ~(IN6PTON_XDIGIT | IN6PTON_COLON_MASK);
        s++;
        srclen--;
    }

    i = 15;
    d--;
    if (dc) {
        while (d >= dc)
            dst[i--] = *d--;
        while (i >= dc - dbuf)
            dst[i--] = 0;
        while (i >= 0)
            dst[i--] = *d--;
    } else {
        memcpy(dst, dbuf, sizeof(dbuf));
    }
    ret = 1;
out:
    if (end)
        *end = s;
    return ret;
}

static bool ipv6_addr_is_linklocal(const u8 *a) { return a[0] == 0xfe && (a[1] & 0xc0) == 0x80; }

static int inet4_pton(const char *src, u16 port_num, struct sockaddr_storage *addr)
{
    struct sockaddr_in *addr4 = (struct sockaddr_in *)addr;
    size_t srclen = strlen(src);
    if (srclen > INET_ADDRSTRLEN)
        return -EINVAL;
    if (!in4_pton(src, srclen, (u8 *)&addr4->sin_addr.s_addr, '\n', nullptr))
        return -EINVAL;
    addr4->sin_family = AF_INET;
    addr4->sin_port = cpu_to_be16(port_num);
    return 0;
}

static int inet6_pton(struct net *net, const char *src, u16 port_num, struct sockaddr_storage *addr)
{
    struct sockaddr_in6 *addr6 = (struct sockaddr_in6 *)addr;
    const char *scope_delim;
    size_t srclen = strlen(src);

    if (srclen > INET6_ADDRSTRLEN)
        return -EINVAL;
    if (!in6_pton(src, srclen, addr6->sin6_addr.s6_addr, '%', &scope_delim))
        return -EINVAL;

    if (ipv6_addr_is_linklocal(addr6->sin6_addr.s6_addr) && src + srclen != scope_delim && *scope_delim == '%') {
        char scope_id[16];
        size_t scope_len = min_t(size_t, sizeof(scope_id) - 1, src + srclen - scope_delim - 1);
        memcpy(scope_id, scope_delim + 1, scope_len);
        scope_id[scope_len] = '\0';
        struct net_device *dev = dev_get_by_name(net, scope_id);
        if (dev) {
            addr6->sin6_scope_id = dev->ifindex;
            dev_put(dev);
        } else if (kstrtouint(scope_id, 0, &addr6->sin6_scope_id)) {
            return -EINVAL;
        }
    }
    addr6->sin6_family = AF_INET6;
    addr6->sin6_port = cpu_to_be16(port_num);
    return 0;
}

int inet_pton_with_scope(struct net *net, unsigned short af, const char *src, const char *port,
                         struct sockaddr_storage *addr)
{
    u16 port_num = 0;
    int ret = -EINVAL;

    if (port && kstrtou16(port, 0, &port_num))
        return -EINVAL;
    switch (af) {
    case AF_INET:
        ret = inet4_pton(src, port_num, addr);
        break;
    case AF_INET6:
        ret = inet6_pton(net, src, port_num, addr);
        break;
    case AF_UNSPEC:
        ret = inet4_pton(src, port_num, addr);
        if (ret)
            ret = inet6_pton(net, src, port_num, addr);
        break;
    default:
        pr_err("unexpected address family %d\n", af);
    }
    return ret;
}

bool inet_addr_is_any(struct sockaddr *addr)
{
    if (addr->sa_family == AF_INET6) {
        static const u8 zero[16] = {};
        return !memcmp(((struct sockaddr_in6 *)addr)->sin6_addr.s6_addr, zero, 16);
    }
    if (addr->sa_family == AF_INET)
        return ((struct sockaddr_in *)addr)->sin_addr.s_addr == 0;
    pr_warn("unexpected address family %u\n", addr->sa_family);
    return false;
}

static inline __wsum csum_unfold(__sum16 n) { return (__wsum)n; }
static inline __wsum csum_sub(__wsum csum, __wsum addend) { return csum_add(csum, ~addend); }

// RFC 1624: the folded field becomes ~(~field - from + to).
static void csum_replace_by_diff(__sum16 *sum, __wsum diff)
{
    *sum = csum_fold(csum_add(diff, ~csum_unfold(*sum)));
}

void inet_proto_csum_replace4(__sum16 *sum, struct sk_buff *skb, __be32 from, __be32 to, bool pseudohdr)
{
    __wsum diff[] = {~(__wsum)from, (__wsum)to};
    if (skb->ip_summed != CHECKSUM_PARTIAL) {
        csum_replace_by_diff(sum, csum_partial(diff, sizeof(diff), 0));
        if (skb->ip_summed == CHECKSUM_COMPLETE && pseudohdr)
            skb->csum = ~csum_add(csum_sub(~(skb->csum), (__wsum)from), (__wsum)to);
    } else if (pseudohdr) {
        *sum = ~csum_fold(csum_partial(diff, sizeof(diff), csum_unfold(*sum)));
    }
}

void inet_proto_csum_replace16(__sum16 *sum, struct sk_buff *skb, const __be32 *from, const __be32 *to,
                               bool pseudohdr)
{
    __be32 diff[] = {~from[0], ~from[1], ~from[2], ~from[3], to[0], to[1], to[2], to[3]};
    if (skb->ip_summed != CHECKSUM_PARTIAL)
        csum_replace_by_diff(sum, csum_partial(diff, sizeof(diff), 0));
    else if (pseudohdr)
        *sum = ~csum_fold(csum_partial(diff, sizeof(diff), csum_unfold(*sum)));
}

void inet_proto_csum_replace_by_diff(__sum16 *sum, struct sk_buff *skb, __wsum diff, bool pseudohdr)
{
    if (skb->ip_summed != CHECKSUM_PARTIAL) {
        csum_replace_by_diff(sum, diff);
        if (skb->ip_summed == CHECKSUM_COMPLETE && pseudohdr)
            skb->csum = ~csum_sub(diff, skb->csum);
    } else if (pseudohdr) {
        *sum = ~csum_fold(csum_add(diff, csum_unfold(*sum)));
    }
}
