// Typed reading of node properties: big-endian cells to CPU order, string
// lists, and cursors over either. The error numbers are the interface:
// -EINVAL absent, -ENODATA empty (or nothing found), -EOVERFLOW too short
// or too long, -EILSEQ an unterminated string list.
#define pr_fmt(fmt) "OF: " fmt

#include <norix/kernel.h>
#include <norix/string.h>
#include <norix/errno.h>
#include <norix/of.h>

static inline u32 be32_at(const void *p)
{
    const u8 *b = static_cast<const u8 *>(p);
    return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3];
}

static inline u64 be64_at(const void *p)
{
    return (u64)be32_at(p) << 32 | be32_at(static_cast<const u8 *>(p) + 4);
}

int of_property_count_elems_of_size(const struct device_node *np, const char *propname, int elem_size)
{
    struct property *prop = of_find_property(np, propname, nullptr);

    if (!prop)
        return -EINVAL;
    if (!prop->value || !prop->length)
        return -ENODATA;
    if (prop->length % elem_size != 0) {
        pr_err("size of %s in node %pOF is not a multiple of %d\n", propname, np, elem_size);
        return -EINVAL;
    }
    return prop->length / elem_size;
}

// The property's value when it holds at least `min` bytes (and, when `max`
// is non-zero, at most `max`); an error pointer otherwise. The bounds are
// 64-bit so that a huge index or count cannot wrap into a small one.
static const void *of_find_property_value_of_size(const struct device_node *np, const char *propname, u64 min,
                                                  u64 max, size_t *len)
{
    struct property *prop = of_find_property(np, propname, nullptr);

    if (!prop)
        return ERR_PTR(-EINVAL);
    // A property of length 0 is present but has no value.
    if (!prop->value || !prop->length)
        return ERR_PTR(-ENODATA);
    if ((u64)prop->length < min)
        return ERR_PTR(-EOVERFLOW);
    if (max && (u64)prop->length > max)
        return ERR_PTR(-EOVERFLOW);
    if (len)
        *len = prop->length;
    return prop->value;
}

int of_property_read_u32_index(const struct device_node *np, const char *propname, u32 index, u32 *out_value)
{
    const u8 *val = static_cast<const u8 *>(
        of_find_property_value_of_size(np, propname, ((u64)index + 1) * 4, 0, nullptr));

    if (IS_ERR(val))
        return PTR_ERR(val);
    *out_value = be32_at(val + (size_t)index * 4);
    return 0;
}

int of_property_read_u64_index(const struct device_node *np, const char *propname, u32 index, u64 *out_value)
{
    const u8 *val = static_cast<const u8 *>(
        of_find_property_value_of_size(np, propname, ((u64)index + 1) * 8, 0, nullptr));

    if (IS_ERR(val))
        return PTR_ERR(val);
    *out_value = be64_at(val + (size_t)index * 8);
    return 0;
}

int of_property_read_u64(const struct device_node *np, const char *propname, u64 *out_value)
{
    const void *val = of_find_property_value_of_size(np, propname, 8, 0, nullptr);

    if (IS_ERR(val))
        return PTR_ERR(val);
    *out_value = be64_at(val);
    return 0;
}

// The variable array readers differ only in element width.
template <typename T>
static int read_variable_array(const struct device_node *np, const char *propname, T *out_values, size_t sz_min,
                               size_t sz_max)
{
    size_t sz, count;
    const u8 *val = static_cast<const u8 *>(
        of_find_property_value_of_size(np, propname, (u64)sz_min * sizeof(T), (u64)sz_max * sizeof(T), &sz));

    if (IS_ERR(val))
        return PTR_ERR(val);
    count = sz_max ? sz / sizeof(T) : sz_min;
    for (size_t i = 0; i < count; i++, val += sizeof(T)) {
        if constexpr (sizeof(T) == 1)
            out_values[i] = *val;
        else if constexpr (sizeof(T) == 2)
            out_values[i] = (T)((u16)val[0] << 8 | val[1]);
        else if constexpr (sizeof(T) == 4)
            out_values[i] = be32_at(val);
        else
            out_values[i] = be64_at(val);
    }
    return (int)count;
}

