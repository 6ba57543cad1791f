"""Interrupts: descriptor set-up, the GIC, the self-check's handled and
unclaimed lines, and the spurious-detection options."""
from bootcase import BootCase

TS = r"^(?:\[\s*\d+\.\d+\] )?"

CASES = [
    BootCase(
        # One boot: the descriptor line, then an SPI pended in the
        # distributor and an SGI to this CPU reach their handlers, and a
        # line nobody claims is disabled while the boot goes on.
        name="irq-descriptors-and-selftest",
        cmdline="earlycon irq_selftest",
        expect=[
            TS + r"NR_IRQS: 16, nr_irqs: 16, preallocated irqs: 16$",
            TS + r"irq_selftest: taking interrupts ",
            TS + r'irq \d+: nobody cared \(try booting with the "irqpoll" option\)$',
            TS + r"handlers:$",
            TS + r"Disabling IRQ #\d+$",
            TS + r"irq_selftest: unclaimed IRQ \d+ disabled after 100000 events$",
            TS + r"irq_selftest: passed$",
        ],
        forbid=[r"irq_selftest: FAILED", r"unexpected IRQ trap", r"Unbalanced"],
        until="irq_selftest: passed",
        timeout=60,
    ),
    BootCase(
        # Lines requested after "noirqdebug" are never disabled as spurious.
        name="irq-noirqdebug",
        cmdline="earlycon noirqdebug irq_selftest",
        expect=[
            TS + r"IRQ lockup detection disabled$",
            TS + r"irq_selftest: unclaimed IRQ \d+ left enabled after 150000 events$",
            TS + r"irq_selftest: passed$",
        ],
        forbid=[r"Disabling IRQ #", r"nobody cared", r"irq_selftest: FAILED"],
        until="irq_selftest: passed",
        timeout=60,
    ),
    BootCase(
        # Entered in hypervisor mode the GIC runs split EOI/deactivate mode:
        # priority drop at acknowledge, deactivation after the handler.
        name="irq-gic-split-eoi-mode",
        entry_mode="hyp",
        cmdline="earlycon irq_selftest",
        expect=[
            TS + r"NR_IRQS: 16, nr_irqs: 16, preallocated irqs: 16$",
            TS + r"GIC: Using split EOI/Deactivate mode$",
            TS + r"irq_selftest: passed$",
        ],
        forbid=[r"irq_selftest: FAILED"],
        until="irq_selftest: passed",
        timeout=60,
    ),
    BootCase(
        name="irq-fixup-options",
        cmdline="earlycon irqfixup irqpoll",
        expect=[
            TS + r"Misrouted IRQ fixup support enabled\.$",
            TS + r"This may impact system performance\.$",
            TS + r"Misrouted IRQ fixup and polling support enabled$",
            TS + r"This may significantly impact system performance$",
            TS + r"NR_IRQS: 16, nr_irqs: 16, preallocated irqs: 16$",
        ],
        until="NR_IRQS:",
        timeout=30,
    ),
]
