// Interrupt affinity over a recording chip that can route: setting masks
// (filtered to online CPUs unless forced), lines not yet activated,
// migrating off an outgoing CPU, notifiers, and spreading vectors.
#include "fakes.h"

#include <gtest/gtest.h>
#include <host/layer.h>

#include <norix/errno.h>
#include <norix/slab.h>
#include <norix/workqueue.h>

#include "../../../kernel/irq/internals.h"

namespace {

struct cpumask last_chip_mask;
int chip_calls;
int chip_result = IRQ_SET_MASK_OK;

int route(struct irq_data *d, const struct cpumask *mask, bool force)
{
    chip_calls++;
    cpumask_copy(&last_chip_mask, mask);
    if (chip_result == IRQ_SET_MASK_OK || chip_result == IRQ_SET_MASK_OK_NOCOPY) {
        struct cpumask one;
        cpumask_clear(&one);
        cpumask_set_cpu(cpumask_first(mask), &one);
        irq_data_update_effective_affinity(d, &one);
    }
    return chip_result;
}

irqreturn_t handled(int, void *) { return IRQ_HANDLED; }

struct RoutedLine {
    RecordingChip rc;
    unsigned int irq;
    RoutedLine()
    {
        recording_chip_init(&rc, "route", 0);
        rc.chip.irq_set_affinity = route;
        irq = irq_alloc_descs(-1, 32, 1, 0);
        irq_set_chip_and_handler(irq, &rc.chip, handle_level_irq);
        irq_clear_status_flags(irq, IRQ_NOREQUEST);
        chip_calls = 0;
        chip_result = IRQ_SET_MASK_OK;
    }
    ~RoutedLine()
    {
        irq_free_descs(irq, 1);
        host_rcu_flush();
    }
    struct irq_desc *desc() { return irq_to_desc(irq); }
    const struct cpumask *affinity() { return desc()->irq_common_data.affinity; }
    const struct cpumask *effective() { return irq_data_get_effective_affinity_mask(&desc()->irq_data); }
};

} // namespace

TEST(IrqAffinity, OnlineFilterForceAndNocopy)
{
    RoutedLine l;
    set_cpu_online(1, false);
    EXPECT_EQ(irq_set_affinity(l.irq, cpumask_of(1)), -EINVAL);
    EXPECT_EQ(chip_calls, 0);
    EXPECT_FALSE(cpumask_equal(l.affinity(), cpumask_of(1)));
    // Forced: the chip gets the offline CPU.
    EXPECT_EQ(irq_force_affinity(l.irq, cpumask_of(1)), 0);
    EXPECT_TRUE(cpumask_equal(&last_chip_mask, cpumask_of(1)));
    set_cpu_online(1, true);

    // NOCOPY: the chip keeps its own idea, the request is not recorded.
    EXPECT_EQ(irq_set_affinity(l.irq, cpumask_of(0)), 0);
    chip_result = IRQ_SET_MASK_OK_NOCOPY;
    EXPECT_EQ(irq_set_affinity(l.irq, cpu_possible_mask), 0);
    EXPECT_TRUE(cpumask_equal(l.affinity(), cpumask_of(0)));
    EXPECT_TRUE(irq_can_set_affinity(l.irq));
}

TEST(IrqAffinity, NotActivatedLineTakesTheMaskAtActivation)
{
    RoutedLine l;
    irqd_set(&l.desc()->irq_data, IRQD_AFFINITY_ON_ACTIVATE);
    EXPECT_EQ(irq_set_affinity(l.irq, cpumask_of(1)), 0);
    EXPECT_EQ(chip_calls, 0);
    EXPECT_TRUE(cpumask_equal(l.affinity(), cpumask_of(1)));
    EXPECT_TRUE(cpumask_equal(l.effective(), cpumask_of(1)));
    EXPECT_TRUE(irqd_affinity_was_set(&l.desc()->irq_data));
}

