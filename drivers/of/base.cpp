// The live device tree's roots and the lookups everything else builds on:
// properties of a node, and nodes by path (absolute or through an alias).
#define pr_fmt(fmt) "OF: " fmt

#include "of_private.h"
#include <norix/mutex.h>
#include <norix/kernel.h>
#include <norix/string.h>
#include <norix/errno.h>
#include <norix/of.h>
#include <norix/console.h>
#include <norix/slab.h>
#include <norix/sprintf.h>

struct device_node *of_root;
struct device_node *of_chosen;
struct device_node *of_aliases;
struct device_node *of_stdout;
const char *of_stdout_options;
LIST_HEAD(aliases_lookup);
DEFINE_RAW_SPINLOCK(devtree_lock);
// Serialises readers of the alias list against changes of the tree.
DEFINE_MUTEX(of_mutex);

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

// The child named by the path's next component, with a reference.
struct device_node *__of_find_node_by_path(struct device_node *parent, const char *path)
{
    struct device_node *child;
    size_t len = strcspn(path, "/:");

    if (!len)
        return nullptr;
    __for_each_child_of_node(parent, child) {
        const char *name = kbasename(child->full_name);
        if (strlen(name) == len && !strncmp(path, name, len))
            return of_node_get(child);
    }
    return nullptr;
}

static const char *strchrnul_local(const char *s, int c)
{
    while (*s && *s != c)
        s++;
    return s;
}

// Walks down from `node`, whose reference the walk consumes.
static struct device_node *__of_find_node_by_full_path(struct device_node *node, const char *path)
{
    const char *separator = strchr(path, ':');

