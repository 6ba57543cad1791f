// Generic netlink: the family registry (ids and multicast groups), the
// operation tables and the dispatch of requests on protocol 16.
#include "genetlink_internal.h"
#include "af_netlink.h"
#include <norix/capability.h>
#include <norix/idr.h>
#include <norix/init.h>
#include <norix/module.h>
#include <norix/mutex.h>
#include <norix/printk.h>
#include <norix/rwsem.h>
#include <norix/slab.h>
#include <norix/rculist.h>

static DEFINE_MUTEX(genl_mutex);
static DECLARE_RWSEM(cb_lock);

void genl_lock(void) { mutex_lock(&genl_mutex); }
void genl_unlock(void) { mutex_unlock(&genl_mutex); }

// The controller's family lookup drops both locks around a module request.
void genl_lock_cb(void) { down_read(&cb_lock); }
void genl_unlock_cb(void) { up_read(&cb_lock); }

static void genl_lock_all(void)
{
    down_write(&cb_lock);
    genl_lock();
}

static void genl_unlock_all(void)
{
    genl_unlock();
    up_write(&cb_lock);
}

void genl_op_lock(const struct genl_family *family)
{
    if (!family->parallel_ops)
        genl_lock();
}

void genl_op_unlock(const struct genl_family *family)
{
    if (!family->parallel_ops)
        genl_unlock();
}

static DEFINE_IDR(genl_fam_idr);

// Groups 0, 1, 16, 17 and 18 are reserved for the controller, the drop
// monitor and the two families with fixed ids.
static unsigned long mc_group_start = 0x3 | (1UL << GENL_ID_CTRL) | (1UL << GENL_ID_VFS_DQUOT) |
                                      (1UL << GENL_ID_PMCRAID);
static unsigned long *mc_groups = &mc_group_start;
static unsigned long mc_groups_longs = 1;

const struct nla_policy genl_policy_reject_all[] = {
    {.type = NLA_REJECT},
    {.type = NLA_REJECT},
};

const struct genl_family *genl_family_find_byid(unsigned int id)
{
    return (const struct genl_family *)idr_find(&genl_fam_idr, id);
}

const struct genl_family *genl_family_find_byname(const char *name)
{
    int id = 0;
    for (const struct genl_family *family; (family = genl_family_next((unsigned int *)&id)); id++)
        if (strcmp(family->name, name) == 0)
            return family;
    return nullptr;
}

struct genl_family *genl_family_next(unsigned int *id)
{
    return (struct genl_family *)idr_get_next(&genl_fam_idr, (int *)id);
}

// ---- Operations ----

static void genl_op_fill_in_reject_policy(const struct genl_family *family, struct genl_ops *op)
{
    if (op->policy || op->cmd < family->resv_start_op)
        return;
    op->policy = genl_policy_reject_all;
    op->maxattr = 1;
}

static void genl_op_from_full(const struct genl_family *family, unsigned int i, struct genl_ops *op)
{
    *op = family->ops[i];
    if (!op->maxattr)
        op->maxattr = family->maxattr;
    if (!op->policy)
        op->policy = family->policy;
    genl_op_fill_in_reject_policy(family, op);
}

static void genl_op_from_small(const struct genl_family *family, unsigned int i, struct genl_ops *op)
{
    memset(op, 0, sizeof(*op));
    op->doit = family->small_ops[i].doit;
    op->dumpit = family->small_ops[i].dumpit;
    op->cmd = family->small_ops[i].cmd;
    op->internal_flags = family->small_ops[i].internal_flags;
    op->flags = family->small_ops[i].flags;
    op->validate = family->small_ops[i].validate;
    op->maxattr = family->maxattr;
    op->policy = family->policy;
    genl_op_fill_in_reject_policy(family, op);
}

