// The sysctl table registry: the tree of directories and tables that
// registrations form under /proc/sys, with on-demand directories, links
// from other sets into the default one, use counts and draining.
//
// Every header holds three counts: used (operations in progress on its
// files), count (references to its memory: the registration and every
// procfs inode) and nreg (registrations: its own, one per header inserted
// below a directory, one per link leaning on it, one per walk holding it).
#include <norix/sysctl.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/printk.h>
#include <norix/completion.h>
#include <norix/spinlock.h>
#include <norix/bug.h>
#include <norix/fs.h>
#include <norix/rculist.h>
#include <norix/sprintf.h>

static const struct ctl_table root_table[] = {
    { .procname = "", .mode = S_IFDIR | 0555 },
};

static struct ctl_table_root sysctl_table_root = {
    .default_set = {
        .dir = {
            .header = {
                {
                    {
                        .ctl_table = root_table,
                        .ctl_table_size = 1,
                        .used = 0,
                        .count = 1,
                        .nreg = 1,
                    },
                },
                .root = &sysctl_table_root,
                .set = &sysctl_table_root.default_set,
            },
        },
    },
};

// Registered at a path, it makes the directory permanently empty.
static const struct ctl_table sysctl_mount_point[] = {
    { .type = SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY },
};

DEFINE_SPINLOCK(sysctl_lock);

// Marks an unregistering header nobody waits on; never dereferenced.
static struct completion *const UNREGISTERING_MARKER = (struct completion *)-1;

#define list_for_each_table_entry(entry, header) \
    for (const struct ctl_table *entry = (header)->ctl_table; entry < (header)->ctl_table + (header)->ctl_table_size && entry->procname; entry++)

static void drop_sysctl_table(struct ctl_table_header *header);
static int sysctl_follow_link_locked(struct ctl_table_header **phead, const struct ctl_table **pentry);

static bool sysctl_is_perm_empty_ctl_header(const struct ctl_table_header *header)
{
    return header->ctl_table_size > 0 && header->ctl_table[0].type == SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY;
}

static bool is_perm_empty_dir(const struct ctl_dir *dir)
{
    return dir->header.ctl_table[0].type == SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY;
}

static void set_perm_empty(struct ctl_dir *dir)
{
    ((struct ctl_table *)dir->header.ctl_table)[0].type = SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY;
}

static void clear_perm_empty(struct ctl_dir *dir)
{
    ((struct ctl_table *)dir->header.ctl_table)[0].type = SYSCTL_TABLE_TYPE_DEFAULT;
}

struct ctl_table_root *sysctl_root(void) { return &sysctl_table_root; }
struct ctl_table_header *sysctl_root_header(void) { return &sysctl_table_root.default_set.dir.header; }

static int namecmp(const char *name1, int len1, const char *name2, int len2)
{
    int cmp = memcmp(name1, name2, (size_t)min(len1, len2));
    if (cmp == 0)
        cmp = len1 - len2;
    return cmp;
}

static const struct ctl_table *entry_of(const struct ctl_node *node)
{
    return &node->header->ctl_table[node - node->header->node];
}

// Caller holds sysctl_lock.
const struct ctl_table *find_entry(struct ctl_table_header **phead, struct ctl_dir *dir, const char *name, int namelen)
{
    struct rb_node *node = dir->root.rb_node;

    while (node) {
        struct ctl_node *ctl_node = rb_entry(node, struct ctl_node, node);
        const struct ctl_table *entry = entry_of(ctl_node);
        int cmp = namecmp(name, namelen, entry->procname, (int)strlen(entry->procname));
        if (cmp < 0) {
            node = node->rb_left;
        } else if (cmp > 0) {
            node = node->rb_right;
        } else {
            *phead = ctl_node->header;
            return entry;
        }
    }
    return nullptr;
}

static void sysctl_print_dir(struct ctl_dir *dir)
{
    if (dir->header.parent)
        sysctl_print_dir(dir->header.parent);
    pr_cont("%s/", dir->header.ctl_table[0].procname);
}

