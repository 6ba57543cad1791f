// Software nodes: firmware nodes the kernel describes itself, a name, a
// parent and a table of typed properties, read through the ordinary
// property calls. Each registered node is a kernel object under
// /sys/kernel/software_nodes, nested as its parents are.
#include "base.h"
#include <norix/property.h>
#include <norix/kobject.h>
#include <norix/sysfs.h>
#include <norix/idr.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/init.h>
#include <norix/err.h>
#include <norix/errno.h>
#include <norix/list.h>
#include <norix/spinlock.h>
#include <norix/bug.h>
#include <norix/kstrtox.h>

struct swnode {
    struct kobject kobj;
    struct fwnode_handle fwnode;
    const struct software_node *node;
    int id;
    struct ida child_ids;
    struct list_head entry;
    struct list_head children;
    struct swnode *parent;
    unsigned int allocated : 1;
    unsigned int managed : 1;
};

// /sys/kernel, from the start-up core.
extern struct kobject *kernel_kobj;

static DEFINE_IDA(swnode_root_ids);
static struct kset *swnode_kset;

#define kobj_to_swnode(_kobj_) container_of(_kobj_, struct swnode, kobj)

static inline struct swnode *to_swnode(const struct fwnode_handle *fwnode)
{
    return is_software_node(fwnode) ? container_of(fwnode, struct swnode, fwnode) : nullptr;
}

static struct swnode *software_node_to_swnode(const struct software_node *node)
{
    struct swnode *swnode = nullptr;
    struct kobject *k;

    if (!node || !swnode_kset)
        return nullptr;
    spin_lock(&swnode_kset->list_lock);
    list_for_each_entry(k, &swnode_kset->list, entry) {
        swnode = kobj_to_swnode(k);
        if (swnode->node == node)
            break;
        swnode = nullptr;
    }
    spin_unlock(&swnode_kset->list_lock);
    return swnode;
}

const struct software_node *to_software_node(const struct fwnode_handle *fwnode)
{
    const struct swnode *swnode = to_swnode(fwnode);
    return swnode ? swnode->node : nullptr;
}

struct fwnode_handle *software_node_fwnode(const struct software_node *node)
{
    struct swnode *swnode = software_node_to_swnode(node);
    return swnode ? &swnode->fwnode : nullptr;
}

// ---- Property tables ----

static const struct property_entry *property_entry_get(const struct property_entry *prop, const char *name)
{
    if (!prop)
        return nullptr;
    for (; prop->name; prop++)
        if (!strcmp(name, prop->name))
            return prop;
    return nullptr;
}

static const void *property_get_pointer(const struct property_entry *prop)
{
    if (!prop->length)
        return nullptr;
    return prop->is_inline ? static_cast<const void *>(&prop->value) : prop->pointer;
}

// The value when it holds at least `length` bytes, else an error pointer.
static const void *property_entry_find(const struct property_entry *props, const char *propname, size_t length)
{
    const struct property_entry *prop = property_entry_get(props, propname);
    if (!prop)
        return ERR_PTR(-EINVAL);
    const void *pointer = property_get_pointer(prop);
    if (!pointer)
        return ERR_PTR(-ENODATA);
    if (length > prop->length)
        return ERR_PTR(-EOVERFLOW);
    return pointer;
}

static int property_entry_count_elems_of_size(const struct property_entry *props, const char *propname,
                                              size_t length)
{
    const struct property_entry *prop = property_entry_get(props, propname);
    if (!prop)
        return -EINVAL;
    return (int)(prop->length / length);
}

static int property_entry_read_int_array(const struct property_entry *props, const char *name,
                                         unsigned int elem_size, void *val, size_t nval)
{
    if (!val)
        return property_entry_count_elems_of_size(props, name, elem_size);
    if (elem_size == 0 || elem_size > 8 || (elem_size & (elem_size - 1)))
        return -ENXIO;
    size_t length = nval * elem_size;
    const void *pointer = property_entry_find(props, name, length);
    if (IS_ERR(pointer))
        return PTR_ERR(pointer);
    memcpy(val, pointer, length);
    return 0;
}

