// Decoding the kernel symbol table. The table is built with the image (see
// tools/kallsyms): symbols in address order, names compressed with a
// 256-entry token table, a marker for every 256th name so that a name is
// found without decoding all before it, and a name-sorted index for lookups
// by name.
#include <norix/kallsyms.h>
#include <norix/errno.h>
#include <norix/kernel.h>
#include <norix/sections.h>
#include <norix/sprintf.h>
#include <norix/string.h>

bool is_ksym_addr(unsigned long addr)
{
    if (addr >= (unsigned long)_stext && addr < (unsigned long)_etext)
        return true;
    if (in_gate_area_no_mm(addr))
        return true;
    return addr >= (unsigned long)_sinittext && addr < (unsigned long)_einittext;
}

unsigned long kallsyms_sym_address(int idx) { return kallsyms_relative_base + kallsyms_offsets[idx]; }

// The length field of a name: one byte, or two when bit 7 of the first is
// set. Returns the number of tokens and advances *off past the field.
static unsigned int name_length(unsigned int *off)
{
    unsigned int len = kallsyms_names[*off];
    (*off)++;
    if (len & 0x80) {
        len = (len & 0x7f) | (kallsyms_names[*off] << 7);
        (*off)++;
    }
    return len;
}

// Expands the name at off into result (its type letter dropped); returns
// the offset of the next name.
static unsigned int kallsyms_expand_symbol(unsigned int off, char *result, size_t maxlen)
{
    unsigned int len = name_length(&off);
    const unsigned char *data = &kallsyms_names[off];
    bool skipped_first = false;

    off += len;
    while (len) {
        const char *tptr = (const char *)&kallsyms_token_table[kallsyms_token_index[*data]];
        data++;
        len--;
        while (*tptr) {
            if (skipped_first) {
                if (maxlen <= 1)
                    goto tail;
                *result++ = *tptr;
                maxlen--;
            } else {
                skipped_first = true;
            }
            tptr++;
        }
    }
tail:
    if (maxlen)
        *result = '\0';
    return off;
}

static char kallsyms_get_symbol_type(unsigned int off)
{
    unsigned int o = off;
    name_length(&o);
    return kallsyms_token_table[kallsyms_token_index[kallsyms_names[o]]];
}

static unsigned int get_symbol_offset(unsigned long pos)
{
    unsigned int off = kallsyms_markers[pos >> 8];
    for (unsigned long i = 0; i < (pos & 0xff); i++) {
        unsigned int len = name_length(&off);
        off += len;
    }
    return off;
}

static unsigned long get_symbol_pos(unsigned long addr, unsigned long *symbolsize, unsigned long *offset)
{
    unsigned long low = 0, high = kallsyms_num_syms, mid;

    while (high - low > 1) {
        mid = low + (high - low) / 2;
        if (kallsyms_sym_address(mid) <= addr)
            low = mid;
        else
            high = mid;
    }
    // Of several aliases at one address, the first wins.
    while (low && kallsyms_sym_address(low - 1) == kallsyms_sym_address(low))
        --low;

    unsigned long symbol_start = kallsyms_sym_address(low);
    unsigned long symbol_end = 0;
    for (unsigned long i = low + 1; i < kallsyms_num_syms; i++) {
        if (kallsyms_sym_address(i) > symbol_start) {
            symbol_end = kallsyms_sym_address(i);
            break;
        }
    }
    if (!symbol_end) {
        if (addr >= (unsigned long)_sinittext && addr < (unsigned long)_einittext)
            symbol_end = (unsigned long)_einittext;
        else
            symbol_end = (unsigned long)_etext;
    }
    if (symbolsize)
        *symbolsize = symbol_end - symbol_start;
    if (offset)
        *offset = addr - symbol_start;
    return low;
}

bool kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize, unsigned long *offset)
{
    if (!is_ksym_addr(addr) || !kallsyms_num_syms)
        return false;
    get_symbol_pos(addr, symbolsize, offset);
    return true;
}

const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset, char **modname,
                            char *namebuf)
{
    namebuf[KSYM_NAME_LEN - 1] = '\0';
    namebuf[0] = '\0';
    if (modname)
        *modname = nullptr;
    // No modules or BPF programs are loaded: only the kernel's own table.
    if (!is_ksym_addr(addr) || !kallsyms_num_syms)
        return nullptr;
    unsigned long pos = get_symbol_pos(addr, symbolsize, offset);
    kallsyms_expand_symbol(get_symbol_offset(pos), namebuf, KSYM_NAME_LEN);
    return namebuf;
}