    while (node && *path == '/') {
        struct device_node *tmp = node;

        path++;
        node = __of_find_node_by_path(node, path);
        of_node_put(tmp);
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
        return of_node_get(of_root);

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
        np = of_node_get(of_root);
    return __of_find_node_by_full_path(np, path);
}

#define PHANDLE_CACHE_SZ 128
static struct device_node *phandle_cache[PHANDLE_CACHE_SZ];

// The 32-bit golden-ratio hash, top 7 bits.
static u32 of_phandle_cache_hash(phandle handle)
{
    return (u32)(handle * 0x61C88647u) >> 25;
}

static bool __of_node_name_eq_len(const struct device_node *np, const char *name, size_t len)
{
    const char *node_name = kbasename(np->full_name);
    size_t node_len = strchrnul_local(node_name, '@') - node_name;
    return node_len == len && !strncmp(node_name, name, len);
}

bool of_node_name_eq(const struct device_node *np, const char *name)
{
    if (!np || !name)
        return false;
    return __of_node_name_eq_len(np, name, strlen(name));
}

bool of_node_name_prefix(const struct device_node *np, const char *prefix)
{
    if (!np || !prefix)
        return false;
    return !strncmp(kbasename(np->full_name), prefix, strlen(prefix));
}

// A property value equal to a string, within the property's bounds.
static bool prop_str_eq(const struct property *pp, const char *s)
{
    size_t l = strlen(s);
    return pp && pp->length > 0 && (size_t)pp->length >= l + 1 && !memcmp(pp->value, s, l + 1);
}

bool __of_node_is_type(const struct device_node *np, const char *type)
{
    return type && prop_str_eq(__of_find_property(np, "device_type", nullptr), type);
}

bool of_device_is_big_endian(const struct device_node *device)
{
    return of_find_property(device, "big-endian", nullptr) != nullptr;
}

bool __of_device_is_available(const struct device_node *device)
{
    if (!device)
        return false;
    struct property *status = __of_find_property(device, "status", nullptr);
    if (!status || !status->value)
        return true;
    return prop_str_eq(status, "okay") || prop_str_eq(status, "ok");
}

bool of_device_is_available(const struct device_node *device)
{
    guard<raw_spinlock_irqsave> g(&devtree_lock);
    return __of_device_is_available(device);
}

// An earlier compatible string outranks a later one; device type and name
// only break ties between equally placed strings.
int __of_device_is_compatible(const struct device_node *device, const char *compat, const char *type,
                              const char *name)
{
    int score = 0;

    if (!device)
        return 0;
    if (compat && compat[0]) {
        struct property *prop = __of_find_property(device, "compatible", nullptr);
        if (!prop)
            return 0;
        const char *cp = static_cast<const char *>(prop->value);
        const char *end = cp + prop->length;
        for (int index = 0; cp < end; index++) {
            size_t l = strnlen(cp, end - cp);
            if (cp + l >= end)
                break;
            if (of_compat_equal(cp, compat)) {
                score = INT_MAX / 2 - (index << 2);
                break;
            }
            cp += l + 1;
        }
        if (!score)
            return 0;
    }
    if (type && type[0]) {
        if (!__of_node_is_type(device, type))
            return 0;
        score += 2;
    }
    if (name && name[0]) {
        if (!of_node_name_eq(device, name))
            return 0;
        score++;
    }
    return score;
}

int of_device_is_compatible(const struct device_node *device, const char *compat)
{
    guard<raw_spinlock_irqsave> g(&devtree_lock);
    return __of_device_is_compatible(device, compat, nullptr, nullptr);
}

int of_device_compatible_match(const struct device_node *device, const char *const *compat)
{
    int score = 0;

    if (!compat)
        return 0;
    for (; *compat; compat++) {
        int tmp = of_device_is_compatible(device, *compat);
        if (tmp > score)
            score = tmp;
    }
    return score;
}

int of_machine_is_compatible(const char *compat)
{
    return of_root ? of_device_is_compatible(of_root, compat) : 0;
}

static bool of_match_end(const struct of_device_id *m)
{
    return !m->name[0] && !m->type[0] && !m->compatible[0];
}

static const struct of_device_id *__of_match_node(const struct of_device_id *matches,
                                                  const struct device_node *node)
{
    const struct of_device_id *best_match = nullptr;
    int best_score = 0;

    if (!matches)
        return nullptr;
    for (; !of_match_end(matches); matches++) {
        int score = __of_device_is_compatible(node, matches->compatible, matches->type, matches->name);
        if (score > best_score) {
            best_match = matches;
            best_score = score;
        }
    }
    return best_match;
}

const struct of_device_id *of_match_node(const struct of_device_id *matches, const struct device_node *node)
{
    guard<raw_spinlock_irqsave> g(&devtree_lock);
    return __of_match_node(matches, node);
}

struct device_node *of_get_parent(const struct device_node *node)
{
    if (!node)
        return nullptr;
    guard<raw_spinlock_irqsave> g(&devtree_lock);
    return of_node_get(node->parent);
}

struct device_node *of_get_next_parent(struct device_node *node)
{
    if (!node)
        return nullptr;
    guard<raw_spinlock_irqsave> g(&devtree_lock);
    struct device_node *parent = of_node_get(node->parent);
    of_node_put(node);
    return parent;
}

static struct device_node *__of_get_next_child(const struct device_node *node, struct device_node *prev)
{
    if (!node)
        return nullptr;
    struct device_node *next = prev ? prev->sibling : node->child;
    of_node_get(next);
    of_node_put(prev);
    return next;
}

struct device_node *of_get_next_child(const struct device_node *node, struct device_node *prev)
{
    guard<raw_spinlock_irqsave> g(&devtree_lock);
    return __of_get_next_child(node, prev);
}

struct device_node *of_get_next_available_child(const struct device_node *node, struct device_node *prev)
{
    if (!node) {
        of_node_put(prev);
        return nullptr;
    }
    guard<raw_spinlock_irqsave> g(&devtree_lock);
    struct device_node *next = prev ? prev->sibling : node->child;
    for (; next; next = next->sibling) {
        if (__of_device_is_available(next) && of_node_get(next))
            break;
    }
    of_node_put(prev);
    return next;
}

struct device_node *of_get_child_by_name(const struct device_node *node, const char *name)
{
    struct device_node *child;

    for_each_child_of_node(node, child) {
        if (of_node_name_eq(child, name))
            break;
    }
    return child;
}

struct device_node *of_get_compatible_child(const struct device_node *parent, const char *compatible)
{
    struct device_node *child;

    for_each_child_of_node(parent, child) {
        if (of_device_is_compatible(child, compatible))
            break;
    }
    return child;
}

struct device_node *__of_find_all_nodes(struct device_node *prev)
{
    struct device_node *np;

