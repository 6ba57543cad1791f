// The generic netlink controller ("nlctrl"): family look-up and listing,
// family and group events, and dumps of the families' attribute policies.
#include "genetlink_internal.h"
#include <norix/kmod.h>
#include <norix/module.h>
#include <norix/printk.h>
#include <norix/slab.h>
#include <net/sock.h>

static const struct nla_policy ctrl_policy_family[] = {
    [CTRL_ATTR_FAMILY_ID] = {.type = NLA_U16},
    [CTRL_ATTR_FAMILY_NAME] = {.type = NLA_NUL_STRING, .len = GENL_NAMSIZ - 1},
};

static const struct nla_policy ctrl_policy_policy[] = {
    [CTRL_ATTR_FAMILY_ID] = {.type = NLA_U16},
    [CTRL_ATTR_FAMILY_NAME] = {.type = NLA_NUL_STRING, .len = GENL_NAMSIZ - 1},
    [CTRL_ATTR_OP] = {.type = NLA_U32},
};

static int ctrl_fill_info(const struct genl_family *family, u32 portid, u32 seq, u32 flags, struct sk_buff *skb,
                          u8 cmd)
{
    struct genl_op_iter i;
    void *hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, flags, cmd);
    if (hdr == nullptr)
        return -1;

    if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
        nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, family->id) || nla_put_u32(skb, CTRL_ATTR_VERSION, family->version) ||
        nla_put_u32(skb, CTRL_ATTR_HDRSIZE, family->hdrsize) || nla_put_u32(skb, CTRL_ATTR_MAXATTR, family->maxattr))
        goto nla_put_failure;

    if (genl_op_iter_init(family, &i)) {
        struct nlattr *nla_ops = nla_nest_start_noflag(skb, CTRL_ATTR_OPS);
        if (nla_ops == nullptr)
            goto nla_put_failure;
        while (genl_op_iter_next(&i)) {
            u32 op_flags = i.flags;
            if (i.doit.policy || i.dumpit.policy)
                op_flags |= GENL_CMD_CAP_HASPOL;
            struct nlattr *nest = nla_nest_start_noflag(skb, genl_op_iter_idx(&i));
            if (nest == nullptr)
                goto nla_put_failure;
            if (nla_put_u32(skb, CTRL_ATTR_OP_ID, i.cmd) || nla_put_u32(skb, CTRL_ATTR_OP_FLAGS, op_flags))
                goto nla_put_failure;
            nla_nest_end(skb, nest);
        }
        nla_nest_end(skb, nla_ops);
    }

    if (family->n_mcgrps) {
        struct nlattr *nla_grps = nla_nest_start_noflag(skb, CTRL_ATTR_MCAST_GROUPS);
        if (nla_grps == nullptr)
            goto nla_put_failure;
        for (int g = 0; g < family->n_mcgrps; g++) {
            const struct genl_multicast_group *grp = &family->mcgrps[g];
            struct nlattr *nest = nla_nest_start_noflag(skb, g + 1);
            if (nest == nullptr)
                goto nla_put_failure;
            if (nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, family->mcgrp_offset + g) ||
                nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, grp->name))
                goto nla_put_failure;
            nla_nest_end(skb, nest);
        }
        nla_nest_end(skb, nla_grps);
    }
    genlmsg_end(skb, hdr);
    return 0;

nla_put_failure:
    genlmsg_cancel(skb, hdr);
    return -EMSGSIZE;
}

static int ctrl_fill_mcgrp_info(const struct genl_family *family, const struct genl_multicast_group *grp, int grp_id,
                                u32 portid, u32 seq, u32 flags, struct sk_buff *skb, u8 cmd)
{
    void *hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, flags, cmd);
    if (hdr == nullptr)
        return -1;
    if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) || nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, family->id))
        goto nla_put_failure;
    {
        struct nlattr *nla_grps = nla_nest_start_noflag(skb, CTRL_ATTR_MCAST_GROUPS);
        if (nla_grps == nullptr)
            goto nla_put_failure;
        struct nlattr *nest = nla_nest_start_noflag(skb, 1);
        if (nest == nullptr)
            goto nla_put_failure;
        if (nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, grp_id) ||
            nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, grp->name))
            goto nla_put_failure;
        nla_nest_end(skb, nest);
        nla_nest_end(skb, nla_grps);
    }
    genlmsg_end(skb, hdr);
    return 0;
nla_put_failure:
    genlmsg_cancel(skb, hdr);
    return -EMSGSIZE;
}