static int genl_get_cmd_full_small(u32 cmd, const struct genl_family *family, struct genl_ops *op)
{
    for (unsigned int i = 0; i < family->n_ops; i++)
        if (family->ops[i].cmd == cmd) {
            genl_op_from_full(family, i, op);
            return 0;
        }
    for (unsigned int i = 0; i < family->n_small_ops; i++)
        if (family->small_ops[i].cmd == cmd) {
            genl_op_from_small(family, i, op);
            return 0;
        }
    return -ENOENT;
}

static int genl_cmd_full_to_split(struct genl_split_ops *op, const struct genl_family *family,
                                  const struct genl_ops *full, u8 flags)
{
    if ((flags & GENL_CMD_CAP_DO && !full->doit) || (flags & GENL_CMD_CAP_DUMP && !full->dumpit)) {
        memset(op, 0, sizeof(*op));
        return -ENOENT;
    }
    if (flags & GENL_CMD_CAP_DUMP) {
        op->start = full->start;
        op->dumpit = full->dumpit;
        op->done = full->done;
    } else {
        op->pre_doit = family->pre_doit;
        op->doit = full->doit;
        op->post_doit = family->post_doit;
    }
    if (flags & GENL_CMD_CAP_DUMP && full->validate & GENL_DONT_VALIDATE_DUMP) {
        op->policy = nullptr;
        op->maxattr = 0;
    } else {
        op->policy = full->policy;
        op->maxattr = full->maxattr;
    }
    op->cmd = full->cmd;
    op->internal_flags = full->internal_flags;
    op->flags = full->flags;
    op->validate = full->validate;
    op->flags |= flags;
    return 0;
}

static int genl_get_cmd_split(u32 cmd, u8 flag, const struct genl_family *family, struct genl_split_ops *op)
{
    for (unsigned int i = 0; i < family->n_split_ops; i++)
        if (family->split_ops[i].cmd == cmd && family->split_ops[i].flags & flag) {
            *op = family->split_ops[i];
            return 0;
        }
    return -ENOENT;
}

int genl_get_cmd(u32 cmd, u8 flag, const struct genl_family *family, struct genl_split_ops *op)
{
    struct genl_ops full;
    int err = genl_get_cmd_full_small(cmd, family, &full);
    if (err == -ENOENT) {
        err = genl_get_cmd_split(cmd, flag, family, op);
        if (err)
            memset(op, 0, sizeof(*op));
        return err;
    }
    return genl_cmd_full_to_split(op, family, &full, flag);
}

static void genl_op_from_split(struct genl_op_iter *iter)
{
    const struct genl_family *family = iter->family;
    int i, cnt = 0;
    i = iter->entry_idx - family->n_ops - family->n_small_ops;

    if (family->split_ops[i + cnt].flags & GENL_CMD_CAP_DO) {
        iter->doit = family->split_ops[i + cnt];
        genl_op_fill_in_reject_policy_split(family, &iter->doit);
        cnt++;
    } else {
        memset(&iter->doit, 0, sizeof(iter->doit));
    }
    if (i + cnt < family->n_split_ops && family->split_ops[i + cnt].flags & GENL_CMD_CAP_DUMP &&
        (!cnt || family->split_ops[i + cnt].cmd == iter->doit.cmd)) {
        iter->dumpit = family->split_ops[i + cnt];
        genl_op_fill_in_reject_policy_split(family, &iter->dumpit);
        cnt++;
    } else {
        memset(&iter->dumpit, 0, sizeof(iter->dumpit));
    }
    WARN_ON(!cnt);
    iter->entry_idx += cnt;
}

void genl_op_fill_in_reject_policy_split(const struct genl_family *family, struct genl_split_ops *op)
{
    if (op->policy)
        return;
    op->policy = genl_policy_reject_all;
    op->maxattr = 1;
}

bool genl_op_iter_init(const struct genl_family *family, struct genl_op_iter *iter)
{
    iter->family = family;
    iter->cmd_idx = 0;
    iter->entry_idx = 0;
    iter->flags = 0;
    return iter->family->n_ops + iter->family->n_small_ops + iter->family->n_split_ops;
}