    if (!prev)
        return of_root;
    if (prev->child)
        return prev->child;
    for (np = prev; np->parent && !np->sibling; np = np->parent)
        ;
    return np->sibling;
}

struct device_node *of_find_all_nodes(struct device_node *prev)
{
    guard<raw_spinlock_irqsave> g(&devtree_lock);
    struct device_node *np = of_node_get(__of_find_all_nodes(prev));
    of_node_put(prev);
    return np;
}

// The search starts at the root itself, or after `from`; `from` is dropped.
template <typename Match>
static struct device_node *find_from(struct device_node *from, Match match)
{
    guard<raw_spinlock_irqsave> g(&devtree_lock);
    struct device_node *np = from ? __of_find_all_nodes(from) : of_root;
    for (; np; np = __of_find_all_nodes(np)) {
        if (match(np) && of_node_get(np))
            break;
    }
    of_node_put(from);
    return np;
}

struct device_node *of_find_node_by_name(struct device_node *from, const char *name)
{
    return find_from(from, [&](struct device_node *np) { return of_node_name_eq(np, name); });
}

struct device_node *of_find_node_by_type(struct device_node *from, const char *type)
{
    return find_from(from, [&](struct device_node *np) { return __of_node_is_type(np, type); });
}

struct device_node *of_find_compatible_node(struct device_node *from, const char *type, const char *compatible)
{
    return find_from(from,
                     [&](struct device_node *np) { return __of_device_is_compatible(np, compatible, type, nullptr); });
}

struct device_node *of_find_node_with_property(struct device_node *from, const char *prop_name)
{
    return find_from(from, [&](struct device_node *np) { return __of_find_property(np, prop_name, nullptr); });
}

struct device_node *of_find_matching_node_and_match(struct device_node *from, const struct of_device_id *matches,
                                                    const struct of_device_id **match)
{
    const struct of_device_id *m = nullptr;

    if (match)
        *match = nullptr;
    struct device_node *np = find_from(from, [&](struct device_node *n) {
        m = __of_match_node(matches, n);
        return m != nullptr;
    });
    if (np && match)
        *match = m;
    return np;
}

struct device_node *of_find_node_by_phandle(phandle handle)
{
    struct device_node *np = nullptr;