static int ctrl_dumpfamily(struct sk_buff *skb, struct netlink_callback *cb)
{
    int n = 0;
    struct net *net = sock_net(skb->sk);
    int fams_to_skip = cb->args[0];
    int id = 0;
    const struct genl_family *rt;

    for (; (rt = genl_family_next((unsigned int *)&id)); id++) {
        if (!rt->netnsok && !net_eq(net, &init_net))
            continue;
        if (n++ < fams_to_skip)
            continue;
        if (ctrl_fill_info(rt, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, skb,
                           CTRL_CMD_NEWFAMILY) < 0) {
            n--;
            break;
        }
    }
    cb->args[0] = n;
    return skb->len;
}

static struct sk_buff *ctrl_build_family_msg(const struct genl_family *family, u32 portid, int seq, u8 cmd)
{
    struct sk_buff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (skb == nullptr)
        return (struct sk_buff *)ERR_PTR(-ENOBUFS);
    int err = ctrl_fill_info(family, portid, seq, 0, skb, cmd);
    if (err < 0) {
        nlmsg_free(skb);
        return (struct sk_buff *)ERR_PTR(err);
    }
    return skb;
}

static struct sk_buff *ctrl_build_mcgrp_msg(const struct genl_family *family, const struct genl_multicast_group *grp,
                                            int grp_id, u32 portid, int seq, u8 cmd)
{
    struct sk_buff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (skb == nullptr)
        return (struct sk_buff *)ERR_PTR(-ENOBUFS);
    int err = ctrl_fill_mcgrp_info(family, grp, grp_id, portid, seq, 0, skb, cmd);
    if (err < 0) {
        nlmsg_free(skb);
        return (struct sk_buff *)ERR_PTR(err);
    }
    return skb;
}

static int ctrl_getfamily(struct sk_buff *skb, struct genl_info *info)
{
    struct sk_buff *msg;
    const struct genl_family *res = nullptr;
    int err = -EINVAL;

    if (info->attrs[CTRL_ATTR_FAMILY_ID]) {
        u16 id = nla_get_u16(info->attrs[CTRL_ATTR_FAMILY_ID]);
        res = genl_family_find_byid(id);
        err = -ENOENT;
    }
    if (info->attrs[CTRL_ATTR_FAMILY_NAME]) {
        char *name = (char *)nla_data(info->attrs[CTRL_ATTR_FAMILY_NAME]);
        res = genl_family_find_byname(name);
        if (res == nullptr) {
            genl_unlock();
            genl_unlock_cb();
            request_module("net-pf-%d-proto-%d-family-%s", PF_NETLINK, NETLINK_GENERIC, name);
            genl_lock_cb();
            genl_lock();
            res = genl_family_find_byname(name);
        }
        err = -ENOENT;
    }
    if (res == nullptr)
        return err;
    if (!res->netnsok && !net_eq(genl_info_net(info), &init_net))
        return -ENOENT;

    msg = ctrl_build_family_msg(res, info->snd_portid, info->snd_seq, CTRL_CMD_NEWFAMILY);
    if (IS_ERR(msg))
        return PTR_ERR(msg);
    return genlmsg_reply(msg, info);
}

int genl_ctrl_event(int event, const struct genl_family *family, const struct genl_multicast_group *grp,
                    int grp_id)
{
    struct sk_buff *msg;

    // Nothing can listen before the first socket exists.
    if (!init_net.genl_sock)
        return 0;

    switch (event) {
    case CTRL_CMD_NEWFAMILY:
    case CTRL_CMD_DELFAMILY:
        WARN_ON(grp);
        msg = ctrl_build_family_msg(family, 0, 0, event);
        break;
    case CTRL_CMD_NEWMCAST_GRP:
    case CTRL_CMD_DELMCAST_GRP:
        BUG_ON(!grp);
        msg = ctrl_build_mcgrp_msg(family, grp, grp_id, 0, 0, event);
        break;
    default:
        return -EINVAL;
    }
    if (IS_ERR(msg))
        return PTR_ERR(msg);

    if (!family->netnsok) {
        genlmsg_multicast_netns(&genl_ctrl, &init_net, msg, 0, 0, GFP_KERNEL);
    } else {
        rcu_read_lock();
        genlmsg_multicast_allns(&genl_ctrl, msg, 0, 0, GFP_ATOMIC);
        rcu_read_unlock();
    }
    return 0;
}

// ---- Policy dumps ----

struct ctrl_dump_policy_ctx {
    struct netlink_policy_dump_state *state;
    const struct genl_family *rt;
    struct genl_op_iter *op_iter;
    u32 op;
    u16 fam_id;
    u8 dump_map : 1, single_op : 1;
};
static_assert(sizeof(struct ctrl_dump_policy_ctx) <= sizeof(((struct netlink_callback *)nullptr)->ctx));


