// The flag-name tables of the memory debugging reports and of %pG. Their
// order is part of the output: a combined mask must come before its parts.
#include <norix/mm_flag_names.h>
#include <norix/page-flags.h>
#include <norix/gfp_types.h>

#define PF(bit) {1UL << PG_##bit, #bit}

const struct flag_name pageflag_names[] = {
    PF(locked),       PF(waiters),     PF(error),        PF(referenced),  PF(uptodate),     PF(dirty),
    PF(lru),          PF(active),      PF(workingset),   PF(slab),        PF(owner_priv_1), PF(arch_1),
    PF(reserved),     PF(private),     PF(private_2),    PF(writeback),   PF(head),         PF(mappedtodisk),
    PF(reclaim),      PF(swapbacked),  PF(unevictable),  PF(mlocked),     {0, nullptr},
};
#undef PF

// The page-type marks are cleared bits of the type word; these masks name
// the bits of its complement.
const struct flag_name pagetype_names[] = {
    {0x800, "hugetlb"}, {PG_offline, "offline"}, {PG_guard, "guard"},
    {PG_table, "table"}, {PG_buddy, "buddy"},    {0, nullptr},
};

// Memory-area flags of user mappings.
const struct flag_name vmaflag_names[] = {
    {0x00000001, "read"},        {0x00000002, "write"},      {0x00000004, "exec"},
    {0x00000008, "shared"},      {0x00000010, "mayread"},    {0x00000020, "maywrite"},
    {0x00000040, "mayexec"},     {0x00000080, "mayshare"},   {0x00000100, "growsdown"},
    {0x00000200, "uffd_missing"}, {0x00000400, "pfnmap"},    {0x00001000, "uffd_wp"},
    {0x00002000, "locked"},      {0x00004000, "io"},         {0x00008000, "seqread"},
    {0x00010000, "randread"},    {0x00020000, "dontcopy"},   {0x00040000, "dontexpand"},
    {0x00080000, "lockonfault"}, {0x00100000, "account"},    {0x00200000, "noreserve"},
    {0x00400000, "hugetlb"},     {0x00800000, "sync"},       {0x01000000, "arch_1"},
    {0x02000000, "wipeonfork"},  {0x04000000, "dontdump"},   {0x10000000, "mixedmap"},
    {0x20000000, "hugepage"},    {0x40000000, "nohugepage"}, {0x80000000, "mergeable"},
    {0, nullptr},
};

#define GF(flag) {flag, #flag}

const struct flag_name gfpflag_names[] = {
    GF(GFP_TRANSHUGE),
    GF(GFP_TRANSHUGE_LIGHT),
    GF(GFP_HIGHUSER_MOVABLE),
    GF(GFP_HIGHUSER),
    GF(GFP_USER),
    GF(GFP_KERNEL_ACCOUNT),
    GF(GFP_KERNEL),
    GF(GFP_NOFS),
    GF(GFP_ATOMIC),
    GF(GFP_NOIO),
    GF(GFP_NOWAIT),
    GF(GFP_DMA),
    GF(__GFP_HIGHMEM),
    GF(GFP_DMA32),
    GF(__GFP_HIGH),
    GF(__GFP_IO),
    GF(__GFP_FS),
    GF(__GFP_NOWARN),
    GF(__GFP_RETRY_MAYFAIL),
    GF(__GFP_NOFAIL),
    GF(__GFP_NORETRY),
    GF(__GFP_COMP),
    GF(__GFP_ZERO),
    GF(__GFP_NOMEMALLOC),
    GF(__GFP_MEMALLOC),
    GF(__GFP_HARDWALL),
    GF(__GFP_THISNODE),
    GF(__GFP_RECLAIMABLE),
    GF(__GFP_MOVABLE),
    GF(__GFP_ACCOUNT),
    GF(__GFP_WRITE),
    GF(__GFP_RECLAIM),
    GF(__GFP_DIRECT_RECLAIM),
    GF(__GFP_KSWAPD_RECLAIM),
    GF(__GFP_ZEROTAGS),
    {0, nullptr},
};
#undef GF
