// Device names: validity, numbered patterns such as "eth%d", renaming,
// alternative names and aliases, and lookups by name, index and address.
#include <norix/netdevice.h>
#include <norix/net_namespace.h>
#include <norix/rtnetlink.h>
#include <norix/stringhash.h>
#include <norix/rculist.h>
#include <norix/bitmap.h>
#include <norix/sprintf.h>
#include <norix/ctype.h>
#include <norix/slab.h>
#include <norix/rwsem.h>
#include <norix/mutex.h>
#include <norix/printk.h>

struct dev_ifalias {
    struct rcu_head rcuhead;
    char ifalias[];
};

#define IFALIASZ 256
static DECLARE_RWSEM(devnet_rename_sem);
static DEFINE_MUTEX(ifalias_mutex);
extern rwlock_t dev_base_lock;
int netdev_rename_kobject(struct net_device *dev, const char *newname);

static struct hlist_head *dev_name_hash(struct net *net, const char *name)
{
    unsigned int hash = full_name_hash(net, name, strnlen(name, IFNAMSIZ));
    return &net->dev_name_head[(hash * 0x61C88647u) >> (32 - NETDEV_HASHBITS)];
}

struct netdev_name_node *netdev_name_node_alloc(struct net_device *dev, const char *name)
{
    struct netdev_name_node *node = (struct netdev_name_node *)kmalloc(sizeof(*node), GFP_KERNEL);
    if (!node)
        return nullptr;
    INIT_HLIST_NODE(&node->hlist);
    node->dev = dev;
    node->name = name;
    return node;
}

struct netdev_name_node *netdev_name_node_head_alloc(struct net_device *dev)
{
    struct netdev_name_node *node = netdev_name_node_alloc(dev, dev->name);
    if (node)
        INIT_LIST_HEAD(&node->list);
    return node;
}

void netdev_name_node_free(struct netdev_name_node *node) { kfree(node); }

void netdev_name_node_add(struct net *net, struct netdev_name_node *node)
{
    hlist_add_head_rcu(&node->hlist, dev_name_hash(net, node->name));
}

void netdev_name_node_del(struct netdev_name_node *node) { hlist_del_init_rcu(&node->hlist); }

static struct netdev_name_node *netdev_name_node_lookup(struct net *net, const char *name)
{
    struct netdev_name_node *node;
    hlist_for_each_entry(node, dev_name_hash(net, name), hlist)
        if (!strcmp(node->name, name))
            return node;
    return nullptr;
}

static struct netdev_name_node *netdev_name_node_lookup_rcu(struct net *net, const char *name)
{
    struct netdev_name_node *node;
    hlist_for_each_entry_rcu(node, dev_name_hash(net, name), hlist)
        if (!strcmp(node->name, name))
            return node;
    return nullptr;
}

bool netdev_name_in_use(struct net *net, const char *name) { return netdev_name_node_lookup(net, name); }

int netdev_name_node_alt_create(struct net_device *dev, const char *name)
{
    struct net *net = dev_net(dev);
    if (netdev_name_node_lookup(net, name))
        return -EEXIST;
    struct netdev_name_node *node = netdev_name_node_alloc(dev, name);
    if (!node)
        return -ENOMEM;
    netdev_name_node_add(net, node);
    list_add_tail(&node->list, &dev->name_node->list);
    return 0;
}

static void netdev_name_node_alt_free(struct netdev_name_node *node)
{
    list_del(&node->list);
    kfree(node->name);
    netdev_name_node_free(node);
}

int netdev_name_node_alt_destroy(struct net_device *dev, const char *name)
{
    struct net *net = dev_net(dev);
    struct netdev_name_node *node = netdev_name_node_lookup(net, name);
    if (!node)
        return -ENOENT;
    // The primary name, or another device's, is not ours to drop here.
    if (node == dev->name_node || node->dev != dev)
        return -EINVAL;
    netdev_name_node_del(node);
    synchronize_rcu();
    netdev_name_node_alt_free(node);
    return 0;
}

void netdev_name_node_alt_flush(struct net_device *dev)
{
    struct netdev_name_node *name_node, *tmp;
    list_for_each_entry_safe(name_node, tmp, &dev->name_node->list, list)
        netdev_name_node_alt_free(name_node);
}

bool dev_valid_name(const char *name)
{
    if (*name == '\0')
        return false;
    if (strnlen(name, IFNAMSIZ) == IFNAMSIZ)
        return false;
    if (!strcmp(name, ".") || !strcmp(name, ".."))
        return false;
    while (*name) {
        if (*name == '/' || *name == ':' || isspace(*name))
            return false;
        name++;
    }
    return true;
}

#define MAX_NAME_NUMBER 32768