static int insert_entry(struct ctl_table_header *head, const struct ctl_table *entry)
{
    struct rb_node *node = &head->node[entry - head->ctl_table].node;
    struct rb_node **p = &head->parent->root.rb_node;
    struct rb_node *parent = nullptr;
    const char *name = entry->procname;
    int namelen = (int)strlen(name);

    while (*p) {
        struct ctl_node *parent_node;
        const struct ctl_table *parent_entry;
        int cmp;

        parent = *p;
        parent_node = rb_entry(parent, struct ctl_node, node);
        parent_entry = entry_of(parent_node);
        cmp = namecmp(name, namelen, parent_entry->procname, (int)strlen(parent_entry->procname));
        if (cmp < 0) {
            p = &(*p)->rb_left;
        } else if (cmp > 0) {
            p = &(*p)->rb_right;
        } else {
            pr_err("sysctl duplicate entry: ");
            sysctl_print_dir(head->parent);
            pr_cont("%s\n", entry->procname);
            return -EEXIST;
        }
    }
    rb_link_node(node, parent, p);
    rb_insert_color(node, &head->parent->root);
    return 0;
}

// Only an inserted node leaves the tree: a failed insertion erases the
// entries before the duplicate and must leave the one it clashed with.
static void erase_entry(struct ctl_table_header *head, const struct ctl_table *entry)
{
    struct rb_node *node = &head->node[entry - head->ctl_table].node;
    if (RB_EMPTY_NODE(node))
        return;
    rb_erase(node, &head->parent->root);
    RB_CLEAR_NODE(node);
}

static void init_header(struct ctl_table_header *head, struct ctl_table_root *root, struct ctl_table_set *set,
                        struct ctl_node *node, const struct ctl_table *table, size_t table_size)
{
    head->ctl_table = table;
    head->ctl_table_size = (int)table_size;
    head->ctl_table_arg = table;
    head->used = 0;
    head->count = 1;
    head->nreg = 1;
    head->unregistering = nullptr;
    head->root = root;
    head->set = set;
    head->parent = nullptr;
    head->node = node;
    INIT_HLIST_HEAD(&head->inodes);
    if (node) {
        for (size_t i = 0; i < table_size; i++) {
            node[i].header = head;
            RB_CLEAR_NODE(&node[i].node);
        }
    }
}

static void erase_header(struct ctl_table_header *head)
{
    list_for_each_table_entry(entry, head)
        erase_entry(head, entry);
}

static int insert_links(struct ctl_table_header *head);
static void put_links(struct ctl_table_header *header);

static int insert_header(struct ctl_dir *dir, struct ctl_table_header *header)
{
    int err;

    // A permanently empty directory takes nothing.
    if (is_perm_empty_dir(dir))
        return -EROFS;
    if (sysctl_is_perm_empty_ctl_header(header)) {
        if (!RB_EMPTY_ROOT(&dir->root))
            return -EINVAL;
        set_perm_empty(dir);
    }

    dir->header.nreg++;
    header->parent = dir;
    err = insert_links(header);
    if (err)
        goto fail_links;
    list_for_each_table_entry(entry, header) {
        err = insert_entry(header, entry);
        if (err)
            goto fail;
    }
    return 0;
fail:
    erase_header(header);
    put_links(header);
fail_links:
    if (header->ctl_table == sysctl_mount_point)
        clear_perm_empty(dir);
    header->parent = nullptr;
    drop_sysctl_table(&dir->header);
    return err;
}

// ---- Uses ----

static int use_table(struct ctl_table_header *p)
{
    if (unlikely(p->unregistering))
        return 0;
    p->used++;
    return 1;
}

static void unuse_table(struct ctl_table_header *p)
{
    if (!--p->used)
        if (unlikely(p->unregistering) && p->unregistering != UNREGISTERING_MARKER)
            complete(p->unregistering);
}

// procfs inodes of the header stop resolving names: entries of another
// set must not linger in the dentry cache.
void proc_sys_invalidate_dcache(struct ctl_table_header *head);

static void start_unregistering(struct ctl_table_header *p)
{
    if (unlikely(p->used)) {
        struct completion wait;
        init_completion(&wait);
        p->unregistering = &wait;
        spin_unlock(&sysctl_lock);
        wait_for_completion(&wait);
    } else {
        p->unregistering = UNREGISTERING_MARKER;
        spin_unlock(&sysctl_lock);
    }
    proc_sys_invalidate_dcache(p);
    spin_lock(&sysctl_lock);
    erase_header(p);
}

struct ctl_table_header *sysctl_head_grab(struct ctl_table_header *head)
{
    BUG_ON(!head);
    spin_lock(&sysctl_lock);
    if (!use_table(head))
        head = (struct ctl_table_header *)ERR_PTR(-ENOENT);
    spin_unlock(&sysctl_lock);
    return head;
}

void sysctl_head_finish(struct ctl_table_header *head)
{
    if (!head)
        return;
    spin_lock(&sysctl_lock);
    unuse_table(head);
    spin_unlock(&sysctl_lock);
}

