// Namespace ids over rtnetlink: assigning an id to a peer namespace,
// asking for one, listing them, and the notifications of changes.
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <norix/net_namespace.h>
#include <norix/init.h>
#include <norix/idr.h>
#include <norix/rcupdate.h>

struct net_fill_args {
    u32 portid;
    u32 seq;
    int flags;
    int cmd;
    int nsid;
    bool add_ref;
    int ref_nsid;
};

static const struct nla_policy rtnl_net_policy[NETNSA_MAX + 1] = {
    [NETNSA_NSID] = {.type = NLA_S32},
    [NETNSA_PID] = {.type = NLA_U32},
    [NETNSA_FD] = {.type = NLA_U32},
    [NETNSA_TARGET_NSID] = {.type = NLA_S32},
};

static int rtnl_net_get_size(void)
{
    return NLMSG_ALIGN(sizeof(struct rtgenmsg)) + nla_total_size(sizeof(s32)) + nla_total_size(sizeof(s32));
}

static int rtnl_net_fill(struct sk_buff *skb, struct net_fill_args *args)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, args->portid, args->seq, args->cmd, sizeof(struct rtgenmsg), args->flags);
    if (!nlh)
        return -EMSGSIZE;
    struct rtgenmsg *rth = (struct rtgenmsg *)nlmsg_data(nlh);
    rth->rtgen_family = AF_UNSPEC;
    if (nla_put_s32(skb, NETNSA_NSID, args->nsid))
        goto nla_put_failure;
    if (args->add_ref && nla_put_s32(skb, NETNSA_CURRENT_NSID, args->ref_nsid))
        goto nla_put_failure;
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

void rtnl_net_notifyid(struct net *net, int cmd, int id, u32 portid, void *nlh_arg, gfp_t gfp)
{
    const struct nlmsghdr *nlh = (const struct nlmsghdr *)nlh_arg;
    struct net_fill_args fillargs = {
        .portid = portid,
        .seq = nlh ? nlh->nlmsg_seq : 0,
        .cmd = cmd,
        .nsid = id,
    };
    int err = -ENOMEM;
    // Nothing can listen before the namespace's socket exists.
    if (!net->rtnl)
        return;
    struct sk_buff *msg = nlmsg_new(rtnl_net_get_size(), gfp);
    if (!msg)
        goto out;
    err = rtnl_net_fill(msg, &fillargs);
    if (err < 0) {
        nlmsg_free(msg);
        goto out;
    }
    rtnl_notify(msg, net, portid, RTNLGRP_NSID, nlh, gfp);
    return;
out:
    rtnl_set_sk_err(net, RTNLGRP_NSID, err);
}

static struct net *rtnl_net_peer(struct nlattr **tb, struct nlattr **nla)
{
    if (tb[NETNSA_PID]) {
        *nla = tb[NETNSA_PID];
        return get_net_ns_by_pid(nla_get_u32(tb[NETNSA_PID]));
    }
    if (tb[NETNSA_FD]) {
        *nla = tb[NETNSA_FD];
        return get_net_ns_by_fd(nla_get_u32(tb[NETNSA_FD]));
    }
    *nla = nullptr;
    return nullptr;
}