// Mark the number a name takes under the pattern, if formatting the
// number back reproduces the name exactly.
static void mark_name_number(const char *pattern, const char *name, unsigned long *inuse)
{
    char buf[IFNAMSIZ];
    int i;
    if (sscanf(name, pattern, &i) != 1)
        return;
    if (i < 0 || i >= MAX_NAME_NUMBER)
        return;
    snprintf(buf, IFNAMSIZ, pattern, i);
    if (!strncmp(buf, name, IFNAMSIZ))
        __set_bit(i, inuse);
}

int __dev_alloc_name(struct net *net, const char *name, char *res)
{
    const int max_netdevices = MAX_NAME_NUMBER;
    struct net_device *d;
    int i = 0;

    if (!dev_valid_name(name))
        return -EINVAL;
    const char *p = strchr(name, '%');
    if (p) {
        if (p[1] != 'd' || strchr(p + 2, '%'))
            return -EINVAL;
        unsigned long *inuse = bitmap_zalloc(max_netdevices, GFP_ATOMIC);
        if (!inuse)
            return -ENOMEM;
        list_for_each_entry(d, &net->dev_base_head, dev_list) {
            struct netdev_name_node *name_node;
            list_for_each_entry(name_node, &d->name_node->list, list)
                mark_name_number(name, name_node->name, inuse);
            mark_name_number(name, d->name, inuse);
        }
        i = find_first_zero_bit(inuse, max_netdevices);
        bitmap_free(inuse);
    }
    snprintf(res, IFNAMSIZ, name, i);
    if (!netdev_name_in_use(net, res))
        return i;
    // The digits were cut off, or a plain name is taken.
    return -ENFILE;
}

int dev_prep_valid_name(struct net *net, struct net_device *dev, const char *want_name, char *out_name)
{
    if (!dev_valid_name(want_name))
        return -EINVAL;
    if (strchr(want_name, '%')) {
        int ret = __dev_alloc_name(net, want_name, out_name);
        return ret < 0 ? ret : 0;
    }
    if (netdev_name_in_use(net, want_name))
        return -EEXIST;
    if (out_name != want_name)
        strscpy(out_name, want_name, IFNAMSIZ);
    return 0;
}

int dev_alloc_name(struct net_device *dev, const char *name)
{
    char buf[IFNAMSIZ];
    int ret = __dev_alloc_name(dev_net(dev), name, buf);
    if (ret >= 0)
        strscpy(dev->name, buf, IFNAMSIZ);
    return ret;
}

int dev_change_name(struct net_device *dev, const char *newname)
{
    unsigned char old_assign_type;
    char oldname[IFNAMSIZ];
    char newbuf[IFNAMSIZ];
    struct net *net = dev_net(dev);
    bool rolled_back = false;
    int result, err = 0, ret;

    ASSERT_RTNL();
    down_write(&devnet_rename_sem);
    if (!strncmp(newname, dev->name, IFNAMSIZ)) {
        up_write(&devnet_rename_sem);
        return 0;
    }
    memcpy(oldname, dev->name, IFNAMSIZ);
    // A pattern reports the number it used.
    if (strchr(newname, '%'))
        result = __dev_alloc_name(net, newname, newbuf);
    else
        result = dev_prep_valid_name(net, dev, newname, newbuf);
    if (result < 0) {
        up_write(&devnet_rename_sem);
        return result;
    }
    memcpy(dev->name, newbuf, IFNAMSIZ);
    if (oldname[0] && !strchr(oldname, '%'))
        netdev_info(dev, "renamed from %s%s\n", oldname, dev->flags & IFF_UP ? " (while UP)" : "");
    old_assign_type = dev->name_assign_type;
    dev->name_assign_type = NET_NAME_RENAMED;

rollback:
    ret = netdev_rename_kobject(dev, dev->name);
    if (ret) {
        memcpy(dev->name, oldname, IFNAMSIZ);
        dev->name_assign_type = old_assign_type;
        up_write(&devnet_rename_sem);
        return ret;
    }
    up_write(&devnet_rename_sem);

    write_lock(&dev_base_lock);
    netdev_name_node_del(dev->name_node);
    write_unlock(&dev_base_lock);
    synchronize_rcu();
    write_lock(&dev_base_lock);
    netdev_name_node_add(net, dev->name_node);
    write_unlock(&dev_base_lock);

    ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGENAME, dev));
    if (ret) {
        if (!rolled_back) {
            // A listener refused: put the old name back, once.
            rolled_back = true;
            err = ret;
            down_write(&devnet_rename_sem);
            char requested[IFNAMSIZ];
            memcpy(requested, dev->name, IFNAMSIZ);
            memcpy(dev->name, oldname, IFNAMSIZ);
            memcpy(oldname, requested, IFNAMSIZ);
            dev->name_assign_type = old_assign_type;
            old_assign_type = NET_NAME_RENAMED;
            goto rollback;
        }
        netdev_err(dev, "name change rollback failed: %d\n", ret);
    }
    return err ? err : result;
}

