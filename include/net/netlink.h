#pragma once
// Netlink messages and attributes inside the kernel: attribute policies,
// the extended acknowledgement, and the helpers that read and build
// messages in socket buffers.
#include <uapi/norix/netlink.h>
#include <norix/types.h>
#include <norix/errno.h>
#include <norix/string.h>
#include <norix/skbuff.h>
#include <norix/gfp.h>
#include <norix/uidgid.h>

struct netlink_ext_ack;

enum {
    NLA_UNSPEC,
    NLA_U8,
    NLA_U16,
    NLA_U32,
    NLA_U64,
    NLA_STRING,
    NLA_FLAG,
    NLA_MSECS,
    NLA_NESTED,
    NLA_NESTED_ARRAY,
    NLA_NUL_STRING,
    NLA_BINARY,
    NLA_S8,
    NLA_S16,
    NLA_S32,
    NLA_S64,
    NLA_BITFIELD32,
    NLA_REJECT,
    NLA_BE16,
    NLA_BE32,
    __NLA_TYPE_MAX,
};
#define NLA_TYPE_MAX (__NLA_TYPE_MAX - 1)

enum nla_policy_validation {
    NLA_VALIDATE_NONE,
    NLA_VALIDATE_RANGE,
    NLA_VALIDATE_RANGE_WARN_TOO_LONG,
    NLA_VALIDATE_MIN,
    NLA_VALIDATE_MAX,
    NLA_VALIDATE_MASK,
    NLA_VALIDATE_RANGE_PTR,
    NLA_VALIDATE_FUNCTION,
};

enum netlink_validation {
    NL_VALIDATE_LIBERAL = 0,
    NL_VALIDATE_TRAILING = 1 << 0,
    NL_VALIDATE_MAXTYPE = 1 << 1,
    NL_VALIDATE_UNSPEC = 1 << 2,
    NL_VALIDATE_STRICT_ATTRS = 1 << 3,
    NL_VALIDATE_NESTED = 1 << 4,
};
#define NL_VALIDATE_DEPRECATED_STRICT (NL_VALIDATE_TRAILING | NL_VALIDATE_MAXTYPE)
#define NL_VALIDATE_STRICT                                                                                   \
    (NL_VALIDATE_TRAILING | NL_VALIDATE_MAXTYPE | NL_VALIDATE_UNSPEC | NL_VALIDATE_STRICT_ATTRS |            \
     NL_VALIDATE_NESTED)

struct netlink_range_validation {
    u64 min, max;
};
struct netlink_range_validation_signed {
    s64 min, max;
};

struct nla_policy {
    u8 type;
    u8 validation_type;
    u16 len;
    union {
        u16 strict_start_type;
        u32 bitfield32_valid;
        u32 mask;
        const char *reject_message;
        const struct nla_policy *nested_policy;
        const struct netlink_range_validation *range;
        const struct netlink_range_validation_signed *range_signed;
        struct {
            s16 min, max;
        };
        int (*validate)(const struct nlattr *attr, struct netlink_ext_ack *extack);
    };
};

// Policy builders, so that tables read as declarations.
#define NLA_POLICY_EXACT_LEN(_len) {.type = NLA_BINARY, .validation_type = NLA_VALIDATE_RANGE, .len = 0, .min = (_len), .max = (_len)}
#define NLA_POLICY_MIN_LEN(_len) {.type = NLA_BINARY, .validation_type = NLA_VALIDATE_MIN, .len = 0, .min = (_len)}
#define NLA_POLICY_MAX_LEN(_len) {.type = NLA_BINARY, .len = (_len)}
#define NLA_POLICY_NESTED(_policy) {.type = NLA_NESTED, .len = (u16)(ARRAY_SIZE(_policy) - 1), .nested_policy = (_policy)}
#define NLA_POLICY_RANGE(_tp, _min, _max) {.type = (_tp), .validation_type = NLA_VALIDATE_RANGE, .min = (_min), .max = (_max)}
#define NLA_POLICY_MIN(_tp, _min) {.type = (_tp), .validation_type = NLA_VALIDATE_MIN, .min = (_min)}
#define NLA_POLICY_MAX(_tp, _max) {.type = (_tp), .validation_type = NLA_VALIDATE_MAX, .max = (_max)}
#define NLA_POLICY_MASK(_tp, _mask) {.type = (_tp), .validation_type = NLA_VALIDATE_MASK, .mask = (_mask)}
#define NLA_POLICY_REJECT_MSG(_msg) {.type = NLA_REJECT, .reject_message = (_msg)}

