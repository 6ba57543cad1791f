// %pR and %pr: a resource as its type, range and flags, for example
// [mem 0x40000000-0x4fffffff pref]; %pr shows the raw flag word.
#include <norix/printf_spec.h>
#include <norix/ioport.h>
#include <norix/kernel.h>

namespace {

constexpr struct printf_spec io_spec = {
    .type = FORMAT_TYPE_NONE, .field_width = 6, .flags = SPECIAL | SMALL | ZEROPAD, .base = 16, .precision = -1};
constexpr struct printf_spec mem_spec = {
    .type = FORMAT_TYPE_NONE, .field_width = 10, .flags = SPECIAL | SMALL | ZEROPAD, .base = 16, .precision = -1};
constexpr struct printf_spec bus_spec = {
    .type = FORMAT_TYPE_NONE, .field_width = 2, .flags = SMALL | ZEROPAD, .base = 16, .precision = -1};
constexpr struct printf_spec str_spec = {
    .type = FORMAT_TYPE_NONE, .field_width = -1, .flags = 0, .base = 0, .precision = 10};

} // namespace

char *resource_string(char *buf, char *end, struct resource *res, struct printf_spec fspec, const char *fmt)
{
    // "[mem " "0x" 8 digits "-" "0x" 8 digits " 64bit pref window disabled]"
    // or " flags 0x" 8 digits "]".
    char sym[64];
    char *p = sym, *pend = sym + sizeof(sym);
    bool decode = fmt[0] == 'R';
    const struct printf_spec *specp;

    if (check_pointer(&buf, end, res, fspec))
        return buf;

    *p++ = '[';
    if (res->flags & IORES_TYPE_IO) {
        p = string_nocheck(p, pend, "io  ", str_spec);
        specp = &io_spec;
    } else if (res->flags & IORES_TYPE_MEM) {
        p = string_nocheck(p, pend, "mem ", str_spec);
        specp = &mem_spec;
    } else if (res->flags & IORES_TYPE_IRQ) {
        p = string_nocheck(p, pend, "irq ", str_spec);
        specp = &default_dec_spec;
    } else if (res->flags & IORES_TYPE_DMA) {
        p = string_nocheck(p, pend, "dma ", str_spec);
        specp = &default_dec_spec;
    } else if (res->flags & IORES_TYPE_BUS) {
        p = string_nocheck(p, pend, "bus ", str_spec);
        specp = &bus_spec;
    } else {
        p = string_nocheck(p, pend, "??? ", str_spec);
        specp = &mem_spec;
        decode = false;
    }
    if (decode && (res->flags & IORES_UNSET)) {
        p = string_nocheck(p, pend, "size ", str_spec);
        p = number(p, pend, resource_size(res), *specp);
    } else {
        p = number(p, pend, res->start, *specp);
        if (res->start != res->end) {
            *p++ = '-';
            p = number(p, pend, res->end, *specp);
        }
    }
    if (decode) {
        if (res->flags & IORES_MEM_64)
            p = string_nocheck(p, pend, " 64bit", str_spec);
        if (res->flags & IORES_PREFETCH)
            p = string_nocheck(p, pend, " pref", str_spec);
        if (res->flags & IORES_WINDOW)
            p = string_nocheck(p, pend, " window", str_spec);
        if (res->flags & IORES_DISABLED)
            p = string_nocheck(p, pend, " disabled", str_spec);
    } else {
        p = string_nocheck(p, pend, " flags ", str_spec);
        p = number(p, pend, res->flags, default_flag_spec);
    }
    *p++ = ']';
    *p = '\0';
    return string_nocheck(buf, end, sym, fspec);
}
