from bootcase import BootCase

# The pointer-hashing boot options of the formatter. Both need the log and
# the early option pass; the lines may carry a time stamp before them.
CASES = [
    BootCase(
        name="no-hash-pointers-notice",
        cmdline="earlycon no_hash_pointers",
        expect=[
            r"\*{58}$",
            r"\*\*   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   \*\*$",
            r"\*\* This system shows unhashed kernel memory addresses   \*\*$",
            r"\*\* via the console, logs, and other interfaces\. This    \*\*$",
            r"\*\* might reduce the security of your system\.            \*\*$",
            r"\*\* If you see this message and you are not debugging    \*\*$",
            r"\*\* the kernel, report this immediately to your system   \*\*$",
            r"\*\* administrator!                                       \*\*$",
            r"\*\*   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   \*\*$",
            r"\*{58}$",
        ],
        until="Kernel command line:",
        timeout=30,
    ),
    BootCase(
        name="debug-boot-weak-hash",
        cmdline="earlycon debug_boot_weak_hash",
        expect=[r"debug_boot_weak_hash enabled$"],
        forbid=[r"NOTICE NOTICE"],
        until="debug_boot_weak_hash enabled",
        timeout=30,
    ),
]