#define NETLINK_MAX_FMTMSG_LEN 80

struct netlink_ext_ack {
    const char *_msg;
    const struct nlattr *bad_attr;
    const struct nla_policy *policy;
    const struct nlattr *miss_nest;
    u16 miss_type;
    u8 cookie[NETLINK_MAX_COOKIE_LEN];
    u8 cookie_len;
    char _msg_buf[NETLINK_MAX_FMTMSG_LEN];
};

void do_trace_netlink_extack(const char *msg);

#define NL_SET_ERR_MSG(extack, msg)                                                                          \
    do {                                                                                                     \
        struct netlink_ext_ack *__extack = (extack);                                                         \
        static const char __msg[] = msg;                                                                     \
        do_trace_netlink_extack(__msg);                                                                      \
        if (__extack)                                                                                        \
            __extack->_msg = __msg;                                                                          \
    } while (0)
#define NL_SET_ERR_MSG_MOD NL_SET_ERR_MSG
#define NL_SET_BAD_ATTR_POLICY(extack, attr, pol)                                                            \
    do {                                                                                                     \
        if ((extack)) {                                                                                      \
            (extack)->bad_attr = (attr);                                                                     \
            (extack)->policy = (pol);                                                                        \
        }                                                                                                    \
    } while (0)
#define NL_SET_BAD_ATTR(extack, attr) NL_SET_BAD_ATTR_POLICY(extack, attr, nullptr)
#define NL_SET_ERR_MSG_ATTR_POL(extack, attr, pol, msg)                                                      \
    do {                                                                                                     \
        struct netlink_ext_ack *__extack = (extack);                                                         \
        static const char __msg[] = msg;                                                                     \
        do_trace_netlink_extack(__msg);                                                                      \
        if (__extack) {                                                                                      \
            __extack->_msg = __msg;                                                                          \
            __extack->bad_attr = (attr);                                                                     \
            __extack->policy = (pol);                                                                        \
        }                                                                                                    \
    } while (0)
#define NL_SET_ERR_MSG_ATTR(extack, attr, msg) NL_SET_ERR_MSG_ATTR_POL(extack, attr, nullptr, msg)
#define NL_REQ_ATTR_CHECK(extack, nest, tb, type)                                                            \
    ({                                                                                                       \
        struct nlattr **__tb = (tb);                                                                         \
        u32 __attr = (type);                                                                                 \
        int __retval = 0;                                                                                    \
        if (!__tb[__attr]) {                                                                                 \
            __retval = 1;                                                                                    \
            if ((extack)) {                                                                                  \
                (extack)->miss_nest = (nest);                                                                \
                (extack)->miss_type = __attr;                                                                \
            }                                                                                                \
        }                                                                                                    \
        __retval;                                                                                            \
    })

// Attribute stream access.
static inline int nla_type(const struct nlattr *nla) { return nla->nla_type & NLA_TYPE_MASK; }
static inline void *nla_data(const struct nlattr *nla) { return (char *)nla + NLA_HDRLEN; }
static inline int nla_len(const struct nlattr *nla) { return nla->nla_len - NLA_HDRLEN; }
static inline int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
static inline int nla_total_size(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }
static inline int nla_padlen(int payload) { return nla_total_size(payload) - nla_attr_size(payload); }
static inline bool nla_is_nested(const struct nlattr *nla) { return !!(nla->nla_type & NLA_F_NESTED); }
static inline int nla_ok(const struct nlattr *nla, int remaining)
{
    return remaining >= (int)sizeof(*nla) && nla->nla_len >= sizeof(*nla) && nla->nla_len <= remaining;
}
static inline struct nlattr *nla_next(const struct nlattr *nla, int *remaining)
{
    unsigned int totlen = NLA_ALIGN(nla->nla_len);
    *remaining -= totlen;
    return (struct nlattr *)((char *)nla + totlen);
}
#define nla_for_each_attr(pos, head, len, rem)                                                               \
    for (pos = head, rem = len; nla_ok(pos, rem); pos = nla_next(pos, &(rem)))
#define nla_for_each_nested(pos, nla, rem) nla_for_each_attr(pos, (struct nlattr *)nla_data(nla), nla_len(nla), rem)

