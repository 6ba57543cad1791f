// Unflattening: the blob becomes the live tree, one device_node per node
// with its properties, in a single block sized by a first dry-run pass.
// Property values are not copied: they point into the blob, which stays.
#define pr_fmt(fmt) "OF: fdt: " fmt

#include <norix/kernel.h>
#include <norix/string.h>
#include <norix/errno.h>
#include <norix/kstrtox.h>
#include <norix/of.h>
#include <norix/of_fdt.h>
#include <norix/memblock.h>
#include <norix/slab.h>
#include <norix/mutex.h>
#include <libfdt.h>

// Nodes this deep below the blob's root are dropped.
#define FDT_MAX_DEPTH 64
#define FDT_END_MARKER 0xdeadbeefu

// Positions are plain numbers during the dry run, where no block exists.
static void *unflatten_dt_alloc(uintptr_t *mem, size_t size, size_t align)
{
    uintptr_t res = (*mem + align - 1) & ~(uintptr_t)(align - 1);

    *mem = res + size;
    return reinterpret_cast<void *>(res);
}

static void populate_properties(const void *blob, int offset, uintptr_t *mem, struct device_node *np,
                                const char *nodename, bool dryrun)
{
    struct property **pprev = dryrun ? nullptr : &np->properties;
    bool has_name = false;

    for (int cur = fdt_first_property_offset(blob, offset); cur >= 0; cur = fdt_next_property_offset(blob, cur)) {
        const char *pname;
        int sz;
        const void *val = fdt_getprop_by_offset(blob, cur, &pname, &sz);

        if (!val) {
            pr_warn("Cannot locate property at 0x%x\n", cur);
            continue;
        }
        if (!pname) {
            pr_warn("Cannot find property name at 0x%x\n", cur);
            continue;
        }
        if (!strcmp(pname, "name"))
            has_name = true;
        auto *pp = static_cast<struct property *>(
            unflatten_dt_alloc(mem, sizeof(struct property), __alignof__(struct device_node)));
        if (dryrun)
            continue;

        // A handle shorter than one cell names nothing.
        if (sz >= 4) {
            u32 h = fdt32_to_cpu(*static_cast<const fdt32_t *>(val));
            if ((!strcmp(pname, "phandle") || !strcmp(pname, "norix,phandle")) && !np->phandle)
                np->phandle = h;
            if (!strcmp(pname, "ibm,phandle"))
                np->phandle = h;
        }
        pp->name = const_cast<char *>(pname);
        pp->length = sz;
        pp->value = const_cast<void *>(val);
        *pprev = pp;
        pprev = &pp->next;
    }

    // Without a "name" property the node's own name stands in for it,
    // without its unit address.
    if (!has_name) {
        const char *p = nodename, *ps = p, *pa = nullptr;
        for (; *p; p++) {
            if (*p == '@')
                pa = p;
            else if (*p == '/')
                ps = p + 1;
        }
        if (!pa || pa < ps)
            pa = p;
        int len = (int)(pa - ps) + 1;
        auto *pp = static_cast<struct property *>(
            unflatten_dt_alloc(mem, sizeof(struct property) + len, __alignof__(struct device_node)));
        if (!dryrun) {
            pp->name = const_cast<char *>("name");
            pp->length = len;
            pp->value = pp + 1;
            memcpy(pp->value, ps, len - 1);
            static_cast<char *>(pp->value)[len - 1] = '\0';
            *pprev = pp;
            pr_debug("fixed up name for %s -> %s\n", nodename, static_cast<char *>(pp->value));
        }
    }
}

static int populate_node(const void *blob, int offset, uintptr_t *mem, struct device_node *dad,
                         struct device_node **pnp, bool dryrun)
{
    int len;
    const char *pathp = fdt_get_name(blob, offset, &len);