bool genl_op_iter_next(struct genl_op_iter *iter)
{
    const struct genl_family *family = iter->family;
    bool legacy_op = true;
    struct genl_ops op;

    if (iter->entry_idx < family->n_ops) {
        genl_op_from_full(family, iter->entry_idx, &op);
    } else if (iter->entry_idx < family->n_ops + family->n_small_ops) {
        genl_op_from_small(family, iter->entry_idx - family->n_ops, &op);
    } else if (iter->entry_idx < family->n_ops + family->n_small_ops + family->n_split_ops) {
        legacy_op = false;
        genl_op_from_split(iter);
    } else {
        return false;
    }
    iter->cmd_idx++;
    if (legacy_op) {
        iter->entry_idx++;
        genl_cmd_full_to_split(&iter->doit, family, &op, GENL_CMD_CAP_DO);
        genl_cmd_full_to_split(&iter->dumpit, family, &op, GENL_CMD_CAP_DUMP);
    }
    iter->cmd = iter->doit.cmd | iter->dumpit.cmd;
    iter->flags = iter->doit.flags | iter->dumpit.flags;
    return true;
}

static bool genl_split_op_check(const struct genl_split_ops *op)
{
    if (WARN_ON(hweight8(op->flags & (GENL_CMD_CAP_DO | GENL_CMD_CAP_DUMP)) != 1))
        return true;
    return false;
}

static int genl_validate_ops(const struct genl_family *family)
{
    struct genl_op_iter i, j;
    if (WARN_ON(family->n_ops && !family->ops) || WARN_ON(family->n_small_ops && !family->small_ops) ||
        WARN_ON(family->n_split_ops && !family->split_ops))
        return -EINVAL;

    for (genl_op_iter_init(family, &i); genl_op_iter_next(&i);) {
        if (!(i.flags & (GENL_CMD_CAP_DO | GENL_CMD_CAP_DUMP)))
            return -EINVAL;
        if (WARN_ON(i.cmd >= family->resv_start_op && (i.doit.validate || i.dumpit.validate)))
            return -EINVAL;
        genl_op_iter_copy(&j, &i);
        while (genl_op_iter_next(&j)) {
            if (i.cmd == j.cmd)
                return -EINVAL;
        }
    }

    if (family->n_split_ops) {
        if (genl_split_op_check(&family->split_ops[0]))
            return -EINVAL;
    }
    for (unsigned int k = 1; k < family->n_split_ops; k++) {
        const struct genl_split_ops *a = &family->split_ops[k - 1], *b = &family->split_ops[k];
        if (genl_split_op_check(b))
            return -EINVAL;
        if (a->cmd < b->cmd)
            continue;
        // Same command: "do" first, then "dump", with matching flags.
        if (a->internal_flags != b->internal_flags ||
            ((a->flags ^ b->flags) & ~(GENL_CMD_CAP_DO | GENL_CMD_CAP_DUMP))) {
            WARN_ON(1);
            return -EINVAL;
        }
        if ((a->flags & GENL_CMD_CAP_DO) && (b->flags & GENL_CMD_CAP_DUMP))
            continue;
        WARN_ON(1);
        return -EINVAL;
    }
    return 0;
}

// ---- Multicast groups ----