    if (!handle)
        return nullptr;
    u32 slot = of_phandle_cache_hash(handle);
    guard<raw_spinlock_irqsave> g(&devtree_lock);
    if (phandle_cache[slot] && phandle_cache[slot]->phandle == handle) {
        np = phandle_cache[slot];
    } else {
        for_each_of_allnodes(np) {
            if (np->phandle == handle && !of_node_check_flag(np, OF_DETACHED)) {
                phandle_cache[slot] = np;
                break;
            }
        }
    }
    return of_node_get(np);
}

void __of_phandle_cache_inv_entry(phandle handle)
{
    if (!handle)
        return;
    u32 slot = of_phandle_cache_hash(handle);
    if (phandle_cache[slot] && phandle_cache[slot]->phandle == handle)
        phandle_cache[slot] = nullptr;
}

// Counts come from the nearest ancestor that states them.
static int n_cells(struct device_node *np, const char *name, bool from_parent)
{
    const __be32 *ip;
    int len;

    do {
        if (from_parent && np->parent)
            np = np->parent;
        ip = static_cast<const __be32 *>(of_get_property(np, name, &len));
        if (ip && len >= 4)
            return (int)__builtin_bswap32(*ip);
        from_parent = true;
    } while (np->parent);
    return 1;
}

int of_n_addr_cells(struct device_node *np) { return n_cells(np, "#address-cells", true); }
int of_n_size_cells(struct device_node *np) { return n_cells(np, "#size-cells", true); }
int of_bus_n_addr_cells(struct device_node *np) { return n_cells(np, "#address-cells", false); }
int of_bus_n_size_cells(struct device_node *np) { return n_cells(np, "#size-cells", false); }

int of_phandle_iterator_init(struct of_phandle_iterator *it, const struct device_node *np, const char *list_name,
                             const char *cells_name, int cell_count)
{
    int size;

    memset(it, 0, sizeof(*it));
    // One of the two must say how many argument cells follow a phandle.
    if (!cells_name && cell_count < 0)
        return -EINVAL;
    const __be32 *list = static_cast<const __be32 *>(of_get_property(np, list_name, &size));
    if (!list)
        return -ENOENT;
    it->cells_name = cells_name;
    it->cell_count = cell_count;
    it->parent = np;
    it->list_end = list + size / sizeof(*list);
    it->phandle_end = list;
    it->cur = list;
    return 0;
}

int of_phandle_iterator_next(struct of_phandle_iterator *it)
{
    u32 count = 0;

    if (it->node) {
        of_node_put(it->node);
        it->node = nullptr;
    }
    if (!it->cur || it->phandle_end >= it->list_end)
        return -ENOENT;

    it->cur = it->phandle_end;
    it->phandle = __builtin_bswap32(*it->cur++);
    if (it->phandle) {
        it->node = of_find_node_by_phandle(it->phandle);
        if (it->cells_name) {
            if (!it->node) {
                pr_err("%pOF: could not find phandle %d\n", it->parent, it->phandle);
                goto err;
            }
            if (!of_property_read_u32(it->node, it->cells_name, &count)) {
                // count read from the provider
            } else if (it->cell_count >= 0) {
                count = it->cell_count;
            } else {
                pr_err("%pOF: could not get %s for %pOF\n", it->parent, it->cells_name, it->node);
                goto err;
            }
        } else {
            count = it->cell_count;
        }
        if ((u32)(it->list_end - it->cur) < count) {
            if (it->cells_name)
                pr_err("%pOF: %s = %d found %td\n", it->parent, it->cells_name, count,
                       it->list_end - it->cur);
            else
                pr_err("%pOF: phandle %s needs %d, found %td\n", it->parent,
                       it->node ? it->node->full_name : "<no-node>", count, it->list_end - it->cur);
            goto err;
        }
    }
    it->phandle_end = it->cur + count;
    it->cur_count = count;
    return 0;

err:
    if (it->node) {
        of_node_put(it->node);
        it->node = nullptr;
    }
    return -EINVAL;
}

int of_phandle_iterator_args(struct of_phandle_iterator *it, u32 *args, int size)
{
    int count = it->cur_count;

    if (WARN_ONCE(size < count, "OF: phandle arguments truncated\n"))
        count = size;
    for (int i = 0; i < count; i++)
        args[i] = __builtin_bswap32(*it->cur++);
    return count;
}

int __of_parse_phandle_with_args(const struct device_node *np, const char *list_name, const char *cells_name,
                                 int cell_count, int index, struct of_phandle_args *out_args)
{
    struct of_phandle_iterator it;
    int rc, cur_index = 0;

    if (index < 0)
        return -EINVAL;
    rc = of_phandle_iterator_init(&it, np, list_name, cells_name, cell_count);
    if (rc)
        return rc == -EINVAL ? rc : -ENOENT;
    while ((rc = of_phandle_iterator_next(&it)) == 0) {
        if (cur_index == index) {
            // An empty entry names no provider.
            if (!it.phandle) {
                rc = -ENOENT;
                break;
            }
            if (out_args) {
                int c = of_phandle_iterator_args(&it, out_args->args, MAX_PHANDLE_ARGS);
                out_args->np = it.node;
                out_args->args_count = c;
            } else {
                of_node_put(it.node);
            }
            return 0;
        }
        cur_index++;
    }
    of_node_put(it.node);
    return rc;
}

int of_count_phandle_with_args(const struct device_node *np, const char *list_name, const char *cells_name)
{
    struct of_phandle_iterator it;
    int rc, cur_index = 0;

    if (!cells_name) {
        int size;
        if (!of_get_property(np, list_name, &size))
            return -ENOENT;
        return size / (int)sizeof(phandle);
    }
    rc = of_phandle_iterator_init(&it, np, list_name, cells_name, -1);
    if (rc)
        return rc;
    while ((rc = of_phandle_iterator_next(&it)) == 0)
        cur_index++;
    if (rc != -ENOENT)
        return rc;
    return cur_index;
}

// The alias list is built once at boot and never changes afterwards, so
// reading it needs no lock.
int of_alias_get_id(const struct device_node *np, const char *stem)
{
    struct alias_prop *app;

    list_for_each_entry(app, &aliases_lookup, link) {
        if (strcmp(app->stem, stem) != 0)
            continue;
        if (np == app->np)
            return app->id;
    }
    return -ENODEV;
}

int of_alias_get_highest_id(const char *stem)
{
    struct alias_prop *app;
    int id = -ENODEV;

    list_for_each_entry(app, &aliases_lookup, link) {
        if (strcmp(app->stem, stem) != 0)
            continue;
        if (app->id > id)
            id = app->id;
    }
    return id;
}

// A UART driver adding the stdout node's port offers it as the preferred
// console, unless the command line already chose one.
bool of_console_check(const struct device_node *dn, char *name, int index)
{
    if (!dn || dn != of_stdout || console_set_on_cmdline)
        return false;
    // The options stay in the blob for the kernel's lifetime.
    return !add_preferred_console(name, (short)index, const_cast<char *>(of_stdout_options));
}

// A CPU that failed is gone for good; a merely disabled one still counts.
static bool __of_device_is_fail(const struct device_node *device)
{
    struct property *status = __of_find_property(device, "status", nullptr);

    if (!status || !status->value || status->length <= 0)
        return false;
    const char *s = static_cast<const char *>(status->value);
    return prop_str_eq(status, "fail") || (status->length > 5 && !strncmp(s, "fail-", 5));
}

struct device_node *of_get_next_cpu_node(struct device_node *prev)
{
    struct device_node *next = nullptr;
    struct device_node *cpus = prev ? nullptr : of_find_node_by_path("/cpus");

