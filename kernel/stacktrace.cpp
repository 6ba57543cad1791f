// Call stacks saved as arrays of return addresses, over the architecture's
// unwinder, and printed one symbol per line.
#include <norix/stacktrace.h>
#include <norix/kernel.h>
#include <norix/sched.h>
#include <norix/sprintf.h>

struct stacktrace_cookie {
    unsigned long *store;
    unsigned int size;
    unsigned int skip;
    unsigned int len;
};

static bool stack_trace_consume_entry(void *cookie, unsigned long addr)
{
    auto *c = static_cast<struct stacktrace_cookie *>(cookie);

    if (c->len >= c->size)
        return false;
    if (c->skip > 0) {
        c->skip--;
        return true;
    }
    c->store[c->len++] = addr;
    return c->len < c->size;
}

// A sleeping task's trace starts where it called into the scheduler: the
// scheduler's own functions are left out.
static bool stack_trace_consume_entry_nosched(void *cookie, unsigned long addr)
{
    if (in_sched_functions(addr))
        return true;
    return stack_trace_consume_entry(cookie, addr);
}

noinline unsigned int stack_trace_save(unsigned long *store, unsigned int size, unsigned int skipnr)
{
    struct stacktrace_cookie c = {.store = store, .size = size, .skip = skipnr + 1, .len = 0};
    arch_stack_walk(stack_trace_consume_entry, &c, current, nullptr);
    return c.len;
}

unsigned int stack_trace_save_regs(struct pt_regs *regs, unsigned long *store, unsigned int size,
                                   unsigned int skipnr)
{
    struct stacktrace_cookie c = {.store = store, .size = size, .skip = skipnr, .len = 0};
    arch_stack_walk(stack_trace_consume_entry, &c, current, regs);
    return c.len;
}

noinline unsigned int stack_trace_save_tsk(struct task_struct *tsk, unsigned long *store, unsigned int size,
                                           unsigned int skipnr)
{
    // The current task's walk also passes through this function. Task
    // stacks are not reference-counted until processes exist, so every
    // task's stack is pinned.
    struct stacktrace_cookie c = {
        .store = store, .size = size, .skip = skipnr + (tsk == current), .len = 0};
    arch_stack_walk(stack_trace_consume_entry_nosched, &c, tsk, nullptr);
    return c.len;
}

void stack_trace_print(const unsigned long *entries, unsigned int nr_entries, int spaces)
{
    if (WARN_ON(!entries))
        return;
    for (unsigned int i = 0; i < nr_entries; i++)
        printk("%*c%pS\n", 1 + spaces, ' ', (void *)entries[i]);
}

int stack_trace_snprint(char *buf, size_t size, const unsigned long *entries, unsigned int nr_entries, int spaces)
{
    int generated, total = 0;

    if (WARN_ON(!entries))
        return 0;
    for (unsigned int i = 0; i < nr_entries && size; i++) {
        generated = snprintf(buf, size, "%*c%pS\n", 1 + spaces, ' ', (void *)entries[i]);
        total += generated;
        if ((size_t)generated >= size) {
            buf += size;
            size = 0;
        } else {
            buf += generated;
            size -= generated;
        }
    }
    return total;
}

// The interrupt and softirq entry code (the exception entry code marks it).
extern "C" char __irqentry_text_start[] __attribute__((weak)), __irqentry_text_end[] __attribute__((weak));
extern "C" char __softirqentry_text_start[] __attribute__((weak)), __softirqentry_text_end[] __attribute__((weak));

static bool in_irqentry_text(unsigned long ptr)
{
    return (__irqentry_text_start && ptr >= (unsigned long)__irqentry_text_start &&
            ptr < (unsigned long)__irqentry_text_end) ||
           (__softirqentry_text_start && ptr >= (unsigned long)__softirqentry_text_start &&
            ptr < (unsigned long)__softirqentry_text_end);
}

unsigned int filter_irq_stacks(unsigned long *entries, unsigned int nr_entries)
{
    for (unsigned int i = 0; i < nr_entries; i++) {
        if (in_irqentry_text(entries[i]))
            return i + 1;  // everything below belongs to the interrupted context
    }
    return nr_entries;
}
