// Interrupts in the live tree: the interrupt-parent walk, specifier
// parsing, controller initialisation order and "reg" translation.
#include "fakes.h"
#include "tree.h"
#include <host/layer.h>
#include <norix/errno.h>
#include <norix/irqdomain.h>
#include <norix/of.h>
#include <norix/of_address.h>
#include <norix/of_fdt.h>
#include <norix/of_irq.h>

#include <string>
#include <vector>

// The interrupt core's side: record what would be mapped.
static std::vector<std::string> mapped;
unsigned int irq_create_of_mapping(struct of_phandle_args *args)
{
    std::string s = args->np->full_name;
    for (int i = 0; i < args->args_count; i++)
        s += " " + std::to_string(args->args[i]);
    mapped.push_back(s);
    return 40 + mapped.size();
}
void *ioremap(phys_addr_t addr, size_t size) { return reinterpret_cast<void *>(uintptr_t(addr)); }
// Every controller of these trees has its domain.
static struct irq_domain fake_domain;
struct irq_domain *irq_find_matching_fwspec(struct irq_fwspec *fwspec, enum irq_domain_bus_token bus_token)
{
    return &fake_domain;
}
struct irq_data *irq_get_irq_data(unsigned int irq) { return nullptr; }

namespace {

class OfIrqTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakes_reset();
        mapped.clear();
        Tree t;
        t.cells("#address-cells", {1}).cells("#size-cells", {1}).cells("interrupt-parent", {1});
        t.node("intc@8000000")
            .str("compatible", "test,root-intc")
            .flag("interrupt-controller")
            .cells("#interrupt-cells", {3})
            .cells("reg", {0x08000000, 0x1000, 0x08010000, 0x2000})
            .cells("phandle", {1})
            .end();
        t.node("soc")
            .cells("#address-cells", {1})
            .cells("#size-cells", {1})
            .cells("ranges", {0x0, 0x10000000, 0x100000})
            .node("gpio@2000")
            .str("compatible", "test,child-intc")
            .flag("interrupt-controller")
            .cells("#interrupt-cells", {2})
            .cells("interrupts", {0, 9, 4})
            .cells("reg", {0x2000, 0x100})
            .cells("phandle", {2})
            .end()
            .node("dev")
            .cells("interrupts", {0, 5, 4, 1, 13, 8})
            .end()
            .node("ext")
            .cells("interrupts-extended", {2, 7, 1, 1, 0, 3, 4})
            .end()
            .node("behind-map")
            .cells("interrupt-parent", {3})
            .cells("interrupts", {1})
            .end()
            .node("unmapped")
            .cells("interrupt-parent", {3})
            .cells("interrupts", {2})
            .end()
            .node("bus@4000")
            .cells("#address-cells", {2})
            .cells("#size-cells", {1})
            .cells("reg", {0x4000, 0x1000})
            .cells("ranges", {1, 0x0, 0x4000, 0x800})
            .node("leaf@1,10")
            .cells("reg", {1, 0x10, 0x8})
            .end()
            .node("outside@1,800")
            .cells("reg", {1, 0x800, 0x8})
            .end()
            .node("bad")
            .cells("#address-cells", {5})
            .cells("#size-cells", {1})
            .node("deeper")
            .cells("#address-cells", {1})
            .cells("#size-cells", {1})
            .cells("reg", {0, 0, 0, 0, 0, 0x100})
            .node("x")
            .cells("reg", {0x10, 4})
            .end()
            .end()
            .end()
            .end()
            .node("nexus")
            .cells("#interrupt-cells", {1})
            .cells("#address-cells", {0})
            .cells("interrupt-map", {0, 1, 0, 1, 4, 1, 1, 0, 6, 1})
            .cells("phandle", {3})
            .end()
            .end();
        blob_ = t.finish();
        ASSERT_TRUE(early_init_dt_verify(blob_.data()));
        unflatten_device_tree();
        plain_log();
    }
    void TearDown() override { fakes_reset(); }
    struct device_node *n(const char *path) { return of_find_node_by_path(path); }
    std::vector<char> blob_;
};

