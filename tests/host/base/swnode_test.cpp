// Software nodes: registration and names, typed properties with their
// errors, references with argument counts, deep copies of property
// tables, a software node as a device's secondary node behind a
// device-tree node, the graph's endpoint numbers, and %pfw over both kinds.
#include "base_env.h"
#include <norix/property.h>
#include <norix/of.h>
#include <norix/kernfs.h>

int software_node_init(void);

namespace {

struct property_entry u32_prop(const char *name, const u32 *values, size_t n)
{
    struct property_entry e = {};
    e.name = name;
    e.length = n * sizeof(u32);
    e.type = DEV_PROP_U32;
    if (e.length <= sizeof(e.value)) {
        e.is_inline = true;
        memcpy(&e.value, values, e.length);
    } else {
        e.pointer = values;
    }
    return e;
}

struct property_entry strings_prop(const char *name, const char *const *values, size_t n)
{
    struct property_entry e = {};
    e.name = name;
    e.length = n * sizeof(char *);
    e.type = DEV_PROP_STRING;
    e.pointer = values;
    return e;
}

struct property_entry flag_prop(const char *name)
{
    struct property_entry e = {};
    e.name = name;
    e.is_inline = true;
    e.type = DEV_PROP_U8;
    return e;
}

struct property_entry ref_prop(const char *name, const struct software_node_ref_args *refs, size_t n)
{
    struct property_entry e = {};
    e.name = name;
    e.length = n * sizeof(*refs);
    e.type = DEV_PROP_REF;
    e.pointer = refs;
    return e;
}

class SwnodeTest : public BaseTest {
protected:
    void SetUp() override
    {
        BaseTest::SetUp();
        static bool initialised = software_node_init() == 0;
        ASSERT_TRUE(initialised);
    }
};

const u32 words[] = {1, 2, 3, 4, 5};
const u32 two_cells[] = {2};
const char *const names[] = {"alpha", "beta", "gamma"};

TEST_F(SwnodeTest, PropertiesNamesAndReferences)
{
    static const struct property_entry provider_props[] = {u32_prop("#foo-cells", two_cells, 1), {}};
    static const struct software_node provider_node = {.name = "provider", .properties = provider_props};
    static const struct software_node unregistered = {.name = "ghost"};
    static const struct software_node_ref_args refs[] = {
        {.node = &provider_node, .nargs = 2, .args = {7, 8}},
        {.node = &unregistered, .nargs = 0, .args = {}},
    };
    static const struct property_entry props[] = {
        u32_prop("words", words, 5), strings_prop("names", names, 3), flag_prop("flag"),
        ref_prop("foos", refs, 2), {},
    };
    static const struct software_node consumer_node = {.name = "consumer", .properties = props};
    static const struct software_node anonymous = {.parent = &consumer_node};
    static const struct software_node *group[] = {&provider_node, &consumer_node, &anonymous, nullptr};

    ASSERT_EQ(0, software_node_register_node_group(group));
    EXPECT_EQ(-EEXIST, software_node_register(&provider_node));
    static const struct software_node orphan = {.name = "orphan", .parent = &unregistered};
    EXPECT_EQ(-EINVAL, software_node_register(&orphan));

    struct fwnode_handle *fw = software_node_fwnode(&consumer_node);
    ASSERT_NE(nullptr, fw);
    EXPECT_TRUE(is_software_node(fw));
    EXPECT_EQ(&consumer_node, to_software_node(fw));

    u32 out[5];
    EXPECT_EQ(0, fwnode_property_read_u32_array(fw, "words", out, 5));
    EXPECT_EQ(5u, out[4]);
    EXPECT_EQ(5, fwnode_property_count_u32(fw, "words"));
    EXPECT_EQ(-EOVERFLOW, fwnode_property_read_u32_array(fw, "words", out, 6));
    EXPECT_EQ(-ENODATA, fwnode_property_read_u32_array(fw, "flag", out, 1));
    EXPECT_EQ(-EINVAL, fwnode_property_read_u32_array(fw, "missing", out, 1));
    EXPECT_TRUE(fwnode_property_read_bool(fw, "flag"));
    const char *strs[2];
    EXPECT_EQ(2, fwnode_property_read_string_array(fw, "names", strs, 2));
    EXPECT_STREQ("beta", strs[1]);
    EXPECT_EQ(1, fwnode_property_match_string(fw, "names", "beta"));

    struct fwnode_reference_args args;
    ASSERT_EQ(0, fwnode_property_get_reference_args(fw, "foos", "#foo-cells", 0, 0, &args));
    EXPECT_EQ(software_node_fwnode(&provider_node), args.fwnode);
    EXPECT_EQ(2u, args.nargs);
    EXPECT_EQ(8u, args.args[1]);
    fwnode_handle_put(args.fwnode);
    EXPECT_EQ(-ENOENT, fwnode_property_get_reference_args(fw, "foos", nullptr, 0, 1, &args)); // unregistered
    EXPECT_EQ(-ENOENT, fwnode_property_get_reference_args(fw, "foos", nullptr, 0, 2, &args)); // past the end
    EXPECT_EQ(-EINVAL, fwnode_property_get_reference_args(fw, "words", nullptr, 0, 0, &args));
    EXPECT_EQ(-EINVAL, fwnode_property_get_reference_args(fw, "foos", nullptr, 9, 0, &args));

    // Names: an unnamed node is "node<id>"; children in registration order.
    struct fwnode_handle *child = fwnode_get_next_child_node(fw, nullptr);
    ASSERT_NE(nullptr, child);
    EXPECT_STREQ("node0", fwnode_get_name(child));
    EXPECT_STREQ("", fwnode_get_name_prefix(fw));
    EXPECT_STREQ("/", fwnode_get_name_prefix(child));
    EXPECT_EQ(nullptr, fwnode_get_next_child_node(fw, child));
    char text[64];
    snprintf(text, sizeof(text), "[%pfw] [%pfwP] [%10pfwP]", software_node_fwnode(&anonymous),
             software_node_fwnode(&anonymous), fw);
    EXPECT_STREQ("[consumer/node0] [node0] [  consumer]", text);
    const struct software_node *found = software_node_find_by_name(nullptr, "consumer");
    EXPECT_EQ(&consumer_node, found);
    fwnode_handle_put(software_node_fwnode(found));

    software_node_unregister_node_group(group);
    EXPECT_EQ(nullptr, software_node_fwnode(&consumer_node));
}

TEST_F(SwnodeTest, DeepCopiesOfPropertyTables)
{
    static const u64 wide[] = {1, 2};
    struct property_entry big = {};
    big.name = "wide";
    big.length = sizeof(wide);
    big.type = DEV_PROP_U64;
    big.pointer = wide;
    const struct property_entry table[] = {big, strings_prop("names", names, 3), flag_prop("flag"), {}};

    struct property_entry *copy = property_entries_dup(table);
    ASSERT_FALSE(IS_ERR_OR_NULL(copy));
    EXPECT_NE(table[0].pointer, copy[0].pointer); // copied, not shared
    EXPECT_FALSE(copy[0].is_inline);
    auto *copied_names = static_cast<const char *const *>(copy[1].pointer);
    EXPECT_NE(names[0], copied_names[0]);
    EXPECT_STREQ("gamma", copied_names[2]);
    EXPECT_TRUE(copy[2].is_inline);
    EXPECT_EQ(nullptr, copy[3].name);
    property_entries_free(copy);

    // A value-less entry must be inline; a reference never is.
    struct property_entry bad[] = {flag_prop("x"), {}};
    bad[0].is_inline = false;
    EXPECT_EQ(-ENODATA, PTR_ERR(property_entries_dup(bad)));
    static const struct software_node_ref_args ref = {};
    struct property_entry inline_ref[] = {ref_prop("r", &ref, 1), {}};
    inline_ref[0].is_inline = true;
    EXPECT_EQ(-EINVAL, PTR_ERR(property_entries_dup(inline_ref)));
    EXPECT_EQ(nullptr, property_entries_dup(nullptr));

    // A node made from a table owns its copy.
    struct fwnode_handle *fw = fwnode_create_software_node(table, nullptr);
    ASSERT_FALSE(IS_ERR(fw));
    u64 second;
    EXPECT_EQ(0, fwnode_property_read_u64_array(fw, "wide", &second, 1));
    // A parent of another kind is refused; an error pointer comes back.
    struct fwnode_handle other = {};
    other.ops = &of_fwnode_ops;
    EXPECT_EQ(-EINVAL, PTR_ERR(fwnode_create_software_node(table, &other)));
    EXPECT_EQ(-EIO, PTR_ERR(fwnode_create_software_node(table, (struct fwnode_handle *)ERR_PTR(-EIO))));
    fwnode_remove_software_node(fw);
}

// A device-tree node with one valued and one empty property.
struct property dt_value = {.name = (char *)"dt-only", .length = 4, .value = (void *)"\0\0\0\x2a"};
struct property dt_empty = {.name = (char *)"empty", .length = 0, .value = nullptr, .next = &dt_value};

TEST_F(SwnodeTest, SecondaryNodeBehindADeviceTreeNode)
{
    struct device_node np = {};
    of_node_init(&np);
    np.full_name = "dev@0";
    np.properties = &dt_empty;

    static const u32 fallback[] = {7};
    static const u32 ignored[] = {9};
    static const struct property_entry sw_props[] = {u32_prop("sw-only", fallback, 1), u32_prop("empty", ignored, 1),
                                                     {}};
    static const struct software_node swnode = {.name = "dev-props", .properties = sw_props};

    auto *devp = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
    struct device &dev = *devp;
    device_initialize(&dev);
    dev.release = [](struct device *d) { kfree(d); };
    device_set_node(&dev, of_fwnode_handle(&np));
    ASSERT_EQ(0, device_add_software_node(&dev, &swnode));
    EXPECT_EQ(-EBUSY, device_add_software_node(&dev, &swnode));

    u32 v = 0;
    EXPECT_EQ(0, device_property_read_u32(&dev, "dt-only", &v));
    EXPECT_EQ(42u, v);
    // Missing in the tree: the software node answers.
    EXPECT_EQ(0, device_property_read_u32(&dev, "sw-only", &v));
    EXPECT_EQ(7u, v);
    // Present in the tree without a value: that is the answer.
    EXPECT_EQ(-ENODATA, device_property_read_u32(&dev, "empty", &v));
    EXPECT_TRUE(device_property_present(&dev, "sw-only"));

    device_remove_software_node(&dev);
    EXPECT_EQ(-EINVAL, device_property_read_u32(&dev, "sw-only", &v));
    EXPECT_EQ(nullptr, software_node_fwnode(&swnode));
    put_device(&dev);
}

TEST_F(SwnodeTest, GraphEndpointNumbers)
{
    static const struct software_node dev = {.name = "cam"};
    static const struct software_node port = {.name = "port@4", .parent = &dev};
    static const struct software_node ep0 = {.name = "endpoint@0", .parent = &port};
    static const struct software_node ep1 = {.name = "endpoint@1", .parent = &port};
    static const struct software_node bad_port = {.name = "port@", .parent = &dev};
    static const struct software_node bad_ep = {.name = "endpoint", .parent = &bad_port};
    static const struct software_node *group[] = {&dev, &port, &ep0, &ep1, &bad_port, &bad_ep, nullptr};
    ASSERT_EQ(0, software_node_register_node_group(group));

    struct fwnode_handle *cam = software_node_fwnode(&dev);
    std::vector<std::string> seen;
    struct fwnode_handle *ep = nullptr;
    while ((ep = fwnode_graph_get_next_endpoint(cam, ep))) {
        struct fwnode_endpoint parsed;
        if (fwnode_graph_parse_endpoint(ep, &parsed) == 0)
            seen.push_back(std::to_string(parsed.port) + ":" + std::to_string(parsed.id));
        else
            seen.push_back("bad");
    }
    // "port@" names no port: its endpoint does not parse.
    EXPECT_EQ((std::vector<std::string>{"4:0", "4:1", "bad"}), seen);
    struct fwnode_handle *e1 = software_node_fwnode(&ep1);
    struct fwnode_handle *owner = fwnode_graph_get_port_parent(e1);
    EXPECT_EQ(cam, owner);
    fwnode_handle_put(owner);
    software_node_unregister_node_group(group);
}

} // namespace
