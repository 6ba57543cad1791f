// Interrupt domains: linear and tree reverse maps, specifier translation,
// naming, stacked allocation with trimming and activation, and removal.
#include "fakes.h"

#include <gtest/gtest.h>
#include <host/layer.h>

#include <norix/err.h>
#include <norix/errno.h>

#include <cstdio>

namespace {

RecordingChip &test_chip()
{
    static RecordingChip rc;
    if (!rc.chip.name)
        recording_chip_init(&rc, "dom", 0);
    return rc;
}

int map_result;
int map_line(struct irq_domain *d, unsigned int virq, irq_hw_number_t hw)
{
    if (map_result)
        return map_result;
    irq_set_chip_and_handler(virq, &test_chip().chip, handle_fasteoi_irq);
    return 0;
}

const struct irq_domain_ops plain_ops = {
    .map = map_line,
    .xlate = irq_domain_xlate_twocell,
};

// A named firmware node and a domain on it; removed at the end.
struct Domain {
    struct fwnode_handle *fwnode;
    struct irq_domain *d;
    Domain(const char *name, unsigned int size, const struct irq_domain_ops *ops = &plain_ops)
    {
        fwnode = irq_domain_alloc_named_fwnode(name);
        d = size ? irq_domain_create_linear(fwnode, size, ops, nullptr) : irq_domain_create_tree(fwnode, ops, nullptr);
    }
    ~Domain()
    {
        irq_domain_remove(d);
        irq_domain_free_fwnode(fwnode);
        host_rcu_flush();
    }
    unsigned int map(u32 hw, u32 type)
    {
        struct irq_fwspec fwspec = {};
        fwspec.fwnode = fwnode;
        fwspec.param_count = 2;
        fwspec.param[0] = hw;
        fwspec.param[1] = type;
        return irq_create_fwspec_mapping(&fwspec);
    }
};

} // namespace

TEST(IrqDomain, LinearMapping)
{
    Domain dom("lin", 32);
    ASSERT_NE(dom.d, nullptr);
    EXPECT_STREQ(dom.d->name, "lin");

    unsigned int virq = irq_create_mapping(dom.d, 5);
    ASSERT_NE(virq, 0u);
    EXPECT_EQ(irq_create_mapping(dom.d, 5), virq);
    EXPECT_EQ(irq_find_mapping(dom.d, 5), virq);
    EXPECT_FALSE(irq_check_status_bit(virq, IRQ_NOREQUEST));

    // Associating past the domain's inputs is refused with a warning.
    int spare = irq_alloc_desc(0);
    unsigned long warns = host_warn_count();
    EXPECT_EQ(irq_domain_associate(dom.d, spare, 37), -EINVAL);
    EXPECT_EQ(host_warn_count(), warns + 1);
    EXPECT_NE(host_take_log().find("is too large for lin"), std::string::npos);

    // A map refusal: -EPERM quietly, anything else with a message.
    map_result = -EPERM;
    EXPECT_EQ(irq_domain_associate(dom.d, spare, 6), -EPERM);
    EXPECT_EQ(host_take_log().find("didn't like"), std::string::npos);
    map_result = -EIO;
    EXPECT_EQ(irq_domain_associate(dom.d, spare, 6), -EIO);
    EXPECT_NE(host_take_log().find("irq: lin didn't like hwirq-0x6 to VIRQ"), std::string::npos);
    map_result = 0;
    EXPECT_EQ(irq_get_irq_data(spare)->domain, nullptr);
    irq_free_desc(spare);

    irq_dispose_mapping(virq);
    EXPECT_EQ(irq_find_mapping(dom.d, 5), 0u);
    EXPECT_EQ(irq_to_desc(virq), nullptr);
}

TEST(IrqDomain, TreeMapsLargeNumbers)
{
    Domain dom("tree", 0);
    unsigned int virq = irq_create_mapping(dom.d, 100000);
    ASSERT_NE(virq, 0u);
    EXPECT_EQ(irq_find_mapping(dom.d, 100000), virq);
    EXPECT_EQ(__irq_resolve_mapping(dom.d, 100000, nullptr), irq_to_desc(virq));
    irq_dispose_mapping(virq);
    EXPECT_EQ(irq_find_mapping(dom.d, 100000), 0u);
}

