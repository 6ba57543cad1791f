// The live device tree's roots and the lookups everything else builds on:
// properties of a node, and nodes by path (absolute or through an alias).
#define pr_fmt(fmt) "OF: " fmt

#include <norix/kernel.h>
#include <norix/string.h>
#include <norix/of.h>

struct device_node *of_root;
struct device_node *of_chosen;
struct device_node *of_aliases;
struct device_node *of_stdout;
const char *of_stdout_options;
LIST_HEAD(aliases_lookup);
DEFINE_RAW_SPINLOCK(devtree_lock);

struct property *__of_find_property(const struct device_node *np, const char *name, int *lenp)
{
    struct property *pp;

    if (!np)
        return nullptr;
    for_each_property_of_node(np, pp) {
        if (!strcmp(pp->name, name)) {
            if (lenp)
                *lenp = pp->length;
            break;
        }
    }
    return pp;
}

struct property *of_find_property(const struct device_node *np, const char *name, int *lenp)
{
    guard<raw_spinlock_irqsave> g(&devtree_lock);
    return __of_find_property(np, name, lenp);
}

const void *__of_get_property(const struct device_node *np, const char *name, int *lenp)
{
    struct property *pp = __of_find_property(np, name, lenp);
    return pp ? pp->value : nullptr;
}

const void *of_get_property(const struct device_node *np, const char *name, int *lenp)
{
    struct property *pp = of_find_property(np, name, lenp);
    return pp ? pp->value : nullptr;
}

// The node's own name is the last component of its full name.
static const char *kbasename(const char *path)
{
    const char *tail = strrchr(path, '/');
    return tail ? tail + 1 : path;
}

struct device_node *__of_find_node_by_path(struct device_node *parent, const char *path)
{
    struct device_node *child;
    size_t len = strcspn(path, "/:");

    if (!len)
        return nullptr;
    __for_each_child_of_node(parent, child) {
        const char *name = kbasename(child->full_name);
        if (strlen(name) == len && !strncmp(path, name, len))
            return child;
    }
    return nullptr;
}

static const char *strchrnul_local(const char *s, int c)
{
    while (*s && *s != c)
        s++;
    return s;
}

static struct device_node *__of_find_node_by_full_path(struct device_node *node, const char *path)
{
    const char *separator = strchr(path, ':');

    while (node && *path == '/') {
        path++;
        node = __of_find_node_by_path(node, path);
        path = strchrnul_local(path, '/');
        // Options after ':' are never part of a name.
        if (separator && separator < path)
            break;
    }
    return node;
}

struct device_node *of_find_node_opts_by_path(const char *path, const char **opts)
{
    struct device_node *np = nullptr;
    struct property *pp;
    const char *separator = strchr(path, ':');

    if (opts)
        *opts = separator ? separator + 1 : nullptr;
    if (!strcmp(path, "/"))
        return of_root;

    if (*path != '/') {
        const char *p = separator ? separator : strchrnul_local(path, '/');
        size_t len = p - path;

        if (!of_aliases)
            return nullptr;
        for_each_property_of_node(of_aliases, pp) {
            if (strlen(pp->name) == len && !strncmp(pp->name, path, len)) {
                // Only a terminated value is a path.
                if (pp->length > 0 && memchr(pp->value, 0, pp->length))
                    np = of_find_node_by_path(static_cast<const char *>(pp->value));
                break;
            }
        }
        if (!np)
            return nullptr;
        path = p;
    }

    guard<raw_spinlock_irqsave> g(&devtree_lock);
    if (!np)
        np = of_root;
    return __of_find_node_by_full_path(np, path);
}
