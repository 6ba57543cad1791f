// Uevents on the wire: one kernel netlink socket (protocol 15) per network
// namespace, the broadcast of each event to group 1, and re-broadcast of
// events sent by privileged user space.
#include <norix/kobject.h>
#include <norix/capability.h>
#include <norix/init.h>
#include <norix/mutex.h>
#include <norix/net_namespace.h>
#include <norix/printk.h>
#include <norix/slab.h>
#include <norix/sprintf.h>
#include <net/netlink.h>
#include <net/sock.h>

extern struct mutex uevent_sock_mutex;
extern u64 uevent_seqnum;

#define UEVENT_MSG_MAX 2048

struct uevent_sock {
    struct list_head list;
    struct sock *sk;
};

static LIST_HEAD(uevent_sock_list);

static struct sk_buff *alloc_uevent_skb(struct kobj_uevent_env *env, const char *action_string,
                                        const char *devpath)
{
    size_t len = strlen(action_string) + strlen(devpath) + 2;
    struct sk_buff *skb = alloc_skb(len + env->buflen, GFP_KERNEL);
    if (!skb)
        return nullptr;
    // The header "action@path" and its NUL, then every variable with its NUL.
    char *scratch = (char *)skb_put(skb, len);
    sprintf(scratch, "%s@%s", action_string, devpath);
    skb_put_data(skb, env->buf, env->buflen);
    NETLINK_CB(skb).dst_group = 1;
    NETLINK_CB(skb).creds.uid = GLOBAL_ROOT_UID;
    NETLINK_CB(skb).creds.gid = GLOBAL_ROOT_GID;
    return skb;
}

// An object in a network namespace (a network device) is announced there only.
static int uevent_net_broadcast_tagged(struct sock *usk, struct kobj_uevent_env *env, const char *action_string,
                                       const char *devpath)
{
    struct sk_buff *skb = alloc_uevent_skb(env, action_string, devpath);
    if (!skb)
        return -ENOMEM;
    int ret = netlink_broadcast(usk, skb, 0, 1, GFP_KERNEL);
    if (ret == -ENOBUFS || ret == -ESRCH)
        ret = 0;
    return ret;
}

// Called with uevent_sock_mutex held.
int kobject_uevent_net_broadcast(struct kobject *kobj, struct kobj_uevent_env *env, const char *action_string,
                                 const char *devpath)
{
    struct sk_buff *skb = nullptr;
    struct uevent_sock *ue_sk;
    int retval = 0;

    const struct kobj_ns_type_operations *ops = kobj_ns_ops(kobj);
    if (!ops && kobj->kset) {
        struct kobject *ksobj = &kobj->kset->kobj;
        if (ksobj->parent != nullptr)
            ops = kobj_ns_ops(ksobj->parent);
    }
    if (ops && ops->netlink_ns && kobj->ktype->namespace_ && ops->type == KOBJ_NS_TYPE_NET) {
        const struct net *net = (const struct net *)kobj->ktype->namespace_(kobj);
        if (net && net->uevent_sock)
            return uevent_net_broadcast_tagged(net->uevent_sock, env, action_string, devpath);
    }

    list_for_each_entry(ue_sk, &uevent_sock_list, list)
    {
        struct sock *uevent_sock = ue_sk->sk;
        if (!netlink_has_listeners(uevent_sock, 1))
            continue;
        if (!skb) {
            retval = -ENOMEM;
            skb = alloc_uevent_skb(env, action_string, devpath);
            if (!skb)
                continue;
        }
        retval = netlink_broadcast(uevent_sock, skb_get(skb), 0, 1, GFP_KERNEL);
        // A full listener or none at all is not the sender's failure.
        if (retval == -ENOBUFS || retval == -ESRCH)
            retval = 0;
    }
    consume_skb(skb);
    return retval;
}