static inline u8 nla_get_u8(const struct nlattr *nla) { return *(u8 *)nla_data(nla); }
static inline s8 nla_get_s8(const struct nlattr *nla) { return *(s8 *)nla_data(nla); }
static inline u16 nla_get_u16(const struct nlattr *nla) { u16 v; memcpy(&v, nla_data(nla), 2); return v; }
static inline s16 nla_get_s16(const struct nlattr *nla) { return (s16)nla_get_u16(nla); }
static inline u32 nla_get_u32(const struct nlattr *nla) { u32 v; memcpy(&v, nla_data(nla), 4); return v; }
static inline s32 nla_get_s32(const struct nlattr *nla) { return (s32)nla_get_u32(nla); }
static inline u64 nla_get_u64(const struct nlattr *nla)
{
    u64 v = 0;
    memcpy(&v, nla_data(nla), nla_len(nla) < 8 ? (nla_len(nla) > 0 ? nla_len(nla) : 0) : 8);
    return v;
}
static inline s64 nla_get_s64(const struct nlattr *nla) { return (s64)nla_get_u64(nla); }
static inline bool nla_get_flag(const struct nlattr *nla) { return !!nla; }
static inline struct nla_bitfield32 nla_get_bitfield32(const struct nlattr *nla)
{
    struct nla_bitfield32 b;
    memcpy(&b, nla_data(nla), sizeof(b));
    return b;
}

// Parsing and validation (lib/nlattr).
int __nla_validate(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
                   unsigned int validate, struct netlink_ext_ack *extack);
int __nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
                const struct nla_policy *policy, unsigned int validate, struct netlink_ext_ack *extack);
int nla_policy_len(const struct nla_policy *p, int n);
struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype);
ssize_t nla_strscpy(char *dst, const struct nlattr *nla, size_t dstsize);
char *nla_strdup(const struct nlattr *nla, gfp_t flags);
int nla_memcpy(void *dest, const struct nlattr *src, int count);
int nla_memcmp(const struct nlattr *nla, const void *data, size_t size);
int nla_strcmp(const struct nlattr *nla, const char *str);
void nla_get_range_unsigned(const struct nla_policy *pt, struct netlink_range_validation *range);
void nla_get_range_signed(const struct nla_policy *pt, struct netlink_range_validation_signed *range);

static inline int nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
                            const struct nla_policy *policy, struct netlink_ext_ack *extack)
{
    return __nla_parse(tb, maxtype, head, len, policy, NL_VALIDATE_STRICT, extack);
}
static inline int nla_parse_deprecated(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
                                       const struct nla_policy *policy, struct netlink_ext_ack *extack)
{
    return __nla_parse(tb, maxtype, head, len, policy, NL_VALIDATE_LIBERAL, extack);
}
static inline int nla_parse_nested(struct nlattr **tb, int maxtype, const struct nlattr *nla,
                                   const struct nla_policy *policy, struct netlink_ext_ack *extack)
{
    if (!(nla->nla_type & NLA_F_NESTED)) {
        NL_SET_ERR_MSG_ATTR(extack, nla, "NLA_F_NESTED is missing");
        return -EINVAL;
    }
    return __nla_parse(tb, maxtype, (const struct nlattr *)nla_data(nla), nla_len(nla), policy,
                       NL_VALIDATE_STRICT, extack);
}
static inline int nla_parse_nested_deprecated(struct nlattr **tb, int maxtype, const struct nlattr *nla,
                                              const struct nla_policy *policy, struct netlink_ext_ack *extack)
{
    return __nla_parse(tb, maxtype, (const struct nlattr *)nla_data(nla), nla_len(nla), policy,
                       NL_VALIDATE_LIBERAL, extack);
}

// Building attributes (lib/nlattr).
struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
struct nlattr *__nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr);
void *__nla_reserve_nohdr(struct sk_buff *skb, int attrlen);
struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
struct nlattr *nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr);
void *nla_reserve_nohdr(struct sk_buff *skb, int attrlen);
void __nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
void __nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr);
void __nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data);
int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
int nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr);
int nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data);
int nla_append(struct sk_buff *skb, int attrlen, const void *data);

