// Boot self-check of the user-memory primitives, run only with
// "uaccess_selftest" on the command line: two user pages are mapped into
// the boot page table with a hole after them, and every copy, clear and
// single-value access is checked against plain memory operations and
// against faults on the hole and on kernel addresses.
#include <norix/uaccess.h>
#include <norix/init.h>
#include <norix/printk.h>
#include <norix/gfp.h>
#include <norix/mm.h>
#include <norix/string.h>
#include <norix/errno.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

extern pmdval_t user_pmd_table;

static bool uaccess_selftest_enabled;

static int __init early_uaccess_selftest(char *arg)
{
    uaccess_selftest_enabled = true;
    return 0;
}
early_param("uaccess_selftest", early_uaccess_selftest);

// Two mapped pages, then an unmapped one.
static constexpr unsigned long UBASE = 0x10000000;
static constexpr unsigned long UMAPPED = 2 * PAGE_SIZE;
static constexpr unsigned long VM_READ_WRITE_SHARED = 0x1 | 0x2 | 0x8;

static unsigned long user_pages[2];
static unsigned long user_table;
static int failures;

static void check(bool ok, const char *what, unsigned long a, unsigned long b)
{
    if (ok)
        return;
    failures++;
    pr_err("uaccess selftest: %s (%lx, %lx)\n", what, a, b);
}

static bool map_user_window(void)
{
    user_table = get_zeroed_page(GFP_KERNEL);
    user_pages[0] = get_zeroed_page(GFP_KERNEL);
    user_pages[1] = get_zeroed_page(GFP_KERNEL);
    if (!user_table || !user_pages[0] || !user_pages[1])
        return false;
    pmdval_t *pmd = pmd_pair(swapper_pg_dir, UBASE);
    pmd[0] = (__pa(user_table) + 2048) | user_pmd_table;
    pmd[1] = (__pa(user_table) + 3072) | user_pmd_table;
    clean_pmd_entry(pmd);
    for (int i = 0; i < 2; i++) {
        pteval_t *pte = pte_offset_kernel(pmd, UBASE + i * PAGE_SIZE);
        set_pte_ext(pte, __pa(user_pages[i]) | vm_get_page_prot(VM_READ_WRITE_SHARED) | SWPTE_DIRTY, 0);
    }
    return true;
}

static void unmap_user_window(void)
{
    pmdval_t *pmd = pmd_pair(swapper_pg_dir, UBASE);
    if (user_table) {
        for (int i = 0; i < 2; i++)
            set_pte_ext(pte_offset_kernel(pmd, UBASE + i * PAGE_SIZE), 0, 0);
        pmd[0] = pmd[1] = 0;
        clean_pmd_entry(pmd);
        flush_tlb_kernel_range(UBASE, UBASE + PAGE_SIZE * 4);
        free_page(user_table);
    }
    for (unsigned long p : user_pages)
        if (p)
            free_page(p);
}

static void *uptr(unsigned long off) { return (void *)(UBASE + off); }
static unsigned char *kview(unsigned long off) { return (unsigned char *)user_pages[off / PAGE_SIZE] + off % PAGE_SIZE; }

static unsigned char pattern_byte(unsigned long i) { return (unsigned char)(i * 7 + 3); }

