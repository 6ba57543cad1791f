// The request loop of kernel sockets, acknowledgements with extended
// errors, dumps produced in receive-buffer-sized batches, and events.
#include "af_netlink.h"
#include <norix/module.h>
#include <norix/printk.h>
#include <norix/slab.h>

struct nlmsghdr *__nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int len, int flags)
{
    int size = nlmsg_msg_size(len);
    struct nlmsghdr *nlh = (struct nlmsghdr *)skb_put(skb, NLMSG_ALIGN(size));
    nlh->nlmsg_type = type;
    nlh->nlmsg_len = size;
    nlh->nlmsg_flags = flags;
    nlh->nlmsg_pid = portid;
    nlh->nlmsg_seq = seq;
    if (!__builtin_constant_p(size) || NLMSG_ALIGN(size) - size != 0)
        memset((char *)nlmsg_data(nlh) + len, 0, NLMSG_ALIGN(size) - size);
    return nlh;
}

static size_t netlink_ack_tlv_len(struct netlink_sock *nlk, int err, const struct netlink_ext_ack *extack)
{
    size_t tlvlen;
    if (!extack || !test_bit(NETLINK_F_EXT_ACK, &nlk->flags))
        return 0;
    tlvlen = 0;
    if (extack->_msg)
        tlvlen += nla_total_size(strlen(extack->_msg) + 1);
    if (extack->cookie_len)
        tlvlen += nla_total_size(extack->cookie_len);
    // Offsets and missing attributes describe failures only.
    if (!err)
        return tlvlen;
    if (extack->bad_attr)
        tlvlen += nla_total_size(sizeof(u32));
    if (extack->policy)
        tlvlen += netlink_policy_dump_attr_size_estimate(extack->policy);
    if (extack->miss_type)
        tlvlen += nla_total_size(sizeof(u32));
    if (extack->miss_nest)
        tlvlen += nla_total_size(sizeof(u32));
    return tlvlen;
}

static void netlink_ack_tlv_fill(struct sk_buff *in_skb, struct sk_buff *skb, const struct nlmsghdr *nlh, int err,
                                 const struct netlink_ext_ack *extack)
{
    if (extack->_msg)
        WARN_ON(nla_put_string(skb, NLMSGERR_ATTR_MSG, extack->_msg));
    if (extack->cookie_len)
        WARN_ON(nla_put(skb, NLMSGERR_ATTR_COOKIE, extack->cookie_len, extack->cookie));
    if (!err)
        return;
    const u8 *start = (const u8 *)nlh, *end = in_skb->data + in_skb->len;
    if (extack->bad_attr && !WARN_ON((const u8 *)extack->bad_attr < start || (const u8 *)extack->bad_attr >= end))
        WARN_ON(nla_put_u32(skb, NLMSGERR_ATTR_OFFS, (const u8 *)extack->bad_attr - start));
    if (extack->policy)
        netlink_policy_dump_write_attr(skb, extack->policy, NLMSGERR_ATTR_POLICY);
    if (extack->miss_type)
        WARN_ON(nla_put_u32(skb, NLMSGERR_ATTR_MISS_TYPE, extack->miss_type));
    if (extack->miss_nest && !WARN_ON((const u8 *)extack->miss_nest < start || (const u8 *)extack->miss_nest > end))
        WARN_ON(nla_put_u32(skb, NLMSGERR_ATTR_MISS_NEST, (const u8 *)extack->miss_nest - start));
}