static int property_entry_read_string_array(const struct property_entry *props, const char *propname,
                                            const char **strings, size_t nval)
{
    int array_len = property_entry_count_elems_of_size(props, propname, sizeof(const char *));
    if (array_len < 0)
        return array_len;
    if (!strings)
        return array_len;
    size_t length = (size_t)(nval < (size_t)array_len ? nval : (size_t)array_len) * sizeof(*strings);
    const void *pointer = property_entry_find(props, propname, length);
    if (IS_ERR(pointer))
        return PTR_ERR(pointer);
    memcpy(strings, pointer, length);
    return (int)(length / sizeof(*strings));
}

static void property_entry_free_data(const struct property_entry *p)
{
    const void *pointer = property_get_pointer(p);
    if (p->type == DEV_PROP_STRING) {
        auto *src_str = static_cast<const char *const *>(pointer);
        size_t nval = p->length / sizeof(*src_str);
        for (size_t i = 0; i < nval; i++)
            kfree(src_str[i]);
    }
    if (!p->is_inline)
        kfree(pointer);
    kfree(p->name);
}

static bool property_copy_string_array(const char **dst_ptr, const char *const *src_ptr, size_t nval)
{
    for (size_t i = 0; i < nval; i++) {
        if (!src_ptr[i]) {
            dst_ptr[i] = nullptr;
            continue;
        }
        dst_ptr[i] = kstrdup(src_ptr[i], GFP_KERNEL);
        if (!dst_ptr[i]) {
            while (i--)
                kfree(dst_ptr[i]);
            return false;
        }
    }
    return true;
}

static int property_entry_copy_data(struct property_entry *dst, const struct property_entry *src)
{
    const void *pointer = property_get_pointer(src);
    void *dst_ptr;

    // A property without a value must be inline; a reference never is.
    if (!src->is_inline && !src->length)
        return -ENODATA;
    if (src->type == DEV_PROP_REF && src->is_inline)
        return -EINVAL;

    if (src->length <= sizeof(dst->value)) {
        dst_ptr = &dst->value;
        dst->is_inline = true;
    } else {
        dst_ptr = kmalloc(src->length, GFP_KERNEL);
        if (!dst_ptr)
            return -ENOMEM;
        dst->pointer = dst_ptr;
    }

    if (src->type == DEV_PROP_STRING) {
        if (!property_copy_string_array(static_cast<const char **>(dst_ptr),
                                        static_cast<const char *const *>(pointer), src->length / sizeof(char *))) {
            if (!dst->is_inline)
                kfree(dst->pointer);
            return -ENOMEM;
        }
    } else if (src->length) {
        memcpy(dst_ptr, pointer, src->length);
    }

    dst->length = src->length;
    dst->type = src->type;
    dst->name = kstrdup(src->name, GFP_KERNEL);
    if (!dst->name) {
        property_entry_free_data(dst);
        return -ENOMEM;
    }
    return 0;
}

struct property_entry *property_entries_dup(const struct property_entry *properties)
{
    if (!properties)
        return nullptr;

    size_t n = 0;
    while (properties[n].name)
        n++;
    auto *p = static_cast<struct property_entry *>(kcalloc(n + 1, sizeof(struct property_entry), GFP_KERNEL));
    if (!p)
        return static_cast<struct property_entry *>(ERR_PTR(-ENOMEM));

    for (size_t i = 0; i < n; i++) {
        int ret = property_entry_copy_data(&p[i], &properties[i]);
        if (ret) {
            while (i--)
                property_entry_free_data(&p[i]);
            kfree(p);
            return static_cast<struct property_entry *>(ERR_PTR(ret));
        }
    }
    return p;
}

void property_entries_free(const struct property_entry *properties)
{
    if (!properties)
        return;
    for (const struct property_entry *p = properties; p->name; p++)
        property_entry_free_data(p);
    kfree(properties);
}

// ---- The operations ----

static struct fwnode_handle *software_node_get(struct fwnode_handle *fwnode)
{
    struct swnode *swnode = to_swnode(fwnode);
    kobject_get(&swnode->kobj);
    return &swnode->fwnode;
}

static void software_node_put(struct fwnode_handle *fwnode)
{
    kobject_put(&to_swnode(fwnode)->kobj);
}

static bool software_node_property_present(const struct fwnode_handle *fwnode, const char *propname)
{
    return property_entry_get(to_swnode(fwnode)->node->properties, propname) != nullptr;
}