static int genl_allocate_reserve_groups(int n_groups, int *first_id)
{
    unsigned long *new_groups;
    int start = 0;
    int i, id;
    bool fits;

    do {
        if (start == 0)
            id = find_first_zero_bit(mc_groups, mc_groups_longs * BITS_PER_LONG);
        else
            id = find_next_zero_bit(mc_groups, mc_groups_longs * BITS_PER_LONG, start);

        fits = true;
        for (i = id; i < (int)min(id + n_groups, (int)(mc_groups_longs * BITS_PER_LONG)); i++) {
            if (test_bit(i, mc_groups)) {
                start = i;
                fits = false;
                break;
            }
        }

        if (id + n_groups > (int)(mc_groups_longs * BITS_PER_LONG)) {
            unsigned long new_longs = mc_groups_longs + BITS_TO_LONGS(n_groups);
            size_t nlen = new_longs * sizeof(unsigned long);
            if (mc_groups == &mc_group_start) {
                new_groups = (unsigned long *)kzalloc(nlen, GFP_KERNEL);
                if (!new_groups)
                    return -ENOMEM;
                mc_groups = new_groups;
                *mc_groups = mc_group_start;
            } else {
                new_groups = (unsigned long *)krealloc(mc_groups, nlen, GFP_KERNEL);
                if (!new_groups)
                    return -ENOMEM;
                mc_groups = new_groups;
                for (i = 0; i < (int)BITS_TO_LONGS(n_groups); i++)
                    mc_groups[mc_groups_longs + i] = 0;
            }
            mc_groups_longs = new_longs;
        }
    } while (!fits);

    for (i = id; i < id + n_groups; i++)
        set_bit(i, mc_groups);
    *first_id = id;
    return 0;
}

static int genl_validate_assign_mc_groups(struct genl_family *family)
{
    int first_id;
    int n_groups = family->n_mcgrps;
    int err = 0, i;
    bool groups_allocated = false;

    if (!n_groups)
        return 0;
    for (i = 0; i < n_groups; i++) {
        const struct genl_multicast_group *grp = &family->mcgrps[i];
        if (WARN_ON(grp->name[0] == '\0'))
            return -EINVAL;
        if (WARN_ON(!memchr(grp->name, '\0', GENL_NAMSIZ)))
            return -EINVAL;
    }

    if (family == &genl_ctrl) {
        first_id = GENL_ID_CTRL;
        BUG_ON(n_groups != 1);
    } else if (strcmp(family->name, "NET_DM") == 0) {
        first_id = 1;
        BUG_ON(n_groups != 1);
    } else if (family->id == GENL_ID_VFS_DQUOT) {
        first_id = GENL_ID_VFS_DQUOT;
        BUG_ON(n_groups != 1);
    } else if (family->id == GENL_ID_PMCRAID) {
        first_id = GENL_ID_PMCRAID;
        BUG_ON(n_groups != 1);
    } else {
        groups_allocated = true;
        err = genl_allocate_reserve_groups(n_groups, &first_id);
        if (err)
            return err;
    }
    family->mcgrp_offset = first_id;

    // The controller registers before any socket exists.
    if (!init_net.genl_sock)
        return 0;

    if (family->netnsok) {
        struct net *net;
        netlink_table_grab();
        rcu_read_lock();
        list_for_each_entry_rcu(net, &net_namespace_list, list)
        {
            err = __netlink_change_ngroups(net->genl_sock, mc_groups_longs * BITS_PER_LONG);
            if (err)
                break;
        }
        rcu_read_unlock();
        netlink_table_ungrab();
    } else {
        err = netlink_change_ngroups(init_net.genl_sock, mc_groups_longs * BITS_PER_LONG);
    }

    if (groups_allocated && err) {
        for (i = 0; i < family->n_mcgrps; i++)
            clear_bit(family->mcgrp_offset + i, mc_groups);
    }
    return err;
}

static void genl_unregister_mc_groups(const struct genl_family *family)
{
    struct net *net;
    netlink_table_grab();
    rcu_read_lock();
    list_for_each_entry_rcu(net, &net_namespace_list, list)
    {
        for (int i = 0; i < family->n_mcgrps; i++)
            __netlink_clear_multicast_users(net->genl_sock, family->mcgrp_offset + i);
    }
    rcu_read_unlock();
    netlink_table_ungrab();

    for (int i = 0; i < family->n_mcgrps; i++) {
        int grp_id = family->mcgrp_offset + i;
        if (grp_id != 1)
            clear_bit(grp_id, mc_groups);
        genl_ctrl_event(CTRL_CMD_DELMCAST_GRP, family, &family->mcgrps[i], grp_id);
    }
}

