// Kernel objects: initialisation, naming, and the count whose last put
// releases the object.
#include <host/layer.h>
#include <norix/kobject.h>
#include <norix/slab.h>
#include <norix/errno.h>
#include <string>

namespace {

struct thing {
    int payload;
    struct kobject kobj;
};

int releases;

void thing_release(struct kobject *kobj)
{
    releases++;
    kfree(container_of(kobj, struct thing, kobj));
}

const struct kobj_type thing_ktype = {.release = thing_release};
const struct kobj_type no_release_ktype = {};

// The log without the level markers printk puts in front of each line.
std::string log()
{
    std::string in = host_take_log(), out;
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] == '\001' && i + 1 < in.size())
            i++;
        else
            out += in[i];
    }
    return out;
}

class KobjectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        releases = 0;
        host_fail_alloc_after(-1);
        log();
        live_ = host_live_allocs();
    }
    void TearDown() override
    {
        host_fail_alloc_after(-1);
        EXPECT_EQ(live_, host_live_allocs());
    }
    static struct thing *new_thing()
    {
        auto *t = static_cast<struct thing *>(kzalloc(sizeof(struct thing), GFP_KERNEL));
        kobject_init(&t->kobj, &thing_ktype);
        return t;
    }
    long live_ = 0;
};

TEST_F(KobjectTest, LastPutReleasesOnceAndFreesTheName)
{
    struct thing *t = new_thing();
    EXPECT_EQ(1u, kref_read(&t->kobj.kref));
    EXPECT_TRUE(t->kobj.state_initialized);
    EXPECT_EQ(&thing_ktype, t->kobj.ktype);
    EXPECT_TRUE(list_empty(&t->kobj.entry));
    ASSERT_EQ(0, kobject_set_name(&t->kobj, "thing%d", 7));
    EXPECT_STREQ("thing7", kobject_name(&t->kobj));

    EXPECT_EQ(&t->kobj, kobject_get(&t->kobj));
    EXPECT_EQ(&t->kobj, kobject_get_unless_zero(&t->kobj));
    EXPECT_EQ(3u, kref_read(&t->kobj.kref));
    kobject_put(&t->kobj);
    kobject_put(&t->kobj);
    EXPECT_EQ(0, releases);
    // The last put: release frees the thing, the name goes after it
    // (TearDown's count and the leak checker both see a missed free).
    kobject_put(&t->kobj);
    EXPECT_EQ(1, releases);
    EXPECT_EQ("", log());
}

TEST_F(KobjectTest, NullIsIgnored)
{
    EXPECT_EQ(nullptr, kobject_get(nullptr));
    EXPECT_EQ(nullptr, kobject_get_unless_zero(nullptr));
    kobject_put(nullptr);
    EXPECT_EQ("", log());
}

TEST_F(KobjectTest, NoNewReferenceOnceTheCountIsZero)
{
    struct kobject k = {};
    kobject_init(&k, &no_release_ktype);
    // A type without release leaks its container; a stack object shows the
    // count reaching zero without anything freed.
    kobject_put(&k);
    EXPECT_EQ(0u, kref_read(&k.kref));
    EXPECT_EQ(nullptr, kobject_get_unless_zero(&k));
    EXPECT_EQ(0u, kref_read(&k.kref));
}

TEST_F(KobjectTest, InitMisuseIsReported)
{
    struct kobject k = {};
    unsigned long warns = host_warn_count();

    kobject_init(nullptr, &thing_ktype);
    std::string l = log();
    EXPECT_NE(std::string::npos, l.find("kobject: kobject (")) << l;
    EXPECT_NE(std::string::npos, l.find("): invalid kobject pointer!\nCall trace")) << l;

    kobject_init(&k, nullptr);
    l = log();
    EXPECT_NE(std::string::npos, l.find("): must have a ktype to be initialized properly!\n\nCall trace")) << l;
    EXPECT_FALSE(k.state_initialized);

    // A second init warns and starts the count over.
    kobject_init(&k, &no_release_ktype);
    kobject_get(&k);
    kobject_init(&k, &no_release_ktype);
    l = log();
    EXPECT_NE(std::string::npos,
              l.find("): tried to init an initialized object, something is seriously wrong.\nCall trace"))
        << l;
    EXPECT_EQ(1u, kref_read(&k.kref));
    EXPECT_TRUE(k.state_initialized);
    EXPECT_EQ(warns, host_warn_count());
}

TEST_F(KobjectTest, InitKeepsUeventSuppressAndClearsTheStates)
{
    struct kobject k = {};
    k.uevent_suppress = 1;
    k.state_add_uevent_sent = 1;
    k.state_remove_uevent_sent = 1;
    k.state_in_sysfs = 1;
    kobject_init(&k, &no_release_ktype);
    EXPECT_TRUE(k.uevent_suppress);
    EXPECT_FALSE(k.state_add_uevent_sent);
    EXPECT_FALSE(k.state_remove_uevent_sent);
    EXPECT_FALSE(k.state_in_sysfs);
}

TEST_F(KobjectTest, UninitialisedGetAndPutWarn)
{
    struct kobject k = {};
    k.name = "raw";
    unsigned long warns = host_warn_count();

    // The count type adds its own warning for a get from zero.
    kobject_get(&k);
    std::string l = log();
    EXPECT_LT(warns, host_warn_count());
    EXPECT_NE(std::string::npos, l.find("kobject: 'raw' (")) << l;
    EXPECT_NE(std::string::npos, l.find("): is not initialized, yet kobject_get() is being called.\n")) << l;

    warns = host_warn_count();
    kobject_put(&k);
    l = log();
    EXPECT_LT(warns, host_warn_count());
    EXPECT_NE(std::string::npos, l.find("): is not initialized, yet kobject_put() is being called.\n")) << l;
    EXPECT_EQ(0, releases);
}

TEST_F(KobjectTest, Names)
{
    struct thing *t = new_thing();

    ASSERT_EQ(0, kobject_set_name(&t->kobj, "%s", "a/b/c"));
    EXPECT_STREQ("a!b!c", kobject_name(&t->kobj));
    // A named object given no format keeps its name.
    ASSERT_EQ(0, kobject_set_name(&t->kobj, nullptr));
    EXPECT_STREQ("a!b!c", kobject_name(&t->kobj));
    // Renaming frees the old name; a failed allocation keeps it.
    ASSERT_EQ(0, kobject_set_name(&t->kobj, "second"));
    host_fail_alloc_after(0);
    EXPECT_EQ(-ENOMEM, kobject_set_name(&t->kobj, "third"));
    EXPECT_STREQ("second", kobject_name(&t->kobj));
    kobject_put(&t->kobj);
    EXPECT_EQ(1, releases);
}

TEST_F(KobjectTest, NoFormatForAnUnnamedObjectIsRefused)
{
    struct thing *t = new_thing();
    EXPECT_EQ(-EINVAL, kobject_set_name(&t->kobj, nullptr));
    EXPECT_EQ(nullptr, kobject_name(&t->kobj));
    kobject_put(&t->kobj);
}

} // namespace