static int software_node_read_int_array(const struct fwnode_handle *fwnode, const char *propname,
                                        unsigned int elem_size, void *val, size_t nval)
{
    return property_entry_read_int_array(to_swnode(fwnode)->node->properties, propname, elem_size, val, nval);
}

static int software_node_read_string_array(const struct fwnode_handle *fwnode, const char *propname,
                                           const char **val, size_t nval)
{
    return property_entry_read_string_array(to_swnode(fwnode)->node->properties, propname, val, nval);
}

static const char *software_node_get_name(const struct fwnode_handle *fwnode)
{
    return kobject_name(&to_swnode(fwnode)->kobj);
}

static const char *software_node_get_name_prefix(const struct fwnode_handle *fwnode)
{
    struct fwnode_handle *parent = fwnode_get_parent(fwnode);
    if (!parent)
        return "";
    // The prefix of the first ancestor of another kind.
    while (is_software_node(parent))
        parent = fwnode_get_next_parent(parent);
    const char *prefix = fwnode_get_name_prefix(parent);
    fwnode_handle_put(parent);
    return prefix ? prefix : "/";
}

static struct fwnode_handle *software_node_get_parent(const struct fwnode_handle *fwnode)
{
    struct swnode *swnode = to_swnode(fwnode);
    if (!swnode || !swnode->parent)
        return nullptr;
    return fwnode_handle_get(&swnode->parent->fwnode);
}

static struct fwnode_handle *software_node_get_next_child(const struct fwnode_handle *fwnode,
                                                          struct fwnode_handle *child)
{
    struct swnode *p = to_swnode(fwnode);
    struct swnode *c = to_swnode(child);

    if (!p || list_empty(&p->children) || (c && list_is_last(&c->entry, &p->children))) {
        fwnode_handle_put(child);
        return nullptr;
    }
    if (c)
        c = list_next_entry(c, entry);
    else
        c = list_first_entry(&p->children, struct swnode, entry);
    fwnode_handle_put(child);
    return fwnode_handle_get(&c->fwnode);
}

static struct fwnode_handle *software_node_get_named_child_node(const struct fwnode_handle *fwnode,
                                                                const char *childname)
{
    struct swnode *swnode = to_swnode(fwnode);
    struct swnode *child;

    if (!swnode || list_empty(&swnode->children))
        return nullptr;
    list_for_each_entry(child, &swnode->children, entry) {
        if (!strcmp(childname, kobject_name(&child->kobj))) {
            kobject_get(&child->kobj);
            return &child->fwnode;
        }
    }
    return nullptr;
}

static int software_node_get_reference_args(const struct fwnode_handle *fwnode, const char *propname,
                                            const char *nargs_prop, unsigned int nargs, unsigned int index,
                                            struct fwnode_reference_args *args)
{
    struct swnode *swnode = to_swnode(fwnode);
    const struct property_entry *prop = property_entry_get(swnode->node->properties, propname);
    if (!prop)
        return -ENOENT;
    if (prop->type != DEV_PROP_REF || prop->is_inline)
        return -EINVAL;
    if ((index + 1) * sizeof(struct software_node_ref_args) > prop->length)
        return -ENOENT;

    auto *ref_array = static_cast<const struct software_node_ref_args *>(prop->pointer);
    const struct software_node_ref_args *ref = &ref_array[index];
    struct fwnode_handle *refnode = software_node_fwnode(ref->node);
    if (!refnode)
        return -ENOENT;

    if (nargs_prop) {
        u32 nargs_prop_val;
        int error = property_entry_read_int_array(ref->node->properties, nargs_prop, sizeof(u32),
                                                  &nargs_prop_val, 1);
        if (error)
            return error;
        nargs = nargs_prop_val;
    }
    if (nargs > NR_FWNODE_REFERENCE_ARGS)
        return -EINVAL;
    if (!args)
        return 0;

    args->fwnode = software_node_get(refnode);
    args->nargs = nargs;
    for (unsigned int i = 0; i < nargs; i++)
        args->args[i] = ref->args[i];
    return 0;
}

// ---- The graph ----

