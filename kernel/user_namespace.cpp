// User namespaces: id translation through the three maps of a namespace,
// and the writing and reading of those maps and of "setgroups".
#include <norix/user_namespace.h>
#include <norix/cred.h>
#include <norix/capability.h>
#include <norix/sched.h>
#include <norix/uaccess.h>
#include <norix/mutex.h>
#include <norix/slab.h>
#include <norix/sort.h>
#include <norix/string.h>
#include <norix/ctype.h>
#include <norix/kstrtox.h>
#include <norix/sprintf.h>
#include <norix/err.h>
#include <norix/errno.h>

int overflowuid = DEFAULT_OVERFLOWUID;
int overflowgid = DEFAULT_OVERFLOWGID;

// The identity on every id but -1, in all three maps.
#define IDENTITY_MAP { .nr_extents = 1, .extent = { { .first = 0, .lower_first = 0, .count = 4294967295U } } }

struct user_namespace init_user_ns = {
    .uid_map = IDENTITY_MAP,
    .gid_map = IDENTITY_MAP,
    .projid_map = IDENTITY_MAP,
    .parent = nullptr,
    .level = 0,
    .owner = GLOBAL_ROOT_UID,
    .group = GLOBAL_ROOT_GID,
    .ns = { .inum = PROC_USER_INIT_INO, .count = REFCOUNT_INIT(3) }, // ops set with the namespace cache
    .flags = USERNS_INIT_FLAGS,
    .parent_could_setfcap = false,
    .ucounts = nullptr,
};

DEFINE_MUTEX(userns_state_mutex);

