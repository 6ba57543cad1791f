// "oops_test=": provokes one failure report late in start-up so that boot
// tests can check what the console shows. Without the option nothing runs.
//   null      a kernel write to address 0 (the abort path's oops)
//   bug       BUG()
//   undef     an undefined instruction that is no BUG site
//   trap      the frame the BUG site of "bug" traps with, handed to the
//             undefined-instruction handler (the oops path without the
//             exception entry)
//   warn      a warning, then a stack dump whose header shows the taint
//   panic     panic() itself
//   irq       "trap" from a timer callback (an oops in interrupt context)
//   overflow  unbounded recursion until the stack overflows
//   kallsyms  lists the symbol table as a count and a CRC of its lines
//   unwind    a stack trace saved through the unwinder, one line per frame
//   exidx     the unwind index as a count and a CRC of its entries, and
//             how many entries the unwinder's search does not find
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/unwind.h>
#include <norix/bug.h>
#include <norix/crc32.h>
#include <norix/init.h>
#include <norix/kallsyms.h>
#include <norix/kernel.h>
#include <norix/panic.h>
#include <norix/sprintf.h>
#include <norix/stacktrace.h>
#include <norix/string.h>
#include <norix/timer.h>
#include <asm/processor.h>

static char oops_test_case[16];

static int __init oops_test_setup(char *str)
{
    strscpy(oops_test_case, str, sizeof(oops_test_case));
    return 1;
}
__setup("oops_test=", oops_test_setup);

struct kallsyms_crc {
    u32 crc;
    unsigned int count;
    unsigned int idx;
};

static int kallsyms_crc_one(void *data, const char *name, unsigned long addr)
{
    auto *c = static_cast<struct kallsyms_crc *>(data);
    char line[KSYM_NAME_LEN + 16];
    int len = snprintf(line, sizeof(line), "%08lx %c %s\n", addr, kallsyms_symbol_type(c->idx), name);
    c->crc = crc32_le(c->crc, (const unsigned char *)line, len);
    c->count++;
    c->idx++;
    return 0;
}

static noinline void oops_test_kallsyms(void)
{
    struct kallsyms_crc c = {~0u, 0, 0};
    kallsyms_on_each_symbol(kallsyms_crc_one, &c);
    pr_info("oops_test: kallsyms %u symbols crc %08x\n", c.count, ~c.crc);
    unsigned long addr = kallsyms_lookup_name("start_kernel");
    pr_info("oops_test: start_kernel at %pS (%s)\n", (void *)addr, addr ? "found" : "missing");
}

static noinline void oops_test_unwind(void)
{
    unsigned long entries[16];
    unsigned int nr = stack_trace_save(entries, ARRAY_SIZE(entries), 0);
    pr_info("oops_test: %u frames\n", nr);
    stack_trace_print(entries, nr, 1);
}

// Each level keeps a frame the compiler cannot fold away; the depth limit
// only keeps the compiler from proving the recursion endless.
static unsigned long prel31(const u32 *p) { return (unsigned long)p + ((long)(*p << 1) >> 1); }

// One line per index entry: the function's address, then "cantunwind",
// "inline" or "table" and every opcode byte the entry holds.
static void oops_test_exidx(void)
{
    u32 crc = ~0u;
    unsigned int count = 0, missed = 0;

    for (const struct unwind_idx *idx = __start_unwind_idx; idx < __stop_unwind_idx; idx++) {
        char line[128];
        unsigned long func = prel31(&idx->addr_offset);
        int len = snprintf(line, sizeof(line), "%08lX", func);

        if (idx->insn == 1) {
            len += snprintf(line + len, sizeof(line) - len, " cantunwind");
        } else {
            const u32 *ops = (idx->insn & 0x80000000) ? &idx->insn : (const u32 *)prel31(&idx->insn);
            int words = 1, byte = 2;
            len += snprintf(line + len, sizeof(line) - len, (idx->insn & 0x80000000) ? " inline" : " table");
            if ((*ops >> 24) == 0x81) {
                words += (*ops >> 16) & 0xff;
                byte = 1;
            }
            for (int w = 0; w < words && len < (int)sizeof(line) - 4; w++, byte = 3)
                for (; byte >= 0; byte--)
                    len += snprintf(line + len, sizeof(line) - len, " %02X", (ops[w] >> (8 * byte)) & 0xff);
        }
        line[len++] = '\n';
        crc = crc32_le(crc, (const unsigned char *)line, len);
        count++;
        if (kernel_text_address(func) && unwind_find_idx(func) != idx)
            missed++;
    }
    pr_info("oops_test: exidx %u entries crc %08x missed %u\n", count, ~crc, missed);
}

