// Kernel objects in the hierarchy: sets and their directories, paths,
// duplicate names, deletion with its one "remove" event, and allocation
// failures that leave nothing behind.
#include "base_env.h"
#include <norix/kobject.h>
#include <norix/kernfs.h>

namespace {

int adds, removes;

int count_events(const struct kobject *kobj, struct kobj_uevent_env *env)
{
    for (int i = 0; i < env->envp_idx; i++) {
        if (!strcmp(env->envp[i], "ACTION=add"))
            adds++;
        if (!strcmp(env->envp[i], "ACTION=remove"))
            removes++;
    }
    return 0;
}

const struct kset_uevent_ops counting_ops = { .uevent = count_events };

class KobjectHierTest : public BaseTest {};

TEST_F(KobjectHierTest, SetsPathsAndDuplicates)
{
    struct kset *set = kset_create_and_add("set", &counting_ops, nullptr);
    ASSERT_NE(set, nullptr);
    auto *a = static_cast<struct kobject *>(kzalloc(sizeof(struct kobject), GFP_KERNEL));
    kobject_init(a, &dynamic_kobj_ktype);
    a->kset = set;
    // No parent: the set's directory holds it.
    ASSERT_EQ(kobject_add(a, nullptr, "a"), 0);
    EXPECT_EQ(a->parent, &set->kobj);
    struct kobject *b = kobject_create_and_add("b/x", a);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(kobject_name(b), "b!x");

    char *path = kobject_get_path(b, GFP_KERNEL);
    EXPECT_STREQ(path, "/set/a/b!x");
    EXPECT_EQ(ksize(path) >= strlen("/set/a/b!x") + 1, true);
    kfree(path);

    struct kobject *found = kset_find_obj(set, "a");
    EXPECT_EQ(found, a);
    kobject_put(found);

    EXPECT_EQ(kobject_create_and_add("b!x", a), nullptr);
    std::string log = base_log();
    EXPECT_NE(log.find("kobject_add_internal failed for b!x with -EEXIST"), std::string::npos);

    // One "add" was sent for a: deleting it sends exactly one "remove".
    adds = removes = 0;
    EXPECT_EQ(kobject_uevent(a, KOBJ_ADD), 0);
    kobject_put(b);
    kobject_del(a);
    kobject_put(a);
    EXPECT_EQ(adds, 1);
    EXPECT_EQ(removes, 1);
    kset_unregister(set);
}

TEST_F(KobjectHierTest, LastPutDeletes)
{
    struct kobject *parent = kobject_create_and_add("lastput", nullptr);
    struct kobject *child = kobject_create_and_add("child", parent);
    ASSERT_NE(child, nullptr);
    struct kernfs_node *kn = kernfs_find_and_get(parent->sd, "child");
    ASSERT_NE(kn, nullptr);
    kernfs_put(kn);
    kobject_put(child);
    EXPECT_EQ(kernfs_find_and_get(parent->sd, "child"), nullptr);
    kobject_put(parent);
}

TEST_F(KobjectHierTest, AllocationFailuresLeaveNoEntries)
{
    struct kobject *parent = kobject_create_and_add("allocfail", nullptr);
    int failed = 0;
    for (long n = 0; n < 12; n++) {
        host_fail_alloc_after(n);
        struct kobject *k = kobject_create_and_add("k", parent);
        host_fail_alloc_after(-1);
        if (k) {
            kobject_put(k);
            continue;
        }
        failed++;
        EXPECT_EQ(kernfs_find_and_get(parent->sd, "k"), nullptr);
    }
    host_rcu_flush();
    EXPECT_GT(failed, 2);
    kobject_put(parent);
}

} // namespace
