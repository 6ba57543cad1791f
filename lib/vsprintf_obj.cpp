// %p extensions that print kernel objects by name: device-tree nodes (%pOF),
// block devices (%pg) and the flag words of pages, page types, memory areas and allocation
// requests (%pG). They run wherever printk runs, so they never allocate and
// keep only a few bytes on the stack.
#include <norix/printf_spec.h>
#include <norix/mm_flag_names.h>
#include <norix/mmzone.h>
#include <norix/of.h>
#include <norix/fwnode.h>
#include <norix/kernel.h>
#include <norix/string.h>
#include <norix/types.h>
#include <norix/compiler.h>
#include <norix/dcache.h>
#include <norix/rcupdate.h>
#include <norix/genhd.h>
#include <norix/ctype.h>

namespace {

// Text of one %pOF item, cut to the caller's precision. An item may be
// built from several pieces; the precision limits the item as a whole.
struct item_writer {
    char *buf;
    char *end;
    int left; // characters still allowed, or -1 for no limit

    void put(char c)
    {
        if (!left)
            return;
        if (buf < end)
            *buf = c;
        ++buf;
        if (left > 0)
            --left;
    }
    // At most maxlen bytes of s, stopping at its terminator: property
    // strings need not be terminated inside their property.
    void put(const char *s, size_t maxlen = ~(size_t)0)
    {
        for (; maxlen && *s && left; --maxlen)
            put(*s++);
    }
};

// The node's own name with its unit address: the last component of its
// full name (a full name may be a whole path in trees built by hand).
const char *node_basename(const struct device_node *dn)
{
    const char *name = dn->full_name ? dn->full_name : "";
    const char *slash = strrchr(name, '/');
    return slash ? slash + 1 : name;
}

// The ancestor `depth` levels above dn, with a reference of its own. The
// caller holds a reference on dn, which keeps its chain of parents alive;
// each step takes the parent's before dropping the child's.
struct device_node *node_nth_parent(struct device_node *dn, unsigned int depth)
{
    struct device_node *np = of_node_get(dn);

    while (depth-- && np) {
        struct device_node *parent = of_node_get(np->parent);
        of_node_put(np);
        np = parent;
    }
    return np;
}

// The path from the root, each component with its unit address. Walked
// from the outermost ancestor down by counting levels, so that no list of
// ancestors is kept: depth times depth steps, and trees are shallow.
void node_full_path(item_writer &out, struct device_node *dn)
{
    unsigned int depth = 0;

    for (const struct device_node *np = dn->parent; np; np = np->parent)
        ++depth;
    // The root's own component is empty, so it is shown as "/" when it is
    // printed alone and adds nothing before its children's "/name".
    if (!depth && !*node_basename(dn)) {
        out.put('/');
        return;
    }
    for (unsigned int level = depth;; --level) {
        struct device_node *np = node_nth_parent(dn, level);
        if (!np)
            break;
        if (level != depth)
            out.put('/');
        out.put(node_basename(np));
        of_node_put(np);
        if (!level)
            break;
    }
}

// The node's "compatible" property. The list is read without devtree_lock,
// so that nodes can be printed while it is held: a property replaced
// meanwhile moves to the node's dead list and stays readable.
const struct property *node_compatible(const struct device_node *dn)
{
    for (const struct property *pp = READ_ONCE(dn->properties); pp; pp = READ_ONCE(pp->next)) {
        if (pp->name && !strcmp(pp->name, "compatible"))
            return pp->value && pp->length > 0 ? pp : nullptr;
    }
    return nullptr;
}

// The first compatible string, only when it ends inside the property.
void node_first_compatible(item_writer &out, const struct device_node *dn)
{
    const struct property *prop = node_compatible(dn);

    if (!prop)
        return;
    const char *p = static_cast<const char *>(prop->value);
    if (strnlen(p, prop->length) < (size_t)prop->length)
        out.put(p);
}

// Every string of the compatible list, each in double quotes, ',' between.
void node_compatible_list(item_writer &out, const struct device_node *dn)
{
    const struct property *prop = node_compatible(dn);

    if (!prop)
        return;
    const char *p = static_cast<const char *>(prop->value);
    const char *stop = p + prop->length;
    for (bool first = true; p < stop; first = false) {
        size_t n = strnlen(p, stop - p);
        if (!first)
            out.put(',');
        out.put('"');
        out.put(p, n);
        out.put('"');
        p += n + 1;
    }
}

constexpr const char kNodeItems[] = "fnpPFcC";

bool is_node_item(char c)
{
    return c && strchr(kNodeItems, c);
}

} // namespace