int of_property_read_variable_u8_array(const struct device_node *np, const char *propname, u8 *out_values,
                                       size_t sz_min, size_t sz_max)
{
    return read_variable_array(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_variable_u16_array(const struct device_node *np, const char *propname, u16 *out_values,
                                        size_t sz_min, size_t sz_max)
{
    return read_variable_array(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_variable_u32_array(const struct device_node *np, const char *propname, u32 *out_values,
                                        size_t sz_min, size_t sz_max)
{
    return read_variable_array(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_variable_u64_array(const struct device_node *np, const char *propname, u64 *out_values,
                                        size_t sz_min, size_t sz_max)
{
    return read_variable_array(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_string(const struct device_node *np, const char *propname, const char **out_string)
{
    const struct property *prop = of_find_property(np, propname, nullptr);

    if (!prop)
        return -EINVAL;
    if (!prop->length)
        return -ENODATA;
    if (strnlen(static_cast<const char *>(prop->value), prop->length) >= (size_t)prop->length)
        return -EILSEQ;
    *out_string = static_cast<const char *>(prop->value);
    return 0;
}

int of_property_match_string(const struct device_node *np, const char *propname, const char *string)
{
    const struct property *prop = of_find_property(np, propname, nullptr);

    if (!prop)
        return -EINVAL;
    if (!prop->value || !prop->length)
        return -ENODATA;

    const char *p = static_cast<const char *>(prop->value);
    const char *end = p + prop->length;
    for (int i = 0; p < end; i++, p += strnlen(p, end - p) + 1) {
        size_t l = strnlen(p, end - p) + 1;
        if (p + l > end)
            return -EILSEQ;
        pr_debug("comparing %s with %s\n", string, p);
        if (!strcmp(string, p))
            return i;
    }
    return -ENODATA;
}

int of_property_read_string_helper(const struct device_node *np, const char *propname, const char **out_strs,
                                   size_t sz, int skip)
{
    const struct property *prop = of_find_property(np, propname, nullptr);

    if (!prop)
        return -EINVAL;
    if (!prop->value || !prop->length)
        return -ENODATA;

    const char *p = static_cast<const char *>(prop->value);
    const char *end = p + prop->length;
    int i = 0;
    for (; p < end && (!out_strs || i < skip + (int)sz); i++, p += strnlen(p, end - p) + 1) {
        size_t l = strnlen(p, end - p) + 1;
        if (p + l > end)
            return -EILSEQ;
        if (out_strs && i >= skip)
            *out_strs++ = p;
    }
    i -= skip;
    return i <= 0 ? -ENODATA : i;
}

const __be32 *of_prop_next_u32(const struct property *prop, const __be32 *cur, u32 *pu)
{
    const void *curv = cur;

    if (!prop)
        return nullptr;
    if (!cur) {
        curv = prop->value;
        goto out_val;
    }
    curv = static_cast<const u8 *>(curv) + 4;
    if (curv >= static_cast<const u8 *>(prop->value) + prop->length)
        return nullptr;
out_val:
    // A value shorter than one cell has none to give.
    if (static_cast<const u8 *>(curv) + 4 > static_cast<const u8 *>(prop->value) + prop->length)
        return nullptr;
    *pu = be32_at(curv);
    return static_cast<const __be32 *>(curv);
}

const char *of_prop_next_string(const struct property *prop, const char *cur)
{
    const char *curv = cur;

    if (!prop)
        return nullptr;
    if (!cur)
        return static_cast<const char *>(prop->value);
    curv += strlen(cur) + 1;
    if (curv >= static_cast<const char *>(prop->value) + prop->length)
        return nullptr;
    return curv;
}