void netlink_ack(struct sk_buff *in_skb, struct nlmsghdr *nlh, int err, const struct netlink_ext_ack *extack)
{
    struct sk_buff *skb;
    struct nlmsghdr *rep;
    struct nlmsgerr *errmsg;
    size_t payload = sizeof(*errmsg);
    struct netlink_sock *nlk = nlk_sk(NETLINK_CB(in_skb).sk);
    unsigned int flags = 0;
    size_t tlvlen;

    // A success, or a requester that asked for it, gets no copy of the request.
    if (err && !test_bit(NETLINK_F_CAP_ACK, &nlk->flags))
        payload += nlmsg_len(nlh);
    else
        flags |= NLM_F_CAPPED;

    tlvlen = netlink_ack_tlv_len(nlk, err, extack);
    if (tlvlen)
        flags |= NLM_F_ACK_TLVS;

    skb = nlmsg_new(payload + tlvlen, GFP_KERNEL);
    if (!skb)
        goto err_skb;
    rep = nlmsg_put(skb, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, NLMSG_ERROR, payload, flags);
    if (!rep)
        goto err_bad_put;
    errmsg = (struct nlmsgerr *)nlmsg_data(rep);
    errmsg->error = err;
    memcpy(&errmsg->msg, nlh, payload > sizeof(*errmsg) ? nlh->nlmsg_len : sizeof(*nlh));
    if (tlvlen)
        netlink_ack_tlv_fill(in_skb, skb, nlh, err, extack);
    nlmsg_end(skb, rep);
    nlmsg_unicast(in_skb->sk, skb, NETLINK_CB(in_skb).portid);
    return;

err_bad_put:
    nlmsg_free(skb);
err_skb:
    WRITE_ONCE(NETLINK_CB(in_skb).sk->sk_err, ENOBUFS);
    sk_error_report(NETLINK_CB(in_skb).sk);
}

int netlink_rcv_skb(struct sk_buff *skb, int (*cb)(struct sk_buff *, struct nlmsghdr *, struct netlink_ext_ack *))
{
    struct netlink_ext_ack extack;
    struct nlmsghdr *nlh;
    int err;

    while (skb->len >= (unsigned int)nlmsg_total_size(0)) {
        int msglen;
        memset(&extack, 0, sizeof(extack));
        nlh = nlmsg_hdr(skb);
        err = 0;
        if (nlh->nlmsg_len < NLMSG_HDRLEN || skb->len < nlh->nlmsg_len)
            return 0;
        // Control messages and replies are never handed to the protocol.
        if (!(nlh->nlmsg_flags & NLM_F_REQUEST))
            goto ack;
        if (nlh->nlmsg_type < NLMSG_MIN_TYPE)
            goto ack;
        err = cb(skb, nlh, &extack);
        // A started dump answers with its own end message instead.
        if (err == -EINTR)
            goto skip;
    ack:
        if (nlh->nlmsg_flags & NLM_F_ACK || err)
            netlink_ack(skb, nlh, err, &extack);
    skip:
        msglen = NLMSG_ALIGN(nlh->nlmsg_len);
        if (msglen > (int)skb->len)
            msglen = skb->len;
        skb_pull(skb, msglen);
    }
    return 0;
}

static int netlink_dump_done(struct netlink_sock *nlk, struct sk_buff *skb, struct netlink_callback *cb,
                             struct netlink_ext_ack *extack)
{
    struct nlmsghdr *nlh;
    nlh = nlmsg_put_answer(skb, cb, NLMSG_DONE, sizeof(nlk->dump_done_errno), NLM_F_MULTI | cb->answer_flags);
    if (WARN_ON(!nlh))
        return -ENOBUFS;
    nl_dump_check_consistent(cb, nlh);
    memcpy(nlmsg_data(nlh), &nlk->dump_done_errno, sizeof(nlk->dump_done_errno));
    if (extack->_msg && test_bit(NETLINK_F_EXT_ACK, &nlk->flags)) {
        nlh->nlmsg_flags |= NLM_F_ACK_TLVS;
        if (!nla_put_string(skb, NLMSGERR_ATTR_MSG, extack->_msg))
            nlmsg_end(skb, nlh);
    }
    return 0;
}