static int uevent_net_broadcast(struct sock *usk, struct sk_buff *skb, struct netlink_ext_ack *extack)
{
    char buf[32];
    int ret;
    int len = snprintf(buf, sizeof(buf), "SEQNUM=%llu", (unsigned long long)++uevent_seqnum);
    if (len + 1 + skb->len > UEVENT_MSG_MAX) {
        NL_SET_ERR_MSG(extack, "uevent message too big");
        return -EINVAL;
    }
    struct sk_buff *skbc = skb_copy_expand(skb, 0, len + 1, GFP_KERNEL);
    if (!skbc)
        return -ENOMEM;
    skb_put_data(skbc, buf, len + 1);
    skb_pull(skbc, NLMSG_HDRLEN);
    memset(&NETLINK_CB(skbc), 0, sizeof(NETLINK_CB(skbc)));
    NETLINK_CB(skbc).portid = 0;
    NETLINK_CB(skbc).dst_group = 1;
    ret = netlink_broadcast(usk, skbc, 0, 1, GFP_KERNEL);
    if (ret == -ENOBUFS || ret == -ESRCH)
        ret = 0;
    return ret;
}

static int uevent_net_rcv_skb(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
    struct net *net;
    int ret;
    if (!nlmsg_data(nlh) || nlmsg_len(nlh) <= 0)
        return -EINVAL;
    net = sock_net(NETLINK_CB(skb).sk);
    if (!netlink_ns_capable(skb, net->user_ns, CAP_SYS_ADMIN)) {
        NL_SET_ERR_MSG(extack, "missing CAP_SYS_ADMIN capability");
        return -EPERM;
    }
    mutex_lock(&uevent_sock_mutex);
    ret = uevent_net_broadcast(net->uevent_sock, skb, extack);
    mutex_unlock(&uevent_sock_mutex);
    return ret;
}

static void uevent_net_rcv(struct sk_buff *skb) { netlink_rcv_skb(skb, &uevent_net_rcv_skb); }

static struct uevent_sock *uevent_of(struct net *net)
{
    struct uevent_sock *ue_sk;
    list_for_each_entry(ue_sk, &uevent_sock_list, list) if (ue_sk->sk == net->uevent_sock) return ue_sk;
    return nullptr;
}

static int uevent_net_init(struct net *net)
{
    struct uevent_sock *ue_sk;
    struct netlink_kernel_cfg cfg = {
        .groups = 1,
        .flags = NL_CFG_F_NONROOT_RECV,
        .input = uevent_net_rcv,
    };

    ue_sk = (struct uevent_sock *)kzalloc(sizeof(*ue_sk), GFP_KERNEL);
    if (!ue_sk)
        return -ENOMEM;
    ue_sk->sk = netlink_kernel_create(net, NETLINK_KOBJECT_UEVENT, &cfg);
    if (!ue_sk->sk) {
        pr_err("kobject_uevent: unable to create netlink socket!\n");
        kfree(ue_sk);
        return -ENODEV;
    }
    net->uevent_sock = ue_sk->sk;
    // Namespaces owned by other user namespaces hear only tagged events:
    // only the listed sockets need their record.
    if (net->user_ns == &init_user_ns) {
        mutex_lock(&uevent_sock_mutex);
        list_add_tail(&ue_sk->list, &uevent_sock_list);
        mutex_unlock(&uevent_sock_mutex);
    } else {
        kfree(ue_sk);
    }
    return 0;
}

static void uevent_net_exit(struct net *net)
{
    mutex_lock(&uevent_sock_mutex);
    struct uevent_sock *ue_sk = uevent_of(net);
    if (ue_sk)
        list_del(&ue_sk->list);
    mutex_unlock(&uevent_sock_mutex);
    netlink_kernel_release(net->uevent_sock);
    net->uevent_sock = nullptr;
    kfree(ue_sk);
}

static struct pernet_operations uevent_net_ops = {
    .init = uevent_net_init,
    .exit = uevent_net_exit,
};

static int __init kobject_uevent_init(void) { return register_pernet_subsys(&uevent_net_ops); }
postcore_initcall(kobject_uevent_init);
