// The GIC v2 driver against a model of its registers. Built twice: entered
// in hypervisor mode (split EOI/deactivate mode, a distributor reporting
// the most IDs) and not (EOI mode 0, 128 IDs).
#include "fakes.h"
#include "gic_model.h"

#include <gtest/gtest.h>
#include <host/layer.h>

#include <norix/errno.h>
#include <norix/irqflags.h>
#include <norix/maple_tree.h>
#include <norix/of.h>
#include <norix/of_address.h>
#include <norix/radix-tree.h>
#include <norix/sched.h>

#include "../../../drivers/irqchip/irq-gic.h"

struct pt_regs {
    unsigned long uregs[18];
};

bool host_hyp_mode = GIC_TEST_HYP;
static struct device_node gic_node;
static std::string init_log;

// Device-tree services the driver uses: the node's two register frames.
void *of_iomap(struct device_node *np, int index)
{
    return index == 0 ? static_cast<void *>(gic_dist_frame) : index == 1 ? gic_cpu_frame : nullptr;
}
int of_address_to_resource(struct device_node *np, int index, struct resource *r)
{
    r->start = index ? 0x08010000 : 0x08000000;
    r->end = r->start + (index ? 0x2000 : 0x1000) - 1;
    return 0;
}
int of_device_is_compatible(const struct device_node *np, const char *compat) { return 0; }
struct property *of_find_property(const struct device_node *np, const char *name, int *lenp) { return nullptr; }
int of_machine_is_compatible(const char *compat) { return 0; }
int of_property_read_variable_u32_array(const struct device_node *np, const char *propname, u32 *out, size_t sz_min,
                                        size_t sz_max)
{
    return -EINVAL;
}
unsigned int irq_of_parse_and_map(struct device_node *node, int index) { return 0; }

namespace {

struct GicEnv : ::testing::Environment {
    void SetUp() override
    {
        static struct task_struct task;
        host_current_task = &task;
        set_cpu_possible(0, true);
        set_cpu_online(0, true);
        maple_tree_init();
        radix_tree_init();
        ASSERT_EQ(early_irq_init(), 0);
        of_node_init(&gic_node);
        gic_model.typer = GIC_TEST_HYP ? 31 : 3;
        host_take_log();
        ASSERT_EQ(gic_of_init(&gic_node, nullptr), 0);
        init_log = host_take_log();
    }
    // Descriptors go after a grace period: let them go while the per-CPU
    // pool still exists.
    void TearDown() override { host_rcu_flush(); }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new GicEnv);

unsigned int map(unsigned int count, u32 a, u32 b = 0, u32 c = 0)
{
    struct irq_fwspec fwspec = {};
    fwspec.fwnode = &gic_node.fwnode;
    fwspec.param_count = count;
    fwspec.param[0] = a;
    fwspec.param[1] = b;
    fwspec.param[2] = c;
    return irq_create_fwspec_mapping(&fwspec);
}

size_t log_at_handler;
irqreturn_t note_handler(int irq, void *dev)
{
    log_at_handler = gic_model.log.size();
    return IRQ_HANDLED;
}

void take_interrupts()
{
    local_irq_disable();
    gic_handle_irq(nullptr);
    local_irq_enable();
}

} // namespace

TEST(Gic, DistributorAndCpuInterfaceSetUp)
{
    unsigned int ids = GIC_TEST_HYP ? 1020 : 128;
    EXPECT_EQ(gic_data[0].gic_irqs, ids);
    EXPECT_EQ(gic_model.dist_ctlr, 1u);
    for (unsigned int id = 32; id < ids; id++) {
        ASSERT_EQ(gic_model.target[id], 0x01) << id; // every SPI to CPU 0
        ASSERT_EQ(gic_model.prio[id], 0xa0) << id;
        ASSERT_EQ(gic_model.config[id / 16], 0u) << id;
    }
    for (unsigned int id = 0; id < 32; id++)
        EXPECT_EQ(gic_model.prio[id], 0xa0) << id;
    EXPECT_EQ(gic_model.pmr, 0xf0u);
    EXPECT_EQ(gic_model.apr_writes, 4u);
    EXPECT_EQ(gic_model.cpu_ctlr, GIC_TEST_HYP ? 0x201u : 0x1u);
    EXPECT_EQ(gic_cpu_map[0], 0x01);
    EXPECT_EQ(init_log.find("GIC: Using split EOI/Deactivate mode") != std::string::npos, bool(GIC_TEST_HYP));
    EXPECT_EQ(handle_arch_irq, gic_handle_irq);
    // The eight IPI SGIs are mapped.
    for (unsigned int hw = 0; hw < 8; hw++)
        EXPECT_NE(irq_find_mapping(gic_data[0].domain, hw), 0u) << hw;
}

