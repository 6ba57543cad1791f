#pragma once
// The kernel symbol table: names and addresses of the image's text symbols,
// generated at build time (tools/kallsyms) and decoded here for oops
// reports, stack traces and the %pS family of the formatter.
#include <norix/types.h>

#define KSYM_NAME_LEN 512
#define MODULE_NAME_LEN 60
// Room for "name+0x.../0x... [module]".
#define KSYM_SYMBOL_LEN (sizeof("%s+%#lx/%#lx [%s %s]") + KSYM_NAME_LEN + 2 * (32 * 3 / 10) + MODULE_NAME_LEN + 1)

// The generated table; all read-only.
extern "C" {
extern const unsigned int kallsyms_num_syms;
extern const unsigned long kallsyms_relative_base;
extern const unsigned int kallsyms_offsets[];
extern const unsigned char kallsyms_names[];
extern const unsigned int kallsyms_markers[];
extern const unsigned char kallsyms_token_table[];
extern const unsigned short kallsyms_token_index[];
extern const unsigned char kallsyms_seqs_of_names[];
}

// The exception-vector page, where the kernel also runs code.
bool in_gate_area_no_mm(unsigned long addr);

bool is_ksym_addr(unsigned long addr);
unsigned long kallsyms_sym_address(int idx);
const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset, char **modname,
                            char *namebuf);
bool kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize, unsigned long *offset);
int lookup_symbol_name(unsigned long addr, char *symname);
unsigned long kallsyms_lookup_name(const char *name);
int kallsyms_on_each_symbol(int (*fn)(void *data, const char *name, unsigned long addr), void *data);
int kallsyms_on_each_match_symbol(int (*fn)(void *data, unsigned long addr), const char *name, void *data);
char kallsyms_symbol_type(unsigned int idx);

int sprint_symbol(char *buffer, unsigned long address);
int sprint_symbol_build_id(char *buffer, unsigned long address);
int sprint_symbol_no_offset(char *buffer, unsigned long address);
int sprint_backtrace(char *buffer, unsigned long address);
int sprint_backtrace_build_id(char *buffer, unsigned long address);