static struct swnode *swnode_graph_find_next_port(const struct swnode *parent, struct swnode *port)
{
    struct fwnode_handle *old = port ? &port->fwnode : nullptr;
    struct fwnode_handle *child;

    if (!parent)
        return nullptr;
    while ((child = software_node_get_next_child(&parent->fwnode, old))) {
        const char *name = to_swnode(child)->node->name;
        if (name && !strncmp(name, "port@", 5))
            return to_swnode(child);
        old = child;
    }
    return nullptr;
}

static struct fwnode_handle *software_node_graph_get_next_endpoint(const struct fwnode_handle *fwnode,
                                                                   struct fwnode_handle *endpoint)
{
    struct swnode *swnode = to_swnode(fwnode);
    if (!swnode)
        return nullptr;

    // Ports are grouped under "ports" when there is one.
    struct fwnode_handle *ports = software_node_get_named_child_node(fwnode, "ports");
    struct swnode *parent = ports ? to_swnode(ports) : swnode;
    struct swnode *port = endpoint ? to_swnode(software_node_get_parent(endpoint))
                                   : swnode_graph_find_next_port(parent, nullptr);

    // Each step drops the reference on the previous endpoint and port.
    for (; port; port = swnode_graph_find_next_port(parent, port)) {
        endpoint = software_node_get_next_child(&port->fwnode, endpoint);
        if (endpoint) {
            fwnode_handle_put(&port->fwnode);
            break;
        }
    }
    fwnode_handle_put(ports);
    return endpoint;
}

static struct fwnode_handle *software_node_graph_get_remote_endpoint(const struct fwnode_handle *fwnode)
{
    struct swnode *swnode = to_swnode(fwnode);
    const struct property_entry *prop = property_entry_get(swnode->node->properties, "remote-endpoint");
    if (!prop || prop->type != DEV_PROP_REF || prop->is_inline)
        return nullptr;
    auto *ref = static_cast<const struct software_node_ref_args *>(prop->pointer);
    return software_node_get(software_node_fwnode(ref[0].node));
}

static struct fwnode_handle *software_node_graph_get_port_parent(struct fwnode_handle *fwnode)
{
    struct swnode *swnode = to_swnode(fwnode);
    swnode = swnode->parent;
    if (swnode && swnode->node->name && !strcmp(swnode->node->name, "ports"))
        swnode = swnode->parent;
    return swnode ? software_node_get(&swnode->fwnode) : nullptr;
}

static int software_node_graph_parse_endpoint(const struct fwnode_handle *fwnode, struct fwnode_endpoint *endpoint)
{
    struct swnode *swnode = to_swnode(fwnode);
    const char *parent_name = swnode->parent ? swnode->parent->node->name : nullptr;

    if (!parent_name || strlen("port@") >= strlen(parent_name) || strncmp(parent_name, "port@", strlen("port@")))
        return -EINVAL;
    // The port's number is in its name; the endpoint's is its own id.
    int ret = kstrtou32(parent_name + strlen("port@"), 10, &endpoint->port);
    if (ret)
        return ret;
    endpoint->id = (unsigned int)swnode->id;
    endpoint->local_fwnode = fwnode;
    return 0;
}

const struct fwnode_operations software_node_ops = {
    .get = software_node_get,
    .put = software_node_put,
    .property_present = software_node_property_present,
    .property_read_int_array = software_node_read_int_array,
    .property_read_string_array = software_node_read_string_array,
    .get_name = software_node_get_name,
    .get_name_prefix = software_node_get_name_prefix,
    .get_parent = software_node_get_parent,
    .get_next_child_node = software_node_get_next_child,
    .get_named_child_node = software_node_get_named_child_node,
    .get_reference_args = software_node_get_reference_args,
    .graph_get_next_endpoint = software_node_graph_get_next_endpoint,
    .graph_get_remote_endpoint = software_node_graph_get_remote_endpoint,
    .graph_get_port_parent = software_node_graph_get_port_parent,
    .graph_parse_endpoint = software_node_graph_parse_endpoint,
};

// ---- Registration ----