int netlink_dump(struct sock *sk, bool lock_taken)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    struct netlink_ext_ack extack = {};
    struct netlink_callback *cb;
    struct sk_buff *skb = nullptr;
    size_t max_recvmsg_len;
    struct module *module;
    int err = -ENOBUFS;
    int alloc_min_size;
    int alloc_size;

    if (!lock_taken)
        mutex_lock(nlk->cb_mutex);
    if (!nlk->cb_running) {
        err = -EINVAL;
        goto errout_skb;
    }
    if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf)
        goto errout_skb;

    // Try the reader's larger buffer quietly; fall back to one page.
    cb = &nlk->cb;
    alloc_min_size = max_t(int, cb->min_dump_alloc, NLMSG_GOODSIZE);
    max_recvmsg_len = READ_ONCE(nlk->max_recvmsg_len);
    if (alloc_min_size < (int)max_recvmsg_len) {
        alloc_size = max_recvmsg_len;
        skb = alloc_skb(alloc_size, (GFP_KERNEL & ~__GFP_DIRECT_RECLAIM) | __GFP_NOWARN | __GFP_NORETRY);
    }
    if (!skb) {
        alloc_size = alloc_min_size;
        skb = alloc_skb(alloc_size, GFP_KERNEL);
    }
    if (!skb)
        goto errout_skb;

    // The allocator may round up: use exactly the chosen size.
    skb_reserve(skb, skb_tailroom(skb) - alloc_size);
    skb_reset_network_header(skb);
    skb_reset_mac_header(skb);
    netlink_skb_set_owner_r(skb, sk);

    if (nlk->dump_done_errno > 0) {
        cb->extack = &extack;
        nlk->dump_done_errno = cb->dump(skb, cb);
        cb->extack = nullptr;
    }

    if (nlk->dump_done_errno > 0 || skb_tailroom(skb) < nlmsg_total_size(sizeof(nlk->dump_done_errno))) {
        mutex_unlock(nlk->cb_mutex);
        if (sk_filter(sk, skb))
            kfree_skb(skb);
        else
            __netlink_sendskb(sk, skb);
        return 0;
    }

    if (netlink_dump_done(nlk, skb, cb, &extack))
        goto errout_skb;

    if (sk_filter(sk, skb))
        kfree_skb(skb);
    else
        __netlink_sendskb(sk, skb);

    if (cb->done)
        cb->done(cb);
    WRITE_ONCE(nlk->cb_running, false);
    module = cb->module;
    skb = cb->skb;
    mutex_unlock(nlk->cb_mutex);
    module_put(module);
    consume_skb(skb);
    return 0;

errout_skb:
    mutex_unlock(nlk->cb_mutex);
    kfree_skb(skb);
    return err;
}

int __netlink_dump_start(struct sock *ssk, struct sk_buff *skb, const struct nlmsghdr *nlh,
                         struct netlink_dump_control *control)
{
    struct netlink_sock *nlk, *nlk2;
    struct netlink_callback *cb;
    struct sock *sk;
    int ret;

    refcount_inc(&skb->users);
    sk = netlink_lookup(sock_net(ssk), ssk->sk_protocol, NETLINK_CB(skb).portid);
    if (sk == nullptr) {
        ret = -ECONNREFUSED;
        goto error_free;
    }
    nlk = nlk_sk(sk);
    mutex_lock(nlk->cb_mutex);
    if (nlk->cb_running) {
        ret = -EBUSY;
        goto error_unlock;
    }
    if (!try_module_get(control->module)) {
        ret = -EPROTONOSUPPORT;
        goto error_unlock;
    }

    cb = &nlk->cb;
    memset(cb, 0, sizeof(*cb));
    cb->dump = control->dump;
    cb->done = control->done;
    cb->nlh = nlh;
    cb->data = control->data;
    cb->module = control->module;
    cb->min_dump_alloc = control->min_dump_alloc;
    cb->skb = skb;
    nlk2 = nlk_sk(NETLINK_CB(skb).sk);
    cb->strict_check = test_bit(NETLINK_F_STRICT_CHK, &nlk2->flags);

    if (control->start) {
        cb->extack = control->extack;
        ret = control->start(cb);
        cb->extack = nullptr;
        if (ret)
            goto error_put;
    }

    WRITE_ONCE(nlk->cb_running, true);
    nlk->dump_done_errno = INT_MAX;
    // netlink_dump releases the mutex.
    ret = netlink_dump(sk, true);
    sock_put(sk);
    if (ret)
        return ret;
    // The end-of-dump message answers the request: no acknowledgement.
    return -EINTR;

error_put:
    module_put(control->module);
error_unlock:
    sock_put(sk);
    mutex_unlock(nlk->cb_mutex);
error_free:
    kfree_skb(skb);
    return ret;
}

int nlmsg_notify(struct sock *sk, struct sk_buff *skb, u32 portid, unsigned int group, int report, gfp_t flags)
{
    int err = 0;
    if (group) {
        int exclude_portid = 0;
        if (report) {
            refcount_inc(&skb->users);
            exclude_portid = portid;
        }
        err = nlmsg_multicast(sk, skb, exclude_portid, group, flags);
        if (err == -ESRCH)
            err = 0;
    }
    if (report) {
        int err2 = nlmsg_unicast(sk, skb, portid);
        if (!err)
            err = err2;
    }
    return err;
}