int lookup_symbol_name(unsigned long addr, char *symname)
{
    symname[0] = '\0';
    symname[KSYM_NAME_LEN - 1] = '\0';
    if (!is_ksym_addr(addr) || !kallsyms_num_syms)
        return -ERANGE;
    unsigned long pos = get_symbol_pos(addr, nullptr, nullptr);
    kallsyms_expand_symbol(get_symbol_offset(pos), symname, KSYM_NAME_LEN);
    return 0;
}

static int __sprint_symbol(char *buffer, unsigned long address, int symbol_offset, int add_offset)
{
    char *modname;
    unsigned long offset, size;
    unsigned long lookup_addr = address + symbol_offset;

    const char *name = kallsyms_lookup(lookup_addr, &size, &offset, &modname, buffer);
    if (!name)
        return sprintf(buffer, "0x%lx", address);

    if (name != buffer)
        strcpy(buffer, name);
    int len = strlen(buffer);
    offset -= symbol_offset;
    if (add_offset)
        len += sprintf(buffer + len, "+0x%lx/0x%lx", offset, size);
    if (modname)
        len += sprintf(buffer + len, " [%s]", modname);
    return len;
}

int sprint_symbol(char *buffer, unsigned long address) { return __sprint_symbol(buffer, address, 0, 1); }
int sprint_symbol_build_id(char *buffer, unsigned long address) { return __sprint_symbol(buffer, address, 0, 1); }
int sprint_symbol_no_offset(char *buffer, unsigned long address) { return __sprint_symbol(buffer, address, 0, 0); }
// A return address just past a call at the end of a function names that
// function.
int sprint_backtrace(char *buffer, unsigned long address) { return __sprint_symbol(buffer, address, -1, 1); }
int sprint_backtrace_build_id(char *buffer, unsigned long address) { return __sprint_symbol(buffer, address, -1, 1); }

static unsigned int seq_of_name(unsigned int i)
{
    const unsigned char *p = &kallsyms_seqs_of_names[3 * i];
    return (p[0] << 16) | (p[1] << 8) | p[2];
}

// The first and last table positions (in name order) of the symbols called
// name; -ESRCH when there are none.
static int kallsyms_lookup_names(const char *name, unsigned int *start, unsigned int *end)
{
    char namebuf[KSYM_NAME_LEN];
    if (!kallsyms_num_syms)
        return -ESRCH;
    int low = 0, high = kallsyms_num_syms - 1, mid = 0, ret = 1;

    while (low <= high) {
        mid = low + (high - low) / 2;
        kallsyms_expand_symbol(get_symbol_offset(seq_of_name(mid)), namebuf, sizeof(namebuf));
        ret = strcmp(name, namebuf);
        if (ret > 0)
            low = mid + 1;
        else if (ret < 0)
            high = mid - 1;
        else
            break;
    }
    if (low > high)
        return -ESRCH;

    low = mid;
    while (low) {
        kallsyms_expand_symbol(get_symbol_offset(seq_of_name(low - 1)), namebuf, sizeof(namebuf));
        if (strcmp(name, namebuf))
            break;
        low--;
    }
    *start = low;
    if (end) {
        high = mid;
        while (high < (int)kallsyms_num_syms - 1) {
            kallsyms_expand_symbol(get_symbol_offset(seq_of_name(high + 1)), namebuf, sizeof(namebuf));
            if (strcmp(name, namebuf))
                break;
            high++;
        }
        *end = high;
    }
    return 0;
}

unsigned long kallsyms_lookup_name(const char *name)
{
    unsigned int i;
    if (!*name)
        return 0;
    if (kallsyms_lookup_names(name, &i, nullptr))
        return 0;  // no module can hold it: none are loaded
    return kallsyms_sym_address(seq_of_name(i));
}

int kallsyms_on_each_match_symbol(int (*fn)(void *data, unsigned long addr), const char *name, void *data)
{
    unsigned int start, end;
    if (kallsyms_lookup_names(name, &start, &end))
        return 0;
    for (unsigned int i = start; i <= end; i++) {
        int ret = fn(data, kallsyms_sym_address(seq_of_name(i)));
        if (ret)
            return ret;
    }
    return 0;
}

int kallsyms_on_each_symbol(int (*fn)(void *data, const char *name, unsigned long addr), void *data)
{
    char namebuf[KSYM_NAME_LEN];
    unsigned int off = 0;
    for (unsigned int i = 0; i < kallsyms_num_syms; i++) {
        off = kallsyms_expand_symbol(off, namebuf, sizeof(namebuf));
        int ret = fn(data, namebuf, kallsyms_sym_address(i));
        if (ret)
            return ret;
    }
    return 0;
}

// The type letter of symbol idx; used by the self-check that lists the
// table.
char kallsyms_symbol_type(unsigned int idx) { return kallsyms_get_symbol_type(get_symbol_offset(idx)); }