static inline int nla_put_u8(struct sk_buff *skb, int type, u8 v) { return nla_put(skb, type, 1, &v); }
static inline int nla_put_s8(struct sk_buff *skb, int type, s8 v) { return nla_put(skb, type, 1, &v); }
static inline int nla_put_u16(struct sk_buff *skb, int type, u16 v) { return nla_put(skb, type, 2, &v); }
static inline int nla_put_s16(struct sk_buff *skb, int type, s16 v) { return nla_put(skb, type, 2, &v); }
static inline int nla_put_u32(struct sk_buff *skb, int type, u32 v) { return nla_put(skb, type, 4, &v); }
static inline int nla_put_s32(struct sk_buff *skb, int type, s32 v) { return nla_put(skb, type, 4, &v); }
static inline int nla_put_u64_64bit(struct sk_buff *skb, int type, u64 v, int pad)
{
    return nla_put_64bit(skb, type, 8, &v, pad);
}
static inline int nla_put_s64(struct sk_buff *skb, int type, s64 v, int pad) { return nla_put_64bit(skb, type, 8, &v, pad); }
static inline int nla_put_flag(struct sk_buff *skb, int type) { return nla_put(skb, type, 0, nullptr); }
static inline int nla_put_string(struct sk_buff *skb, int type, const char *s)
{
    return nla_put(skb, type, strlen(s) + 1, s);
}
static inline int nla_put_bitfield32(struct sk_buff *skb, int type, u32 value, u32 selector)
{
    struct nla_bitfield32 b = {value, selector};
    return nla_put(skb, type, sizeof(b), &b);
}

static inline struct nlattr *nla_nest_start_noflag(struct sk_buff *skb, int type)
{
    struct nlattr *start = (struct nlattr *)skb_tail_pointer(skb);
    if (nla_put(skb, type, 0, nullptr) < 0)
        return nullptr;
    return start;
}
static inline struct nlattr *nla_nest_start(struct sk_buff *skb, int type)
{
    return nla_nest_start_noflag(skb, type | NLA_F_NESTED);
}
static inline int nla_nest_end(struct sk_buff *skb, struct nlattr *start)
{
    start->nla_len = skb_tail_pointer(skb) - (unsigned char *)start;
    return skb->len;
}
static inline void nlmsg_trim(struct sk_buff *skb, const void *mark)
{
    if (mark)
        skb_trim(skb, (const unsigned char *)mark - skb->data);
}
static inline void nla_nest_cancel(struct sk_buff *skb, struct nlattr *start) { nlmsg_trim(skb, start); }

// Messages.
static inline int nlmsg_msg_size(int payload) { return NLMSG_HDRLEN + payload; }
static inline int nlmsg_total_size(int payload) { return NLMSG_ALIGN(nlmsg_msg_size(payload)); }
static inline int nlmsg_padlen(int payload) { return nlmsg_total_size(payload) - nlmsg_msg_size(payload); }
static inline void *nlmsg_data(const struct nlmsghdr *nlh) { return (unsigned char *)nlh + NLMSG_HDRLEN; }
static inline int nlmsg_len(const struct nlmsghdr *nlh) { return nlh->nlmsg_len - NLMSG_HDRLEN; }
static inline struct nlattr *nlmsg_attrdata(const struct nlmsghdr *nlh, int hdrlen)
{
    return (struct nlattr *)((unsigned char *)nlmsg_data(nlh) + NLMSG_ALIGN(hdrlen));
}
static inline int nlmsg_attrlen(const struct nlmsghdr *nlh, int hdrlen) { return nlmsg_len(nlh) - NLMSG_ALIGN(hdrlen); }
static inline int nlmsg_ok(const struct nlmsghdr *nlh, int remaining)
{
    return remaining >= (int)sizeof(struct nlmsghdr) && nlh->nlmsg_len >= sizeof(struct nlmsghdr) &&
           (int)nlh->nlmsg_len <= remaining;
}
static inline struct nlmsghdr *nlmsg_next(const struct nlmsghdr *nlh, int *remaining)
{
    int totlen = NLMSG_ALIGN(nlh->nlmsg_len);
    *remaining -= totlen;
    return (struct nlmsghdr *)((unsigned char *)nlh + totlen);
}
static inline bool nlmsg_report(const struct nlmsghdr *nlh) { return nlh && (nlh->nlmsg_flags & NLM_F_ECHO); }
static inline u32 nlmsg_seq(const struct nlmsghdr *nlh) { return nlh->nlmsg_seq; }
static inline struct nlmsghdr *nlmsg_hdr(const struct sk_buff *skb) { return (struct nlmsghdr *)skb->data; }

