// The recording test chip.
#include "fakes.h"

#include <cstdio>

RecordingChip *recording_chip(struct irq_chip *chip) { return reinterpret_cast<RecordingChip *>(chip); }

static void record(struct irq_data *d, const char *op)
{
    char buf[48];
    snprintf(buf, sizeof(buf), "%s:%lu", op, d->hwirq);
    recording_chip(d->chip)->ops.push_back(buf);
}

static void rc_mask(struct irq_data *d) { record(d, "mask"); }
static void rc_unmask(struct irq_data *d) { record(d, "unmask"); }
static void rc_ack(struct irq_data *d) { record(d, "ack"); }
static void rc_eoi(struct irq_data *d) { record(d, "eoi"); }
static int rc_set_type(struct irq_data *d, unsigned int type)
{
    record(d, "set_type");
    RecordingChip *rc = recording_chip(d->chip);
    if (rc->set_type_installs)
        irq_data_to_desc(d)->handle_irq = rc->set_type_installs;
    return rc->set_type_result;
}
static int rc_retrigger(struct irq_data *d)
{
    record(d, "retrigger");
    return recording_chip(d->chip)->retrigger_result;
}
static int rc_request_resources(struct irq_data *d)
{
    record(d, "request_resources");
    return 0;
}
static void rc_release_resources(struct irq_data *d) { record(d, "release_resources"); }

void recording_chip_init(RecordingChip *rc, const char *name, unsigned long flags)
{
    static_assert(offsetof(RecordingChip, chip) == 0);
    rc->chip.name = name;
    rc->chip.irq_mask = rc_mask;
    rc->chip.irq_unmask = rc_unmask;
    rc->chip.irq_ack = rc_ack;
    rc->chip.irq_eoi = rc_eoi;
    rc->chip.irq_set_type = rc_set_type;
    rc->chip.irq_retrigger = rc_retrigger;
    rc->chip.irq_request_resources = rc_request_resources;
    rc->chip.irq_release_resources = rc_release_resources;
    rc->chip.flags = flags;
}