void sysctl_head_get(struct ctl_table_header *head)
{
    spin_lock(&sysctl_lock);
    head->count++;
    spin_unlock(&sysctl_lock);
}

static void free_head(struct rcu_head *rcu) { kfree(container_of(rcu, struct ctl_table_header, rcu)); }

// Drops one memory reference; caller holds sysctl_lock.
void sysctl_head_put_locked(struct ctl_table_header *head)
{
    if (!--head->count)
        call_rcu(&head->rcu, free_head);
}

bool sysctl_is_seen(struct ctl_table_header *p)
{
    struct ctl_table_set *set = p->set;
    bool res;
    spin_lock(&sysctl_lock);
    if (p->unregistering)
        res = false;
    else if (!set->is_seen)
        res = true;
    else
        res = set->is_seen(set);
    spin_unlock(&sysctl_lock);
    return res;
}

// ---- Walking a directory ----

static struct ctl_node *first_usable_entry(struct rb_node *node)
{
    for (; node; node = rb_next(node)) {
        struct ctl_node *ctl_node = rb_entry(node, struct ctl_node, node);
        if (use_table(ctl_node->header))
            return ctl_node;
    }
    return nullptr;
}

void sysctl_first_entry(struct ctl_dir *dir, struct ctl_table_header **phead, const struct ctl_table **pentry)
{
    struct ctl_node *ctl_node;
    spin_lock(&sysctl_lock);
    ctl_node = first_usable_entry(rb_first(&dir->root));
    spin_unlock(&sysctl_lock);
    *phead = ctl_node ? ctl_node->header : nullptr;
    *pentry = ctl_node ? entry_of(ctl_node) : nullptr;
}

void sysctl_next_entry(struct ctl_table_header **phead, const struct ctl_table **pentry)
{
    struct ctl_table_header *head = *phead;
    struct ctl_node *ctl_node = &head->node[*pentry - head->ctl_table];

    spin_lock(&sysctl_lock);
    unuse_table(head);
    ctl_node = first_usable_entry(rb_next(&ctl_node->node));
    spin_unlock(&sysctl_lock);
    *phead = ctl_node ? ctl_node->header : nullptr;
    *pentry = ctl_node ? entry_of(ctl_node) : nullptr;
}

// ---- Sets and directories ----

static struct ctl_table_set *lookup_header_set(struct ctl_table_root *root)
{
    struct ctl_table_set *set = &root->default_set;
    if (root->lookup)
        set = root->lookup(root);
    return set;
}

static struct ctl_dir *find_subdir(struct ctl_dir *dir, const char *name, int namelen)
{
    struct ctl_table_header *head;
    const struct ctl_table *entry = find_entry(&head, dir, name, namelen);
    if (!entry)
        return (struct ctl_dir *)ERR_PTR(-ENOENT);
    if (!S_ISDIR(entry->mode))
        return (struct ctl_dir *)ERR_PTR(-ENOTDIR);
    return container_of(head, struct ctl_dir, header);
}

static struct ctl_dir *new_dir(struct ctl_table_set *set, const char *name, int namelen)
{
    struct ctl_table *table;
    struct ctl_dir *new_d;
    struct ctl_node *node;
    char *new_name;

    new_d = (struct ctl_dir *)kzalloc(sizeof(*new_d) + sizeof(struct ctl_node) + sizeof(struct ctl_table) * 2 +
                                          (size_t)namelen + 1,
                                      GFP_KERNEL);
    if (!new_d)
        return nullptr;
    node = (struct ctl_node *)(new_d + 1);
    table = (struct ctl_table *)(node + 1);
    new_name = (char *)(table + 2);
    memcpy(new_name, name, (size_t)namelen);
    table[0].procname = new_name;
    table[0].mode = S_IFDIR | 0555;
    init_header(&new_d->header, set->dir.header.root, set, node, table, 1);
    return new_d;
}

// The subdirectory name of dir, made if missing, with one nreg taken for
// the caller; dir's nreg passed down from the level above is dropped.
// Caller holds sysctl_lock.
static struct ctl_dir *get_subdir(struct ctl_dir *dir, const char *name, int namelen)
{
    struct ctl_table_set *set = dir->header.set;
    struct ctl_dir *subdir, *new_d = nullptr;
    int err;

    subdir = find_subdir(dir, name, namelen);
    if (!IS_ERR(subdir))
        goto found;
    if (PTR_ERR(subdir) != -ENOENT)
        goto failed;