TEST(IrqDomain, SpecifierTypes)
{
    Domain dom("typed", 16);
    unsigned int virq = dom.map(3, IRQ_TYPE_NONE);
    ASSERT_NE(virq, 0u);
    // A line mapped without type takes the first type asked for.
    EXPECT_EQ(dom.map(3, IRQ_TYPE_LEVEL_HIGH), virq);
    EXPECT_EQ(irq_get_trigger_type(virq), unsigned(IRQ_TYPE_LEVEL_HIGH));
    EXPECT_EQ(dom.map(3, IRQ_TYPE_NONE), virq);
    EXPECT_EQ(dom.map(3, IRQ_TYPE_LEVEL_HIGH), virq);
    host_take_log();
    EXPECT_EQ(dom.map(3, IRQ_TYPE_EDGE_RISING), 0u);
    EXPECT_NE(host_take_log().find("irq: type mismatch, failed to map hwirq-3"), std::string::npos);

    struct irq_fwspec none = {};
    none.fwnode = irq_domain_alloc_named_fwnode("nobody");
    none.param_count = 1;
    EXPECT_EQ(irq_create_fwspec_mapping(&none), 0u);
    EXPECT_NE(host_take_log().find("no irq domain found"), std::string::npos);
    irq_domain_free_fwnode(none.fwnode);
    irq_dispose_mapping(virq);
}

TEST(IrqDomain, NamesAndBusToken)
{
    struct irq_domain *a = irq_domain_create_linear(nullptr, 4, &plain_ops, nullptr);
    struct irq_domain *b = irq_domain_create_linear(nullptr, 4, &plain_ops, nullptr);
    int na, nb;
    ASSERT_EQ(sscanf(a->name, "unknown-%d", &na), 1);
    ASSERT_EQ(sscanf(b->name, "unknown-%d", &nb), 1);
    EXPECT_EQ(nb, na + 1);
    irq_domain_update_bus_token(a, DOMAIN_BUS_WIRED);
    EXPECT_EQ(std::string(a->name), "unknown-" + std::to_string(na) + "-1");
    irq_domain_remove(a);
    irq_domain_remove(b);
}

// Removing a domain that still maps lines would leave their chip levels
// and the root handler's lookups pointing into freed memory: it is kept.
TEST(IrqDomain, RemoveKeepsDomainWithMappings)
{
    Domain dom("busy", 8);
    unsigned int virq = irq_create_mapping(dom.d, 2);
    ASSERT_NE(virq, 0u);
    unsigned long warns = host_warn_count();
    irq_domain_remove(dom.d);
    EXPECT_EQ(host_warn_count(), warns + 1);
    EXPECT_EQ(irq_find_matching_fwnode(dom.fwnode, DOMAIN_BUS_ANY), dom.d);
    EXPECT_EQ(irq_find_mapping(dom.d, 2), virq);
    EXPECT_STREQ(dom.d->name, "busy");
    irq_dispose_mapping(virq);
    // ~Domain removes it now that it is empty.
}

namespace {

// A two-level hierarchy: an outer controller in front of a root one. The
// root's linear map has 32 entries; the outer one passes its specifier's
// first cell plus 32 down.
struct Hier {
    Domain root;
    struct irq_domain *outer;
    struct fwnode_handle *outer_node;
    RecordingChip outer_chip;
    enum { CONNECT, DISCONNECT, CHIPLESS } mode = CONNECT;
    int activate_result = 0;
    std::vector<std::string> activations;

    static Hier *self;

    static int root_alloc(struct irq_domain *d, unsigned int virq, unsigned int n, void *arg)
    {
        auto *fwspec = static_cast<struct irq_fwspec *>(arg);
        for (unsigned int i = 0; i < n; i++)
            irq_domain_set_hwirq_and_chip(d, virq + i, fwspec->param[0] + i, &test_chip().chip, nullptr);
        return 0;
    }
    static int root_activate(struct irq_domain *d, struct irq_data *irqd, bool reserve)
    {
        self->activations.push_back("root+");
        return 0;
    }
    static void root_deactivate(struct irq_domain *d, struct irq_data *irqd) { self->activations.push_back("root-"); }