const struct software_node *software_node_find_by_name(const struct software_node *parent, const char *name)
{
    struct swnode *swnode = nullptr;
    struct kobject *k;

    if (!name || !swnode_kset)
        return nullptr;
    spin_lock(&swnode_kset->list_lock);
    list_for_each_entry(k, &swnode_kset->list, entry) {
        swnode = kobj_to_swnode(k);
        if (parent == swnode->node->parent && swnode->node->name && !strcmp(name, swnode->node->name)) {
            kobject_get(&swnode->kobj);
            break;
        }
        swnode = nullptr;
    }
    spin_unlock(&swnode_kset->list_lock);
    return swnode ? swnode->node : nullptr;
}

static void software_node_release(struct kobject *kobj)
{
    struct swnode *swnode = kobj_to_swnode(kobj);

    if (swnode->parent) {
        ida_free(&swnode->parent->child_ids, (unsigned int)swnode->id);
        list_del(&swnode->entry);
    } else {
        ida_free(&swnode_root_ids, (unsigned int)swnode->id);
    }
    if (swnode->allocated) {
        property_entries_free(swnode->node->properties);
        kfree(swnode->node);
    }
    ida_destroy(&swnode->child_ids);
    kfree(swnode);
}

static const struct kobj_type software_node_type = {
    .release = software_node_release,
    .sysfs_ops = &kobj_sysfs_ops,
};

static struct fwnode_handle *swnode_register(const struct software_node *node, struct swnode *parent,
                                             unsigned int allocated)
{
    int ret;

    auto *swnode = static_cast<struct swnode *>(kzalloc(sizeof(struct swnode), GFP_KERNEL));
    if (!swnode)
        return static_cast<struct fwnode_handle *>(ERR_PTR(-ENOMEM));

    ret = ida_alloc(parent ? &parent->child_ids : &swnode_root_ids, GFP_KERNEL);
    if (ret < 0) {
        kfree(swnode);
        return static_cast<struct fwnode_handle *>(ERR_PTR(ret));
    }

    swnode->id = ret;
    swnode->node = node;
    swnode->parent = parent;
    swnode->kobj.kset = swnode_kset;
    fwnode_init(&swnode->fwnode, &software_node_ops);
    ida_init(&swnode->child_ids);
    INIT_LIST_HEAD(&swnode->entry);
    INIT_LIST_HEAD(&swnode->children);

    if (node->name)
        ret = kobject_init_and_add(&swnode->kobj, &software_node_type, parent ? &parent->kobj : nullptr, "%s",
                                   node->name);
    else
        ret = kobject_init_and_add(&swnode->kobj, &software_node_type, parent ? &parent->kobj : nullptr, "node%d",
                                   swnode->id);
    if (ret) {
        // The release gives the id back; the description stays the caller's.
        kobject_put(&swnode->kobj);
        return static_cast<struct fwnode_handle *>(ERR_PTR(ret));
    }

    swnode->allocated = allocated;
    if (parent)
        list_add_tail(&swnode->entry, &parent->children);
    kobject_uevent(&swnode->kobj, KOBJ_ADD);
    return &swnode->fwnode;
}

int software_node_register(const struct software_node *node)
{
    struct swnode *parent = software_node_to_swnode(node->parent);

    if (software_node_to_swnode(node))
        return -EEXIST;
    if (node->parent && !parent)
        return -EINVAL;
    return PTR_ERR_OR_ZERO(swnode_register(node, parent, 0));
}

void software_node_unregister(const struct software_node *node)
{
    struct swnode *swnode = software_node_to_swnode(node);
    if (swnode)
        fwnode_remove_software_node(&swnode->fwnode);
}

int software_node_register_node_group(const struct software_node **node_group)
{
    if (!node_group)
        return 0;
    for (unsigned int i = 0; node_group[i]; i++) {
        int ret = software_node_register(node_group[i]);
        if (ret) {
            software_node_unregister_node_group(node_group);
            return ret;
        }
    }
    return 0;
}

void software_node_unregister_node_group(const struct software_node **node_group)
{
    unsigned int i = 0;
    if (!node_group)
        return;
    while (node_group[i])
        i++;
    while (i--)
        software_node_unregister(node_group[i]);
}