// ---- Registration ----

int genl_register_family(struct genl_family *family)
{
    int err, i;
    int start = GENL_START_ALLOC, end = GENL_MAX_ID;

    err = genl_validate_ops(family);
    if (err)
        return err;

    genl_lock_all();
    if (genl_family_find_byname(family->name)) {
        err = -EEXIST;
        goto errout_locked;
    }

    if (family == &genl_ctrl) {
        start = end = GENL_ID_CTRL;
    } else if (strcmp(family->name, "pmcraid") == 0) {
        start = end = GENL_ID_PMCRAID;
    } else if (strcmp(family->name, "VFS_DQUOT") == 0) {
        start = end = GENL_ID_VFS_DQUOT;
    }

    family->id = idr_alloc_cyclic(&genl_fam_idr, family, start, end + 1, GFP_KERNEL);
    if (family->id < 0) {
        err = family->id;
        goto errout_locked;
    }

    err = genl_validate_assign_mc_groups(family);
    if (err)
        goto errout_remove;

    genl_unlock_all();

    genl_ctrl_event(CTRL_CMD_NEWFAMILY, family, nullptr, 0);
    for (i = 0; i < family->n_mcgrps; i++)
        genl_ctrl_event(CTRL_CMD_NEWMCAST_GRP, family, &family->mcgrps[i], family->mcgrp_offset + i);
    return 0;

errout_remove:
    idr_remove(&genl_fam_idr, family->id);
errout_locked:
    genl_unlock_all();
    return err;
}

int genl_unregister_family(const struct genl_family *family)
{
    genl_lock_all();
    if (!genl_family_find_byid(family->id)) {
        genl_unlock_all();
        return -ENOENT;
    }
    genl_unregister_mc_groups(family);
    idr_remove(&genl_fam_idr, family->id);
    up_write(&cb_lock);
    wait_event(genl_sk_destructing_waitq, atomic_read(&genl_sk_destructing_cnt) == 0);
    genl_unlock();
    genl_ctrl_event(CTRL_CMD_DELFAMILY, family, nullptr, 0);
    return 0;
}

void *genlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, const struct genl_family *family, int flags, u8 cmd)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, family->id, GENL_HDRLEN + family->hdrsize, flags);
    if (nlh == nullptr)
        return nullptr;
    struct genlmsghdr *hdr = (struct genlmsghdr *)nlmsg_data(nlh);
    hdr->cmd = cmd;
    hdr->version = family->version;
    hdr->reserved = 0;
    return (char *)hdr + GENL_HDRLEN;
}

// ---- Dispatch ----

static struct genl_dumpit_info *genl_dumpit_info_alloc(void)
{
    return (struct genl_dumpit_info *)kmalloc(sizeof(struct genl_dumpit_info), GFP_KERNEL);
}

static struct nlattr **genl_family_rcv_msg_attrs_parse(const struct genl_family *family, struct nlmsghdr *nlh,
                                                       struct netlink_ext_ack *extack,
                                                       const struct genl_split_ops *ops, int hdrlen,
                                                       enum genl_validate_flags no_strict_flag)
{
    unsigned int validate = (ops->validate & no_strict_flag) ? NL_VALIDATE_LIBERAL : NL_VALIDATE_STRICT;
    struct nlattr **attrbuf;
    int err;

    if (!ops->maxattr)
        return nullptr;
    attrbuf = (struct nlattr **)kmalloc_array(ops->maxattr + 1, sizeof(struct nlattr *), GFP_KERNEL);
    if (!attrbuf)
        return (struct nlattr **)ERR_PTR(-ENOMEM);
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen)) {
        NL_SET_ERR_MSG(extack, "Invalid header length");
        kfree(attrbuf);
        return (struct nlattr **)ERR_PTR(-EINVAL);
    }
    err = __nla_parse(attrbuf, ops->maxattr, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), ops->policy,
                      validate, extack);
    if (err) {
        kfree(attrbuf);
        return (struct nlattr **)ERR_PTR(err);
    }
    return attrbuf;
}

