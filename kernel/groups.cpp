// Supplementary group lists: sorted, shared by reference between creds.
#include <norix/cred.h>
#include <norix/slab.h>
#include <norix/capability.h>
#include <norix/user_namespace.h>
#include <norix/sort.h>
#include <norix/uaccess.h>
#include <norix/syscalls.h>
#include <norix/errno.h>

struct group_info init_groups = { .usage = REFCOUNT_INIT(2), .ngroups = 0 };

void put_group_info(struct group_info *gi)
{
    if (refcount_dec_and_test(&gi->usage))
        kvfree(gi);
}

struct group_info *groups_alloc(int gidsetsize)
{
    if (gidsetsize < 0 || (size_t)gidsetsize > (SIZE_MAX - sizeof(struct group_info)) / sizeof(kgid_t))
        return nullptr;
    auto *gi = (struct group_info *)kvmalloc(sizeof(struct group_info) + gidsetsize * sizeof(kgid_t),
                                             GFP_KERNEL_ACCOUNT);
    if (!gi)
        return nullptr;
    refcount_set(&gi->usage, 1);
    gi->ngroups = gidsetsize;
    return gi;
}

void groups_free(struct group_info *group_info) { kvfree(group_info); }

static int gid_cmp(const void *_a, const void *_b)
{
    kgid_t a = *(const kgid_t *)_a, b = *(const kgid_t *)_b;
    return gid_gt(a, b) - gid_lt(a, b);
}

void groups_sort(struct group_info *group_info)
{
    sort(group_info->gid, group_info->ngroups, sizeof(*group_info->gid), gid_cmp, nullptr);
}

int groups_search(const struct group_info *group_info, kgid_t grp)
{
    if (!group_info)
        return 0;
    unsigned int left = 0, right = group_info->ngroups;
    while (left < right) {
        unsigned int mid = (left + right) / 2;
        if (gid_gt(grp, group_info->gid[mid]))
            left = mid + 1;
        else if (gid_lt(grp, group_info->gid[mid]))
            right = mid;
        else
            return 1;
    }
    return 0;
}

void set_groups(struct cred *new_cred, struct group_info *group_info)
{
    put_group_info(new_cred->group_info);
    get_group_info(group_info);
    new_cred->group_info = group_info;
}

int set_current_groups(struct group_info *group_info)
{
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    set_groups(new_cred, group_info);
    return commit_creds(new_cred);
}

bool in_group_p(kgid_t grp)
{
    const struct cred *cred = current_cred();
    return gid_eq(grp, cred->fsgid) || groups_search(cred->group_info, grp);
}

bool in_egroup_p(kgid_t grp)
{
    const struct cred *cred = current_cred();
    return gid_eq(grp, cred->egid) || groups_search(cred->group_info, grp);
}

bool may_setgroups(void)
{
    struct user_namespace *user_ns = current_user_ns();
    return ns_capable_setid(user_ns, CAP_SETGID) && userns_may_setgroups(user_ns);
}

#define NGROUPS_MAX 65536

long sys_getgroups(int gidsetsize, gid_t *grouplist)
{
    const struct cred *cred = current_cred();
    struct group_info *gi = cred->group_info;

    if (gidsetsize < 0)
        return -EINVAL;
    int i = gi->ngroups;
    if (gidsetsize) {
        if (i > gidsetsize)
            return -EINVAL;
        for (int n = 0; n < i; n++)
            if (put_user(from_kgid_munged(cred->user_ns, gi->gid[n]), grouplist + n))
                return -EFAULT;
    }
    return i;
}

long sys_setgroups(int gidsetsize, gid_t *grouplist)
{
    if (!may_setgroups())
        return -EPERM;
    if ((unsigned)gidsetsize > NGROUPS_MAX)
        return -EINVAL;
    struct group_info *gi = groups_alloc(gidsetsize);
    if (!gi)
        return -ENOMEM;
    struct user_namespace *user_ns = current_user_ns();
    long retval = 0;
    for (int i = 0; i < gidsetsize; i++) {
        gid_t gid;
        if (get_user(gid, grouplist + i)) {
            retval = -EFAULT;
            goto out;
        }
        kgid_t kgid = make_kgid(user_ns, gid);
        if (!gid_valid(kgid)) {
            retval = -EINVAL;
            goto out;
        }
        gi->gid[i] = kgid;
    }
    groups_sort(gi);
    retval = set_current_groups(gi);
out:
    put_group_info(gi);
    return retval;
}