static int ctrl_dumppolicy_start(struct netlink_callback *cb)
{
    const struct genl_dumpit_info *info = genl_dumpit_info(cb);
    struct ctrl_dump_policy_ctx *ctx = (struct ctrl_dump_policy_ctx *)cb->ctx;
    struct nlattr **tb = info->info.attrs;
    const struct genl_family *rt;
    struct genl_op_iter i;
    int err;

    if (!tb[CTRL_ATTR_FAMILY_ID] && !tb[CTRL_ATTR_FAMILY_NAME])
        return -EINVAL;
    if (tb[CTRL_ATTR_FAMILY_ID]) {
        ctx->fam_id = nla_get_u16(tb[CTRL_ATTR_FAMILY_ID]);
    } else {
        rt = genl_family_find_byname((char *)nla_data(tb[CTRL_ATTR_FAMILY_NAME]));
        if (!rt)
            return -ENOENT;
        ctx->fam_id = rt->id;
    }
    rt = genl_family_find_byid(ctx->fam_id);
    if (!rt)
        return -ENOENT;
    ctx->rt = rt;

    if (tb[CTRL_ATTR_OP]) {
        struct genl_split_ops doit, dump;
        ctx->single_op = true;
        ctx->op = nla_get_u32(tb[CTRL_ATTR_OP]);
        if (genl_get_cmd(ctx->op, GENL_CMD_CAP_DO, rt, &doit) && genl_get_cmd(ctx->op, GENL_CMD_CAP_DUMP, rt, &dump)) {
            NL_SET_BAD_ATTR(cb->extack, tb[CTRL_ATTR_OP]);
            return -ENOENT;
        }
        if (doit.policy) {
            err = netlink_policy_dump_add_policy(&ctx->state, doit.policy, doit.maxattr);
            if (err)
                goto err_free_state;
        }
        if (dump.policy) {
            err = netlink_policy_dump_add_policy(&ctx->state, dump.policy, dump.maxattr);
            if (err)
                goto err_free_state;
        }
        if (!ctx->state)
            return -ENODATA;
        ctx->dump_map = 1;
        return 0;
    }

    ctx->op_iter = (struct genl_op_iter *)kmalloc(sizeof(*ctx->op_iter), GFP_KERNEL);
    if (!ctx->op_iter)
        return -ENOMEM;
    genl_op_iter_init(rt, ctx->op_iter);
    ctx->dump_map = genl_op_iter_next(ctx->op_iter);

    for (genl_op_iter_init(rt, &i); genl_op_iter_next(&i);) {
        if (i.doit.policy) {
            err = netlink_policy_dump_add_policy(&ctx->state, i.doit.policy, i.doit.maxattr);
            if (err)
                goto err_free_state;
        }
        if (i.dumpit.policy) {
            err = netlink_policy_dump_add_policy(&ctx->state, i.dumpit.policy, i.dumpit.maxattr);
            if (err)
                goto err_free_state;
        }
    }
    if (!ctx->state) {
        err = -ENODATA;
        goto err_free_op_iter;
    }
    return 0;

err_free_state:
    netlink_policy_dump_free(ctx->state);
    ctx->state = nullptr;
err_free_op_iter:
    kfree(ctx->op_iter);
    ctx->op_iter = nullptr;
    return err;
}

static void *ctrl_dumppolicy_prep(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct ctrl_dump_policy_ctx *ctx = (struct ctrl_dump_policy_ctx *)cb->ctx;
    void *hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &genl_ctrl, NLM_F_MULTI,
                            CTRL_CMD_GETPOLICY);
    if (!hdr)
        return nullptr;
    if (nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, ctx->fam_id)) {
        genlmsg_cancel(skb, hdr);
        return nullptr;
    }
    return hdr;
}

static int ctrl_dumppolicy_put_op(struct sk_buff *skb, struct netlink_callback *cb, struct genl_split_ops *doit,
                                  struct genl_split_ops *dumpit)
{
    struct ctrl_dump_policy_ctx *ctx = (struct ctrl_dump_policy_ctx *)cb->ctx;
    struct nlattr *nest_pol, *nest_op;
    void *hdr;
    int idx;