TEST(IrqAffinity, OutgoingCpuHandsItsLinesOver)
{
    RoutedLine l;
    ASSERT_EQ(request_irq(l.irq, handled, 0, "t", &l), 0);
    ASSERT_EQ(irq_set_affinity(l.irq, cpumask_of(1)), 0);
    ASSERT_TRUE(cpumask_equal(l.effective(), cpumask_of(1)));
    ASSERT_TRUE(irqd_is_started(&l.desc()->irq_data));

    // CPU 1 goes: its only line moves to the CPUs left, affinity broken.
    set_cpu_online(1, false);
    host_set_cpu(1);
    local_irq_disable();
    irq_migrate_all_off_this_cpu();
    local_irq_enable();
    host_set_cpu(0);
    EXPECT_TRUE(cpumask_equal(l.effective(), cpumask_of(0)));
    EXPECT_TRUE(cpumask_equal(l.affinity(), cpu_online_mask));
    set_cpu_online(1, true);

    // A line that does not involve the outgoing CPU is left alone.
    int calls = chip_calls;
    set_cpu_online(1, false);
    host_set_cpu(1);
    irq_migrate_all_off_this_cpu();
    host_set_cpu(0);
    set_cpu_online(1, true);
    EXPECT_EQ(chip_calls, calls);
    free_irq(l.irq, &l);
}

namespace {
int notified;
struct cpumask notified_mask;
int released;
void on_notify(struct irq_affinity_notify *n, const struct cpumask *mask)
{
    notified++;
    cpumask_copy(&notified_mask, mask);
}
void on_release(struct kref *ref) { released++; }
} // namespace

TEST(IrqAffinity, NotifierHearsOfChangesAndIsReleased)
{
    RoutedLine l;
    struct irq_affinity_notify n = {};
    n.notify = on_notify;
    n.release = on_release;
    notified = released = 0;
    ASSERT_EQ(irq_set_affinity_notifier(l.irq, &n), 0);
    EXPECT_EQ(irq_set_affinity(l.irq, cpumask_of(1)), 0);
    flush_scheduled_work();
    EXPECT_EQ(notified, 1);
    EXPECT_TRUE(cpumask_equal(&notified_mask, cpumask_of(1)));

    // Replaced while its work is still queued: the work's reference and
    // the registration's both go, so release runs.
    EXPECT_EQ(irq_set_affinity(l.irq, cpumask_of(0)), 0);
    EXPECT_EQ(irq_set_affinity_notifier(l.irq, nullptr), 0);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(irq_set_affinity_notifier(100000, &n), -EINVAL);
}

TEST(IrqAffinity, SpreadingVectors)
{
    struct irq_affinity affd = {};
    affd.pre_vectors = 2;
    affd.post_vectors = 1;
    struct irq_affinity_desc *masks = irq_create_affinity_masks(8, &affd);
    ASSERT_NE(masks, nullptr);
    struct cpumask covered;
    cpumask_clear(&covered);
    for (unsigned int i = 0; i < 8; i++) {
        bool spread = i >= 2 && i <= 6;
        EXPECT_EQ(masks[i].is_managed, spread) << i;
        if (!spread)
            EXPECT_TRUE(cpumask_equal(&masks[i].mask, &irq_default_affinity)) << i;
        else
            cpumask_or(&covered, &covered, &masks[i].mask);
    }
    // Five groups over two CPUs: every CPU is in one of them.
    EXPECT_TRUE(cpumask_equal(&covered, cpu_possible_mask));
    kfree(masks);

    // Nothing left to spread.
    struct irq_affinity none = {};
    none.pre_vectors = 3;
    EXPECT_EQ(irq_create_affinity_masks(3, &none), nullptr);

    struct irq_affinity plain = {};
    plain.pre_vectors = 2;
    plain.post_vectors = 1;
    EXPECT_EQ(irq_calc_affinity_vectors(2, 8, &plain), 0u); // 3 reserved > minvec 2
    EXPECT_EQ(irq_calc_affinity_vectors(3, 8, &plain), 5u); // 3 + two possible CPUs
    // With set sizes of its own the driver may use every vector.
    EXPECT_EQ(irq_calc_affinity_vectors(3, 8, &affd), 8u);
}