static noinline int oops_test_recurse(int depth)
{
    volatile char pad[256];
    pad[0] = (char)depth;
    if (depth == INT_MAX)
        return 0;
    return oops_test_recurse(depth + 1) + pad[0];
}

static noinline void oops_test_null(void)
{
    *(volatile int *)nullptr = 0;
}

static noinline void oops_test_bug(void) { BUG(); }

extern "C" struct bug_entry __start___bug_table[], __stop___bug_table[];

// As if this function had called oops_test_bug and its BUG instruction had
// trapped: the frame holds this function's stack and the trapping pc.
static noinline void oops_test_trap(void)
{
    struct pt_regs regs = {};
    unsigned long bug = (unsigned long)oops_test_bug, size = 0, sp, fp, cpsr;

    kallsyms_lookup_size_offset(bug, &size, nullptr);
    for (struct bug_entry *b = __start___bug_table; b < __stop___bug_table; b++)
        if (b->bug_addr >= bug && b->bug_addr < bug + size)
            regs.ARM_pc = b->bug_addr;
    __asm__ __volatile__("mov %0, sp\n\tmov %1, fp\n\tmrs %2, cpsr" : "=r"(sp), "=r"(fp), "=r"(cpsr));
    regs.ARM_sp = sp;
    regs.ARM_fp = fp;
    regs.ARM_cpsr = cpsr;
    regs.ARM_lr = (unsigned long)&&called;
called:
    do_undefinstr(&regs);
}

static void oops_test_timer_fn(struct timer_list *t) { oops_test_trap(); }

static noinline void oops_test_irq(void)
{
    static struct timer_list timer;
    timer_setup(&timer, oops_test_timer_fn, 0);
    mod_timer(&timer, jiffies + 1);
    // The callback's oops panics: this wait does not end.
    for (;;)
        cpu_relax();
}

static noinline void oops_test_undef(void) { __asm__ __volatile__(".inst 0xe7f000f0"); }

static noinline void oops_test_warn(void)
{
    WARN(1, "oops_test: warning\n");
    // A later report's header shows the taint the warning left.
    dump_stack();
}

static int __init oops_test(void)
{
    if (!oops_test_case[0])
        return 0;
    pr_info("oops_test: %s\n", oops_test_case);
    if (!strcmp(oops_test_case, "null"))
        oops_test_null();
    else if (!strcmp(oops_test_case, "bug"))
        oops_test_bug();
    else if (!strcmp(oops_test_case, "trap"))
        oops_test_trap();
    else if (!strcmp(oops_test_case, "irq"))
        oops_test_irq();
    else if (!strcmp(oops_test_case, "undef"))
        oops_test_undef();
    else if (!strcmp(oops_test_case, "warn"))
        oops_test_warn();
    else if (!strcmp(oops_test_case, "panic"))
        panic("oops_test");
    else if (!strcmp(oops_test_case, "overflow"))
        oops_test_recurse(0);
    else if (!strcmp(oops_test_case, "kallsyms"))
        oops_test_kallsyms();
    else if (!strcmp(oops_test_case, "unwind"))
        oops_test_unwind();
    else if (!strcmp(oops_test_case, "exidx"))
        oops_test_exidx();
    else
        pr_err("oops_test: unknown case %s\n", oops_test_case);
    pr_info("oops_test: done\n");
    return 0;
}
late_initcall(oops_test);