TEST(Gic, Translation)
{
    unsigned int spi = map(3, 0, 5, IRQ_TYPE_LEVEL_HIGH);
    ASSERT_NE(spi, 0u);
    EXPECT_EQ(irq_get_irq_data(spi)->hwirq, 37u);
    EXPECT_EQ(irq_get_trigger_type(spi), unsigned(IRQ_TYPE_LEVEL_HIGH));
    EXPECT_STREQ(irq_get_irq_data(spi)->chip->name, GIC_TEST_HYP ? "GICv2" : nullptr);
    EXPECT_TRUE(irqd_is_single_target(irq_get_irq_data(spi)));
    EXPECT_FALSE(irq_check_status_bit(spi, IRQ_NOPROBE));

    unsigned int ppi = map(3, 1, 13, IRQ_TYPE_LEVEL_LOW);
    ASSERT_NE(ppi, 0u);
    EXPECT_EQ(irq_get_irq_data(ppi)->hwirq, 29u);
    EXPECT_TRUE(irq_is_percpu_devid(ppi));
    EXPECT_EQ(irq_to_desc(ppi)->handle_irq, handle_percpu_devid_irq);

    EXPECT_EQ(map(3, 2, 5, IRQ_TYPE_LEVEL_HIGH), 0u);
    EXPECT_EQ(map(2, 0, 5), 0u); // too few cells
    irq_dispose_mapping(spi);
    irq_dispose_mapping(ppi);
}

TEST(Gic, TriggerTypes)
{
    unsigned int sgi = map(1, 14), spi = map(3, 0, 6, IRQ_TYPE_LEVEL_HIGH), ppi = map(3, 1, 3, IRQ_TYPE_LEVEL_LOW);
    struct {
        unsigned int irq, type;
        int want;
    } cases[] = {
        {sgi, IRQ_TYPE_EDGE_RISING, 0}, {sgi, IRQ_TYPE_LEVEL_HIGH, -EINVAL},
        {spi, IRQ_TYPE_EDGE_FALLING, -EINVAL}, {spi, IRQ_TYPE_LEVEL_LOW, -EINVAL},
        {spi, IRQ_TYPE_EDGE_RISING, 0}, {spi, IRQ_TYPE_LEVEL_HIGH, 0},
    };
    for (auto &c : cases) {
        struct irq_data *d = irq_get_irq_data(c.irq);
        EXPECT_EQ(d->chip->irq_set_type(d, c.type), c.want) << d->hwirq << "/" << c.type;
    }
    // Edge sets the upper bit of the interrupt's configuration pair.
    struct irq_data *d = irq_get_irq_data(spi);
    d->chip->irq_set_type(d, IRQ_TYPE_EDGE_RISING);
    EXPECT_EQ(gic_model.config[38 / 16], 0x2u << ((38 % 16) * 2));

    // A PPI whose configuration ignores writes is usable as it is.
    gic_model.fixed_ppi_config = true;
    host_take_log();
    d = irq_get_irq_data(ppi);
    EXPECT_EQ(d->chip->irq_set_type(d, IRQ_TYPE_EDGE_RISING), 0);
    EXPECT_NE(host_take_log().find("GIC: PPI3 is secure or misconfigured"), std::string::npos);
    gic_model.fixed_ppi_config = false;
    for (unsigned int irq : {sgi, spi, ppi})
        irq_dispose_mapping(irq);
}

TEST(Gic, RootHandlerEndsAtSpecialIdsAndOrdersEoi)
{
    unsigned int irq = map(3, 0, 7, IRQ_TYPE_LEVEL_HIGH);
    int cookie;
    ASSERT_EQ(request_irq(irq, note_handler, 0, "spi", &cookie), 0);
    EXPECT_TRUE(gic_model.enabled[39]);

    // Nothing pending: one acknowledge reads 1023 and the loop ends.
    gic_model.iar_reads = 0;
    gic_model.take_log();
    take_interrupts();
    EXPECT_EQ(gic_model.iar_reads, 1u);
    EXPECT_EQ(gic_model.take_log(), "");

    gic_model.pending[39] = true;
    take_interrupts();
    EXPECT_EQ(gic_model.iar_reads, 3u);
    if (GIC_TEST_HYP) {
        // Priority drop at acknowledge, deactivation after the handler.
        EXPECT_EQ(log_at_handler, 1u);
        EXPECT_EQ(gic_model.take_log(), "EOIR 0x27, DIR 0x27");
    } else {
        EXPECT_EQ(log_at_handler, 0u);
        EXPECT_EQ(gic_model.take_log(), "EOIR 0x27");
    }
    EXPECT_FALSE(gic_model.active[39]);
    free_irq(irq, &cookie);
    EXPECT_FALSE(gic_model.enabled[39]);
    irq_dispose_mapping(irq);
}