    guard<raw_spinlock_irqsave> g(&devtree_lock);
    if (prev)
        next = prev->sibling;
    else if (cpus) {
        next = cpus->child;
        of_node_put(cpus);
    }
    for (; next; next = next->sibling) {
        if (__of_device_is_fail(next))
            continue;
        if (!(of_node_name_eq(next, "cpu") || __of_node_is_type(next, "cpu")))
            continue;
        if (of_node_get(next))
            break;
    }
    of_node_put(prev);
    return next;
}

struct device_node *of_find_next_cache_node(const struct device_node *np)
{
    struct device_node *cache_node = of_parse_phandle(np, "l2-cache", 0);

    if (!cache_node)
        cache_node = of_parse_phandle(np, "next-level-cache", 0);
    return cache_node;
}

int of_alias_from_compatible(const struct device_node *node, char *alias, int len)
{
    int cplen;
    const char *compatible = static_cast<const char *>(of_get_property(node, "compatible", &cplen));

    if (!compatible || cplen <= 0 || strnlen(compatible, cplen) >= (size_t)cplen || len <= 0)
        return -ENODEV;
    const char *p = strchr(compatible, ',');
    const char *src = p ? p + 1 : compatible;
    size_t n = min(strlen(src), (size_t)len - 1);
    memcpy(alias, src, n);
    alias[n] = '\0';
    return 0;
}

void of_print_phandle_args(const char *msg, const struct of_phandle_args *args)
{
    printk("%s %pOF", msg, args->np);
    for (int i = 0; i < args->args_count; i++)
        printk(KERN_CONT "%c%08x", i ? ',' : ':', args->args[i]);
    printk(KERN_CONT "\n");
}

int of_map_id(const struct device_node *np, u32 id, const char *map_name, const char *map_mask_name,
              struct device_node **target, u32 *id_out)
{
    u32 map_mask, masked_id;
    int map_len;

    if (!np || !map_name || (!target && !id_out))
        return -EINVAL;
    const __be32 *map = static_cast<const __be32 *>(of_get_property(np, map_name, &map_len));
    if (!map) {
        if (target)
            return -ENODEV;
        // Without a map the id passes through unchanged.
        *id_out = id;
        return 0;
    }
    if (!map_len || map_len % (4 * (int)sizeof(*map))) {
        pr_err("%pOF: Error: Bad %s length: %d\n", np, map_name, map_len);
        return -EINVAL;
    }

    map_mask = 0xffffffff;
    if (map_mask_name)
        of_property_read_u32(np, map_mask_name, &map_mask);
    masked_id = map_mask & id;

    for (; map_len > 0; map_len -= 4 * (int)sizeof(*map), map += 4) {
        u32 id_base = __builtin_bswap32(map[0]);
        u32 phandle = __builtin_bswap32(map[1]);
        u32 out_base = __builtin_bswap32(map[2]);
        u32 id_len = __builtin_bswap32(map[3]);

        if (id_base & ~map_mask) {
            pr_err("%pOF: Invalid %s translation - %s-mask (0x%x) ignores id-base (0x%x)\n", np, map_name,
                   map_name, map_mask, id_base);
            return -EFAULT;
        }
        if (masked_id < id_base || masked_id - id_base >= id_len)
            continue;

        struct device_node *phandle_node = of_find_node_by_phandle(phandle);
        if (!phandle_node)
            return -ENODEV;
        if (target) {
            if (*target)
                of_node_put(phandle_node);
            else
                *target = phandle_node;
            if (*target != phandle_node)
                continue;
        }
        if (id_out)
            *id_out = masked_id - id_base + out_base;
        pr_debug("%pOF: %s, using mask %08x, id-base: %08x, out-base: %08x, length: %08x, id: %08x -> %08x\n",
                 np, map_name, map_mask, id_base, out_base, id_len, id, masked_id - id_base + out_base);
        return 0;
    }