    if (!pathp) {
        *pnp = nullptr;
        return len;
    }
    len++;
    auto *np = static_cast<struct device_node *>(
        unflatten_dt_alloc(mem, sizeof(struct device_node) + len, __alignof__(struct device_node)));
    if (!dryrun) {
        char *fn = reinterpret_cast<char *>(np) + sizeof(*np);
        of_node_init(np);
        memcpy(fn, pathp, len);
        np->full_name = fn;
        if (dad) {
            np->parent = dad;
            np->sibling = dad->child;
            dad->child = np;
        }
    }
    populate_properties(blob, offset, mem, np, pathp, dryrun);
    if (!dryrun) {
        np->name = static_cast<const char *>(__of_get_property(np, "name", nullptr));
        if (!np->name)
            np->name = "<NULL>";
    }
    *pnp = np;
    return 0;
}

// Children were prepended while building; put every list back in blob order.
static void reverse_nodes(struct device_node *parent)
{
    struct device_node *child, *next;

    for (child = parent->child; child; child = child->sibling)
        reverse_nodes(child);
    child = parent->child;
    parent->child = nullptr;
    while (child) {
        next = child->sibling;
        child->sibling = parent->child;
        parent->child = child;
        child = next;
    }
}

static int unflatten_dt_nodes(const void *blob, void *mem, struct device_node *dad, struct device_node **nodepp)
{
    struct device_node *nps[FDT_MAX_DEPTH] = {};
    struct device_node *first = nullptr;
    const uintptr_t base = reinterpret_cast<uintptr_t>(mem);
    uintptr_t pos = base;
    const bool dryrun = !mem;
    int offset, depth = 0, initial_depth = 0;
    static bool warned_depth;

    if (nodepp)
        *nodepp = nullptr;
    // Below a parent, the blob's top-level nodes are its children.
    if (dad)
        depth = initial_depth = 1;
    nps[depth] = dad;

    for (offset = 0; offset >= 0 && depth >= initial_depth; offset = fdt_next_node(blob, offset, &depth)) {
        if (depth >= FDT_MAX_DEPTH - 1) {
            if (!warned_depth) {
                warned_depth = true;
                WARN(1, "OF: fdt: nodes nested deeper than %d levels dropped\n", FDT_MAX_DEPTH - 2);
            }
            continue;
        }
        int ret = populate_node(blob, offset, &pos, nps[depth], &nps[depth + 1], dryrun);
        if (ret < 0)
            return ret;
        if (!dryrun && !first)
            first = nps[depth + 1];
    }
    if (offset < 0 && offset != -FDT_ERR_NOTFOUND) {
        pr_err("Error %d processing FDT\n", offset);
        return -EINVAL;
    }
    if (nodepp)
        *nodepp = first;
    // Below a parent only the blob's root is new there: the parent's other
    // children, and their subtrees, keep the order they had.
    if (first)
        reverse_nodes(first);
    return (int)(pos - base);
}

void *__unflatten_device_tree(const void *blob, struct device_node *dad, struct device_node **mynodes,
                              void *(*dt_alloc)(u64 size, u64 align), bool detached)
{
    *mynodes = nullptr;
    if (!blob) {
        pr_debug("No device tree pointer\n");
        return nullptr;
    }
    pr_debug("magic: %08x\n", fdt_magic(blob));
    pr_debug("size: %08x\n", fdt_totalsize(blob));
    pr_debug("version: %08x\n", fdt_version(blob));
    if (fdt_check_header(blob)) {
        pr_err("Invalid device tree blob header\n");
        return nullptr;
    }

    int size = unflatten_dt_nodes(blob, nullptr, dad, nullptr);
    if (size <= 0)
        return nullptr;
    size = ALIGN(size, 4);
    pr_debug("  size is %d, allocating...\n", size);

    void *mem = dt_alloc(size + 4, __alignof__(struct device_node));
    if (!mem)
        return nullptr;
    memset(mem, 0, size);
    fdt32_t *marker = reinterpret_cast<fdt32_t *>(static_cast<char *>(mem) + size);
    *marker = cpu_to_fdt32(FDT_END_MARKER);

    int ret = unflatten_dt_nodes(blob, mem, dad, mynodes);
    if (fdt32_to_cpu(*marker) != FDT_END_MARKER)
        pr_warn("End of tree marker overwritten: %08x\n", fdt32_to_cpu(*marker));
    if (ret <= 0)
        return nullptr;
    if (detached && *mynodes) {
        of_node_set_flag(*mynodes, OF_DETACHED);
        pr_debug("unflattened tree is detached\n");
    }
    return mem;
}