namespace {

// A key range [id, id + count - 1] against an extent: before it when the
// key's first or last id lies below the extent, after it when both lie
// above or the key straddles its end, equal when it lies wholly inside.
struct idmap_key {
    bool map_up; // compare with lower_first instead of first
    u32 id;
    u32 count;
};

int cmp_map_id(const idmap_key &key, const struct uid_gid_extent &el)
{
    u32 first = key.map_up ? el.lower_first : el.first;
    u32 last = first + el.count - 1;
    u32 id = key.id, id2 = key.id + key.count - 1;
    if (id >= first && id <= last && id2 >= first && id2 <= last)
        return 0;
    if (id < first || id2 < first)
        return -1;
    return 1;
}

struct uid_gid_extent *map_id_range_down_max(unsigned extents, struct uid_gid_map *map, u32 id, u32 count)
{
    idmap_key key = { false, id, count };
    unsigned lo = 0, hi = extents;
    while (lo < hi) {
        unsigned mid = lo + (hi - lo) / 2;
        int c = cmp_map_id(key, map->forward[mid]);
        if (!c)
            return &map->forward[mid];
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return nullptr;
}

struct uid_gid_extent *map_id_range_down_base(unsigned extents, struct uid_gid_map *map, u32 id, u32 count)
{
    u32 id2 = id + count - 1;
    for (unsigned idx = 0; idx < extents; idx++) {
        u32 first = map->extent[idx].first;
        u32 last = first + map->extent[idx].count - 1;
        if (id >= first && id <= last && id2 >= first && id2 <= last)
            return &map->extent[idx];
    }
    return nullptr;
}

struct uid_gid_extent *map_id_up_max(unsigned extents, struct uid_gid_map *map, u32 id)
{
    idmap_key key = { true, id, 1 };
    unsigned lo = 0, hi = extents;
    while (lo < hi) {
        unsigned mid = lo + (hi - lo) / 2;
        int c = cmp_map_id(key, map->reverse[mid]);
        if (!c)
            return &map->reverse[mid];
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return nullptr;
}

struct uid_gid_extent *map_id_up_base(unsigned extents, struct uid_gid_map *map, u32 id)
{
    for (unsigned idx = 0; idx < extents; idx++) {
        u32 first = map->extent[idx].lower_first;
        u32 last = first + map->extent[idx].count - 1;
        if (id >= first && id <= last)
            return &map->extent[idx];
    }
    return nullptr;
}

// Readers see nr_extents before the extents it covers.
unsigned read_nr_extents(const struct uid_gid_map *map)
{
    unsigned extents = READ_ONCE(map->nr_extents);
    smp_rmb();
    return extents;
}

} // namespace

u32 map_id_range_down(struct uid_gid_map *map, u32 id, u32 count)
{
    unsigned extents = read_nr_extents(map);
    struct uid_gid_extent *extent = extents <= UID_GID_MAP_MAX_BASE_EXTENTS
                                        ? map_id_range_down_base(extents, map, id, count)
                                        : map_id_range_down_max(extents, map, id, count);
    if (!extent)
        return (u32)-1;
    return (id - extent->first) + extent->lower_first;
}

u32 map_id_up(struct uid_gid_map *map, u32 id)
{
    unsigned extents = read_nr_extents(map);
    struct uid_gid_extent *extent = extents <= UID_GID_MAP_MAX_BASE_EXTENTS ? map_id_up_base(extents, map, id)
                                                                            : map_id_up_max(extents, map, id);
    if (!extent)
        return (u32)-1;
    return (id - extent->lower_first) + extent->first;
}

kuid_t make_kuid(struct user_namespace *ns, u32 uid) { return KUIDT_INIT(map_id_range_down(&ns->uid_map, uid, 1)); }
kgid_t make_kgid(struct user_namespace *ns, u32 gid) { return KGIDT_INIT(map_id_range_down(&ns->gid_map, gid, 1)); }
kprojid_t make_kprojid(struct user_namespace *ns, u32 projid)
{
    return (kprojid_t){ map_id_range_down(&ns->projid_map, projid, 1) };
}
u32 from_kuid(struct user_namespace *ns, kuid_t kuid) { return map_id_up(&ns->uid_map, __kuid_val(kuid)); }
u32 from_kgid(struct user_namespace *ns, kgid_t kgid) { return map_id_up(&ns->gid_map, __kgid_val(kgid)); }
u32 from_kprojid(struct user_namespace *ns, kprojid_t kprojid) { return map_id_up(&ns->projid_map, kprojid.val); }

u32 from_kuid_munged(struct user_namespace *ns, kuid_t kuid)
{
    u32 uid = from_kuid(ns, kuid);
    return uid == (u32)-1 ? (u32)overflowuid : uid;
}

u32 from_kgid_munged(struct user_namespace *ns, kgid_t kgid)
{
    u32 gid = from_kgid(ns, kgid);
    return gid == (u32)-1 ? (u32)overflowgid : gid;
}

u32 from_kprojid_munged(struct user_namespace *ns, kprojid_t kprojid)
{
    u32 projid = from_kprojid(ns, kprojid);
    return projid == (u32)-1 ? 65534 : projid;
}

bool in_userns(const struct user_namespace *ancestor, const struct user_namespace *child)
{
    const struct user_namespace *ns = child;
    while (ns->level > ancestor->level)
        ns = ns->parent;
    return ns == ancestor;
}

bool current_in_userns(const struct user_namespace *target_ns) { return in_userns(target_ns, current_user_ns()); }

bool userns_may_setgroups(const struct user_namespace *ns)
{
    guard<mutex> g(&userns_state_mutex);
    // A gid map must exist before setgroups may be used at all.
    return ns->gid_map.nr_extents != 0 && (ns->flags & USERNS_SETGROUPS_ALLOWED);
}

// The namespace's last reference: namespaces other than the initial one
// come with their creation, which is not part of this kernel yet.

// Writing a map.

static bool mappings_overlap(const struct uid_gid_map *new_map, const struct uid_gid_extent *extent)
{
    u32 upper_first = extent->first, lower_first = extent->lower_first;
    u32 upper_last = upper_first + extent->count - 1, lower_last = lower_first + extent->count - 1;
    for (u32 idx = 0; idx < new_map->nr_extents; idx++) {
        const struct uid_gid_extent *prev = new_map->nr_extents <= UID_GID_MAP_MAX_BASE_EXTENTS
                                                ? &new_map->extent[idx]
                                                : &new_map->forward[idx];
        u32 prev_upper_first = prev->first, prev_lower_first = prev->lower_first;
        u32 prev_upper_last = prev_upper_first + prev->count - 1;
        u32 prev_lower_last = prev_lower_first + prev->count - 1;
        if (prev_upper_first <= upper_last && prev_upper_last >= upper_first)
            return true;
        if (prev_lower_first <= lower_last && prev_lower_last >= lower_first)
            return true;
    }
    return false;
}

// The sixth extent moves the map to an array for all 340.
static int insert_extent(struct uid_gid_map *map, const struct uid_gid_extent *extent)
{
    if (map->nr_extents == UID_GID_MAP_MAX_BASE_EXTENTS) {
        struct uid_gid_extent *forward =
            (struct uid_gid_extent *)kmalloc_array(UID_GID_MAP_MAX_EXTENTS, sizeof(*forward), GFP_KERNEL);
        if (!forward)
            return -ENOMEM;
        memcpy(forward, map->extent, map->nr_extents * sizeof(map->extent[0]));
        map->forward = forward;
        map->reverse = nullptr;
    }
    struct uid_gid_extent *dest =
        map->nr_extents < UID_GID_MAP_MAX_BASE_EXTENTS ? &map->extent[map->nr_extents] : &map->forward[map->nr_extents];
    *dest = *extent;
    map->nr_extents++;
    return 0;
}

static int cmp_extents_forward(const void *a, const void *b)
{
    u32 x = ((const struct uid_gid_extent *)a)->first, y = ((const struct uid_gid_extent *)b)->first;
    return x < y ? -1 : x > y;
}

static int cmp_extents_reverse(const void *a, const void *b)
{
    u32 x = ((const struct uid_gid_extent *)a)->lower_first, y = ((const struct uid_gid_extent *)b)->lower_first;
    return x < y ? -1 : x > y;
}

// With more than five extents: forward sorted by first, and a copy sorted
// by lower_first for the upward searches.
static int sort_idmaps(struct uid_gid_map *map)
{
    if (map->nr_extents <= UID_GID_MAP_MAX_BASE_EXTENTS)
        return 0;
    sort(map->forward, map->nr_extents, sizeof(struct uid_gid_extent), cmp_extents_forward, nullptr);
    map->reverse = (struct uid_gid_extent *)kmemdup(map->forward, map->nr_extents * sizeof(struct uid_gid_extent),
                                                    GFP_KERNEL);
    if (!map->reverse)
        return -ENOMEM;
    sort(map->reverse, map->nr_extents, sizeof(struct uid_gid_extent), cmp_extents_reverse, nullptr);
    return 0;
}

// Mapping the parent's root needs the right to set file capabilities over
// the parent: the creator's, or the opener's own.
static bool verify_root_map(const struct cred *file_cred, struct user_namespace *map_ns,
                            struct uid_gid_map *new_map)
{
    for (u32 idx = 0; idx < new_map->nr_extents; idx++) {
        const struct uid_gid_extent *e = new_map->nr_extents <= UID_GID_MAP_MAX_BASE_EXTENTS
                                             ? &new_map->extent[idx]
                                             : &new_map->forward[idx];
        if (e->lower_first != 0)
            continue;
        if (file_cred->user_ns == map_ns) {
            if (!map_ns->parent_could_setfcap)
                return false;
        } else if (!cred_ns_capable(file_cred, map_ns->parent, CAP_SETFCAP)) {
            return false;
        }
        return true;
    }
    return true;
}

static bool new_idmap_permitted(const struct cred *file_cred, struct user_namespace *ns, int cap_setid,
                                struct uid_gid_map *new_map)
{
    if (cap_setid == CAP_SETUID && !verify_root_map(file_cred, ns, new_map))
        return false;