static int genl_start(struct netlink_callback *cb)
{
    struct genl_start_context *ctx = (struct genl_start_context *)cb->data;
    const struct genl_split_ops *ops = ctx->ops;
    struct genl_dumpit_info *info;
    struct nlattr **attrs = nullptr;
    int rc = 0;

    if (ops->validate & GENL_DONT_VALIDATE_DUMP)
        goto no_attrs;
    if (ctx->nlh->nlmsg_len < (u32)nlmsg_msg_size(ctx->hdrlen))
        return -EINVAL;
    attrs = genl_family_rcv_msg_attrs_parse(ctx->family, ctx->nlh, ctx->extack, ops, ctx->hdrlen,
                                            GENL_DONT_VALIDATE_DUMP_STRICT);
    if (IS_ERR(attrs))
        return PTR_ERR(attrs);
no_attrs:
    info = genl_dumpit_info_alloc();
    if (!info) {
        kfree(attrs);
        return -ENOMEM;
    }
    info->op = *ops;
    info->info.family = ctx->family;
    info->info.snd_seq = cb->nlh->nlmsg_seq;
    info->info.snd_portid = NETLINK_CB(cb->skb).portid;
    info->info.nlhdr = cb->nlh;
    info->info.genlhdr = (struct genlmsghdr *)nlmsg_data(cb->nlh);
    info->info.attrs = attrs;
    info->info._net = sock_net(cb->skb->sk);
    info->info.user_ptr[0] = info->info.user_ptr[1] = nullptr;
    info->info.extack = cb->extack;

    cb->data = info;
    if (ops->start) {
        genl_op_lock(ctx->family);
        rc = ops->start(cb);
        genl_op_unlock(ctx->family);
    }
    if (rc) {
        kfree(attrs);
        kfree(info);
        cb->data = nullptr;
    }
    return rc;
}

static int genl_dumpit(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct genl_dumpit_info *dump_info = (struct genl_dumpit_info *)cb->data;
    const struct genl_split_ops *ops = &dump_info->op;
    dump_info->info.extack = cb->extack;
    genl_op_lock(dump_info->info.family);
    int rc = ops->dumpit(skb, cb);
    genl_op_unlock(dump_info->info.family);
    return rc;
}

static int genl_done(struct netlink_callback *cb)
{
    struct genl_dumpit_info *dump_info = (struct genl_dumpit_info *)cb->data;
    const struct genl_split_ops *ops = &dump_info->op;
    int rc = 0;
    dump_info->info.extack = cb->extack;
    if (ops->done) {
        genl_op_lock(dump_info->info.family);
        rc = ops->done(cb);
        genl_op_unlock(dump_info->info.family);
    }
    kfree(dump_info->info.attrs);
    kfree(dump_info);
    return rc;
}

static int genl_family_rcv_msg_dumpit(const struct genl_family *family, struct sk_buff *skb, struct nlmsghdr *nlh,
                                      struct netlink_ext_ack *extack, const struct genl_split_ops *ops, int hdrlen,
                                      struct net *net)
{
    struct genl_start_context ctx = {.family = family, .nlh = nlh, .extack = extack, .ops = ops, .hdrlen = hdrlen};
    struct netlink_dump_control c = {
        .start = genl_start,
        .dump = genl_dumpit,
        .done = genl_done,
        .extack = extack,
        .data = &ctx,
        .module = family->module,
    };
    // The first batch may run at once: do not hold the lock around it.
    genl_op_unlock(family);
    int err = __netlink_dump_start(net->genl_sock, skb, nlh, &c);
    genl_op_lock(family);
    return err;
}

