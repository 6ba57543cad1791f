// Netlink attributes: validation against policies, lookup and copies, and
// writing attributes into socket buffers.
#include <net/netlink.h>
#include <norix/kernel.h>
#include <norix/bug.h>
#include <norix/printk.h>
#include <norix/ratelimit.h>
#include <norix/sched.h>
#include <norix/slab.h>
#include <norix/byteorder.h>

// Nesting beyond this is refused, so a crafted message cannot exhaust the stack.
#define MAX_POLICY_RECURSION_DEPTH 10

static constexpr u8 nla_attr_len[NLA_TYPE_MAX + 1] = {
    [NLA_U8] = 1,  [NLA_U16] = 2, [NLA_U32] = 4,  [NLA_U64] = 8,  [NLA_S8] = 1,
    [NLA_S16] = 2, [NLA_S32] = 4, [NLA_S64] = 8, [NLA_BE16] = 2, [NLA_BE32] = 4,
};

static constexpr u8 nla_attr_minlen[NLA_TYPE_MAX + 1] = {
    [NLA_U8] = 1,    [NLA_U16] = 2,    [NLA_U32] = 4,  [NLA_U64] = 8,  [NLA_MSECS] = 8,
    [NLA_NESTED] = 4, [NLA_S8] = 1,    [NLA_S16] = 2,  [NLA_S32] = 4,  [NLA_S64] = 8,
    [NLA_BE16] = 2,  [NLA_BE32] = 4,
};

static DEFINE_RATELIMIT_STATE(nla_warn_rs, 5 * HZ, 10);

// The extended-error trace point: fired for every fixed error text; no
// tracer is attached in this build.
void do_trace_netlink_extack(const char *msg) {}

static void nla_warn_invalid_length(int type)
{
    if (__ratelimit(&nla_warn_rs))
        pr_warn("netlink: '%s': attribute type %d has an invalid length.\n", current->comm, type);
}

static int __nla_validate_parse(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
                                unsigned int validate, struct netlink_ext_ack *extack, struct nlattr **tb,
                                unsigned int depth);

static int validate_nla_bitfield32(const struct nlattr *nla, u32 valid_flags_mask)
{
    struct nla_bitfield32 bf32 = nla_get_bitfield32(nla);
    if (!valid_flags_mask)
        return -EINVAL;
    // A bit set in the value must also be selected, and both must be known.
    if ((bf32.selector & ~valid_flags_mask) || (bf32.value & ~valid_flags_mask) || (bf32.value & ~bf32.selector))
        return -EINVAL;
    return 0;
}

static int nla_validate_array(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
                              struct netlink_ext_ack *extack, unsigned int validate, unsigned int depth)
{
    const struct nlattr *entry;
    int rem;
    nla_for_each_attr(entry, head, len, rem)
    {
        if (nla_len(entry) == 0)
            continue;
        if (nla_len(entry) < NLA_HDRLEN) {
            NL_SET_ERR_MSG_ATTR_POL(extack, entry, policy, "Array element too short");
            return -ERANGE;
        }
        int ret = __nla_validate_parse((const struct nlattr *)nla_data(entry), nla_len(entry), maxtype, policy,
                                       validate, extack, nullptr, depth + 1);
        if (ret < 0)
            return ret;
    }
    return 0;
}

void nla_get_range_unsigned(const struct nla_policy *pt, struct netlink_range_validation *range)
{
    WARN_ON_ONCE(pt->validation_type != NLA_VALIDATE_RANGE_PTR && (pt->min < 0 || pt->max < 0));
    range->min = 0;
    switch (pt->type) {
    case NLA_U8:
        range->max = U8_MAX;
        break;
    case NLA_U16:
    case NLA_BE16:
    case NLA_BINARY:
        range->max = U16_MAX;
        break;
    case NLA_U32:
    case NLA_BE32:
        range->max = U32_MAX;
        break;
    case NLA_U64:
    case NLA_MSECS:
        range->max = U64_MAX;
        break;
    default:
        WARN_ON_ONCE(1);
        return;
    }
    switch (pt->validation_type) {
    case NLA_VALIDATE_RANGE:
    case NLA_VALIDATE_RANGE_WARN_TOO_LONG:
        range->min = (u64)(s64)pt->min;
        range->max = (u64)(s64)pt->max;
        break;
    case NLA_VALIDATE_RANGE_PTR:
        *range = *pt->range;
        break;
    case NLA_VALIDATE_MIN:
        range->min = (u64)(s64)pt->min;
        break;
    case NLA_VALIDATE_MAX:
        range->max = (u64)(s64)pt->max;
        break;
    default:
        break;
    }
}