    // The owner may map itself alone without privilege (for gids only
    // once setgroups is denied, so that it cannot drop groups).
    if (new_map->nr_extents == 1 && new_map->extent[0].count == 1 && uid_eq(ns->owner, file_cred->euid)) {
        u32 id = new_map->extent[0].lower_first;
        if (cap_setid == CAP_SETUID) {
            if (uid_eq(make_kuid(ns->parent, id), file_cred->euid))
                return true;
        } else if (cap_setid == CAP_SETGID) {
            if (!(ns->flags & USERNS_SETGROUPS_ALLOWED) && gid_eq(make_kgid(ns->parent, id), file_cred->egid))
                return true;
        }
    }

    // Project ids need no capability.
    if (!cap_valid(cap_setid))
        return true;

    // The writer and the opener both need the capability over the parent.
    return ns_capable(ns->parent, cap_setid) && cred_ns_capable(file_cred, ns->parent, cap_setid);
}

static void free_sorted_extents(struct uid_gid_map *map)
{
    if (map->nr_extents > UID_GID_MAP_MAX_BASE_EXTENTS) {
        kfree(map->forward);
        kfree(map->reverse);
        map->forward = map->reverse = nullptr;
    }
}

// Parse "first lower_first count" lines into new_map: 0 or -EINVAL/-ENOMEM.
static int parse_map_lines(char *kbuf, struct uid_gid_map *new_map)
{
    char *pos, *next_line;
    for (pos = kbuf; pos; pos = next_line) {
        struct uid_gid_extent extent;
        next_line = strchr(pos, '\n');
        if (next_line) {
            *next_line = '\0';
            next_line++;
            if (*next_line == '\0')
                next_line = nullptr; // a final newline is optional
        }
        pos = skip_spaces(pos);
        extent.first = simple_strtoul(pos, &pos, 10);
        if (!isspace(*pos))
            return -EINVAL;
        pos = skip_spaces(pos);
        extent.lower_first = simple_strtoul(pos, &pos, 10);
        if (!isspace(*pos))
            return -EINVAL;
        pos = skip_spaces(pos);
        extent.count = simple_strtoul(pos, &pos, 10);
        if (*pos && !isspace(*pos))
            return -EINVAL;
        pos = skip_spaces(pos);
        if (*pos != '\0')
            return -EINVAL;

        if (extent.first == (u32)-1 || extent.lower_first == (u32)-1)
            return -EINVAL;
        // A zero count or a range that wraps past the last id.
        if (extent.first + extent.count <= extent.first || extent.lower_first + extent.count <= extent.lower_first)
            return -EINVAL;
        if (mappings_overlap(new_map, &extent))
            return -EINVAL;
        if (new_map->nr_extents + 1 == UID_GID_MAP_MAX_EXTENTS && next_line)
            return -EINVAL;
        int ret = insert_extent(new_map, &extent);
        if (ret)
            return ret;
    }
    return new_map->nr_extents ? 0 : -EINVAL;
}

static ssize_t map_write(struct user_namespace *ns, const struct cred *file_cred, const char *buf, size_t count,
                         loff_t *ppos, int cap_setid, struct uid_gid_map *map, struct uid_gid_map *parent_map)
{
    struct uid_gid_map new_map = {};
    ssize_t ret;

    if (*ppos != 0 || count >= PAGE_SIZE)
        return -EINVAL;
    char *kbuf = (char *)memdup_user_nul(buf, count);
    if (IS_ERR(kbuf))
        return PTR_ERR(kbuf);

    mutex_lock(&userns_state_mutex);
    ret = -EPERM;
    // A map is written once.
    if (map->nr_extents != 0)
        goto out;
    if (cap_valid(cap_setid) && !cred_ns_capable(file_cred, ns, CAP_SYS_ADMIN))
        goto out;

    ret = parse_map_lines(kbuf, &new_map);
    if (ret)
        goto out;

    ret = -EPERM;
    if (!new_idmap_permitted(file_cred, ns, cap_setid, &new_map))
        goto out;

    // Every extent must lie inside one extent of the parent's map.
    for (u32 idx = 0; idx < new_map.nr_extents; idx++) {
        struct uid_gid_extent *e =
            new_map.nr_extents <= UID_GID_MAP_MAX_BASE_EXTENTS ? &new_map.extent[idx] : &new_map.forward[idx];
        u32 lower_first = map_id_range_down(parent_map, e->lower_first, e->count);
        if (lower_first == (u32)-1)
            goto out;
        e->lower_first = lower_first;
    }

    ret = sort_idmaps(&new_map);
    if (ret)
        goto out;

    // Publish: the extents, then (after a barrier) their number.
    if (new_map.nr_extents <= UID_GID_MAP_MAX_BASE_EXTENTS) {
        memcpy(map->extent, new_map.extent, new_map.nr_extents * sizeof(new_map.extent[0]));
    } else {
        map->forward = new_map.forward;
        map->reverse = new_map.reverse;
    }
    smp_wmb();
    WRITE_ONCE(map->nr_extents, new_map.nr_extents);
    *ppos = count;
    ret = count;
    new_map.nr_extents = 0; // installed: nothing to free
out:
    free_sorted_extents(&new_map);
    mutex_unlock(&userns_state_mutex);
    kfree(kbuf);
    return ret;
}

// Only the namespace itself or its parent may write its maps.
static bool opener_may_write_map(struct user_namespace *ns, const struct cred *opener_cred)
{
    struct user_namespace *seq_ns = opener_cred->user_ns;
    return ns->parent && (seq_ns == ns || seq_ns == ns->parent);
}

ssize_t proc_uid_map_write(struct user_namespace *ns, const struct cred *opener_cred, const char *buf, size_t count,
                           loff_t *ppos)
{
    if (!opener_may_write_map(ns, opener_cred))
        return -EPERM;
    return map_write(ns, opener_cred, buf, count, ppos, CAP_SETUID, &ns->uid_map, &ns->parent->uid_map);
}

ssize_t proc_gid_map_write(struct user_namespace *ns, const struct cred *opener_cred, const char *buf, size_t count,
                           loff_t *ppos)
{
    if (!opener_may_write_map(ns, opener_cred))
        return -EPERM;
    return map_write(ns, opener_cred, buf, count, ppos, CAP_SETGID, &ns->gid_map, &ns->parent->gid_map);
}

ssize_t proc_projid_map_write(struct user_namespace *ns, const struct cred *opener_cred, const char *buf,
                              size_t count, loff_t *ppos)
{
    if (!opener_may_write_map(ns, opener_cred))
        return -EPERM;
    return map_write(ns, opener_cred, buf, count, ppos, -1, &ns->projid_map, &ns->parent->projid_map);
}

ssize_t proc_setgroups_write(struct user_namespace *ns, const char *buf, size_t count, loff_t *ppos)
{
    char kbuf[8], *pos;
    bool setgroups_allowed;

    if (*ppos != 0 || count >= sizeof(kbuf))
        return -EINVAL;
    if (copy_from_user(kbuf, buf, count))
        return -EFAULT;
    kbuf[count] = '\0';
    pos = kbuf;
    if (strncmp(pos, "allow", 5) == 0) {
        pos += 5;
        setgroups_allowed = true;
    } else if (strncmp(pos, "deny", 4) == 0) {
        pos += 4;
        setgroups_allowed = false;
    } else {
        return -EINVAL;
    }
    pos = skip_spaces(pos);
    if (*pos != '\0')
        return -EINVAL;

    guard<mutex> g(&userns_state_mutex);
    if (setgroups_allowed) {
        // Once denied, setgroups cannot be allowed again.
        if (!(ns->flags & USERNS_SETGROUPS_ALLOWED))
            return -EPERM;
    } else {
        // Denying must come before the gid map.
        if (ns->gid_map.nr_extents != 0)
            return -EPERM;
        ns->flags &= ~USERNS_SETGROUPS_ALLOWED;
    }
    *ppos = count;
    return count;
}

int proc_setgroups_show(struct user_namespace *ns, char *buf, size_t size)
{
    unsigned long userns_flags = READ_ONCE(ns->flags);
    return scnprintf(buf, size, "%s\n", (userns_flags & USERNS_SETGROUPS_ALLOWED) ? "allow" : "deny");
}

// Extents are shown in the order written, or ascending by first once the
// map holds the sorted arrays; lower ids as the reader (or, from inside
// the namespace and from its parent, the parent) sees them.
int userns_map_show_line(struct user_namespace *ns, struct user_namespace *seq_ns, int map_kind, u32 idx, char *buf,
                         size_t size)
{
    struct uid_gid_map *map = map_kind == USERNS_UID_MAP   ? &ns->uid_map
                              : map_kind == USERNS_GID_MAP ? &ns->gid_map
                                                           : &ns->projid_map;
    unsigned extents = read_nr_extents(map);
    if (idx >= extents)
        return 0;
    const struct uid_gid_extent *extent =
        extents <= UID_GID_MAP_MAX_BASE_EXTENTS ? &map->extent[idx] : &map->forward[idx];
    struct user_namespace *lower_ns = (seq_ns != ns && seq_ns != ns->parent) ? seq_ns : ns->parent;
    u32 lower;
    if (map_kind == USERNS_UID_MAP)
        lower = from_kuid(lower_ns, KUIDT_INIT(extent->lower_first));
    else if (map_kind == USERNS_GID_MAP)
        lower = from_kgid(lower_ns, KGIDT_INIT(extent->lower_first));
    else
        lower = from_kprojid(lower_ns, (kprojid_t){ extent->lower_first });
    return scnprintf(buf, size, "%10u %10u %10u\n", extent->first, lower, extent->count);
}