struct fwnode_handle *fwnode_create_software_node(const struct property_entry *properties,
                                                  const struct fwnode_handle *parent)
{
    struct swnode *p;

    if (IS_ERR(parent))
        return const_cast<struct fwnode_handle *>(parent);
    p = to_swnode(parent);
    if (parent && !p)
        return static_cast<struct fwnode_handle *>(ERR_PTR(-EINVAL));

    auto *node = static_cast<struct software_node *>(kzalloc(sizeof(struct software_node), GFP_KERNEL));
    if (!node)
        return static_cast<struct fwnode_handle *>(ERR_PTR(-ENOMEM));
    struct property_entry *props = property_entries_dup(properties);
    if (IS_ERR(props)) {
        kfree(node);
        return static_cast<struct fwnode_handle *>(ERR_CAST(props));
    }
    node->properties = props;
    node->parent = p ? p->node : nullptr;

    struct fwnode_handle *fwnode = swnode_register(node, p, 1);
    if (IS_ERR(fwnode)) {
        property_entries_free(props);
        kfree(node);
    }
    return fwnode;
}

void fwnode_remove_software_node(struct fwnode_handle *fwnode)
{
    struct swnode *swnode = to_swnode(fwnode);
    if (swnode)
        kobject_put(&swnode->kobj);
}

// ---- Devices ----

static struct swnode *dev_to_swnode(struct device *dev)
{
    struct fwnode_handle *fwnode = dev_fwnode(dev);
    if (!fwnode_is_valid(fwnode))
        return nullptr;
    if (is_software_node(fwnode))
        return to_swnode(fwnode);
    return to_swnode(fwnode->secondary);
}

int device_add_software_node(struct device *dev, const struct software_node *node)
{
    struct swnode *swnode;
    int ret;

    // One software node per device.
    if (dev_to_swnode(dev))
        return -EBUSY;

    swnode = software_node_to_swnode(node);
    if (swnode) {
        kobject_get(&swnode->kobj);
    } else {
        ret = software_node_register(node);
        if (ret)
            return ret;
        swnode = software_node_to_swnode(node);
    }

    set_secondary_fwnode(dev, &swnode->fwnode);
    // Registered already: make the links now; otherwise device_add does.
    if (device_is_registered(dev))
        software_node_notify(dev);
    return 0;
}

void device_remove_software_node(struct device *dev)
{
    struct swnode *swnode = dev_to_swnode(dev);
    if (!swnode)
        return;
    if (device_is_registered(dev))
        software_node_notify_remove(dev);
    set_secondary_fwnode(dev, nullptr);
    kobject_put(&swnode->kobj);
}

int device_create_managed_software_node(struct device *dev, const struct property_entry *properties,
                                        const struct software_node *parent)
{
    struct fwnode_handle *p = software_node_fwnode(parent);

    if (parent && !p)
        return -EINVAL;
    struct fwnode_handle *fwnode = fwnode_create_software_node(properties, p);
    if (IS_ERR(fwnode))
        return (int)PTR_ERR(fwnode);

    to_swnode(fwnode)->managed = true;
    set_secondary_fwnode(dev, fwnode);
    if (device_is_registered(dev))
        software_node_notify(dev);
    return 0;
}

int software_node_notify(struct device *dev)
{
    struct swnode *swnode = dev_to_swnode(dev);
    if (!swnode)
        return 0;

    int ret = sysfs_create_link(&dev->kobj, &swnode->kobj, "software_node");
    if (ret)
        return ret;
    ret = sysfs_create_link(&swnode->kobj, &dev->kobj, dev_name(dev));
    if (ret) {
        sysfs_remove_link(&dev->kobj, "software_node");
        return ret;
    }
    kobject_get(&swnode->kobj);
    return 0;
}

int software_node_notify_remove(struct device *dev)
{
    struct swnode *swnode = dev_to_swnode(dev);
    if (!swnode)
        return 0;

    sysfs_remove_link(&swnode->kobj, dev_name(dev));
    sysfs_remove_link(&dev->kobj, "software_node");
    kobject_put(&swnode->kobj);

    // A managed node goes away with its device.
    if (swnode->managed) {
        set_secondary_fwnode(dev, nullptr);
        kobject_put(&swnode->kobj);
    }
    return 0;
}

int __init software_node_init(void)
{
    swnode_kset = kset_create_and_add("software_nodes", nullptr, kernel_kobj);
    if (!swnode_kset)
        return -ENOMEM;
    return 0;
}
postcore_initcall(software_node_init);