    static int outer_alloc(struct irq_domain *d, unsigned int virq, unsigned int n, void *arg)
    {
        auto *fwspec = static_cast<struct irq_fwspec *>(arg);
        irq_domain_set_info(d, virq, fwspec->param[0], &self->outer_chip.chip, nullptr, handle_fasteoi_irq, nullptr,
                            nullptr);
        if (self->mode == DISCONNECT)
            return irq_domain_disconnect_hierarchy(d->parent, virq);
        if (self->mode == CHIPLESS)
            return 0; // the root level keeps no chip
        struct irq_fwspec parent = *fwspec;
        parent.param[0] += 32;
        return irq_domain_alloc_irqs_parent(d, virq, n, &parent);
    }
    static int outer_activate(struct irq_domain *d, struct irq_data *irqd, bool reserve)
    {
        self->activations.push_back("outer+");
        return self->activate_result;
    }

    static const struct irq_domain_ops root_ops, outer_ops;

    Hier() : root("hroot", 32, &root_ops)
    {
        self = this;
        recording_chip_init(&outer_chip, "outer", 0);
        outer_node = irq_domain_alloc_named_fwnode("houter");
        outer = irq_domain_create_hierarchy(root.d, 0, 0, outer_node, &outer_ops, nullptr);
    }
    ~Hier()
    {
        irq_domain_remove(outer);
        irq_domain_free_fwnode(outer_node);
    }
    int alloc(u32 hw)
    {
        struct irq_fwspec fwspec = {};
        fwspec.fwnode = outer_node;
        fwspec.param_count = 1;
        fwspec.param[0] = hw;
        return irq_domain_alloc_irqs(outer, 1, 0, &fwspec);
    }
};
Hier *Hier::self;
const struct irq_domain_ops Hier::root_ops = {
    .alloc = root_alloc, .free = irq_domain_free_irqs_common,
    .activate = root_activate, .deactivate = root_deactivate};
const struct irq_domain_ops Hier::outer_ops = {
    .alloc = outer_alloc, .free = irq_domain_free_irqs_top, .activate = outer_activate};

} // namespace

TEST(IrqHierarchy, LevelsAndReverseMaps)
{
    Hier h;
    int virq = h.alloc(5);
    ASSERT_GT(virq, 0);
    struct irq_data *outer = irq_get_irq_data(virq);
    ASSERT_NE(outer->parent_data, nullptr);
    EXPECT_EQ(outer->domain, h.outer);
    EXPECT_EQ(outer->parent_data->domain, h.root.d);
    EXPECT_EQ(irq_domain_get_irq_data(h.root.d, virq)->hwirq, 37u);
    // Hardware number 37 is past the root's linear map: held in its tree.
    EXPECT_EQ(__irq_resolve_mapping(h.root.d, 37, nullptr), irq_to_desc(virq));
    EXPECT_EQ(__irq_resolve_mapping(h.outer, 5, nullptr), irq_to_desc(virq));
    EXPECT_FALSE(irq_check_status_bit(virq, IRQ_NOREQUEST));

    // Activation runs from the root outwards; a failing outer level undoes
    // the root's.
    h.activate_result = -EIO;
    EXPECT_EQ(irq_domain_activate_irq(outer, false), -EIO);
    EXPECT_FALSE(irqd_is_activated(outer));
    h.activate_result = 0;
    EXPECT_EQ(irq_domain_activate_irq(outer, false), 0);
    EXPECT_TRUE(irqd_is_activated(outer));
    irq_domain_deactivate_irq(outer);
    std::string seq;
    for (auto &a : h.activations)
        seq += a + " ";
    EXPECT_EQ(seq, "root+ outer+ root- root+ outer+ root- ");

    irq_domain_free_irqs(virq, 1);
    EXPECT_EQ(irq_to_desc(virq), nullptr);
    EXPECT_EQ(__irq_resolve_mapping(h.root.d, 37, nullptr), nullptr);
    EXPECT_EQ(h.root.d->mapcount, 0u);
}