    spin_unlock(&sysctl_lock);
    new_d = new_dir(set, name, namelen);
    spin_lock(&sysctl_lock);
    subdir = (struct ctl_dir *)ERR_PTR(-ENOMEM);
    if (!new_d)
        goto failed;

    // Another registration may have made it meanwhile.
    subdir = find_subdir(dir, name, namelen);
    if (!IS_ERR(subdir))
        goto found;
    if (PTR_ERR(subdir) != -ENOENT)
        goto failed;

    err = insert_header(dir, &new_d->header);
    subdir = (struct ctl_dir *)ERR_PTR(err);
    if (err)
        goto failed;
    subdir = new_d;
found:
    subdir->header.nreg++;
failed:
    if (IS_ERR(subdir)) {
        pr_err("sysctl could not get directory: ");
        sysctl_print_dir(dir);
        pr_cont("%*.*s %ld\n", namelen, namelen, name, PTR_ERR(subdir));
    }
    drop_sysctl_table(&dir->header);
    if (new_d)
        drop_sysctl_table(&new_d->header);
    return subdir;
}

static struct ctl_dir *xlate_dir(struct ctl_table_set *set, struct ctl_dir *dir)
{
    struct ctl_dir *parent;
    const char *procname;
    if (!dir->header.parent)
        return &set->dir;
    parent = xlate_dir(set, dir->header.parent);
    if (IS_ERR(parent))
        return parent;
    procname = dir->header.ctl_table[0].procname;
    return find_subdir(parent, procname, (int)strlen(procname));
}

static int sysctl_follow_link_locked(struct ctl_table_header **phead, const struct ctl_table **pentry)
{
    struct ctl_table_header *head;
    struct ctl_table_root *root;
    struct ctl_table_set *set;
    const struct ctl_table *entry;
    struct ctl_dir *dir;
    int ret = 0;

    root = (struct ctl_table_root *)(*pentry)->data;
    set = lookup_header_set(root);
    dir = xlate_dir(set, (*phead)->parent);
    if (IS_ERR(dir)) {
        ret = (int)PTR_ERR(dir);
    } else {
        const char *procname = (*pentry)->procname;
        head = nullptr;
        entry = find_entry(&head, dir, procname, (int)strlen(procname));
        ret = -ENOENT;
        if (entry && use_table(head)) {
            unuse_table(*phead);
            *phead = head;
            *pentry = entry;
            ret = 0;
        }
    }
    return ret;
}

int sysctl_follow_link(struct ctl_table_header **phead, const struct ctl_table **pentry)
{
    spin_lock(&sysctl_lock);
    int ret = sysctl_follow_link_locked(phead, pentry);
    spin_unlock(&sysctl_lock);
    return ret;
}

// ---- Checks ----

static __printf(3, 4) int sysctl_err(const char *path, const struct ctl_table *table, const char *fmt, ...)
{
    struct va_format vaf;
    va_list args;
    va_start(args, fmt);
    vaf.fmt = fmt;
    vaf.va = &args;
    pr_err("sysctl table check failed: %s/%s %pV\n", path, table->procname, &vaf);
    va_end(args);
    return -EINVAL;
}

static int sysctl_check_table_array(const char *path, const struct ctl_table *table)
{
    int err = 0;
    if (table->proc_handler == proc_douintvec || table->proc_handler == proc_douintvec_minmax) {
        if (table->maxlen != sizeof(unsigned int))
            err |= sysctl_err(path, table, "array not allowed");
    }
    if (table->proc_handler == proc_dou8vec_minmax) {
        if (table->maxlen != sizeof(u8))
            err |= sysctl_err(path, table, "array not allowed");
    }
    if (table->proc_handler == proc_dobool) {
        if (table->maxlen != sizeof(bool))
            err |= sysctl_err(path, table, "array not allowed");
    }
    return err;
}

static bool handler_serves_data(proc_handler *h)
{
    return h == proc_dostring || h == proc_dobool || h == proc_dointvec || h == proc_douintvec ||
           h == proc_douintvec_minmax || h == proc_dointvec_minmax || h == proc_dou8vec_minmax ||
           h == proc_dointvec_jiffies || h == proc_dointvec_userhz_jiffies || h == proc_dointvec_ms_jiffies ||
           h == proc_doulongvec_minmax || h == proc_doulongvec_ms_jiffies_minmax;
}

