// Resource trees: conflicts, insertion that adopts contained siblings,
// partial overlaps refused, busy regions, and the %pR text.
#include "base_env.h"
#include <norix/ioport.h>

namespace {

class ResourceTest : public BaseTest {};

TEST_F(ResourceTest, RequestInsertRelease)
{
    struct resource root = { .start = 0, .end = 0xffff, .name = "root", .flags = IORES_TYPE_MEM };
    struct resource a = { .start = 0x1000, .end = 0x1fff, .name = "a", .flags = IORES_TYPE_MEM };
    struct resource b = { .start = 0x1800, .end = 0x27ff, .name = "b", .flags = IORES_TYPE_MEM };
    struct resource c = { .start = 0x3000, .end = 0x30ff, .name = "c", .flags = IORES_TYPE_MEM };
    struct resource big = { .start = 0x0, .end = 0x3fff, .name = "big", .flags = IORES_TYPE_MEM };
    struct resource out = { .start = 0x10000, .end = 0x10fff, .name = "out", .flags = IORES_TYPE_MEM };

    ASSERT_EQ(request_resource(&root, &a), 0);
    EXPECT_EQ(request_resource_conflict(&root, &b), &a);
    EXPECT_EQ(request_resource(&root, &out), -EBUSY);
    ASSERT_EQ(request_resource(&root, &c), 0);
    // Inserting a range that holds both adopts them as children.
    ASSERT_EQ(insert_resource(&root, &big), 0);
    EXPECT_EQ(a.parent, &big);
    EXPECT_EQ(c.parent, &big);
    EXPECT_EQ(root.child, &big);
    // A partial overlap of a sibling is refused.
    EXPECT_EQ(insert_resource(&big, &b), -EBUSY);

    struct resource *busy = __request_region(&root, 0x1100, 0x100, "busy", 0);
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(busy->parent, &a);
    EXPECT_EQ(__request_region(&root, 0x1180, 0x10, "again", 0), nullptr);
    __release_region(&root, 0x1100, 0x100);
    __release_region(&root, 0x1100, 0x100);
    EXPECT_NE(base_log().find("resource: Trying to free nonexistent resource <"),
              std::string::npos);

    EXPECT_EQ(release_resource(&big), 0);
    EXPECT_EQ(root.child, nullptr);
}

TEST_F(ResourceTest, Format)
{
    struct resource pref = { .start = 0x40000000, .end = 0x4fffffff, .flags = IORES_TYPE_MEM | IORES_PREFETCH };
    struct resource irq = { .start = 5, .end = 5, .flags = IORES_TYPE_IRQ };
    struct resource unset = { .start = 0, .end = 0xfff, .flags = IORES_TYPE_MEM | IORES_UNSET };
    char buf[80];
    snprintf(buf, sizeof(buf), "%pR", &pref);
    EXPECT_STREQ(buf, "[mem 0x40000000-0x4fffffff pref]");
    snprintf(buf, sizeof(buf), "%pr", &pref);
    EXPECT_STREQ(buf, "[mem 0x40000000-0x4fffffff flags 0x2200]");
    snprintf(buf, sizeof(buf), "%pR", &irq);
    EXPECT_STREQ(buf, "[irq 5]");
    snprintf(buf, sizeof(buf), "%pR", &unset);
    EXPECT_STREQ(buf, "[mem size 0x00001000]");
}

} // namespace