// Every alignment pair and the lengths that reach each stage of the
// template: bytes only, words, 32-byte blocks, 128-byte runs and what
// follows them.
static void check_copies(void)
{
    static unsigned char src[640], dst[640];
    static const unsigned long lengths[] = { 0,   1,   2,   3,   4,   5,   7,   8,   31,  32,  33,  63,  64,
                                             100, 127, 128, 129, 159, 160, 161, 255, 256, 257, 300, 383, 600 };
    for (unsigned long i = 0; i < sizeof(src); i++)
        src[i] = pattern_byte(i);
    for (unsigned long uoff = 0; uoff < 4; uoff++)
        for (unsigned long koff = 0; koff < 4; koff++)
            for (unsigned long n : lengths) {
                memset(kview(0), 0xee, 1024);
                unsigned long left = copy_to_user(uptr(uoff), src + koff, n);
                check(left == 0, "copy_to_user left bytes", n, left);
                check(memcmp(kview(uoff), src + koff, n) == 0, "copy_to_user data", uoff, n);
                check(kview(uoff + n)[0] == 0xee && (uoff == 0 || kview(uoff - 1)[0] == 0xee),
                      "copy_to_user wrote outside", uoff, n);
                memset(dst, 0xdd, sizeof(dst));
                left = copy_from_user(dst + koff, uptr(uoff), n);
                check(left == 0, "copy_from_user left bytes", n, left);
                check(memcmp(dst + koff, src + koff, n) == 0, "copy_from_user data", koff, n);
                check(dst[koff + n] == 0xdd && (koff == 0 || dst[koff - 1] == 0xdd), "copy_from_user wrote outside",
                      koff, n);
            }
}

