// Boot self-check of the VFP state transfers, run only with "vfp_selftest"
// on the command line: a record loaded into the registers reads back
// through the single-register accessors and saves back unchanged, and the
// pending-exception words are stored only where FPEXC marks them valid.
#include <asm/vfp.h>
#include <asm/thread_info.h>
#include <norix/init.h>
#include <norix/printk.h>
#include <norix/string.h>

static bool vfp_selftest_enabled;

static int __init early_vfp_selftest(char *arg)
{
    vfp_selftest_enabled = true;
    return 0;
}
early_param("vfp_selftest", early_vfp_selftest);

static int failures;

static void check(bool ok, const char *what, unsigned long a)
{
    if (!ok) {
        failures++;
        pr_err("vfp selftest: %s (%lx)\n", what, a);
    }
}

static int __init vfp_selftest(void)
{
    if (!vfp_selftest_enabled)
        return 0;
    if (!have_vfp) {
        pr_err("vfp selftest: no unit\n");
        return 0;
    }
    static union vfp_state in, out;
    for (unsigned int i = 0; i < 32; i++)
        in.hard.fpregs[i] = 0x0101010101010101ULL * (i + 1) + ((u64)i << 40);
    in.hard.fpexc = FPEXC_EN;
    in.hard.fpscr = 0x03c00000; // round towards zero, flush to zero, default NaN
    memset(&out, 0x5a, sizeof(out));

    kernel_neon_begin();
    u32 fpexc = vfp_load_state(&in);
    check(fpexc == FPEXC_EN, "saved FPEXC returned", fpexc);
    for (unsigned int i = 0; i < 32; i++)
        check(vfp_get_double(i) == in.hard.fpregs[i], "d register", i);
    check(vfp_get_double(32) == 0, "register 32 reads zero", 0);
    check(vfp_get_float(3) == (u32)(in.hard.fpregs[1] >> 32), "s3 is the top of d1", vfp_get_float(3));
    vfp_put_float(0xdeadbeef, 31);
    vfp_put_double(0x1122334455667788ULL, 31);
    vfp_save_state(&out, FPEXC_EN);
    kernel_neon_end();

    for (unsigned int i = 0; i < 15; i++)
        check(out.hard.fpregs[i] == in.hard.fpregs[i], "saved d register", i);
    check(out.hard.fpregs[15] == ((in.hard.fpregs[15] & 0xffffffffULL) | 0xdeadbeef00000000ULL), "s31 in d15",
          (unsigned long)(out.hard.fpregs[15] >> 32));
    for (unsigned int i = 16; i < 31; i++)
        check(out.hard.fpregs[i] == in.hard.fpregs[i], "saved upper d register", i);
    check(out.hard.fpregs[31] == 0x1122334455667788ULL, "d31", 0);
    check(out.hard.fpexc == FPEXC_EN, "saved FPEXC is the argument", out.hard.fpexc);
    check(out.hard.fpscr == in.hard.fpscr, "FPSCR", out.hard.fpscr);
    check(out.hard.fpinst == 0x5a5a5a5a, "FPINST untouched without EX", out.hard.fpinst);

    if (failures)
        pr_err("vfp selftest: %d failures\n", failures);
    else
        pr_info("vfp selftest: passed\n");
    return 0;
}
late_initcall(vfp_selftest);
