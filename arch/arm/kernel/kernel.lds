/* Kernel image layout: linked at PAGE_OFFSET + 0x8000, entered at its first byte. */
OUTPUT_ARCH(arm)
ENTRY(stext)

PAGE_OFFSET = 0xc0000000;
TEXT_OFFSET = 0x8000;
THREAD_SIZE = 8192;
SECTION_SIZE = 0x100000;

SECTIONS
{
    . = PAGE_OFFSET + TEXT_OFFSET;
    _text = .;

    .head.text : {
        KEEP(*(.head.text))
    }

    /* Text, read-only data, start-up memory and data each begin on a
       1 MiB section, so that each can get its own section permissions. */
    . = ALIGN(SECTION_SIZE);
    .text : {
        _stext = .;
        . = ALIGN(32);
        __idmap_text_start = .;
        KEEP(*(.idmap.text))
        __idmap_text_end = .;
        . = ALIGN(32);
        __lock_text_start = .;
        *(.spinlock.text)
        __lock_text_end = .;
        *(.text .text.*)
        __sched_text_start = .;
        *(.sched.text)
        __sched_text_end = .;
        __cpuidle_text_start = .;
        *(.cpuidle.text)
        __cpuidle_text_end = .;
        *(.fixup)
        *(.gnu.warning)
        _etext = .;
    }

    /* The unwind index and table of every function (the backtraces'
       unwinder reads them); the index is sorted by function address. */
    .ARM.exidx : {
        __exidx_start = .;
        __start_unwind_idx = .;
        KEEP(*(.ARM.exidx*))
        __stop_unwind_idx = .;
        __exidx_end = .;
    }
    .ARM.extab : { KEEP(*(.ARM.extab*)) }

    . = ALIGN(SECTION_SIZE);
    .rodata : {
        __start_rodata = .;
        *(.rodata .rodata.*)
        /* The entries' input sections are 8-byte aligned: the start must
           be too, or padding before the first entry shifts every read. */
        . = ALIGN(8);
        __ex_table_start = .;
        KEEP(*(__ex_table))
        __ex_table_end = .;
        . = ALIGN(4);
        __start___param = .;
        KEEP(*(__param))
        __stop___param = .;
        __end_rodata = .;
    }

    . = ALIGN(SECTION_SIZE);
    __init_begin = .;
    .init.text : {
        _sinittext = .;
        *(.init.text .init.text.*)
        _einittext = .;
    }
    .init.data : {
        . = ALIGN(4);
        __proc_info_begin = .;
        KEEP(*(.proc.info.init))
        __proc_info_end = .;
        . = ALIGN(4);
        __arch_info_begin = .;
        KEEP(*(.arch.info.init))
        __arch_info_end = .;
        . = ALIGN(4);
        __pv_table_begin = .;
        KEEP(*(.pv_table))
        __pv_table_end = .;
        . = ALIGN(4);
        __smpalt_begin = .;
        KEEP(*(.alt.smp.init))
        __smpalt_end = .;
        . = ALIGN(8);
        __setup_start = .;
        KEEP(*(.init.setup))
        __setup_end = .;
        . = ALIGN(4);
        __initcall_start = .;
        KEEP(*(.initcallearly.init))
        __initcall0_start = .;
        KEEP(*(.initcall0.init)) KEEP(*(.initcall0s.init))
        __initcall1_start = .;
        KEEP(*(.initcall1.init)) KEEP(*(.initcall1s.init))
        __initcall2_start = .;
        KEEP(*(.initcall2.init)) KEEP(*(.initcall2s.init))
        __initcall3_start = .;
        KEEP(*(.initcall3.init)) KEEP(*(.initcall3s.init))
        __initcall4_start = .;
        KEEP(*(.initcall4.init)) KEEP(*(.initcall4s.init))
        __initcall5_start = .;
        KEEP(*(.initcall5.init)) KEEP(*(.initcall5s.init))
        KEEP(*(.initcallrootfs.init))
        __initcall6_start = .;
        KEEP(*(.initcall6.init)) KEEP(*(.initcall6s.init))
        __initcall7_start = .;
        KEEP(*(.initcall7.init)) KEEP(*(.initcall7s.init))
        __initcall_end = .;
        __con_initcall_start = .;
        KEEP(*(.initcallcon.init))
        __con_initcall_end = .;
        . = ALIGN(4);
        __earlycon_table = .;
        KEEP(*(__earlycon_table))
        __earlycon_table_end = .;
        *(.init.rodata .init.rodata.*)
        *(.init.data .init.data.*)
    }
    .exit.text : { *(.exit.text) }

    /*
     * The vector page and the stubs page run at 0xffff0000 and 0xffff1000;
     * early_trap_init copies them there from their place in the image.
     */
    . = ALIGN(32);
    __vectors_lma = .;
    /* Three 32-byte variants of the vector page's first words, one linked
       behind the other at the same address. */
    OVERLAY 0xffff0000 : AT(__vectors_lma) {
        .vectors { *(.vectors) }
        .vectors.bhb.loop8 { *(.vectors.bhb.loop8) }
        .vectors.bhb.bpiall { *(.vectors.bhb.bpiall) }
    }
    __vectors_load_start = __vectors_lma;
    __vectors_bhb_loop8_load = __vectors_lma + 32;
    __vectors_bhb_bpiall_load = __vectors_lma + 64;
    . = __vectors_lma + 96;
    . = ALIGN(32);
    __stubs_lma = .;
    .stubs ADDR(.vectors) + 0x1000 : AT(__stubs_lma) { *(.stubs) }
    . = __stubs_lma + SIZEOF(.stubs);
    __stubs_load_start = __stubs_lma;
    __stubs_load_end = .;

    . = ALIGN(4096);
    .data..percpu : AT(ADDR(.data..percpu)) {
        __per_cpu_load = .;
        __per_cpu_start = .;
        *(.data..percpu..first)
        *(.data..percpu..page_aligned)
        *(.data..percpu)
        __per_cpu_end = .;
    }
    . = ALIGN(4096);
    __init_end = .;

    . = ALIGN(SECTION_SIZE);
    .data : {
        _sdata = .;
        /* Twice the stack size, so that running off its bottom sets bit 13. */
        . = ALIGN(2 * THREAD_SIZE);
        KEEP(*(.data..init_thread_union))
        . = ALIGN(4096);
        __start_ro_after_init = .;
        *(.data..ro_after_init)
        . = ALIGN(4096);
        __end_ro_after_init = .;
        *(.data..read_mostly)
        *(.data .data.*)
        *(.got .got.*)
        /* Written when a warning fires once. */
        . = ALIGN(4);
        __start___bug_table = .;
        KEEP(*(__bug_table))
        __stop___bug_table = .;
        _edata = .;
    }

    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(8);
        __bss_stop = .;
    }
    . = ALIGN(4096);
    _end = .;

    .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }

    .comment 0 : { *(.comment) }
    .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
    /DISCARD/ : { *(.note.GNU-stack) *(.gnu_debuglink) *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) }
}

/* Globals must have constant initialisers: nothing may run before start_kernel. */
ASSERT(SIZEOF(.init_array) == 0, "static constructors are not allowed in the kernel")
