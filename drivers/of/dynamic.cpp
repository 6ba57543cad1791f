// Node references and what the last one does: boot-tree nodes live in the
// boot memory block and stay forever; nodes made at run time own their
// names and properties and are freed once detached.
#define pr_fmt(fmt) "OF: " fmt

#include <norix/of.h>
#include <norix/kernel.h>
#include <norix/printk.h>
#include <norix/slab.h>

struct device_node *of_node_get(struct device_node *node)
{
    if (node)
        kobject_get(&node->kobj);
    return node;
}

void of_node_put(struct device_node *node)
{
    if (node)
        kobject_put(&node->kobj);
}

static void property_list_free(struct property *prop_list)
{
    struct property *prop, *next;

    for (prop = prop_list; prop; prop = next) {
        next = prop->next;
        kfree(prop->name);
        kfree(prop->value);
        kfree(prop);
    }
}

static void of_node_release(struct kobject *kobj)
{
    struct device_node *node = kobj_to_device_node(kobj);

    // Still reachable from the tree: freeing it would leave the tree
    // pointing at freed memory, so it leaks instead.
    if (!of_node_check_flag(node, OF_DETACHED)) {
        pr_err("ERROR: %s() detected bad of_node_put() on %pOF/%s\n", __func__, node->parent, node->full_name);
        dump_stack();
        pr_err("ERROR: next of_node_put() on this node will result in a kobject warning 'refcount_t: underflow; "
               "use-after-free.'\n");
        return;
    }
    if (!of_node_check_flag(node, OF_DYNAMIC))
        return;

    if (of_node_check_flag(node, OF_OVERLAY)) {
        // The changeset that made the node still points at it.
        if (!of_node_check_flag(node, OF_OVERLAY_FREE_CSET)) {
            pr_err("ERROR: memory leak before free overlay changeset,  %pOF\n", node);
            return;
        }
        if (node->properties)
            pr_err("ERROR: %s(), unexpected properties in %pOF\n", __func__, node);
    }
    if (node->child)
        pr_err("ERROR: %s() unexpected children for %pOF/%s\n", __func__, node->parent, node->full_name);

    property_list_free(node->properties);
    property_list_free(node->deadprops);
    fwnode_links_purge(of_fwnode_handle(node));
    kfree(node->full_name);
    kfree(node->data);
    kfree(node);
}

const struct kobj_type of_node_ktype = {
    .release = of_node_release,
};