static int nla_validate_range_unsigned(const struct nla_policy *pt, const struct nlattr *nla,
                                       struct netlink_ext_ack *extack, unsigned int validate)
{
    struct netlink_range_validation range;
    u64 value;
    switch (pt->type) {
    case NLA_U8:
        value = nla_get_u8(nla);
        break;
    case NLA_U16:
        value = nla_get_u16(nla);
        break;
    case NLA_U32:
        value = nla_get_u32(nla);
        break;
    case NLA_U64:
    case NLA_MSECS:
        value = nla_get_u64(nla);
        break;
    case NLA_BINARY:
        value = nla_len(nla);
        break;
    case NLA_BE16:
        value = be16_to_cpu(nla_get_u16(nla));
        break;
    case NLA_BE32:
        value = be32_to_cpu(nla_get_u32(nla));
        break;
    default:
        return -EINVAL;
    }
    nla_get_range_unsigned(pt, &range);

    if (pt->validation_type == NLA_VALIDATE_RANGE_WARN_TOO_LONG && pt->type == NLA_BINARY && value > range.max) {
        nla_warn_invalid_length(nla_type(nla));
        if (validate & NL_VALIDATE_STRICT_ATTRS) {
            NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "invalid attribute length");
            return -EINVAL;
        }
        // Over-long values are tolerated here; the minimum is not checked.
        return 0;
    }
    if (value < range.min || value > range.max) {
        bool binary = pt->type == NLA_BINARY;
        if (binary)
            NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "binary attribute size out of range");
        else
            NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "integer out of range");
        return -ERANGE;
    }
    return 0;
}

void nla_get_range_signed(const struct nla_policy *pt, struct netlink_range_validation_signed *range)
{
    switch (pt->type) {
    case NLA_S8:
        range->min = S8_MIN;
        range->max = S8_MAX;
        break;
    case NLA_S16:
        range->min = S16_MIN;
        range->max = S16_MAX;
        break;
    case NLA_S32:
        range->min = S32_MIN;
        range->max = S32_MAX;
        break;
    case NLA_S64:
        range->min = S64_MIN;
        range->max = S64_MAX;
        break;
    default:
        WARN_ON_ONCE(1);
        return;
    }
    switch (pt->validation_type) {
    case NLA_VALIDATE_RANGE:
        range->min = pt->min;
        range->max = pt->max;
        break;
    case NLA_VALIDATE_RANGE_PTR:
        *range = *pt->range_signed;
        break;
    case NLA_VALIDATE_MIN:
        range->min = pt->min;
        break;
    case NLA_VALIDATE_MAX:
        range->max = pt->max;
        break;
    default:
        break;
    }
}

static int nla_validate_int_range_signed(const struct nla_policy *pt, const struct nlattr *nla,
                                         struct netlink_ext_ack *extack)
{
    struct netlink_range_validation_signed range;
    s64 value;
    switch (pt->type) {
    case NLA_S8:
        value = nla_get_s8(nla);
        break;
    case NLA_S16:
        value = nla_get_s16(nla);
        break;
    case NLA_S32:
        value = nla_get_s32(nla);
        break;
    case NLA_S64:
        value = nla_get_s64(nla);
        break;
    default:
        return -EINVAL;
    }
    nla_get_range_signed(pt, &range);
    if (value < range.min || value > range.max) {
        NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "integer out of range");
        return -ERANGE;
    }
    return 0;
}

static int nla_validate_int_range(const struct nla_policy *pt, const struct nlattr *nla,
                                  struct netlink_ext_ack *extack, unsigned int validate)
{
    switch (pt->type) {
    case NLA_U8:
    case NLA_U16:
    case NLA_U32:
    case NLA_U64:
    case NLA_MSECS:
    case NLA_BINARY:
    case NLA_BE16:
    case NLA_BE32:
        return nla_validate_range_unsigned(pt, nla, extack, validate);
    case NLA_S8:
    case NLA_S16:
    case NLA_S32:
    case NLA_S64:
        return nla_validate_int_range_signed(pt, nla, extack);
    default:
        WARN_ON(1);
        return -EINVAL;
    }
}