TEST(IrqHierarchy, DisconnectedLevelsAreTrimmedChiplessFail)
{
    Hier h;
    h.mode = Hier::DISCONNECT;
    int virq = h.alloc(1);
    ASSERT_GT(virq, 0);
    EXPECT_EQ(irq_get_irq_data(virq)->parent_data, nullptr);
    EXPECT_NE(host_take_log().find("trimming hierarchy from hroot"), std::string::npos);
    irq_domain_free_irqs(virq, 1);

    h.mode = Hier::CHIPLESS;
    EXPECT_EQ(h.alloc(2), -EINVAL);
    EXPECT_EQ(h.outer->mapcount, 0u);
    EXPECT_EQ(h.root.d->mapcount, 0u);
    EXPECT_EQ(irq_find_mapping(h.outer, 2), 0u);
}

namespace {
int top_alloc(struct irq_domain *d, unsigned int virq, unsigned int n, void *arg)
{
    return irq_domain_set_hwirq_and_chip(d, virq, 99, &test_chip().chip, nullptr);
}
int top_frees;
void top_free(struct irq_domain *d, unsigned int virq, unsigned int n) { top_frees++; }
const struct irq_domain_ops top_ops = {.alloc = top_alloc, .free = top_free};
} // namespace

TEST(IrqHierarchy, PushAndPopAnOutermostLevel)
{
    Hier h;
    int virq = h.alloc(4);
    ASSERT_GT(virq, 0);
    struct fwnode_handle *node = irq_domain_alloc_named_fwnode("htop");
    struct irq_domain *top = irq_domain_create_hierarchy(h.outer, 0, 0, node, &top_ops, nullptr);

    ASSERT_EQ(irq_domain_push_irq(top, virq, nullptr), 0);
    struct irq_data *outermost = irq_get_irq_data(virq);
    EXPECT_EQ(outermost->domain, top);
    EXPECT_EQ(outermost->hwirq, 99u);
    EXPECT_EQ(outermost->parent_data->domain, h.outer);
    EXPECT_EQ(irq_find_mapping(top, 99), unsigned(virq));
    // The outer domain's map follows its level to the new place.
    EXPECT_EQ(__irq_resolve_mapping(h.outer, 4, nullptr), irq_to_desc(virq));
    EXPECT_EQ(irq_domain_get_irq_data(h.outer, virq), outermost->parent_data);

    // Only the outermost level can go.
    unsigned long warns = host_warn_count();
    EXPECT_EQ(irq_domain_pop_irq(h.outer, virq), -EINVAL);
    EXPECT_EQ(host_warn_count(), warns + 1);
    ASSERT_EQ(irq_domain_pop_irq(top, virq), 0);
    EXPECT_EQ(top_frees, 1);
    EXPECT_EQ(irq_get_irq_data(virq)->domain, h.outer);
    EXPECT_EQ(irq_find_mapping(top, 99), 0u);
    EXPECT_EQ(irq_find_mapping(h.outer, 4), unsigned(virq));

    irq_domain_free_irqs(virq, 1);
    irq_domain_remove(top);
    irq_domain_free_fwnode(node);
}

TEST(IrqDomain, SimpleDomainPreallocates)
{
    struct fwnode_handle *node = irq_domain_alloc_named_fwnode("simple");
    struct irq_domain *d = irq_domain_create_simple(node, 4, 300, &plain_ops, nullptr);
    ASSERT_NE(d, nullptr);
    for (unsigned int hw = 0; hw < 4; hw++)
        EXPECT_EQ(irq_find_mapping(d, hw), 300 + hw);
    EXPECT_EQ(d->mapcount, 4u);
    for (unsigned int hw = 0; hw < 4; hw++)
        irq_dispose_mapping(300 + hw);
    irq_domain_remove(d);
    irq_domain_free_fwnode(node);
    host_rcu_flush();
}