TEST(Gic, SgiEndsWithItsSourceBits)
{
    unsigned int irq = map(1, 15);
    unsigned int *cookie = static_cast<unsigned int *>(__alloc_percpu(sizeof(unsigned int), 4));
    ASSERT_EQ(request_percpu_irq(irq, note_handler, "sgi", cookie), 0);
    enable_percpu_irq(irq, IRQ_TYPE_NONE);
    EXPECT_TRUE(gic_model.enabled[15]);

    // SGI 15 from CPU 1: the acknowledge value carries source bits 1.
    gic_model.take_log();
    gic_model.pending[15] = true;
    gic_model.sgi_source[15] = 1;
    take_interrupts();
    EXPECT_EQ(gic_model.take_log(), GIC_TEST_HYP ? "EOIR 0x40f, DIR 0x40f" : "EOIR 0x40f");
    EXPECT_FALSE(gic_model.active[15]);

    // Sending: to itself through the filter on one CPU; otherwise to the
    // target list, after a store barrier.
    struct irq_data *d = irq_get_irq_data(irq);
    unsigned int cpus = nr_cpu_ids;
    nr_cpu_ids = 1;
    d->chip->ipi_send_mask(d, cpumask_of(0));
    EXPECT_EQ(gic_model.take_log(), "SGIR 0x200000f");
    nr_cpu_ids = 2;
    d->chip->ipi_send_mask(d, cpumask_of(0));
    EXPECT_EQ(gic_model.take_log(), "dsb ishst, SGIR 0x1000f");
    nr_cpu_ids = cpus;

    disable_percpu_irq(irq);
    free_percpu_irq(irq, cookie);
    free_percpu(cookie);
    irq_dispose_mapping(irq);
}

TEST(Gic, AffinityAndChipState)
{
    unsigned int irq = map(3, 0, 9, IRQ_TYPE_LEVEL_HIGH);
    struct irq_data *d = irq_get_irq_data(irq);
    struct cpumask none = {};
    EXPECT_EQ(d->chip->irq_set_affinity(d, &none, false), -EINVAL);
    gic_model.target[41] = 0;
    EXPECT_EQ(d->chip->irq_set_affinity(d, cpumask_of(0), false), IRQ_SET_MASK_OK_DONE);
    EXPECT_EQ(gic_model.target[41], gic_cpu_map[0]);
    EXPECT_TRUE(cpumask_test_cpu(0, irq_data_get_effective_affinity_mask(d)));

    bool state;
    EXPECT_EQ(irq_set_irqchip_state(irq, IRQCHIP_STATE_PENDING, true), 0);
    EXPECT_TRUE(gic_model.pending[41]);
    EXPECT_EQ(irq_get_irqchip_state(irq, IRQCHIP_STATE_PENDING, &state), 0);
    EXPECT_TRUE(state);
    EXPECT_EQ(irq_set_irqchip_state(irq, IRQCHIP_STATE_PENDING, false), 0);
    EXPECT_FALSE(gic_model.pending[41]);
    EXPECT_EQ(irq_get_irqchip_state(irq, IRQCHIP_STATE_MASKED, &state), 0);
    EXPECT_TRUE(state);
    EXPECT_EQ(irq_get_irqchip_state(irq, IRQCHIP_STATE_LINE_LEVEL, &state), -EINVAL);
    irq_dispose_mapping(irq);
}

TEST(Gic, DistributorSaveRestore)
{
    struct gic_chip_data *gic = &gic_data[0];
    gic_model.enabled[50] = true;
    gic_model.target[50] = 0x01;
    gic_model.config[50 / 16] = 0x2u << ((50 % 16) * 2);
    gic_cpu_pm_event(CPU_CLUSTER_PM_ENTER);
    gic_model.enabled[50] = false;
    gic_model.target[50] = 0;
    gic_model.config[50 / 16] = 0;
    gic_model.prio[50] = 0;
    gic_cpu_pm_event(CPU_CLUSTER_PM_EXIT);
    EXPECT_TRUE(gic_model.enabled[50]);
    EXPECT_EQ(gic_model.target[50], 0x01);
    EXPECT_EQ(gic_model.config[50 / 16], 0x2u << ((50 % 16) * 2));
    EXPECT_EQ(gic_model.prio[50], 0xa0);
    EXPECT_EQ(gic_model.dist_ctlr, 1u);
    gic_model.enabled[50] = false;
    (void)gic;
}