std::vector<std::string> inits;
int init_cb(struct device_node *np, struct device_node *parent)
{
    inits.push_back(std::string(np->full_name) + " <- " + (parent ? parent->full_name : "none"));
    return 0;
}

} // namespace

TEST_F(OfIrqTest, ParentWalkAndSpecifiers)
{
    struct device_node *p = of_irq_find_parent(n("/soc/dev"));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->full_name, "intc@8000000");
    of_node_put(p);

    struct of_phandle_args args;
    ASSERT_EQ(of_irq_parse_one(n("/soc/dev"), 1, &args), 0);
    EXPECT_EQ(args.np, n("/intc@8000000"));
    ASSERT_EQ(args.args_count, 3);
    EXPECT_EQ(args.args[1], 13u);
    EXPECT_EQ(args.args[2], 8u);
    of_node_put(args.np);
    EXPECT_EQ(of_irq_parse_one(n("/soc/dev"), 2, &args), -EOVERFLOW);

    // "interrupts-extended" names each specifier's controller.
    EXPECT_EQ(irq_of_parse_and_map(n("/soc/ext"), 0), 41u);
    EXPECT_EQ(irq_of_parse_and_map(n("/soc/ext"), 1), 42u);
    ASSERT_EQ(mapped.size(), 2u);
    EXPECT_EQ(mapped[0], "gpio@2000 7 1");
    EXPECT_EQ(mapped[1], "intc@8000000 0 3 4");
    // A nexus remaps the specifier to its controller's; one that no entry
    // of the map matches gives no mapping.
    EXPECT_EQ(irq_of_parse_and_map(n("/soc/behind-map"), 0), 43u);
    EXPECT_EQ(mapped[2], "intc@8000000 0 6 1");
    EXPECT_EQ(irq_of_parse_and_map(n("/soc/unmapped"), 0), 0u);
    EXPECT_EQ(irq_of_parse_and_map(n("/soc"), 0), 0u);
}

TEST_F(OfIrqTest, ControllersStartParentsFirst)
{
    static const struct of_device_id table[] = {
        {.compatible = "test,child-intc", .data = reinterpret_cast<const void *>(init_cb)},
        {.compatible = "test,root-intc", .data = reinterpret_cast<const void *>(init_cb)},
        {},
    };
    inits.clear();
    of_irq_init(table);
    ASSERT_EQ(inits.size(), 2u);
    EXPECT_EQ(inits[0], "intc@8000000 <- none");
    EXPECT_EQ(inits[1], "gpio@2000 <- intc@8000000");
}

TEST_F(OfIrqTest, RegTranslation)
{
    struct resource r;
    ASSERT_EQ(of_address_to_resource(n("/intc@8000000"), 1, &r), 0);
    EXPECT_EQ(r.start, 0x08010000u);
    EXPECT_EQ(resource_size(&r), 0x2000u);
    EXPECT_EQ(of_address_to_resource(n("/intc@8000000"), 2, &r), -EINVAL);
    ASSERT_EQ(of_address_to_resource(n("/soc/gpio@2000"), 0, &r), 0);
    EXPECT_EQ(r.start, 0x10002000u);
    EXPECT_EQ(of_iomap(n("/soc/gpio@2000"), 0), reinterpret_cast<void *>(0x10002000));

    // Two levels of "ranges" with two address cells and one size cell
    // below: (1, 0x10) -> 0x4010 -> 0x10004010; one past the window fails.
    ASSERT_EQ(of_address_to_resource(n("/soc/bus@4000/leaf@1,10"), 0, &r), 0);
    EXPECT_EQ(r.start, 0x10004010u);
    EXPECT_EQ(of_address_to_resource(n("/soc/bus@4000/outside@1,800"), 0, &r), -EINVAL);

    // A bus with five address cells cannot be crossed: the error names it.
    host_take_log();
    EXPECT_EQ(of_address_to_resource(n("/soc/bus@4000/bad/deeper/x"), 0, &r), -EINVAL);
    std::string log = host_take_log();
    EXPECT_NE(log.find("OF: Bad cell count for "), std::string::npos) << log;
}