static int sysctl_check_table(const char *path, struct ctl_table_header *header)
{
    int err = 0;
    list_for_each_table_entry(entry, header) {
        if (handler_serves_data(entry->proc_handler)) {
            if (!entry->data)
                err |= sysctl_err(path, entry, "No data");
            if (!entry->maxlen)
                err |= sysctl_err(path, entry, "No maxlen");
            else
                err |= sysctl_check_table_array(path, entry);
        }
        if (!entry->proc_handler)
            err |= sysctl_err(path, entry, "No proc_handler");
        if ((entry->mode & (S_IRUGO | S_IWUGO)) != entry->mode)
            err |= sysctl_err(path, entry, "bogus .mode 0%o", entry->mode);
    }
    return err;
}

// ---- Links ----

static struct ctl_table_header *new_links(struct ctl_dir *dir, struct ctl_table_header *head)
{
    struct ctl_table *link_table, *link;
    struct ctl_table_header *links;
    const struct ctl_table_root *link_root;
    struct ctl_node *node;
    char *link_name;
    int name_bytes = 0;

    list_for_each_table_entry(entry, head)
        name_bytes += (int)strlen(entry->procname) + 1;

    links = (struct ctl_table_header *)kzalloc(sizeof(struct ctl_table_header) +
                                                   sizeof(struct ctl_node) * (size_t)head->ctl_table_size +
                                                   sizeof(struct ctl_table) * ((size_t)head->ctl_table_size + 1) +
                                                   (size_t)name_bytes,
                                               GFP_KERNEL);
    if (!links)
        return nullptr;

    node = (struct ctl_node *)(links + 1);
    link_table = (struct ctl_table *)(node + head->ctl_table_size);
    link_name = (char *)(link_table + head->ctl_table_size + 1);
    link = link_table;

    link_root = head->root;
    list_for_each_table_entry(entry, head) {
        int len = (int)strlen(entry->procname) + 1;
        memcpy(link_name, entry->procname, (size_t)len);
        link->procname = link_name;
        link->mode = S_IFLNK | S_IRWXUGO;
        link->data = (void *)link_root;
        link_name += len;
        link++;
    }
    init_header(links, dir->header.root, dir->header.set, node, link_table, (size_t)head->ctl_table_size);
    links->nreg = head->ctl_table_size;
    return links;
}

static bool get_links(struct ctl_dir *dir, struct ctl_table_header *header, struct ctl_table_root *link_root)
{
    struct ctl_table_header *tmp_head;
    const struct ctl_table *link;

    if (header->ctl_table_size == 0 || sysctl_is_perm_empty_ctl_header(header))
        return true;

    // Every name present, as a directory or as a link to this root?
    list_for_each_table_entry(entry, header) {
        const char *procname = entry->procname;
        link = find_entry(&tmp_head, dir, procname, (int)strlen(procname));
        if (!link)
            return false;
        if (S_ISDIR(link->mode) && S_ISDIR(entry->mode))
            continue;
        if (S_ISLNK(link->mode) && link->data == link_root)
            continue;
        return false;
    }
    list_for_each_table_entry(entry, header) {
        const char *procname = entry->procname;
        link = find_entry(&tmp_head, dir, procname, (int)strlen(procname));
        tmp_head->nreg++;
    }
    return true;
}

static int insert_links(struct ctl_table_header *head)
{
    struct ctl_table_set *root_set = &sysctl_table_root.default_set;
    struct ctl_dir *core_parent;
    struct ctl_table_header *links;
    int err;

    if (head->set == root_set)
        return 0;
    core_parent = xlate_dir(root_set, head->parent);
    if (IS_ERR(core_parent))
        return 0;
    if (get_links(core_parent, head, head->root))
        return 0;

    core_parent->header.nreg++;
    spin_unlock(&sysctl_lock);
    links = new_links(core_parent, head);
    spin_lock(&sysctl_lock);
    err = -ENOMEM;
    if (!links)
        goto out;

    err = 0;
    if (get_links(core_parent, head, head->root)) {
        kfree(links);
        goto out;
    }
    err = insert_header(core_parent, links);
    if (err)
        kfree(links);
out:
    drop_sysctl_table(&core_parent->header);
    return err;
}