static int rtnl_net_newid(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
    struct net *net = sock_net(skb->sk);
    struct nlattr *tb[NETNSA_MAX + 1];
    struct nlattr *nla;
    struct net *peer;
    int nsid, err;

    err = nlmsg_parse_deprecated(nlh, sizeof(struct rtgenmsg), tb, NETNSA_MAX, rtnl_net_policy, extack);
    if (err < 0)
        return err;
    if (!tb[NETNSA_NSID]) {
        NL_SET_ERR_MSG(extack, "nsid is missing");
        return -EINVAL;
    }
    nsid = nla_get_s32(tb[NETNSA_NSID]);

    peer = rtnl_net_peer(tb, &nla);
    if (!nla) {
        NL_SET_ERR_MSG(extack, "Peer netns reference is missing");
        return -EINVAL;
    }
    if (IS_ERR(peer)) {
        NL_SET_BAD_ATTR(extack, nla);
        NL_SET_ERR_MSG(extack, "Peer netns reference is invalid");
        return PTR_ERR(peer);
    }

    spin_lock_bh(&net->nsid_lock);
    if (peernet2id(net, peer) >= 0) {
        spin_unlock_bh(&net->nsid_lock);
        err = -EEXIST;
        NL_SET_BAD_ATTR(extack, nla);
        NL_SET_ERR_MSG(extack, "Peer netns already has a nsid assigned");
        goto out;
    }
    // A requested id must be exactly that one; a negative one takes the lowest free.
    err = idr_alloc(&net->netns_ids, peer, nsid >= 0 ? nsid : 0, nsid >= 0 ? nsid + 1 : 0, GFP_ATOMIC);
    spin_unlock_bh(&net->nsid_lock);
    if (err >= 0) {
        rtnl_net_notifyid(net, RTM_NEWNSID, err, NETLINK_CB(skb).portid, nlh, GFP_KERNEL);
        err = 0;
    } else if (err == -ENOSPC && nsid >= 0) {
        err = -EEXIST;
        NL_SET_BAD_ATTR(extack, tb[NETNSA_NSID]);
        NL_SET_ERR_MSG(extack, "The specified nsid is already used");
    }
out:
    put_net(peer);
    return err;
}

static int rtnl_net_valid_getid_req(struct sk_buff *skb, const struct nlmsghdr *nlh, struct nlattr **tb,
                                    struct netlink_ext_ack *extack)
{
    if (!netlink_strict_get_check(skb))
        return nlmsg_parse_deprecated(nlh, sizeof(struct rtgenmsg), tb, NETNSA_MAX, rtnl_net_policy, extack);
    int err = nlmsg_parse_deprecated_strict(nlh, sizeof(struct rtgenmsg), tb, NETNSA_MAX, rtnl_net_policy, extack);
    if (err)
        return err;
    for (int i = 0; i <= NETNSA_MAX; i++) {
        if (!tb[i])
            continue;
        switch (i) {
        case NETNSA_PID:
        case NETNSA_FD:
        case NETNSA_NSID:
        case NETNSA_TARGET_NSID:
            break;
        default:
            NL_SET_ERR_MSG(extack, "Unsupported attribute in peer netns getid request");
            return -EINVAL;
        }
    }
    return 0;
}

static int rtnl_net_getid(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
    struct net *net = sock_net(skb->sk);
    struct nlattr *tb[NETNSA_MAX + 1];
    struct net_fill_args fillargs = {
        .portid = NETLINK_CB(skb).portid,
        .seq = nlh->nlmsg_seq,
        .cmd = RTM_NEWNSID,
    };
    struct net *peer, *target = net;
    struct nlattr *nla;
    struct sk_buff *msg;
    int err;

    err = rtnl_net_valid_getid_req(skb, nlh, tb, extack);
    if (err < 0)
        return err;
    peer = rtnl_net_peer(tb, &nla);
    if (!nla && tb[NETNSA_NSID]) {
        nla = tb[NETNSA_NSID];
        peer = get_net_ns_by_id(net, nla_get_s32(tb[NETNSA_NSID]));
        if (!peer)
            peer = (struct net *)ERR_PTR(-ENOENT);
    }
    if (!nla) {
        NL_SET_ERR_MSG(extack, "Peer netns reference is missing");
        return -EINVAL;
    }
    if (IS_ERR(peer)) {
        NL_SET_BAD_ATTR(extack, nla);
        NL_SET_ERR_MSG(extack, "Peer netns reference is invalid");
        return PTR_ERR(peer);
    }

    if (tb[NETNSA_TARGET_NSID]) {
        int id = nla_get_s32(tb[NETNSA_TARGET_NSID]);
        target = rtnl_get_net_ns_capable(NETLINK_CB(skb).sk, id);
        if (IS_ERR(target)) {
            NL_SET_BAD_ATTR(extack, tb[NETNSA_TARGET_NSID]);
            NL_SET_ERR_MSG(extack, "Target netns reference is invalid");
            err = PTR_ERR(target);
            goto out;
        }
        fillargs.add_ref = true;
        fillargs.ref_nsid = peernet2id(net, peer);
    }

    msg = nlmsg_new(rtnl_net_get_size(), GFP_KERNEL);
    if (!msg) {
        err = -ENOMEM;
        goto out;
    }
    fillargs.nsid = peernet2id(target, peer);
    err = rtnl_net_fill(msg, &fillargs);
    if (err < 0) {
        nlmsg_free(msg);
        goto out;
    }
    err = rtnl_unicast(msg, net, NETLINK_CB(skb).portid);
out:
    if (fillargs.add_ref && !IS_ERR(target))
        put_net(target);
    put_net(peer);
    return err;
}

