// The BUG site table: the image records the address, file and line of
// every BUG instruction, and the undefined-instruction handler asks here
// whether a trapping word is one of them.
#include <norix/bug.h>
#include <norix/panic.h>
#include <norix/kernel.h>
#include <norix/preempt.h>
#include <norix/printk.h>

extern "C" struct bug_entry __start___bug_table[], __stop___bug_table[];

// The exception handler checks the instruction word itself (architecture).
bool is_valid_bugaddr(unsigned long addr);

struct bug_entry *find_bug(unsigned long bugaddr)
{
    // No module is loaded: the kernel's own table is the only one.
    for (struct bug_entry *bug = __start___bug_table; bug < __stop___bug_table; ++bug)
        if (bug->bug_addr == (unsigned int)bugaddr)
            return bug;
    return nullptr;
}

void bug_get_file_line(struct bug_entry *bug, const char **file, unsigned int *line)
{
    *file = bug->file;
    *line = bug->line;
}

void generic_bug_clear_once(void)
{
    // The table is read-only data: only entries that fired are written.
    for (struct bug_entry *bug = __start___bug_table; bug < __stop___bug_table; ++bug)
        if (bug->flags & BUGFLAG_DONE)
            bug->flags &= ~BUGFLAG_DONE;
}

static enum bug_trap_type __report_bug(unsigned long bugaddr, struct pt_regs *regs)
{
    if (!is_valid_bugaddr(bugaddr))
        return BUG_TRAP_TYPE_NONE;
    struct bug_entry *bug = find_bug(bugaddr);
    if (!bug)
        return BUG_TRAP_TYPE_NONE;

    const char *file;
    unsigned int line;
    bug_get_file_line(bug, &file, &line);

    bool warning = bug->flags & BUGFLAG_WARNING;
    bool once = bug->flags & BUGFLAG_ONCE;
    bool done = bug->flags & BUGFLAG_DONE;

    if (warning && once) {
        if (done)
            return BUG_TRAP_TYPE_WARN;
        // A plain store: two CPUs racing here both report, which is harmless.
        bug->flags |= BUGFLAG_DONE;
    }

    if (!(bug->flags & BUGFLAG_NO_CUT_HERE))
        printk(KERN_DEFAULT "------------[ cut here ]------------\n");

    if (warning) {
        __warn(file, line, (void *)bugaddr, BUG_GET_TAINT(bug), regs, nullptr);
        return BUG_TRAP_TYPE_WARN;
    }

    if (file)
        pr_crit("kernel BUG at %s:%u!\n", file, line);
    else
        pr_crit("Kernel BUG at %pB [verbose debug info unavailable]\n", (void *)bugaddr);
    return BUG_TRAP_TYPE_BUG;
}

enum bug_trap_type report_bug(unsigned long bugaddr, struct pt_regs *regs)
{
    preempt_disable();
    enum bug_trap_type ret = __report_bug(bugaddr, regs);
    preempt_enable();
    return ret;
}