static void put_links(struct ctl_table_header *header)
{
    struct ctl_table_set *root_set = &sysctl_table_root.default_set;
    struct ctl_table_root *root = header->root;
    struct ctl_dir *parent = header->parent;
    struct ctl_dir *core_parent;

    if (header->set == root_set)
        return;
    core_parent = xlate_dir(root_set, parent);
    if (IS_ERR(core_parent))
        return;

    list_for_each_table_entry(entry, header) {
        struct ctl_table_header *link_head;
        const char *name = entry->procname;
        const struct ctl_table *link = find_entry(&link_head, core_parent, name, (int)strlen(name));
        if (link && ((S_ISDIR(link->mode) && S_ISDIR(entry->mode)) ||
                     (S_ISLNK(link->mode) && link->data == root))) {
            drop_sysctl_table(link_head);
        } else {
            pr_err("sysctl link missing during unregister: ");
            sysctl_print_dir(parent);
            pr_cont("%s\n", name);
        }
    }
}

// ---- Unregistration ----

// Caller holds sysctl_lock; it may be released and taken again.
static void drop_sysctl_table(struct ctl_table_header *header)
{
    struct ctl_dir *parent = header->parent;

    if (--header->nreg)
        return;

    if (parent) {
        put_links(header);
        start_unregistering(header);
    }
    if (!--header->count)
        call_rcu(&header->rcu, free_head);
    if (parent)
        drop_sysctl_table(&parent->header);
}

void unregister_sysctl_table(struct ctl_table_header *header)
{
    if (header == nullptr)
        return;
    spin_lock(&sysctl_lock);
    drop_sysctl_table(header);
    spin_unlock(&sysctl_lock);
}

// ---- Registration ----

struct ctl_table_header *__register_sysctl_table(struct ctl_table_set *set, const char *path,
                                                 const struct ctl_table *table, size_t table_size)
{
    struct ctl_table_root *root = set->dir.header.root;
    struct ctl_table_header *header;
    struct ctl_dir *dir;
    struct ctl_node *node;

    header = (struct ctl_table_header *)kzalloc(sizeof(struct ctl_table_header) +
                                                    sizeof(struct ctl_node) * table_size,
                                                GFP_KERNEL_ACCOUNT);
    if (!header)
        return nullptr;
    node = (struct ctl_node *)(header + 1);
    init_header(header, root, set, node, table, table_size);
    if (sysctl_check_table(path, header))
        goto fail;

    spin_lock(&sysctl_lock);
    dir = &set->dir;
    // The reference taken here travels down the path.
    dir->header.nreg++;
    spin_unlock(&sysctl_lock);

    // Empty components are skipped: "a//b/" is "a/b".
    for (const char *name = path; name;) {
        const char *nextname = strchr(name, '/');
        int namelen;
        if (nextname) {
            namelen = (int)(nextname - name);
            nextname++;
        } else {
            namelen = (int)strlen(name);
        }
        if (namelen == 0) {
            name = nextname;
            continue;
        }
        spin_lock(&sysctl_lock);
        dir = get_subdir(dir, name, namelen);
        spin_unlock(&sysctl_lock);
        if (IS_ERR(dir))
            goto fail;
        name = nextname;
    }

    spin_lock(&sysctl_lock);
    if (insert_header(dir, header))
        goto fail_put_dir_locked;
    drop_sysctl_table(&dir->header);
    spin_unlock(&sysctl_lock);
    return header;

fail_put_dir_locked:
    drop_sysctl_table(&dir->header);
    spin_unlock(&sysctl_lock);
fail:
    kfree(header);
    return nullptr;
}

struct ctl_table_header *register_sysctl_sz(const char *path, const struct ctl_table *table, size_t table_size)
{
    return __register_sysctl_table(&sysctl_table_root.default_set, path, table, table_size);
}

void __register_sysctl_init(const char *path, const struct ctl_table *table, const char *table_name,
                            size_t table_size)
{
    struct ctl_table_header *hdr = register_sysctl_sz(path, table, table_size);
    if (unlikely(!hdr))
        pr_err("failed when register_sysctl_sz %s to %s\n", table_name, path);
}

struct ctl_table_header *register_sysctl_mount_point(const char *path)
{
    return register_sysctl_sz(path, sysctl_mount_point, 1);
}

void setup_sysctl_set(struct ctl_table_set *set, struct ctl_table_root *root, int (*is_seen)(struct ctl_table_set *))
{
    memset(set, 0, sizeof(*set));
    set->is_seen = is_seen;
    init_header(&set->dir.header, root, set, nullptr, root_table, 1);
}

void retire_sysctl_set(struct ctl_table_set *set) { WARN_ON(!RB_EMPTY_ROOT(&set->dir.root)); }

void proc_sys_poll_notify(struct ctl_table_poll *poll)
{
    if (!poll)
        return;
    atomic_inc(&poll->event);
    wake_up_interruptible(&poll->wait);
}
