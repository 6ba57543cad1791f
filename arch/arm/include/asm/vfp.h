#pragma once
// The VFP/NEON unit: control register bits, the records exchanged with
// signal frames and ptrace, and the state operations other code uses.
#include <norix/types.h>

#define FPEXC_EX (1u << 31)
#define FPEXC_EN (1u << 30)
#define FPEXC_DEX (1u << 29)
#define FPEXC_FP2V (1u << 28)
#define FPEXC_VV (1u << 27)
#define FPEXC_LENGTH_SHIFT 8
#define FPEXC_LENGTH_MASK (7u << FPEXC_LENGTH_SHIFT)
#define FPEXC_IDF (1u << 7)
#define FPEXC_IXF (1u << 4)
#define FPEXC_UFF (1u << 3)
#define FPEXC_OFF (1u << 2)
#define FPEXC_DZF (1u << 1)
#define FPEXC_IOF (1u << 0)
#define FPEXC_TRAP_MASK (FPEXC_IDF | FPEXC_IXF | FPEXC_UFF | FPEXC_OFF | FPEXC_DZF | FPEXC_IOF)

#define FPSCR_NZCV_MASK (0xfu << 28)
#define FPSCR_STRIDE_MASK (3u << 20)
#define FPSCR_LENGTH_SHIFT 16
#define FPSCR_LENGTH_MASK (7u << FPSCR_LENGTH_SHIFT)
#define FPSCR_IXE (1u << 12)
#define FPSCR_UFE (1u << 11)
#define FPSCR_OFE (1u << 10)
#define FPSCR_DZE (1u << 9)
#define FPSCR_IOE (1u << 8)
#define FPSCR_IDC (1u << 7)
#define FPSCR_IXC (1u << 4)
#define FPSCR_UFC (1u << 3)
#define FPSCR_OFC (1u << 2)
#define FPSCR_DZC (1u << 1)
#define FPSCR_IOC (1u << 0)

// FPSID fields.
#define FPSID_IMPLEMENTER_SHIFT 24
#define FPSID_NODOUBLE (1u << 20)
#define FPSID_ARCH_SHIFT 16
#define FPSID_ARCH_MASK (0xfu << FPSID_ARCH_SHIFT)
#define FPSID_CPUID_ARCH_MASK (0x7fu << FPSID_ARCH_SHIFT)
#define FPSID_PART_SHIFT 8
#define FPSID_PART_MASK (0xffu << FPSID_PART_SHIFT)
#define FPSID_VARIANT_SHIFT 4
#define FPSID_VARIANT_MASK (0xfu << FPSID_VARIANT_SHIFT)
#define FPSID_REV_MASK 0xfu

#define MVFR0_A_SIMD_MASK 0xfu
#define MVFR0_SP_SHIFT 4
#define MVFR0_DP_SHIFT 8

// An emulated instruction's exception word meaning "could not emulate",
// and the internal NaN mark cleared before a word is used.
#define VFP_EXCEPTION_ERROR 0xfffffeffu
#define VFP_NAN_FLAG 0x100u

// User ABI records: the registers and FPSCR, and the exception state.
struct user_vfp {
    unsigned long long fpregs[32];
    unsigned long fpscr;
};

struct user_vfp_exc {
    unsigned long fpexc;
    unsigned long fpinst;
    unsigned long fpinst2;
};

static_assert(sizeof(struct user_vfp) == 264 || sizeof(long) != 4);
static_assert(sizeof(struct user_vfp_exc) == 12 || sizeof(long) != 4);

union vfp_state;
struct thread_info;
struct pt_regs;

extern "C" {
u32 vfp_load_state(const union vfp_state *state);
void vfp_save_state(union vfp_state *state, u32 fpexc);
u32 vfp_get_float(unsigned int reg);
void vfp_put_float(u32 val, unsigned int reg);
u64 vfp_get_double(unsigned int reg);
void vfp_put_double(u64 val, unsigned int reg);
}

extern bool have_vfp;
extern unsigned int VFP_arch;
extern union vfp_state *vfp_current_hw_state[];

void vfp_sync_hwstate(struct thread_info *thread);
void vfp_flush_hwstate(struct thread_info *thread);
int vfp_preserve_user_clear_hwstate(struct user_vfp *ufp, struct user_vfp_exc *ufp_exc);
int vfp_restore_user_hwstate(struct user_vfp *ufp, struct user_vfp_exc *ufp_exc);
int vfp_support_entry(struct pt_regs *regs, u32 trigger);
void vfp_disable(void);
void kernel_neon_begin(void);
void kernel_neon_end(void);