    pr_info("%pOF: no %s translation for id 0x%x on %pOF\n", np, map_name, id, target && *target ? *target : nullptr);
    if (id_out)
        *id_out = id;
    return 0;
}

// Follows nexus maps from the entry's provider to the final one: each map
// translates a child specifier (under a mask) into a parent and its
// specifier, with pass-thru bits taken from the incoming specifier.
int of_parse_phandle_with_args_map(const struct device_node *np, const char *list_name, const char *stem_name,
                                   int index, struct of_phandle_args *out_args)
{
    static const __be32 dummy_mask[MAX_PHANDLE_ARGS] = {
        0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff,
        0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff};
    static const __be32 dummy_pass[MAX_PHANDLE_ARGS] = {};
    struct device_node *cur, *new_np = nullptr;
    const __be32 *map, *mask, *pass;
    __be32 initial_match_array[MAX_PHANDLE_ARGS];
    const __be32 *match_array = initial_match_array;
    int i, ret, map_len, match;
    u32 list_size, new_size;

    if (index < 0)
        return -EINVAL;

    char *cells_name = kasprintf(GFP_KERNEL, "#%s-cells", stem_name);
    char *map_name = kasprintf(GFP_KERNEL, "%s-map", stem_name);
    char *mask_name = kasprintf(GFP_KERNEL, "%s-map-mask", stem_name);
    char *pass_name = kasprintf(GFP_KERNEL, "%s-map-pass-thru", stem_name);
    ret = -ENOMEM;
    if (!cells_name || !map_name || !mask_name || !pass_name)
        goto free;

    ret = __of_parse_phandle_with_args(np, list_name, cells_name, -1, index, out_args);
    if (ret)
        goto free;

    cur = out_args->np;
    ret = of_property_read_u32(cur, cells_name, &list_size);
    if (ret < 0)
        goto put;
    if (list_size > MAX_PHANDLE_ARGS) {
        ret = -EINVAL;
        goto put;
    }
    for (i = 0; i < (int)list_size; i++)
        initial_match_array[i] = __builtin_bswap32(out_args->args[i]);

    ret = -EINVAL;
    while (cur) {
        map = static_cast<const __be32 *>(of_get_property(cur, map_name, &map_len));
        if (!map) {
            ret = 0;
            goto free;
        }
        map_len /= sizeof(u32);

        mask = static_cast<const __be32 *>(of_get_property(cur, mask_name, nullptr));
        if (!mask)
            mask = dummy_mask;
        pass = static_cast<const __be32 *>(of_get_property(cur, pass_name, nullptr));
        if (!pass)
            pass = dummy_pass;

        match = 0;
        while (map_len > (int)(list_size + 1) && !match) {
            match = 1;
            for (i = 0; i < (int)list_size; i++, map_len--)
                match &= !((match_array[i] ^ *map++) & mask[i]);

            of_node_put(new_np);
            new_np = of_find_node_by_phandle(__builtin_bswap32(*map));
            map++;
            map_len--;
            if (!new_np)
                goto put;
            if (!of_device_is_available(new_np))
                match = 0;

            ret = of_property_read_u32(new_np, cells_name, &new_size);
            if (ret)
                goto put;
            if (WARN_ON(new_size > MAX_PHANDLE_ARGS) || map_len < (int)new_size) {
                ret = -EINVAL;
                goto put;
            }
            map += new_size;
            map_len -= new_size;
        }
        if (!match) {
            ret = -EINVAL;
            goto put;
        }

        // The parent specifier as the map writes it, with the pass-thru
        // bits of the incoming specifier.
        match_array = map - new_size;
        for (i = 0; i < (int)new_size; i++) {
            __be32 val = *(map - new_size + i);
            if (i < (int)list_size) {
                val &= ~pass[i];
                val |= __builtin_bswap32(out_args->args[i]) & pass[i];
            }
            out_args->args[i] = __builtin_bswap32(val);
        }
        out_args->args_count = list_size = new_size;
        out_args->np = new_np;
        of_node_put(cur);
        cur = new_np;
        new_np = nullptr;
    }
put:
    of_node_put(cur);
    of_node_put(new_np);
    // No reference is left behind on failure.
    out_args->np = nullptr;
free:
    kfree(mask_name);
    kfree(map_name);
    kfree(cells_name);
    kfree(pass_name);
    return ret;
}