static int genl_family_rcv_msg_doit(const struct genl_family *family, struct sk_buff *skb, struct nlmsghdr *nlh,
                                    struct netlink_ext_ack *extack, const struct genl_split_ops *ops, int hdrlen,
                                    struct net *net)
{
    struct nlattr **attrbuf;
    struct genl_info info;
    int err;

    attrbuf = genl_family_rcv_msg_attrs_parse(family, nlh, extack, ops, hdrlen, GENL_DONT_VALIDATE_STRICT);
    if (IS_ERR(attrbuf))
        return PTR_ERR(attrbuf);

    info.snd_seq = nlh->nlmsg_seq;
    info.snd_portid = NETLINK_CB(skb).portid;
    info.family = family;
    info.nlhdr = nlh;
    info.genlhdr = (struct genlmsghdr *)nlmsg_data(nlh);
    info.attrs = attrbuf;
    info.extack = extack;
    info._net = net;
    memset(&info.user_ptr, 0, sizeof(info.user_ptr));

    if (ops->pre_doit) {
        err = ops->pre_doit(ops, skb, &info);
        if (err)
            goto out;
    }
    err = ops->doit(skb, &info);
    if (ops->post_doit)
        ops->post_doit(ops, skb, &info);
out:
    kfree(attrbuf);
    return err;
}

static int genl_header_check(const struct genl_family *family, struct nlmsghdr *nlh, struct genlmsghdr *hdr,
                             struct netlink_ext_ack *extack)
{
    u16 flags;
    if (hdr->cmd < family->resv_start_op) // older commands keep their loose checks
        return 0;
    if (hdr->reserved) {
        NL_SET_ERR_MSG(extack, "genlmsghdr.reserved field is not 0");
        return -EINVAL;
    }
    flags = nlh->nlmsg_flags;
    if ((flags & NLM_F_DUMP) == NLM_F_DUMP)
        flags &= ~NLM_F_DUMP;
    if (flags & ~(NLM_F_REQUEST | NLM_F_ACK | NLM_F_ECHO)) {
        NL_SET_ERR_MSG(extack, "ambiguous or reserved bits set in nlmsg_flags");
        return -EINVAL;
    }
    return 0;
}

static int genl_family_rcv_msg(const struct genl_family *family, struct sk_buff *skb, struct nlmsghdr *nlh,
                               struct netlink_ext_ack *extack)
{
    struct net *net = sock_net(skb->sk);
    struct genlmsghdr *hdr = (struct genlmsghdr *)nlmsg_data(nlh);
    struct genl_split_ops op;
    int hdrlen;
    u8 flags;

    if (!family->netnsok && !net_eq(net, &init_net))
        return -ENOENT;
    hdrlen = GENL_HDRLEN + family->hdrsize;
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen))
        return -EINVAL;
    if (genl_header_check(family, nlh, hdr, extack))
        return -EINVAL;

    flags = (nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP ? GENL_CMD_CAP_DUMP : GENL_CMD_CAP_DO;
    if (genl_get_cmd(hdr->cmd, flags, family, &op))
        return -EOPNOTSUPP;

    if ((op.flags & GENL_ADMIN_PERM) && !netlink_capable(skb, CAP_NET_ADMIN))
        return -EPERM;
    if ((op.flags & GENL_UNS_ADMIN_PERM) && !netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN))
        return -EPERM;

    if (flags & GENL_CMD_CAP_DUMP)
        return genl_family_rcv_msg_dumpit(family, skb, nlh, extack, &op, hdrlen, net);
    return genl_family_rcv_msg_doit(family, skb, nlh, extack, &op, hdrlen, net);
}

static int genl_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
    const struct genl_family *family = genl_family_find_byid(nlh->nlmsg_type);
    if (family == nullptr)
        return -ENOENT;
    genl_op_lock(family);
    int err = genl_family_rcv_msg(family, skb, nlh, extack);
    genl_op_unlock(family);
    return err;
}

static void genl_rcv(struct sk_buff *skb)
{
    down_read(&cb_lock);
    netlink_rcv_skb(skb, &genl_rcv_msg);
    up_read(&cb_lock);
}

