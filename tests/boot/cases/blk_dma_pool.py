"""Coherent DMA buffers asked for with interrupts off come from the atomic
pool: zeroed, on their own pages, refused beyond its room or the device's
reach, and taken back."""
from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "

CASES = [
    BootCase(
        name="dma-atomic-pool",
        cmdline="earlycon dma_pool_selftest",
        expect=[T + r"dma_pool_selftest: passed$"],
        forbid=[r"dma_pool_selftest: check", r"coherent pool not initialised", r"BUG: ", r"Oops", r"WARNING",
                r"Kernel panic"],
        until="dma_pool_selftest: ",
        timeout=60,
        smp_both=True,
    ),
]