static int nla_validate_mask(const struct nla_policy *pt, const struct nlattr *nla, struct netlink_ext_ack *extack)
{
    u64 value;
    switch (pt->type) {
    case NLA_U8:
        value = nla_get_u8(nla);
        break;
    case NLA_U16:
        value = nla_get_u16(nla);
        break;
    case NLA_U32:
        value = nla_get_u32(nla);
        break;
    case NLA_U64:
        value = nla_get_u64(nla);
        break;
    case NLA_BE16:
        value = be16_to_cpu(nla_get_u16(nla));
        break;
    case NLA_BE32:
        value = be32_to_cpu(nla_get_u32(nla));
        break;
    default:
        return -EINVAL;
    }
    if (value & ~(u64)pt->mask) {
        NL_SET_ERR_MSG_ATTR(extack, nla, "reserved bit set");
        return -EINVAL;
    }
    return 0;
}

static int validate_nla(const struct nlattr *nla, int maxtype, const struct nla_policy *policy,
                        unsigned int validate, struct netlink_ext_ack *extack, unsigned int depth)
{
    u16 strict_start_type = policy[0].strict_start_type;
    int type = nla_type(nla);
    int attrlen = nla_len(nla);
    int err = -ERANGE;

    if (strict_start_type && type >= strict_start_type)
        validate |= NL_VALIDATE_STRICT;
    if (type <= 0 || type > maxtype)
        return 0;

    const struct nla_policy *pt = &policy[type];
    BUG_ON(pt->type > NLA_TYPE_MAX);

    if (nla_attr_len[pt->type] && attrlen != nla_attr_len[pt->type]) {
        nla_warn_invalid_length(type);
        if (validate & NL_VALIDATE_STRICT_ATTRS) {
            NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "invalid attribute length");
            return -EINVAL;
        }
    }

    if (validate & NL_VALIDATE_NESTED) {
        if ((pt->type == NLA_NESTED || pt->type == NLA_NESTED_ARRAY) && !(nla->nla_type & NLA_F_NESTED)) {
            NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "NLA_F_NESTED is missing");
            return -EINVAL;
        }
        if (pt->type != NLA_NESTED && pt->type != NLA_NESTED_ARRAY && pt->type != NLA_UNSPEC &&
            (nla->nla_type & NLA_F_NESTED)) {
            NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "NLA_F_NESTED not expected");
            return -EINVAL;
        }
    }

    switch (pt->type) {
    case NLA_REJECT:
        if (extack && pt->reject_message) {
            NL_SET_BAD_ATTR(extack, nla);
            extack->_msg = pt->reject_message;
            return -EINVAL;
        }
        err = -EINVAL;
        goto out_err;

    case NLA_FLAG:
        if (attrlen > 0)
            goto out_err;
        break;

    case NLA_BITFIELD32:
        if (attrlen != sizeof(struct nla_bitfield32))
            goto out_err;
        err = validate_nla_bitfield32(nla, pt->bitfield32_valid);
        if (err)
            goto out_err;
        break;

    case NLA_NUL_STRING:
        if (pt->len)
            attrlen = min(attrlen, pt->len + 1);
        if (attrlen == 0 || memchr(nla_data(nla), '\0', attrlen) == nullptr) {
            err = -EINVAL;
            goto out_err;
        }
        fallthrough;
    case NLA_STRING:
        attrlen = nla_len(nla);
        if (attrlen < 1)
            goto out_err;
        if (pt->len) {
            char *buf = (char *)nla_data(nla);
            if (buf[attrlen - 1] == '\0')
                attrlen--;
            if (attrlen > pt->len)
                goto out_err;
        }
        break;

    case NLA_BINARY:
        if (pt->len && attrlen > pt->len)
            goto out_err;
        break;

    case NLA_NESTED:
        // An empty nest is a valid way of saying "nothing here".
        if (attrlen == 0)
            break;
        if (attrlen < NLA_HDRLEN)
            goto out_err;
        if (pt->nested_policy) {
            err = __nla_validate_parse((const struct nlattr *)nla_data(nla), nla_len(nla), pt->len,
                                       pt->nested_policy, validate, extack, nullptr, depth + 1);
            if (err < 0)
                return err; // the inner failure keeps its own message and attribute
        }
        break;

    case NLA_NESTED_ARRAY:
        if (attrlen == 0)
            break;
        if (attrlen < NLA_HDRLEN)
            goto out_err;
        if (pt->nested_policy) {
            err = nla_validate_array((const struct nlattr *)nla_data(nla), nla_len(nla), pt->len,
                                     pt->nested_policy, extack, validate, depth);
            if (err < 0)
                return err;
        }
        break;

    case NLA_UNSPEC:
        if (validate & NL_VALIDATE_UNSPEC) {
            NL_SET_ERR_MSG_ATTR(extack, nla, "Unsupported attribute");
            return -EINVAL;
        }
        if (attrlen < pt->len)
            goto out_err;
        break;

    default:
        if (pt->len) {
            if (attrlen < pt->len)
                goto out_err;
        } else if (attrlen < nla_attr_minlen[pt->type]) {
            goto out_err;
        }
    }

    switch (pt->validation_type) {
    case NLA_VALIDATE_NONE:
        break;
    case NLA_VALIDATE_RANGE_PTR:
    case NLA_VALIDATE_RANGE:
    case NLA_VALIDATE_RANGE_WARN_TOO_LONG:
    case NLA_VALIDATE_MIN:
    case NLA_VALIDATE_MAX:
        err = nla_validate_int_range(pt, nla, extack, validate);
        if (err)
            return err;
        break;
    case NLA_VALIDATE_MASK:
        err = nla_validate_mask(pt, nla, extack);
        if (err)
            return err;
        break;
    case NLA_VALIDATE_FUNCTION:
        if (pt->validate) {
            err = pt->validate(nla, extack);
            if (err)
                return err;
        }
        break;
    }
    return 0;