static void *kernel_tree_alloc(u64 size, u64 align)
{
    return kzalloc(size, GFP_KERNEL);
}

static DEFINE_MUTEX(of_fdt_unflatten_mutex);

// A tree of its own from another blob, for the run-time users of blobs:
// its root is detached and it shares nothing with the live tree. The nodes
// point into `blob`, which must outlive them; the caller frees the
// returned block with kfree.
void *of_fdt_unflatten_tree(const unsigned long *blob, struct device_node *dad, struct device_node **mynodes)
{
    guard<struct mutex> g(&of_fdt_unflatten_mutex);
    return __unflatten_device_tree(blob, dad, mynodes, &kernel_tree_alloc, true);
}

static void *__init early_init_dt_alloc_memory_arch(u64 size, u64 align)
{
    void *ptr = memblock_alloc_try_nid((phys_addr_t)size, (phys_addr_t)align, 0, MEMBLOCK_ALLOC_ACCESSIBLE,
                                       NUMA_NO_NODE);
    if (!ptr)
        panic("%s: Failed to allocate %llu bytes align=0x%llx\n", __func__, size, align);
    return ptr;
}

static void of_alias_add(struct alias_prop *ap, struct device_node *np, int id, const char *stem, int stem_len)
{
    ap->np = np;
    ap->id = id;
    memcpy(ap->stem, stem, stem_len);
    ap->stem[stem_len] = '\0';
    list_add_tail(&ap->link, &aliases_lookup);
    pr_debug("adding DT alias:%s: stem=%s id=%i node=%pOF\n", ap->alias, ap->stem, ap->id, np);
}

void __init of_alias_scan(void *(*dt_alloc)(u64 size, u64 align))
{
    struct property *pp;

    of_aliases = of_find_node_by_path("/aliases");
    of_chosen = of_find_node_by_path("/chosen");
    if (!of_chosen)
        of_chosen = of_find_node_by_path("/chosen@0");

    if (of_chosen) {
        const char *name = nullptr;
        if (of_property_read_string(of_chosen, "stdout-path", &name))
            of_property_read_string(of_chosen, "norix,stdout-path", &name);
        if (name)
            of_stdout = of_find_node_opts_by_path(name, &of_stdout_options);
    }
    if (!of_aliases)
        return;

    for_each_property_of_node(of_aliases, pp) {
        const char *start = pp->name;
        const char *end = start + strlen(start);
        int id;

        if (!strcmp(start, "name") || !strcmp(start, "phandle") || !strcmp(start, "norix,phandle"))
            continue;
        // Only a terminated value is a path.
        if (pp->length <= 0 || !memchr(pp->value, 0, pp->length))
            continue;
        struct device_node *np = of_find_node_by_path(static_cast<const char *>(pp->value));
        if (!np)
            continue;
        while (end > start && end[-1] >= '0' && end[-1] <= '9')
            end--;
        int len = (int)(end - start);
        if (kstrtoint(end, 10, &id) < 0) {
            of_node_put(np);
            continue;
        }
        // The entry keeps the lookup's reference for good.
        auto *ap = static_cast<struct alias_prop *>(dt_alloc(sizeof(struct alias_prop) + len + 1, 4));
        if (!ap) {
            of_node_put(np);
            continue;
        }
        memset(ap, 0, sizeof(*ap) + len + 1);
        ap->alias = start;
        of_alias_add(ap, np, id, start, len);
    }
}

void __init unflatten_device_tree(void)
{
    __unflatten_device_tree(initial_boot_params, nullptr, &of_root, early_init_dt_alloc_memory_arch, false);
    of_alias_scan(early_init_dt_alloc_memory_arch);
}

void __init unflatten_and_copy_device_tree(void)
{
    if (!initial_boot_params) {
        pr_warn("No valid device tree found, continuing without\n");
        return;
    }
    int size = fdt_totalsize(initial_boot_params);
    void *dt = early_init_dt_alloc_memory_arch(size, 64);
    memcpy(dt, initial_boot_params, size);
    initial_boot_params = dt;
    unflatten_device_tree();
}