struct net_device *__dev_get_by_name(struct net *net, const char *name)
{
    struct netdev_name_node *node = netdev_name_node_lookup(net, name);
    return node ? node->dev : nullptr;
}

struct net_device *dev_get_by_name_rcu(struct net *net, const char *name)
{
    struct netdev_name_node *node = netdev_name_node_lookup_rcu(net, name);
    return node ? node->dev : nullptr;
}

struct net_device *dev_get_by_name(struct net *net, const char *name)
{
    if (!net)
        return nullptr;
    rcu_read_lock();
    struct net_device *dev = dev_get_by_name_rcu(net, name);
    dev_hold(dev);
    rcu_read_unlock();
    return dev;
}

static struct hlist_head *dev_index_hash(struct net *net, int ifindex)
{
    return &net->dev_index_head[ifindex & (NETDEV_HASHENTRIES - 1)];
}

struct net_device *__dev_get_by_index(struct net *net, int ifindex)
{
    struct net_device *dev;
    hlist_for_each_entry(dev, dev_index_hash(net, ifindex), index_hlist)
        if (dev->ifindex == ifindex)
            return dev;
    return nullptr;
}

struct net_device *dev_get_by_index_rcu(struct net *net, int ifindex)
{
    struct net_device *dev;
    hlist_for_each_entry_rcu(dev, dev_index_hash(net, ifindex), index_hlist)
        if (dev->ifindex == ifindex)
            return dev;
    return nullptr;
}

struct net_device *dev_get_by_index(struct net *net, int ifindex)
{
    rcu_read_lock();
    struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
    dev_hold(dev);
    rcu_read_unlock();
    return dev;
}

struct net_device *dev_getbyhwaddr_rcu(struct net *net, unsigned short type, const char *ha)
{
    struct net_device *dev;
    list_for_each_entry_rcu(dev, &net->dev_base_head, dev_list)
        if (dev->type == type && !memcmp(dev->dev_addr, ha, dev->addr_len))
            return dev;
    return nullptr;
}

struct net_device *dev_getfirstbyhwtype(struct net *net, unsigned short type)
{
    struct net_device *dev, *ret = nullptr;
    rcu_read_lock();
    list_for_each_entry_rcu(dev, &net->dev_base_head, dev_list)
        if (dev->type == type) {
            dev_hold(dev);
            ret = dev;
            break;
        }
    rcu_read_unlock();
    return ret;
}

struct net_device *__dev_get_by_flags(struct net *net, unsigned short if_flags, unsigned short mask)
{
    struct net_device *dev;
    ASSERT_RTNL();
    list_for_each_entry(dev, &net->dev_base_head, dev_list)
        if (((dev->flags ^ if_flags) & mask) == 0)
            return dev;
    return nullptr;
}

int netdev_get_name(struct net *net, char *name, int ifindex)
{
    int ret = 0;
    down_read(&devnet_rename_sem);
    rcu_read_lock();
    struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
    if (dev)
        strcpy(name, dev->name);
    else
        ret = -ENODEV;
    rcu_read_unlock();
    up_read(&devnet_rename_sem);
    return ret;
}

int dev_get_iflink(const struct net_device *dev)
{
    if (dev->netdev_ops && dev->netdev_ops->ndo_get_iflink)
        return dev->netdev_ops->ndo_get_iflink(dev);
    return dev->ifindex;
}

static struct dev_ifalias *&dev_ifalias_slot(const struct net_device *dev);

int dev_set_alias(struct net_device *dev, const char *alias, size_t len)
{
    struct dev_ifalias *new_alias = nullptr;
    if (len >= IFALIASZ)
        return -EINVAL;
    if (len) {
        new_alias = (struct dev_ifalias *)kmalloc(sizeof(*new_alias) + len + 1, GFP_KERNEL);
        if (!new_alias)
            return -ENOMEM;
        memcpy(new_alias->ifalias, alias, len);
        new_alias->ifalias[len] = 0;
    }
    mutex_lock(&ifalias_mutex);
    struct dev_ifalias *old = dev_ifalias_slot(dev);
    rcu_assign_pointer(dev_ifalias_slot(dev), new_alias);
    mutex_unlock(&ifalias_mutex);
    if (old)
        kfree_rcu(old, rcuhead);
    return len;
}

int dev_get_alias(const struct net_device *dev, char *name, size_t len)
{
    int ret = 0;
    rcu_read_lock();
    struct dev_ifalias *alias = rcu_dereference(dev_ifalias_slot(dev));
    if (alias)
        ret = snprintf(name, len, "%s", alias->ifalias);
    rcu_read_unlock();
    return ret;
}

static struct dev_ifalias *&dev_ifalias_slot(const struct net_device *dev)
{
    return *(struct dev_ifalias **)&const_cast<struct net_device *>(dev)->ifalias;
}