static int genl_bind(struct net *net, int group)
{
    const struct genl_family *family;
    int id = 0;
    int ret = 0;

    down_read(&cb_lock);
    for (; (family = genl_family_next((unsigned int *)&id)); id++) {
        const struct genl_multicast_group *grp;
        int i;
        if (family->n_mcgrps == 0)
            continue;
        i = group - family->mcgrp_offset;
        if (i < 0 || i >= family->n_mcgrps)
            continue;
        grp = &family->mcgrps[i];
        if ((grp->flags & GENL_MCAST_CAP_NET_ADMIN) && !ns_capable(net->user_ns, CAP_NET_ADMIN))
            ret = -EPERM;
        if (grp->cap_sys_admin && !ns_capable(net->user_ns, CAP_SYS_ADMIN))
            ret = -EPERM;
        break;
    }
    up_read(&cb_lock);
    return ret;
}

// ---- Notifications ----

void genl_notify(const struct genl_family *family, struct sk_buff *skb, struct genl_info *info, u32 group,
                 gfp_t flags)
{
    struct net *net = genl_info_net(info);
    struct sock *sk = net->genl_sock;
    if (WARN_ON_ONCE(group >= family->n_mcgrps))
        return;
    group = family->mcgrp_offset + group;
    nlmsg_notify(sk, skb, info->snd_portid, group, nlmsg_report(info->nlhdr), flags);
}

static int genlmsg_mcast(struct sk_buff *skb, u32 portid, unsigned long group, gfp_t flags)
{
    struct sk_buff *tmp;
    struct net *net, *prev = nullptr;
    bool delivered = false;
    int err;

    list_for_each_entry_rcu(net, &net_namespace_list, list)
    {
        if (prev) {
            tmp = skb_clone(skb, flags);
            if (!tmp) {
                err = -ENOMEM;
                goto error;
            }
            err = nlmsg_multicast(prev->genl_sock, tmp, portid, group, flags);
            if (!err)
                delivered = true;
            else if (err != -ESRCH)
                goto error;
        }
        prev = net;
    }
    err = nlmsg_multicast(prev->genl_sock, skb, portid, group, flags);
    if (!err)
        delivered = true;
    else if (err != -ESRCH)
        return err;
    return delivered ? 0 : -ESRCH;
error:
    kfree_skb(skb);
    return err;
}

int genlmsg_multicast_allns(const struct genl_family *family, struct sk_buff *skb, u32 portid, unsigned int group,
                            gfp_t flags)
{
    if (WARN_ON_ONCE(group >= family->n_mcgrps))
        return -EINVAL;
    group = family->mcgrp_offset + group;
    return genlmsg_mcast(skb, portid, group, flags);
}

// ---- Start-up ----

static int genl_pernet_init(struct net *net)
{
    struct netlink_kernel_cfg cfg = {
        .flags = NL_CFG_F_NONROOT_RECV,
        .input = genl_rcv,
        .bind = genl_bind,
    };
    net->genl_sock = netlink_kernel_create(net, NETLINK_GENERIC, &cfg);
    if (!net->genl_sock && net_eq(net, &init_net))
        panic("GENL: Cannot initialize generic netlink\n");
    if (!net->genl_sock)
        return -ENOMEM;
    return 0;
}

static void genl_pernet_exit(struct net *net)
{
    netlink_kernel_release(net->genl_sock);
    net->genl_sock = nullptr;
}

static struct pernet_operations genl_pernet_ops = {
    .init = genl_pernet_init,
    .exit = genl_pernet_exit,
};

static int __init genl_init(void)
{
    int err = genl_register_family(&genl_ctrl);
    if (err < 0)
        goto problem;
    err = register_pernet_subsys(&genl_pernet_ops);
    if (err)
        goto problem;
    return 0;
problem:
    panic("GENL: Cannot register controller: %d\n", err);
}
core_initcall_sync(genl_init);