struct rtnl_net_dump_cb {
    struct net *tgt_net;
    struct net *ref_net;
    struct sk_buff *skb;
    struct net_fill_args fillargs;
    int idx;
    int s_idx;
};

static int rtnl_net_dumpid_one(int id, void *peer, void *data)
{
    struct rtnl_net_dump_cb *net_cb = (struct rtnl_net_dump_cb *)data;
    if (net_cb->idx < net_cb->s_idx)
        goto cont;
    net_cb->fillargs.nsid = id;
    if (net_cb->fillargs.add_ref)
        net_cb->fillargs.ref_nsid = peernet2id(net_cb->ref_net, (struct net *)peer);
    if (rtnl_net_fill(net_cb->skb, &net_cb->fillargs) < 0)
        return -EMSGSIZE;
cont:
    net_cb->idx++;
    return 0;
}

static int rtnl_net_dumpid(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct rtnl_net_dump_cb net_cb = {
        .tgt_net = sock_net(skb->sk),
        .skb = skb,
        .fillargs =
            {
                .portid = NETLINK_CB(cb->skb).portid,
                .seq = cb->nlh->nlmsg_seq,
                .flags = NLM_F_MULTI,
                .cmd = RTM_NEWNSID,
            },
        .idx = 0,
        .s_idx = (int)cb->args[0],
    };
    int err = 0;

    if (cb->strict_check) {
        struct nlattr *tb[NETNSA_MAX + 1];
        err = nlmsg_parse_deprecated_strict(cb->nlh, sizeof(struct rtgenmsg), tb, NETNSA_MAX, rtnl_net_policy,
                                            cb->extack);
        if (err < 0)
            return err;
        for (int i = 0; i <= NETNSA_MAX; i++) {
            if (!tb[i])
                continue;
            if (i == NETNSA_TARGET_NSID) {
                struct net *net = rtnl_get_net_ns_capable(skb->sk, nla_get_s32(tb[i]));
                if (IS_ERR(net)) {
                    NL_SET_BAD_ATTR(cb->extack, tb[i]);
                    NL_SET_ERR_MSG(cb->extack, "Invalid target network namespace id");
                    return PTR_ERR(net);
                }
                net_cb.fillargs.add_ref = true;
                net_cb.ref_net = net_cb.tgt_net;
                net_cb.tgt_net = net;
            } else {
                NL_SET_BAD_ATTR(cb->extack, tb[i]);
                NL_SET_ERR_MSG(cb->extack, "Unsupported attribute in dump request");
                return -EINVAL;
            }
        }
    }

    rcu_read_lock();
    idr_for_each(&net_cb.tgt_net->netns_ids, rtnl_net_dumpid_one, &net_cb);
    rcu_read_unlock();
    cb->args[0] = net_cb.idx;
    if (net_cb.fillargs.add_ref)
        put_net(net_cb.tgt_net);
    return skb->len;
}

void rtnl_net_register(void)
{
    rtnl_register(PF_UNSPEC, RTM_NEWNSID, rtnl_net_newid, nullptr, RTNL_FLAG_DOIT_UNLOCKED);
    rtnl_register(PF_UNSPEC, RTM_GETNSID, rtnl_net_getid, rtnl_net_dumpid, RTNL_FLAG_DOIT_UNLOCKED);
}