static inline int nlmsg_parse(const struct nlmsghdr *nlh, int hdrlen, struct nlattr **tb, int maxtype,
                              const struct nla_policy *policy, unsigned int validate, struct netlink_ext_ack *extack)
{
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen)) {
        NL_SET_ERR_MSG(extack, "Invalid header length");
        return -EINVAL;
    }
    return __nla_parse(tb, maxtype, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), policy, validate,
                       extack);
}
static inline int nlmsg_parse_deprecated(const struct nlmsghdr *nlh, int hdrlen, struct nlattr **tb, int maxtype,
                                         const struct nla_policy *policy, struct netlink_ext_ack *extack)
{
    return nlmsg_parse(nlh, hdrlen, tb, maxtype, policy, NL_VALIDATE_LIBERAL, extack);
}
static inline int nlmsg_parse_deprecated_strict(const struct nlmsghdr *nlh, int hdrlen, struct nlattr **tb,
                                                int maxtype, const struct nla_policy *policy,
                                                struct netlink_ext_ack *extack)
{
    return nlmsg_parse(nlh, hdrlen, tb, maxtype, policy, NL_VALIDATE_DEPRECATED_STRICT, extack);
}

struct nlmsghdr *__nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int len, int flags);
static inline struct nlmsghdr *nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int payload,
                                         int flags)
{
    if (unlikely(skb_tailroom(skb) < nlmsg_total_size(payload)))
        return nullptr;
    return __nlmsg_put(skb, portid, seq, type, payload, flags);
}
static inline void nlmsg_end(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    nlh->nlmsg_len = skb_tail_pointer(skb) - (unsigned char *)nlh;
}
static inline void nlmsg_cancel(struct sk_buff *skb, struct nlmsghdr *nlh) { nlmsg_trim(skb, nlh); }
static inline struct sk_buff *nlmsg_new(size_t payload, gfp_t flags) { return alloc_skb(nlmsg_total_size(payload), flags); }
static inline void nlmsg_free(struct sk_buff *skb) { kfree_skb(skb); }

#define NLMSG_GOODSIZE 3840
#define NLMSG_DEFAULT_SIZE (NLMSG_GOODSIZE - NLMSG_HDRLEN)

// ---- Netlink sockets: the kernel side ----

struct sock;
struct net;
struct module;
struct mutex;
struct user_namespace;
struct notifier_block;

// Who sent a message (the sender's credentials as its socket saw them).
struct netlink_creds {
    u32 pid;
    kuid_t uid;
    kgid_t gid;
};

// Per-message control block, kept in the socket buffer's control area.
struct netlink_skb_parms {
    struct netlink_creds creds;
    u32 portid;
    u32 dst_group;
    u32 flags;
    struct sock *sk;
    bool nsid_is_set;
    int nsid;
};
#define NETLINK_SKB_DST 0x8
#define NETLINK_CB(skb) (*(struct netlink_skb_parms *)&((skb)->cb))
#define NETLINK_CREDS(skb) (&NETLINK_CB((skb)).creds)

struct netlink_kernel_cfg {
    unsigned int groups;
    unsigned int flags;
    void (*input)(struct sk_buff *skb);
    struct mutex *cb_mutex;
    int (*bind)(struct net *net, int group);
    void (*unbind)(struct net *net, int group);
    void (*release)(struct sock *sk, unsigned long *groups);
};
// Table flags from the kernel socket's configuration.
#define NL_CFG_F_NONROOT_RECV (1 << 0)
#define NL_CFG_F_NONROOT_SEND (1 << 1)

struct netlink_callback {
    struct sk_buff *skb;
    const struct nlmsghdr *nlh;
    int (*dump)(struct sk_buff *skb, struct netlink_callback *cb);
    int (*done)(struct netlink_callback *cb);
    void *data;
    struct module *module;
    struct netlink_ext_ack *extack;
    u16 family;
    u16 answer_flags;
    u32 min_dump_alloc;
    unsigned int prev_seq, seq;
    bool strict_check;
    union {
        u8 ctx[48];
        long args[6];
    };
};

struct netlink_dump_control {
    int (*start)(struct netlink_callback *);
    int (*dump)(struct sk_buff *skb, struct netlink_callback *);
    int (*done)(struct netlink_callback *);
    struct netlink_ext_ack *extack;
    void *data;
    struct module *module;
    u32 min_dump_alloc;
};

struct netlink_notify {
    struct net *net;
    u32 portid;
    int protocol;
};
#define NETLINK_URELEASE 0x0001

