/*
 * Page-fault rows of `make bench`: the first write to an anonymous page
 * (zeroing it included), a read of untouched anonymous memory mapping the
 * zero page, and a copy-on-write fault after fork. Each is the cost of a
 * faulting access less that of the same access to a page already mapped.
 */
#include "mm_calls.h"
#include "bench.h"

#define PAGES 256

/* One access per page: a fault each the first time, none the second. */
static u32 touch_pages(unsigned long base, int write)
{
    u32 t0 = ccnt();
    for (int i = 0; i < PAGES; i++) {
        if (write)
            poke(base + i * PAGE_SIZE, 1);
        else
            (void)peek(base + i * PAGE_SIZE);
    }
    return ccnt() - t0;
}

static u32 fault_cost(unsigned long base, int write)
{
    u32 faulting = touch_pages(base, write);
    u32 mapped = touch_pages(base, write);
    return (faulting - mapped) / PAGES;
}

static long fresh_area(void) { return anon_map(0, PAGES * PAGE_SIZE, PROT_READ | PROT_WRITE, 0); }

/* Every page written in the parent, then shared with a child that waits:
 * the parent's next writes copy. 0 when there is no fork. */
static u32 bench_cow(void)
{
    long a = fresh_area();
    if (is_err(a))
        return 0;
    touch_pages(a, 1);
    pid_t child = syscall0(__NR_fork);
    if (child < 0)
        return 0;
    if (child == 0)
        for (;;)
            syscall0(__NR_pause);
    u32 cost = fault_cost(a, 1);
    sys_kill(child, SIGKILL);
    sys_wait4(child, NULL, 0, NULL);
    sys_munmap(a, PAGES * PAGE_SIZE);
    return cost;
}

int main(void)
{
    long a = fresh_area();
    CHECK(1, !is_err(a));
    put_row("first write to an anonymous page, zeroing included", fault_cost(a, 1), 3000);
    sys_munmap(a, PAGES * PAGE_SIZE);

    a = fresh_area();
    CHECK(2, !is_err(a));
    put_row("read fault mapping the zero page", fault_cost(a, 0), 1500);
    sys_munmap(a, PAGES * PAGE_SIZE);

    u32 cow = bench_cow();
    if (cow)
        put_row("copy-on-write fault", cow, 3500);
    return 0;
}
