#pragma once
// A user address space for the current test thread, and checks of its
// area tree.
#include <norix/mm.h>
#include <norix/sched.h>
#include <vector>
#include <string>

struct task_struct;

struct AreaView {
    unsigned long start, end;
    vm_flags_t flags;
    unsigned long pgoff;
};

// Makes an empty address space current (with a top-down layout whose base
// is `mmap_base`) and tears it down at the end.
class AddressSpace {
  public:
    explicit AddressSpace(unsigned long mmap_base = 0x80000000UL);
    ~AddressSpace();
    struct mm_struct *mm() const { return mm_; }
    // The areas in address order; checks that the tree and map_count agree.
    std::vector<AreaView> areas() const;
    std::string dump() const;

  private:
    struct mm_struct *mm_;
    struct task_struct *task_;
    struct task_struct *saved_;
};

// Pages charged to the commit counter now.
long committed_pages();

// The mapping calls as a program makes them.
unsigned long test_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags);
int test_munmap(unsigned long addr, unsigned long len);
int test_mprotect(unsigned long addr, unsigned long len, unsigned long prot);
long free_frame_count();
long node_item(enum node_stat_item item);

// User TLB flushes since the last call: of whole address spaces, of
// ranges, and the last range.
struct UserTlbFlushes {
    unsigned long whole, ranges, last_start, last_end;
};
UserTlbFlushes take_user_tlb_flushes();