    if (!doit->policy && !dumpit->policy)
        return 0;
    hdr = ctrl_dumppolicy_prep(skb, cb);
    if (!hdr)
        return -ENOBUFS;
    nest_pol = nla_nest_start(skb, CTRL_ATTR_OP_POLICY);
    if (!nest_pol)
        goto err;
    nest_op = nla_nest_start(skb, doit->cmd | dumpit->cmd);
    if (!nest_op)
        goto err;
    if (doit->policy) {
        idx = netlink_policy_dump_get_policy_idx(ctx->state, doit->policy, doit->maxattr);
        if (nla_put_u32(skb, CTRL_ATTR_POLICY_DO, idx))
            goto err;
    }
    if (dumpit->policy) {
        idx = netlink_policy_dump_get_policy_idx(ctx->state, dumpit->policy, dumpit->maxattr);
        if (nla_put_u32(skb, CTRL_ATTR_POLICY_DUMP, idx))
            goto err;
    }
    nla_nest_end(skb, nest_op);
    nla_nest_end(skb, nest_pol);
    genlmsg_end(skb, hdr);
    return 0;
err:
    genlmsg_cancel(skb, hdr);
    return -ENOBUFS;
}

static int ctrl_dumppolicy(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct ctrl_dump_policy_ctx *ctx = (struct ctrl_dump_policy_ctx *)cb->ctx;
    void *hdr;

    if (ctx->dump_map) {
        if (ctx->single_op) {
            struct genl_split_ops doit, dumpit;
            if (WARN_ON(genl_get_cmd(ctx->op, GENL_CMD_CAP_DO, ctx->rt, &doit) &&
                        genl_get_cmd(ctx->op, GENL_CMD_CAP_DUMP, ctx->rt, &dumpit)))
                return -ENOENT;
            if (ctrl_dumppolicy_put_op(skb, cb, &doit, &dumpit))
                return skb->len;
            ctx->dump_map = 0;
        }
        while (ctx->dump_map) {
            if (ctrl_dumppolicy_put_op(skb, cb, &ctx->op_iter->doit, &ctx->op_iter->dumpit))
                return skb->len;
            ctx->dump_map = genl_op_iter_next(ctx->op_iter);
        }
    }

    while (netlink_policy_dump_loop(ctx->state)) {
        struct nlattr *nest;
        hdr = ctrl_dumppolicy_prep(skb, cb);
        if (!hdr)
            goto nla_put_failure;
        nest = nla_nest_start(skb, CTRL_ATTR_POLICY);
        if (!nest)
            goto nla_put_failure;
        if (netlink_policy_dump_write(skb, ctx->state))
            goto nla_put_failure;
        nla_nest_end(skb, nest);
        genlmsg_end(skb, hdr);
    }
    return skb->len;

nla_put_failure:
    genlmsg_cancel(skb, hdr);
    return skb->len;
}

static int ctrl_dumppolicy_done(struct netlink_callback *cb)
{
    struct ctrl_dump_policy_ctx *ctx = (struct ctrl_dump_policy_ctx *)cb->ctx;
    kfree(ctx->op_iter);
    netlink_policy_dump_free(ctx->state);
    return 0;
}

static const struct genl_split_ops genl_ctrl_ops[] = {
    {
        .doit = ctrl_getfamily,
        .policy = ctrl_policy_family,
        .maxattr = ARRAY_SIZE(ctrl_policy_family) - 1,
        .cmd = CTRL_CMD_GETFAMILY,
        .flags = GENL_CMD_CAP_DO,
        .validate = GENL_DONT_VALIDATE_STRICT,
    },
    {
        .dumpit = ctrl_dumpfamily,
        .policy = ctrl_policy_family,
        .maxattr = ARRAY_SIZE(ctrl_policy_family) - 1,
        .cmd = CTRL_CMD_GETFAMILY,
        .flags = GENL_CMD_CAP_DUMP,
        .validate = GENL_DONT_VALIDATE_DUMP,
    },
    {
        .start = ctrl_dumppolicy_start,
        .dumpit = ctrl_dumppolicy,
        .done = ctrl_dumppolicy_done,
        .policy = ctrl_policy_policy,
        .maxattr = ARRAY_SIZE(ctrl_policy_policy) - 1,
        .cmd = CTRL_CMD_GETPOLICY,
        .flags = GENL_CMD_CAP_DUMP,
    },
};

static const struct genl_multicast_group genl_ctrl_groups[] = {
    {.name = "notify"},
};

struct genl_family genl_ctrl = {
    .hdrsize = 0,
    .name = "nlctrl",
    .version = 0x2,
    .maxattr = 0,
    .netnsok = true,
    .parallel_ops = false,
    .n_ops = 0,
    .n_small_ops = 0,
    .n_split_ops = ARRAY_SIZE(genl_ctrl_ops),
    .n_mcgrps = ARRAY_SIZE(genl_ctrl_groups),
    .resv_start_op = CTRL_CMD_GETPOLICY + 1,
    .split_ops = genl_ctrl_ops,
    .mcgrps = genl_ctrl_groups,
    .id = GENL_ID_CTRL,
};