out_err:
    NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "Attribute failed policy validation");
    return err;
}

static int __nla_validate_parse(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
                                unsigned int validate, struct netlink_ext_ack *extack, struct nlattr **tb,
                                unsigned int depth)
{
    const struct nlattr *nla;
    int rem;

    if (depth >= MAX_POLICY_RECURSION_DEPTH) {
        NL_SET_ERR_MSG(extack, "allowed policy recursion depth exceeded");
        return -EINVAL;
    }
    if (tb)
        memset(tb, 0, sizeof(struct nlattr *) * (maxtype + 1));

    nla_for_each_attr(nla, head, len, rem)
    {
        u16 type = nla_type(nla);
        if (type == 0 || type > maxtype) {
            if (validate & NL_VALIDATE_MAXTYPE) {
                NL_SET_ERR_MSG_ATTR(extack, nla, "Unknown attribute type");
                return -EINVAL;
            }
            continue;
        }
        if (policy) {
            int err = validate_nla(nla, maxtype, policy, validate, extack, depth);
            if (err < 0)
                return err;
        }
        if (tb)
            tb[type] = (struct nlattr *)nla;
    }

    if (unlikely(rem > 0)) {
        if (__ratelimit(&nla_warn_rs))
            pr_warn("netlink: %d bytes leftover after parsing attributes in process `%s'.\n", rem,
                    current->comm);
        NL_SET_ERR_MSG(extack, "bytes leftover after parsing attributes");
        if (validate & NL_VALIDATE_TRAILING)
            return -EINVAL;
    }
    return 0;
}

int __nla_validate(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
                   unsigned int validate, struct netlink_ext_ack *extack)
{
    return __nla_validate_parse(head, len, maxtype, policy, validate, extack, nullptr, 0);
}

int __nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
                const struct nla_policy *policy, unsigned int validate, struct netlink_ext_ack *extack)
{
    return __nla_validate_parse(head, len, maxtype, policy, validate, extack, tb, 0);
}

int nla_policy_len(const struct nla_policy *p, int n)
{
    int len = 0;
    for (int i = 0; i < n; i++, p++) {
        if (p->len)
            len += nla_total_size(p->len);
        else if (nla_attr_len[p->type])
            len += nla_total_size(nla_attr_len[p->type]);
        else if (nla_attr_minlen[p->type])
            len += nla_total_size(nla_attr_minlen[p->type]);
    }
    return len;
}

struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype)
{
    const struct nlattr *nla;
    int rem;
    nla_for_each_attr(nla, head, len, rem) if (nla_type(nla) == attrtype) return (struct nlattr *)nla;
    return nullptr;
}

ssize_t nla_strscpy(char *dst, const struct nlattr *nla, size_t dstsize)
{
    if (dstsize == 0 || WARN_ON_ONCE(dstsize > U16_MAX))
        return -E2BIG;
    size_t srclen = nla_len(nla);
    const char *src = (const char *)nla_data(nla);
    if (srclen > 0 && src[srclen - 1] == '\0')
        srclen--;
    ssize_t ret;
    size_t len;
    if (srclen >= dstsize) {
        len = dstsize - 1;
        ret = -E2BIG;
    } else {
        len = srclen;
        ret = len;
    }
    memcpy(dst, src, len);
    // Zero the rest so no stale bytes leak when the buffer is copied out whole.
    memset(dst + len, 0, dstsize - len);
    return ret;
}

char *nla_strdup(const struct nlattr *nla, gfp_t flags)
{
    size_t srclen = nla_len(nla);
    const char *src = (const char *)nla_data(nla);
    if (srclen > 0 && src[srclen - 1] == '\0')
        srclen--;
    char *dst = (char *)kmalloc(srclen + 1, flags);
    if (dst) {
        memcpy(dst, src, srclen);
        dst[srclen] = '\0';
    }
    return dst;
}

int nla_memcpy(void *dest, const struct nlattr *src, int count)
{
    int minlen = min_t(int, count, nla_len(src));
    memcpy(dest, nla_data(src), minlen);
    if (count > minlen)
        memset((char *)dest + minlen, 0, count - minlen);
    return minlen;
}

int nla_memcmp(const struct nlattr *nla, const void *data, size_t size)
{
    int d = nla_len(nla) - (int)size;
    if (d == 0)
        d = memcmp(nla_data(nla), data, size);
    return d;
}

int nla_strcmp(const struct nlattr *nla, const char *str)
{
    int len = nla_len(nla);
    const char *buf = (const char *)nla_data(nla);
    while (len > 0 && buf[len - 1] == '\0')
        len--;
    int d = len - (int)strlen(str);
    if (d == 0)
        d = memcmp(buf, str, len);
    return d;
}

struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
    struct nlattr *nla = (struct nlattr *)skb_put(skb, nla_total_size(attrlen));
    nla->nla_type = attrtype;
    nla->nla_len = nla_attr_size(attrlen);
    memset((unsigned char *)nla + nla->nla_len, 0, nla_padlen(attrlen));
    return nla;
}

// 64-bit payloads may sit unaligned on this machine: no padding attribute.
struct nlattr *__nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr)
{
    return __nla_reserve(skb, attrtype, attrlen);
}

void *__nla_reserve_nohdr(struct sk_buff *skb, int attrlen) { return skb_put_zero(skb, NLA_ALIGN(attrlen)); }

struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
    if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
        return nullptr;
    return __nla_reserve(skb, attrtype, attrlen);
}

struct nlattr *nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr)
{
    return nla_reserve(skb, attrtype, attrlen);
}

void *nla_reserve_nohdr(struct sk_buff *skb, int attrlen)
{
    if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
        return nullptr;
    return __nla_reserve_nohdr(skb, attrlen);
}

void __nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
    struct nlattr *nla = __nla_reserve(skb, attrtype, attrlen);
    if (attrlen)
        memcpy(nla_data(nla), data, attrlen);
}

void __nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr)
{
    __nla_put(skb, attrtype, attrlen, data);
}

void __nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data)
{
    void *start = __nla_reserve_nohdr(skb, attrlen);
    memcpy(start, data, attrlen);
}

int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
    if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
        return -EMSGSIZE;
    __nla_put(skb, attrtype, attrlen, data);
    return 0;
}

int nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr)
{
    return nla_put(skb, attrtype, attrlen, data);
}

int nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data)
{
    if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
        return -EMSGSIZE;
    __nla_put_nohdr(skb, attrlen, data);
    return 0;
}

int nla_append(struct sk_buff *skb, int attrlen, const void *data)
{
    if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
        return -EMSGSIZE;
    skb_put_data(skb, data, attrlen);
    return 0;
}