struct sock *__netlink_kernel_create(struct net *net, int unit, struct module *module,
                                     struct netlink_kernel_cfg *cfg);
static inline struct sock *netlink_kernel_create(struct net *net, int unit, struct netlink_kernel_cfg *cfg)
{
    return __netlink_kernel_create(net, unit, nullptr, cfg);
}
void netlink_kernel_release(struct sock *sk);
int __netlink_change_ngroups(struct sock *sk, unsigned int groups);
int netlink_change_ngroups(struct sock *sk, unsigned int groups);
void __netlink_clear_multicast_users(struct sock *sk, unsigned int group);
void netlink_table_grab(void);
void netlink_table_ungrab(void);

int netlink_unicast(struct sock *ssk, struct sk_buff *skb, u32 portid, int nonblock);
int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation);
int netlink_broadcast_filtered(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation,
                               int (*filter)(struct sock *dsk, struct sk_buff *skb, void *data), void *filter_data);
int netlink_set_err(struct sock *ssk, u32 portid, u32 group, int code);
int netlink_has_listeners(struct sock *sk, unsigned int group);
bool netlink_strict_get_check(struct sk_buff *skb);
int netlink_register_notifier(struct notifier_block *nb);
int netlink_unregister_notifier(struct notifier_block *nb);

bool __netlink_ns_capable(const struct netlink_skb_parms *nsp, struct user_namespace *ns, int cap);
bool netlink_ns_capable(const struct sk_buff *skb, struct user_namespace *ns, int cap);
bool netlink_capable(const struct sk_buff *skb, int cap);
bool netlink_net_capable(const struct sk_buff *skb, int cap);

int netlink_rcv_skb(struct sk_buff *skb,
                    int (*cb)(struct sk_buff *, struct nlmsghdr *, struct netlink_ext_ack *));
void netlink_ack(struct sk_buff *in_skb, struct nlmsghdr *nlh, int err, const struct netlink_ext_ack *extack);
int __netlink_dump_start(struct sock *ssk, struct sk_buff *skb, const struct nlmsghdr *nlh,
                         struct netlink_dump_control *control);
static inline int netlink_dump_start(struct sock *ssk, struct sk_buff *skb, const struct nlmsghdr *nlh,
                                     struct netlink_dump_control *control)
{
    return __netlink_dump_start(ssk, skb, nlh, control);
}
int nlmsg_notify(struct sock *sk, struct sk_buff *skb, u32 portid, unsigned int group, int report, gfp_t flags);

static inline int nlmsg_unicast(struct sock *sk, struct sk_buff *skb, u32 portid)
{
    int err = netlink_unicast(sk, skb, portid, 1);
    return err > 0 ? 0 : err;
}
static inline int nlmsg_multicast(struct sock *sk, struct sk_buff *skb, u32 portid, unsigned int group, gfp_t flags)
{
    NETLINK_CB(skb).dst_group = group;
    return netlink_broadcast(sk, skb, portid, group, flags);
}
static inline struct nlmsghdr *nlmsg_put_answer(struct sk_buff *skb, struct netlink_callback *cb, int type,
                                                int len, int flags)
{
    return nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, type, len, flags);
}
// Mark the message of a dump whose data changed between batches.
static inline void nl_dump_check_consistent(struct netlink_callback *cb, struct nlmsghdr *nlh)
{
    if (cb->prev_seq && cb->seq != cb->prev_seq)
        nlh->nlmsg_flags |= NLM_F_DUMP_INTR;
    cb->prev_seq = cb->seq;
}

// Describing policies (net/netlink/policy).
struct netlink_policy_dump_state;
int netlink_policy_dump_add_policy(struct netlink_policy_dump_state **pstate, const struct nla_policy *policy,
                                   unsigned int maxtype);
int netlink_policy_dump_get_policy_idx(struct netlink_policy_dump_state *state, const struct nla_policy *policy,
                                       unsigned int maxtype);
bool netlink_policy_dump_loop(struct netlink_policy_dump_state *state);
int netlink_policy_dump_write(struct sk_buff *skb, struct netlink_policy_dump_state *state);
int netlink_policy_dump_attr_size_estimate(const struct nla_policy *pt);
int netlink_policy_dump_write_attr(struct sk_buff *skb, const struct nla_policy *pt, int nestattr);
void netlink_policy_dump_free(struct netlink_policy_dump_state *state);