// A copy running into the hole reports the bytes past the last store; the
// bytes before are right and a read zero-fills the rest. The hole is met
// at every alignment, early and late in a 32-byte block and a 128-byte run.
static void check_faulting_copies(void)
{
    static constexpr unsigned long LEN = 600;
    static const unsigned long distances[] = { 1, 3, 30, 100, 129, 200, 250, 450 };
    static unsigned char buf[LEN + 16];
    for (unsigned long i = 0; i < LEN; i++)
        kview(UMAPPED - LEN + i)[0] = pattern_byte(i);
    for (unsigned long dist : distances)
        for (unsigned long shift = 0; shift < 4; shift++) {
            unsigned long before = dist + shift; // mapped bytes the copy can reach
            unsigned long start = UMAPPED - before;
            memset(buf, 0xdd, sizeof(buf));
            unsigned long left = copy_from_user(buf, uptr(start), LEN);
            unsigned long done = LEN - left;
            check(left >= LEN - before && done + 32 >= before, "copy_from_user fault count", before, left);
            check(memcmp(buf, kview(start), done) == 0, "copy_from_user data before fault", before, done);
            bool zeroed = true;
            for (unsigned long i = done; i < LEN; i++)
                zeroed &= buf[i] == 0;
            check(zeroed && buf[LEN] == 0xdd, "copy_from_user zero fill", before, done);

            unsigned char saved[LEN];
            memcpy(saved, kview(UMAPPED - LEN), LEN);
            for (unsigned long i = 0; i < LEN; i++)
                buf[i] = pattern_byte(i + 11);
            left = copy_to_user(uptr(start), buf, LEN);
            done = LEN - left;
            check(left >= LEN - before && done + 32 >= before, "copy_to_user fault count", before, left);
            check(memcmp(kview(start), buf, done) == 0, "copy_to_user data before fault", before, done);
            memcpy(kview(UMAPPED - LEN), saved, LEN);
        }
    // Outside the user range nothing moves, even through the primitive
    // itself: the range masking sends it to address 0.
    static unsigned char kernel_src[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
    memset(buf, 0xdd, 16);
    unsigned int ua = uaccess_save_and_enable();
    unsigned long left = arm_copy_from_user(buf, kernel_src, 16);
    uaccess_restore(ua);
    check(left == 16 && buf[0] == 0xdd, "arm_copy_from_user read a kernel address", left, buf[0]);
    check(copy_to_user(kernel_src, buf, 16) == 16 && kernel_src[0] == 1, "copy_to_user wrote a kernel address", 0,
          kernel_src[0]);
    check(copy_from_user(buf, (void *)(TASK_SIZE - 8), 16) == 16, "copy_from_user across the top", 0, 0);
}

static void check_clear(void)
{
    static const unsigned long lengths[] = { 0, 1, 3, 4, 7, 9, 16, 37 };
    for (unsigned long off = 0; off < 4; off++)
        for (unsigned long n : lengths) {
            memset(kview(0), 0xee, 64);
            check(clear_user(uptr(off), n) == 0, "clear_user left bytes", off, n);
            bool ok = kview(off + n)[0] == 0xee && (off == 0 || kview(off - 1)[0] == 0xee);
            for (unsigned long i = 0; i < n; i++)
                ok &= kview(off + i)[0] == 0;
            check(ok, "clear_user data", off, n);
        }
    check(clear_user(uptr(UMAPPED - 10), 20) == 20, "clear_user into the hole", 0, 0);
    // A kernel address handed in from user space is refused whole.
    static unsigned char kernel_buf[32];
    memset(kernel_buf, 0x5a, sizeof(kernel_buf));
    check(clear_user(kernel_buf, sizeof(kernel_buf)) == sizeof(kernel_buf) && kernel_buf[0] == 0x5a &&
              kernel_buf[31] == 0x5a,
          "clear_user cleared a kernel address", 0, kernel_buf[0]);
}

static void check_single_values(void)
{
    u8 v8 = 0;
    u16 v16 = 0;
    u32 v32 = 0;
    u64 v64 = 0;
    check(put_user((u8)0xa5, (u8 *)uptr(1)) == 0 && get_user(v8, (u8 *)uptr(1)) == 0 && v8 == 0xa5, "8-bit", 0, v8);
    check(put_user((u16)0xbeef, (u16 *)uptr(2)) == 0 && get_user(v16, (u16 *)uptr(2)) == 0 && v16 == 0xbeef, "16-bit",
          0, v16);
    check(put_user(0xdeadbeefu, (u32 *)uptr(4)) == 0 && get_user(v32, (u32 *)uptr(4)) == 0 && v32 == 0xdeadbeef,
          "32-bit", 0, v32);
    check(put_user(0x0123456789abcdefULL, (u64 *)uptr(8)) == 0 && get_user(v64, (u64 *)uptr(8)) == 0 &&
              v64 == 0x0123456789abcdefULL && *(u32 *)kview(8) == 0x89abcdef,
          "64-bit", (unsigned long)v64, (unsigned long)(v64 >> 32));
    int signed_value = 0;
    check(put_user(-5, (int *)uptr(16)) == 0 && get_user(signed_value, (int *)uptr(16)) == 0 && signed_value == -5,
          "signed", 0, (unsigned long)signed_value);

    // Range failures touch nothing; fault failures read zero.
    v32 = 1;
    check(get_user(v32, (u32 *)(TASK_SIZE - 4)) == -EFAULT && v32 == 0, "last word", 0, v32);
    v32 = 1;
    check(get_user(v32, (u32 *)(TASK_SIZE - 3)) == -EFAULT && v32 == 0, "word across the top", 0, v32);
    v32 = 1;
    check(get_user(v32, (u32 *)0xfffffffeUL) == -EFAULT && v32 == 0, "word wrapping", 0, v32);
    v32 = 1;
    check(get_user(v32, (u32 *)uptr(UMAPPED)) == -EFAULT && v32 == 0, "word in the hole", 0, v32);
    v64 = 1;
    check(get_user(v64, (u64 *)uptr(UMAPPED - 4)) == -EFAULT && v64 == 0, "second word faulting", 0, 0);
    check(put_user(1u, (u32 *)uptr(UMAPPED)) == -EFAULT, "store in the hole", 0, 0);
    static u32 kernel_word = 7;
    check(put_user(1u, &kernel_word) == -EFAULT && kernel_word == 7, "store to a kernel address", 0, kernel_word);
    check(get_user(v32, &kernel_word) == -EFAULT, "load from a kernel address", 0, 0);
}

static int __init uaccess_selftest(void)
{
    if (!uaccess_selftest_enabled)
        return 0;
    failures = 0;
    if (map_user_window()) {
        check_copies();
        check_faulting_copies();
        check_clear();
        check_single_values();
    } else {
        failures++;
        pr_err("uaccess selftest: no memory for the user window\n");
    }
    unmap_user_window();
    if (failures)
        pr_err("uaccess selftest: %d failures\n", failures);
    else
        pr_info("uaccess selftest: passed\n");
    return 0;
}
late_initcall(uaccess_selftest);
