// Abort dispatch: the fault-status decoding, the rows of both tables with
// their start-up changes, the unhandled-fault report and the kernel-fault
// ending (exception-table fix-up or the oops line).
#include "../../../arch/arm/mm/fault.h"
#include <asm/ptrace.h>
#include <asm/cpuarch.h>
#include <norix/printk.h>
#include <host/layer.h>
#include <norix/mm.h>
#include <norix/mmap_lock.h>
#include <norix/sched.h>

#include <gtest/gtest.h>
#include <csetjmp>
#include <cstring>
#include <string>

namespace {
std::jmp_buf died;
int notified_sig = -1, notified_code = -1;
unsigned long fixup_pc; // the fix-up the exception table knows, 0 for none
const unsigned long faulting_pc = 0xc0001234;
exception_table_entry entry;
} // namespace

int cpu_architecture(void) { return CPU_ARCH_ARMv7; }
void die(const char *str, struct pt_regs *regs, int err)
{
    printk("Internal error: %s: %x\n", str, err);
    std::longjmp(died, 1);
}
void arm_notify_die(const char *str, struct pt_regs *regs, int signo, int si_code, void *addr, unsigned long err,
                    unsigned long trap)
{
    notified_sig = signo;
    notified_code = si_code;
}
void bust_spinlocks(int yes) {}
void make_task_dead(int signr) { std::abort(); }
const struct exception_table_entry *search_exception_tables(unsigned long addr)
{
    entry = { faulting_pc, fixup_pc };
    return (fixup_pc && addr == faulting_pc) ? &entry : nullptr;
}
int fixup_exception(struct pt_regs *regs)
{
    const struct exception_table_entry *e = search_exception_tables(regs->ARM_pc);
    if (!e)
        return 0;
    regs->ARM_pc = e->fixup;
    return 1;
}

// The address-space side of a user fault, as a test double: the area (or
// none) and the fault's result come from the test.
namespace {
struct vm_area_struct *fault_area;
unsigned int fault_result;
int sent_sig = -1, sent_code = -1;
} // namespace
bool pagefault_disabled(void) { return false; }
struct vm_area_struct *lock_mm_and_find_vma(struct mm_struct *mm, unsigned long addr, struct pt_regs *regs)
{
    if (fault_area)
        mmap_read_lock(mm);
    return fault_area;
}
unsigned int handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
                             struct pt_regs *regs)
{
    return fault_result;
}
void pagefault_out_of_memory(void) {}
void harden_branch_predictor(void) {}
int force_sig_fault(int sig, int code, void *addr)
{
    sent_sig = sig;
    sent_code = code;
    return 0;
}