char *device_node_string(char *buf, char *end, struct device_node *dn, struct printf_spec fspec,
                         const char *fmt)
{
    if (fmt[1] != 'F')
        return error_string(buf, end, "(%pO?)", fspec);
    if (check_pointer(&buf, end, dn, fspec))
        return buf;

    char *start = buf;
    const char *items = fmt + 2;
    if (!is_node_item(*items))
        items = "f";

    for (bool first = true; is_node_item(*items); ++items, first = false) {
        if (!first) {
            if (buf < end)
                *buf = ':';
            ++buf;
        }

        item_writer out{buf, end, fspec.precision};
        switch (*items) {
        case 'f':
            node_full_path(out, dn);
            break;
        case 'n': {
            const char *name = node_basename(dn);
            out.put(name, strchrnul(name, '@') - name);
            break;
        }
        case 'p': {
            struct printf_spec num = fspec;
            num.field_width = -1;
            num.base = 10;
            num.flags &= ~SIGN;
            out.buf = number(out.buf, end, dn->phandle, num);
            break;
        }
        case 'P': {
            // Only the root has an empty component: it is shown as "/".
            const char *name = node_basename(dn);
            out.put(*name ? name : "/");
            break;
        }
        case 'F':
            out.put(of_node_check_flag(dn, OF_DYNAMIC) ? 'D' : '-');
            out.put(of_node_check_flag(dn, OF_DETACHED) ? 'd' : '-');
            out.put(of_node_check_flag(dn, OF_POPULATED) ? 'P' : '-');
            out.put(of_node_check_flag(dn, OF_POPULATED_BUS) ? 'B' : '-');
            break;
        case 'c':
            node_first_compatible(out, dn);
            break;
        case 'C':
            node_compatible_list(out, dn);
            break;
        }
        buf = out.buf;
    }
    return widen_string(buf, buf - start, end, fspec);
}

// %pfw: 'P' the node's name, 'f' (or anything else) its full name, built
// from the outermost ancestor down, each level's prefix and name.
char *fwnode_string(char *buf, char *end, struct fwnode_handle *fwnode, struct printf_spec fspec, const char *fmt)
{
    if (check_pointer(&buf, end, fwnode, fspec))
        return buf;

    char *start = buf;
    struct printf_spec str_spec = fspec;
    str_spec.field_width = -1;

    if (fmt[2] == 'P') {
        buf = string(buf, end, fwnode_get_name(fwnode), str_spec);
    } else {
        str_spec.precision = -1;
        for (unsigned int depth = fwnode_count_parents(fwnode) + 1; depth--;) {
            struct fwnode_handle *np = fwnode_get_nth_parent(fwnode, depth);
            buf = string(buf, end, fwnode_get_name_prefix(np), str_spec);
            buf = string(buf, end, fwnode_get_name(np), str_spec);
            fwnode_handle_put(np);
        }
    }
    return widen_string(buf, buf - start, end, fspec);
}

namespace {

// A field packed into the top of a page's flag word.
struct page_flags_field {
    int width; // 0: the field does not exist in this kernel
    int shift;
    int mask;
    const struct printf_spec *fspec;
    const char *name;
};

constexpr page_flags_field pff[] = {
    {0, 0, 0, &default_dec_spec, "section"},
    {0, 0, 0, &default_dec_spec, "node"},
    {ZONES_WIDTH, ZONES_PGSHIFT, (int)ZONES_MASK, &default_dec_spec, "zone"},
    {0, 0, 0, &default_flag_spec, "lastcpupid"},
    {0, 0, 0, &default_flag_spec, "kasantag"},
};

char *put_literal(char *buf, char *end, char c)
{
    if (buf < end)
        *buf = c;
    return buf + 1;
}

char *format_page_flags(char *buf, char *end, unsigned long flags)
{
    unsigned long main_flags = flags & PAGE_FLAGS_MASK;
    bool append = false;

    buf = number(buf, end, flags, default_flag_spec);
    buf = put_literal(buf, end, '(');
    if (main_flags) {
        buf = format_flags(buf, end, main_flags, pageflag_names);
        append = true;
    }
    for (const auto &field : pff) {
        if (!field.width)
            continue;
        if (append)
            buf = put_literal(buf, end, '|');
        buf = string_nocheck(buf, end, field.name, default_str_spec);
        buf = put_literal(buf, end, '=');
        buf = number(buf, end, (flags >> field.shift) & field.mask, *field.fspec);
        append = true;
    }
    return put_literal(buf, end, ')');
}

// Type words at or above this, taken as signed, are map counts: no type.
constexpr int kPageMapcountReserve = -128;

char *format_page_type(char *buf, char *end, unsigned int page_type)
{
    buf = number(buf, end, page_type, default_flag_spec);
    buf = put_literal(buf, end, '(');
    if ((int)page_type < kPageMapcountReserve)
        buf = format_flags(buf, end, ~page_type, pagetype_names);
    return put_literal(buf, end, ')');
}

} // namespace

