// Device-managed resources: release newest first, groups, the memory
// family with its resize, and actions.
#include "base_env.h"
#include <norix/devres.h>

namespace {

std::string released;

void note_release(struct device *dev, void *res) { released += *static_cast<char *>(res); }

void *add_res(struct device *dev, char tag)
{
    auto *p = static_cast<char *>(devres_alloc(note_release, 1, GFP_KERNEL));
    *p = tag;
    devres_add(dev, p);
    return p;
}

class DevresTest : public BaseTest {
protected:
    struct device dev = {};
    void SetUp() override
    {
        BaseTest::SetUp();
        device_initialize(&dev);
        released.clear();
    }
    void TearDown() override
    {
        devres_release_all(&dev);
        BaseTest::TearDown();
    }
};

TEST_F(DevresTest, ReleasedNewestFirst)
{
    add_res(&dev, 'A');
    add_res(&dev, 'B');
    add_res(&dev, 'C');
    EXPECT_EQ(devres_release_all(&dev), 3);
    EXPECT_EQ(released, "CBA");
}

TEST_F(DevresTest, Groups)
{
    // G1 { a, G2 { b }, c }
    void *g1 = devres_open_group(&dev, nullptr, GFP_KERNEL);
    add_res(&dev, 'a');
    void *g2 = devres_open_group(&dev, nullptr, GFP_KERNEL);
    add_res(&dev, 'b');
    devres_close_group(&dev, g2);
    add_res(&dev, 'c');
    devres_close_group(&dev, g1);

    EXPECT_EQ(devres_release_group(&dev, g2), 1);
    EXPECT_EQ(released, "b");
    EXPECT_EQ(devres_release_group(&dev, g1), 2);
    EXPECT_EQ(released, "bca");

    // An open group releases everything added after it.
    void *g3 = devres_open_group(&dev, nullptr, GFP_KERNEL);
    add_res(&dev, 'x');
    devres_open_group(&dev, nullptr, GFP_KERNEL);
    add_res(&dev, 'y');
    EXPECT_EQ(devres_release_group(&dev, g3), 2);
    EXPECT_EQ(released, "bcayx");

    unsigned long warns = host_warn_count();
    devres_close_group(&dev, (void *)0x1234);
    EXPECT_EQ(host_warn_count(), warns + 1);
}

TEST_F(DevresTest, RemoveGroupKeepsResources)
{
    void *g = devres_open_group(&dev, nullptr, GFP_KERNEL);
    add_res(&dev, 'k');
    devres_close_group(&dev, g);
    devres_remove_group(&dev, g);
    EXPECT_EQ(released, "");
    EXPECT_EQ(devres_release_all(&dev), 1);
    EXPECT_EQ(released, "k");
}

TEST_F(DevresTest, MemoryFamily)
{
    EXPECT_EQ(devm_kmalloc(&dev, 0, GFP_KERNEL), ZERO_SIZE_PTR);
    char *s = devm_kstrdup(&dev, "hello", GFP_KERNEL);
    EXPECT_STREQ(s, "hello");
    char *p = static_cast<char *>(devm_kzalloc(&dev, 8, GFP_KERNEL));
    memcpy(p, "1234567", 8);
    // A size that still fits keeps the pointer; beyond it the data moves.
    EXPECT_EQ(devm_krealloc(&dev, p, 8, GFP_KERNEL), p);
    char *q = static_cast<char *>(devm_krealloc(&dev, p, 4000, GFP_KERNEL));
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q, "1234567");
    devm_kfree(&dev, q);
    devm_kfree(&dev, ZERO_SIZE_PTR);
    devm_kfree(&dev, nullptr);
    char *f = devm_kasprintf(&dev, GFP_KERNEL, "%s-%d", "x", 7);
    EXPECT_STREQ(f, "x-7");
}

int action_calls;
void action(void *data) { action_calls += *static_cast<int *>(data); }

TEST_F(DevresTest, Actions)
{
    int one = 1, ten = 10;
    action_calls = 0;
    ASSERT_EQ(devm_add_action(&dev, action, &one), 0);
    ASSERT_EQ(devm_add_action(&dev, action, &one), 0);
    ASSERT_EQ(devm_add_action(&dev, action, &ten), 0);
    devm_remove_action(&dev, action, &one);
    devm_release_action(&dev, action, &ten);
    EXPECT_EQ(action_calls, 10);
    devres_release_all(&dev);
    EXPECT_EQ(action_calls, 11);
}

} // namespace