namespace {

struct pt_regs kernel_frame()
{
    struct pt_regs regs = {};
    regs.ARM_cpsr = SVC_MODE | PSR_I_BIT;
    regs.ARM_pc = faulting_pc;
    return regs;
}

TEST(FaultStatus, IndexTakesFs4FromBit10)
{
    struct {
        unsigned int fsr, fs;
    } cases[] = { { 0x005, 0x05 }, { 0x805, 0x05 }, { 0x406, 0x16 }, { 0x80000007, 0x07 }, { 0x40f, 0x1f } };
    for (auto &c : cases)
        EXPECT_EQ(fsr_fs(c.fsr), c.fs) << std::hex << c.fsr;
}

TEST(FaultTables, RowsAsBuiltAndAfterStartUp)
{
    EXPECT_STREQ(fsr_info[0x05].name, "section translation fault");
    EXPECT_EQ(fsr_info[0x07].fn, do_page_fault);
    EXPECT_EQ(fsr_info[0x0d].fn, do_sect_fault);
    EXPECT_STREQ(fsr_info[0x16].name, "imprecise external abort");
    EXPECT_EQ(fsr_info[0x16].code, BUS_OBJERR);
    EXPECT_STREQ(fsr_info[0x13].name, "unknown 19");
    EXPECT_STREQ(ifsr_info[0x1f].name, "unknown 31");
    EXPECT_STREQ(ifsr_info[0x02].name, "debug event");
    EXPECT_STREQ(fsr_info[0x04].name, "external abort on linefetch");

    exceptions_init();
    EXPECT_EQ(fsr_info[0x04].fn, do_translation_fault);
    EXPECT_STREQ(fsr_info[0x04].name, "I-cache maintenance fault");
    EXPECT_STREQ(fsr_info[0x03].name, "section access flag fault");
    EXPECT_EQ(fsr_info[0x03].sig, SIGSEGV);
    EXPECT_STREQ(fsr_info[0x06].name, "page access flag fault");
    EXPECT_EQ(fsr_info[0x06].code, SEGV_MAPERR);
}

TEST(FaultTablesDeath, HookingRow32IsABug)
{
    EXPECT_DEATH(hook_fault_code(32, do_bad, SIGBUS, 0, "x"), "kernel BUG");
}

TEST(FaultDispatch, UnhandledDataAndPrefetchAbortsAreReportedDifferently)
{
    host_take_log();
    struct pt_regs regs = kernel_frame();
    do_DataAbort(0x1000, 0x008, &regs); // external abort on non-linefetch
    std::string log = host_take_log();
    EXPECT_NE(log.find("8<--- cut here ---"), std::string::npos);
    EXPECT_NE(log.find("Unhandled fault: external abort on non-linefetch (0x008) at 0x00001000"), std::string::npos);
    EXPECT_NE(log.find("[00001000] *pgd="), std::string::npos);
    EXPECT_EQ(notified_sig, SIGBUS);

    do_PrefetchAbort(0x2000, 0x009, &regs); // section domain fault
    log = host_take_log();
    EXPECT_EQ(log.find("cut here"), std::string::npos);
    EXPECT_EQ(log.find("*pgd="), std::string::npos);
    EXPECT_NE(log.find("Unhandled prefetch abort: section domain fault (0x009) at 0x00002000"), std::string::npos);
    EXPECT_EQ(notified_sig, SIGSEGV);
    EXPECT_EQ(notified_code, SEGV_ACCERR);
}

std::string kernel_fault_report(unsigned long addr, unsigned int fsr, bool prefetch)
{
    struct pt_regs regs = kernel_frame();
    host_take_log();
    if (!setjmp(died)) {
        if (prefetch)
            do_PrefetchAbort(addr, fsr, &regs);
        else
            do_DataAbort(addr, fsr, &regs);
    }
    return host_take_log();
}

TEST(KernelFault, ReportNamesTheAccess)
{
    struct {
        unsigned long addr;
        unsigned int fsr;
        bool prefetch;
        const char *line;
    } cases[] = {
        { 0x0, 0x805, false,
          "Unable to handle kernel NULL pointer dereference at virtual address 00000000 when write" },
        { 0x10, 0x007, false, "Unable to handle kernel NULL pointer dereference at virtual address 00000010 when read" },
        { 0x1000, 0x007, false, "Unable to handle kernel paging request at virtual address 00001000 when read" },
        { 0xc0100000, 0x00f, true, "Unable to handle kernel execution of memory at virtual address c0100000 when execute" },
    };
    for (auto &c : cases) {
        std::string log = kernel_fault_report(c.addr, c.fsr, c.prefetch);
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_NE(log.find("8<--- cut here ---"), std::string::npos);
    }
    EXPECT_NE(kernel_fault_report(0, 0x805, false).find("Internal error: Oops: 805"), std::string::npos);
}

TEST(KernelFault, ExceptionTableEntryResumesAtTheFixup)
{
    fixup_pc = 0xc0009000;
    struct pt_regs regs = kernel_frame();
    host_take_log();
    do_DataAbort(0x10, 0x007, &regs);
    EXPECT_EQ(regs.ARM_pc, 0xc0009000ul);
    EXPECT_EQ(host_take_log(), "");
    fixup_pc = 0;
}

} // namespace

namespace {

// A user fault in a task with an address space ends in a signal.
TEST(UserFault, SignalsByWhatTheAddressSpaceSays)
{
    static struct mm_struct mm;
    init_rwsem(&mm.mmap_lock);
    static struct vm_area_struct ro_area;
    vm_flags_init(&ro_area, VM_READ);
    current->mm = &mm;
    struct pt_regs regs = {};
    regs.ARM_cpsr = USR_MODE;
    struct {
        struct vm_area_struct *area;
        unsigned int result;
        unsigned int fsr;
        int sig, code;
    } cases[] = {
        {nullptr, 0, 0x007, SIGSEGV, SEGV_MAPERR},         // no area
        {&ro_area, 0, 0x80f, SIGSEGV, SEGV_ACCERR},        // write to a read-only area
        {&ro_area, 0x2, 0x007, SIGBUS, BUS_ADRERR},        // the fault said SIGBUS
        {&ro_area, 0x40, 0x007, SIGSEGV, SEGV_MAPERR},     // the fault said SIGSEGV
        {&ro_area, 0, 0x007, -1, -1},                      // resolved: no signal
    };
    for (auto &c : cases) {
        fault_area = c.area;
        fault_result = c.result;
        sent_sig = sent_code = -1;
        do_DataAbort(0x10000, c.fsr, &regs);
        EXPECT_EQ(sent_sig, c.sig);
        EXPECT_EQ(sent_code, c.code);
        // The lock is never left held.
        EXPECT_FALSE(rwsem_is_locked(&mm.mmap_lock));
    }
    EXPECT_EQ(current->thread.trap_no, 14ul);
    current->mm = nullptr;
    fault_area = nullptr;
}

} // namespace