char *format_flags(char *buf, char *end, unsigned long flags, const struct flag_name *names)
{
    for (; flags && names->name; names++) {
        unsigned long mask = names->mask;

        if ((flags & mask) != mask)
            continue;
        buf = string_nocheck(buf, end, names->name, default_str_spec);
        flags &= ~mask;
        if (flags)
            buf = put_literal(buf, end, '|');
    }
    if (flags)
        buf = number(buf, end, flags, default_flag_spec);
    return buf;
}

char *flags_string(char *buf, char *end, void *flags_ptr, struct printf_spec fspec, const char *fmt)
{
    unsigned long flags;
    const struct flag_name *names;

    if (check_pointer(&buf, end, flags_ptr, fspec))
        return buf;

    switch (fmt[1]) {
    case 'p':
        return format_page_flags(buf, end, *static_cast<unsigned long *>(flags_ptr));
    case 't':
        return format_page_type(buf, end, *static_cast<unsigned int *>(flags_ptr));
    case 'v':
        flags = *static_cast<unsigned long *>(flags_ptr);
        names = vmaflag_names;
        break;
    case 'g':
        flags = *static_cast<gfp_t *>(flags_ptr);
        names = gfpflag_names;
        break;
    default:
        return error_string(buf, end, "(%pG?)", fspec);
    }
    return format_flags(buf, end, flags, names);
}

// %pd, %pd2, %pd3, %pd4: the last one to four components of a dentry's
// path. The walk takes no locks: a concurrent rename may mix old and new
// names, but each name read is terminated.
char *dentry_name(char *buf, char *end, const struct dentry *d, struct printf_spec fspec, const char *fmt)
{
    const char *array[4];
    const struct dentry *p;
    int depth = (fmt[1] >= '2' && fmt[1] <= '4') ? fmt[1] - '0' : 1;
    int i, n;

    rcu_read_lock();
    for (i = 0; i < depth; i++, d = p) {
        if (check_pointer(&buf, end, d, fspec)) {
            rcu_read_unlock();
            return buf;
        }
        p = READ_ONCE(d->d_parent);
        array[i] = (const char *)READ_ONCE(d->d_name.name);
        if (p == d) {
            // The file system's root: the output starts with '/'.
            if (i)
                array[i] = "";
            i++;
            break;
        }
    }
    const char *s = array[--i];
    for (n = 0; n != fspec.precision; n++, buf++) {
        char c = *s++;
        if (!c) {
            if (!i)
                break;
            c = '/';
            s = array[--i];
        }
        if (buf < end)
            *buf = c;
    }
    rcu_read_unlock();
    return widen_string(buf, n, end, fspec);
}

// %pD: the same for an open file's dentry.
char *file_dentry_name(char *buf, char *end, const struct file *f, struct printf_spec fspec, const char *fmt)
{
    if (check_pointer(&buf, end, f, fspec))
        return buf;
    return dentry_name(buf, end, f->f_path.dentry, fspec, fmt);
}

// %pg: mmcblk0 partition 1 is mmcblk0p1, sda partition 1 is sda1.
char *bdev_name(char *buf, char *end, struct block_device *bdev, struct printf_spec fspec, const char *fmt)
{
    if (check_pointer(&buf, end, bdev, fspec))
        return buf;
    struct gendisk *hd = bdev->bd_disk;
    buf = string(buf, end, hd->disk_name, fspec);
    if (bdev->bd_partno) {
        size_t len = strnlen(hd->disk_name, sizeof(hd->disk_name));
        if (len && isdigit(hd->disk_name[len - 1])) {
            if (buf < end)
                *buf = 'p';
            buf++;
        }
        buf = number(buf, end, bdev->bd_partno, fspec);
    }
    return buf;
}
