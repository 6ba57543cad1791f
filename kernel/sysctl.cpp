// Sysctl value handlers: the conversions between the text of a /proc/sys
// file and the variable its entry points to, with the rules for partial
// and repeated writes.
#include <norix/sysctl.h>
#include <norix/kernel.h>
#include <norix/ctype.h>
#include <norix/string.h>
#include <norix/kstrtox.h>
#include <norix/sprintf.h>
#include <norix/printk.h>
#include <norix/jiffies.h>
#include <norix/bitmap.h>
#include <norix/sched.h>
#include <norix/errno.h>

const int sysctl_vals[] = { 0, 1, 2, 3, 4, 100, 200, 1000, 3000, INT_MAX, 65535, -1 };
const unsigned long sysctl_long_vals[] = { 0, 1, LONG_MAX };

int sysctl_writes_strict = SYSCTL_WRITES_STRICT;

// Only the first page less one byte of a numeric write is looked at.
static constexpr size_t SYSCTL_WRITE_MAX = 4095;

// The scratch of one number: sign, up to 20 digits and a NUL.
static constexpr size_t TMPBUFLEN = 22;

static const char proc_wspace_sep[] = { ' ', '\t', '\n' };

static void warn_sysctl_write(const struct ctl_table *table)
{
    pr_warn_once("%s wrote to %s when file position was not 0!\n"
                 "This will not be supported in the future. To silence this\n"
                 "warning, set kernel.sysctl_writes_strict = -1\n",
                 current->comm, table->procname);
}

// Whether a numeric write at a non-zero position is to be ignored.
static bool proc_first_pos_non_zero_ignore(loff_t *ppos, const struct ctl_table *table)
{
    if (!*ppos)
        return false;
    switch (sysctl_writes_strict) {
    case SYSCTL_WRITES_STRICT:
        return true;
    case SYSCTL_WRITES_WARN:
        warn_sysctl_write(table);
        return false;
    default:
        return false;
    }
}

static void proc_skip_spaces(char **buf, size_t *size)
{
    while (*size && isspace(**buf)) {
        (*size)--;
        (*buf)++;
    }
}

static void proc_skip_char(char **buf, size_t *size, const char v)
{
    while (*size && **buf == v) {
        (*size)--;
        (*buf)++;
    }
}

// One number of at most 32 bits with automatic base, its sign apart.
static int proc_get_long(char **buf, size_t *size, unsigned long *val, bool *neg, const char *perm_tr,
                         size_t perm_tr_len, char *tr)
{
    char tmp[TMPBUFLEN], *p;
    size_t len = *size;
    unsigned long long result;
    unsigned int base = 0;

    if (*size == 0)
        return -EINVAL;
    if (len > TMPBUFLEN - 1)
        len = TMPBUFLEN - 1;
    memcpy(tmp, *buf, len);
    tmp[len] = 0;
    p = tmp;
    if (*p == '-' && *size > 1) {
        *neg = true;
        p++;
    } else {
        *neg = false;
    }
    if (!isdigit(*p))
        return -EINVAL;

    p = (char *)_parse_integer_fixup_radix(p, &base);
    unsigned int rv = _parse_integer(p, base, &result);
    if ((rv & KSTRTOX_OVERFLOW) || result > 0xffffffffull)
        return -EINVAL;
    p += rv;

    len = (size_t)(p - tmp);
    // The number may go on beyond the scratch.
    if (len == TMPBUFLEN - 1)
        return -EINVAL;
    if (len < *size && perm_tr_len && !memchr(perm_tr, *p, perm_tr_len))
        return -EINVAL;
    if (tr && len < *size)
        *tr = *p;
    *val = (unsigned long)result;
    *buf += len;
    *size -= len;
    return 0;
}

static void proc_put_long(char **buf, size_t *size, unsigned long val, bool neg)
{
    char tmp[TMPBUFLEN];
    snprintf(tmp, sizeof(tmp), "%s%lu", neg ? "-" : "", val);
    size_t len = strlen(tmp);
    if (len > *size)
        len = *size;
    memcpy(*buf, tmp, len);
    *size -= len;
    *buf += len;
}

static void proc_put_char(char **buf, size_t *size, char c)
{
    if (*size) {
        **buf = c;
        (*size)--;
        (*buf)++;
    }
}

// ---- Strings ----

static int _proc_do_string(char *data, int maxlen, int write, char *buffer, size_t *lenp, loff_t *ppos)
{
    size_t len;

    if (!data || !maxlen || !*lenp) {
        *lenp = 0;
        return 0;
    }
    if (write) {
        if (sysctl_writes_strict == SYSCTL_WRITES_STRICT) {
            len = strlen(data);
            if (len > (size_t)maxlen - 1)
                len = (size_t)maxlen - 1;
            if (*ppos > (loff_t)len)
                return 0;
            len = (size_t)*ppos;
        } else {
            len = 0;
        }
        *ppos += (loff_t)*lenp;
        char *p = buffer;
        while ((size_t)(p - buffer) < *lenp && len < (size_t)maxlen - 1) {
            char c = *p++;
            if (c == 0 || c == '\n')
                break;
            data[len++] = c;
        }
        data[len] = 0;
    } else {
        len = strlen(data);
        if (len > (size_t)maxlen)
            len = (size_t)maxlen;
        if (*ppos > (loff_t)len) {
            *lenp = 0;
            return 0;
        }
        data += *ppos;
        len -= (size_t)*ppos;
        if (len > *lenp)
            len = *lenp;
        if (len)
            memcpy(buffer, data, len);
        if (len < *lenp) {
            buffer[len] = '\n';
            len++;
        }
        *lenp = len;
        *ppos += (loff_t)len;
    }
    return 0;
}

int proc_dostring(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    if (write)
        proc_first_pos_non_zero_ignore(ppos, table);
    return _proc_do_string((char *)table->data, table->maxlen, write, (char *)buffer, lenp, ppos);
}

// ---- Signed integer vectors ----

typedef int int_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data);

// Magnitude and sign of an int, without overflowing at INT_MIN.
static void int_to_magnitude(int val, bool *negp, unsigned long *lvalp)
{
    if (val < 0) {
        *negp = true;
        *lvalp = (unsigned long)(-(long long)val);
    } else {
        *negp = false;
        *lvalp = (unsigned long)val;
    }
}

static int do_proc_dointvec_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
    if (write) {
        if (*negp) {
            if (*lvalp > (unsigned long)INT_MAX + 1)
                return -EINVAL;
            WRITE_ONCE(*valp, (int)(-(long long)*lvalp));
        } else {
            if (*lvalp > (unsigned long)INT_MAX)
                return -EINVAL;
            WRITE_ONCE(*valp, (int)*lvalp);
        }
    } else {
        int_to_magnitude(READ_ONCE(*valp), negp, lvalp);
    }
    return 0;
}

static int __do_proc_dointvec(void *tbl_data, const struct ctl_table *table, int write, void *buffer, size_t *lenp,
                              loff_t *ppos, int_conv *conv, void *data)
{
    int *i, vleft, first = 1, err = 0;
    size_t left;
    char *p = (char *)buffer;

    if (!tbl_data || !table->maxlen || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    i = (int *)tbl_data;
    vleft = table->maxlen / (int)sizeof(*i);
    left = *lenp;
    if (!conv)
        conv = do_proc_dointvec_conv;

    if (write) {
        if (proc_first_pos_non_zero_ignore(ppos, table))
            goto out;
        if (left > SYSCTL_WRITE_MAX)
            left = SYSCTL_WRITE_MAX;
    }

    for (; left && vleft--; i++, first = 0) {
        unsigned long lval;
        bool neg;

        if (write) {
            proc_skip_spaces(&p, &left);
            if (!left)
                break;
            err = proc_get_long(&p, &left, &lval, &neg, proc_wspace_sep, sizeof(proc_wspace_sep), nullptr);
            if (err)
                break;
            if (conv(&neg, &lval, i, 1, data)) {
                err = -EINVAL;
                break;
            }
        } else {
            if (conv(&neg, &lval, i, 0, data)) {
                err = -EINVAL;
                break;
            }
            if (!first)
                proc_put_char(&p, &left, '\t');
            proc_put_long(&p, &left, lval, neg);
        }
    }

    if (!write && !first && left && !err)
        proc_put_char(&p, &left, '\n');
    if (write && !err && left)
        proc_skip_spaces(&p, &left);
    if (write && first)
        return err ? err : -EINVAL;
    *lenp -= left;
out:
    *ppos += (loff_t)*lenp;
    return err;
}

static int do_proc_dointvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
                            int_conv *conv, void *data)
{
    return __do_proc_dointvec(table->data, table, write, buffer, lenp, ppos, conv, data);
}

int proc_dointvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return do_proc_dointvec(table, write, buffer, lenp, ppos, nullptr, nullptr);
}

struct do_proc_dointvec_minmax_conv_param {
    int *min;
    int *max;
};

static int do_proc_dointvec_minmax_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
    auto *param = (struct do_proc_dointvec_minmax_conv_param *)data;
    int tmp;
    int ret = do_proc_dointvec_conv(negp, lvalp, write ? &tmp : valp, write, data);
    if (ret)
        return ret;
    if (write) {
        if ((param->min && *param->min > tmp) || (param->max && *param->max < tmp))
            return -EINVAL;
        WRITE_ONCE(*valp, tmp);
    }
    return 0;
}

int proc_dointvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    struct do_proc_dointvec_minmax_conv_param param = {
        .min = (int *)table->extra1,
        .max = (int *)table->extra2,
    };
    return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_minmax_conv, &param);
}

static int do_proc_dointvec_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
    if (write) {
        if (*lvalp > (unsigned long)(INT_MAX / HZ))
            return 1;
        long long v = (long long)*lvalp * HZ;
        WRITE_ONCE(*valp, (int)(*negp ? -v : v));
    } else {
        int_to_magnitude(READ_ONCE(*valp), negp, lvalp);
        *lvalp /= HZ;
    }
    return 0;
}

static int do_proc_dointvec_userhz_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
    if (write) {
        long long v = *negp ? -(long long)*lvalp : (long long)*lvalp;
        WRITE_ONCE(*valp, (int)clock_t_to_jiffies((unsigned long)v));
    } else {
        int_to_magnitude(READ_ONCE(*valp), negp, lvalp);
        *lvalp = (unsigned long)jiffies_to_clock_t(*lvalp);
    }
    return 0;
}

// Milliseconds to jiffies, the value taken as a 32-bit unsigned number.
static unsigned long signed_msecs_to_jiffies(bool neg, unsigned long magnitude)
{
    unsigned int ms = (unsigned int)(neg ? -(long long)magnitude : (long long)magnitude);
    return msecs_to_jiffies(ms);
}

static int do_proc_dointvec_ms_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
    if (write) {
        unsigned long jif = signed_msecs_to_jiffies(*negp, *lvalp);
        if (jif > (unsigned long)INT_MAX)
            return 1;
        WRITE_ONCE(*valp, (int)jif);
    } else {
        int_to_magnitude(READ_ONCE(*valp), negp, lvalp);
        *lvalp = jiffies_to_msecs(*lvalp);
    }
    return 0;
}

static int do_proc_dointvec_ms_jiffies_minmax_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
    auto *param = (struct do_proc_dointvec_minmax_conv_param *)data;
    int tmp;
    int ret = do_proc_dointvec_ms_jiffies_conv(negp, lvalp, write ? &tmp : valp, write, data);
    if (ret)
        return ret;
    if (write) {
        if ((param->min && *param->min > tmp) || (param->max && *param->max < tmp))
            return -EINVAL;
        WRITE_ONCE(*valp, tmp);
    }
    return 0;
}

int proc_dointvec_jiffies(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_jiffies_conv, nullptr);
}

int proc_dointvec_userhz_jiffies(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_userhz_jiffies_conv, nullptr);
}

int proc_dointvec_ms_jiffies(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_ms_jiffies_conv, nullptr);
}

int proc_dointvec_ms_jiffies_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
                                    loff_t *ppos)
{
    struct do_proc_dointvec_minmax_conv_param param = {
        .min = (int *)table->extra1,
        .max = (int *)table->extra2,
    };
    return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_ms_jiffies_minmax_conv, &param);
}

// ---- Unsigned longs ----

static int __do_proc_doulongvec_minmax(void *data, const struct ctl_table *table, int write, void *buffer,
                                       size_t *lenp, loff_t *ppos, unsigned long convmul, unsigned long convdiv)
{
    unsigned long *i, *min, *max;
    int vleft, first = 1, err = 0;
    size_t left;
    char *p = (char *)buffer;

    if (!data || !table->maxlen || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    i = (unsigned long *)data;
    min = (unsigned long *)table->extra1;
    max = (unsigned long *)table->extra2;
    vleft = table->maxlen / (int)sizeof(unsigned long);
    left = *lenp;

    if (write) {
        if (proc_first_pos_non_zero_ignore(ppos, table))
            goto out;
        if (left > SYSCTL_WRITE_MAX)
            left = SYSCTL_WRITE_MAX;
    }

    for (; left && vleft--; i++, first = 0) {
        unsigned long val;
        if (write) {
            bool neg;
            proc_skip_spaces(&p, &left);
            if (!left)
                break;
            err = proc_get_long(&p, &left, &val, &neg, proc_wspace_sep, sizeof(proc_wspace_sep), nullptr);
            if (err || neg) {
                err = -EINVAL;
                break;
            }
            val = (unsigned long)((u32)(convmul * val) / (u32)convdiv);
            if ((min && val < *min) || (max && val > *max)) {
                err = -EINVAL;
                break;
            }
            WRITE_ONCE(*i, val);
        } else {
            val = (unsigned long)((u32)(convdiv * READ_ONCE(*i)) / (u32)convmul);
            if (!first)
                proc_put_char(&p, &left, '\t');
            proc_put_long(&p, &left, val, false);
        }
    }

    if (!write && !first && left && !err)
        proc_put_char(&p, &left, '\n');
    if (write && !err)
        proc_skip_spaces(&p, &left);
    if (write && first)
        return err ? err : -EINVAL;
    *lenp -= left;
out:
    *ppos += (loff_t)*lenp;
    return err;
}

int proc_doulongvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return __do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, 1, 1);
}

int proc_doulongvec_ms_jiffies_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
                                      loff_t *ppos)
{
    return __do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, HZ, 1000l);
}

// ---- One unsigned int ----

typedef int uint_conv(unsigned long *lvalp, unsigned int *valp, int write, void *data);

static int do_proc_douintvec_conv(unsigned long *lvalp, unsigned int *valp, int write, void *data)
{
    if (write) {
        if (*lvalp > UINT_MAX)
            return -EINVAL;
        WRITE_ONCE(*valp, (unsigned int)*lvalp);
    } else {
        *lvalp = READ_ONCE(*valp);
    }
    return 0;
}

static int do_proc_douintvec_w(unsigned int *tbl_data, const struct ctl_table *table, void *buffer, size_t *lenp,
                               loff_t *ppos, uint_conv *conv, void *data)
{
    unsigned long lval;
    size_t left = *lenp;
    char *p = (char *)buffer;
    bool neg;

    if (proc_first_pos_non_zero_ignore(ppos, table)) {
        *ppos += (loff_t)*lenp;
        return 0;
    }
    if (left > SYSCTL_WRITE_MAX)
        left = SYSCTL_WRITE_MAX;
    proc_skip_spaces(&p, &left);
    if (!left)
        return -EINVAL;
    if (proc_get_long(&p, &left, &lval, &neg, proc_wspace_sep, sizeof(proc_wspace_sep), nullptr) || neg)
        return -EINVAL;
    if (conv(&lval, tbl_data, 1, data))
        return -EINVAL;
    // The whole write counts as consumed.
    return 0;
}

static int do_proc_douintvec_r(unsigned int *tbl_data, void *buffer, size_t *lenp, loff_t *ppos, uint_conv *conv,
                               void *data)
{
    unsigned long lval;
    size_t left = *lenp;
    char *p = (char *)buffer;
    int err = 0;

    if (conv(&lval, tbl_data, 0, data)) {
        err = -EINVAL;
        goto out;
    }
    proc_put_long(&p, &left, lval, false);
    if (left)
        proc_put_char(&p, &left, '\n');
out:
    *lenp -= left;
    *ppos += (loff_t)*lenp;
    return err;
}

static int __do_proc_douintvec(void *tbl_data, const struct ctl_table *table, int write, void *buffer, size_t *lenp,
                               loff_t *ppos, uint_conv *conv, void *data)
{
    if (!tbl_data || !table->maxlen || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    // Only a single value makes sense here.
    if (table->maxlen / (int)sizeof(unsigned int) != 1) {
        *lenp = 0;
        return -EINVAL;
    }
    if (!conv)
        conv = do_proc_douintvec_conv;
    if (write)
        return do_proc_douintvec_w((unsigned int *)tbl_data, table, buffer, lenp, ppos, conv, data);
    return do_proc_douintvec_r((unsigned int *)tbl_data, buffer, lenp, ppos, conv, data);
}

int do_proc_douintvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
                      uint_conv *conv, void *data)
{
    return __do_proc_douintvec(table->data, table, write, buffer, lenp, ppos, conv, data);
}

int proc_douintvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return do_proc_douintvec(table, write, buffer, lenp, ppos, do_proc_douintvec_conv, nullptr);
}

struct do_proc_douintvec_minmax_conv_param {
    unsigned int *min;
    unsigned int *max;
};

static int do_proc_douintvec_minmax_conv(unsigned long *lvalp, unsigned int *valp, int write, void *data)
{
    auto *param = (struct do_proc_douintvec_minmax_conv_param *)data;
    unsigned int tmp;
    int ret = do_proc_douintvec_conv(lvalp, write ? &tmp : valp, write, data);
    if (ret)
        return ret;
    if (write) {
        if ((param->min && *param->min > tmp) || (param->max && *param->max < tmp))
            return -ERANGE;
        WRITE_ONCE(*valp, tmp);
    }
    return 0;
}

int proc_douintvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    struct do_proc_douintvec_minmax_conv_param param = {
        .min = (unsigned int *)table->extra1,
        .max = (unsigned int *)table->extra2,
    };
    return do_proc_douintvec(table, write, buffer, lenp, ppos, do_proc_douintvec_minmax_conv, &param);
}

int proc_dou8vec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    unsigned int min = 0, max = 255u, val;
    u8 *data = (u8 *)table->data;
    struct do_proc_douintvec_minmax_conv_param param = { .min = &min, .max = &max };

    if (table->maxlen != sizeof(u8))
        return -EINVAL;
    if (table->extra1)
        min = *(unsigned int *)table->extra1;
    if (table->extra2)
        max = *(unsigned int *)table->extra2;
    if (min > 255u || max > 255u)
        return -EINVAL;

    struct ctl_table tmp = *table;
    tmp.maxlen = sizeof(val);
    tmp.data = &val;
    val = READ_ONCE(*data);
    int res = do_proc_douintvec(&tmp, write, buffer, lenp, ppos, do_proc_douintvec_minmax_conv, &param);
    if (res)
        return res;
    if (write)
        WRITE_ONCE(*data, (u8)val);
    return 0;
}

int proc_dobool(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    bool *data = (bool *)table->data;
    int val;

    if (table->maxlen != sizeof(bool))
        return -EINVAL;
    struct ctl_table tmp = *table;
    tmp.maxlen = sizeof(val);
    tmp.data = &val;
    val = READ_ONCE(*data);
    int res = proc_dointvec(&tmp, write, buffer, lenp, ppos);
    if (res)
        return res;
    if (write)
        WRITE_ONCE(*data, val != 0);
    return 0;
}

// ---- Large bitmaps ----

int proc_do_large_bitmap(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int err = 0;
    size_t left = *lenp;
    unsigned long bitmap_len = (unsigned long)table->maxlen;
    unsigned long *bitmap = *(unsigned long **)table->data;
    unsigned long *tmp_bitmap = nullptr;
    static const char tr_a[] = { '-', ',', '\n' }, tr_b[] = { ',', '\n', 0 };
    char c = 0;
    char *p = (char *)buffer;

    if (!bitmap || !bitmap_len || !left || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }

    if (write) {
        size_t skipped = 0;
        if (left > SYSCTL_WRITE_MAX) {
            left = SYSCTL_WRITE_MAX;
            skipped = *lenp - left;
        }
        tmp_bitmap = bitmap_zalloc((unsigned int)bitmap_len, GFP_KERNEL);
        if (!tmp_bitmap)
            return -ENOMEM;
        proc_skip_char(&p, &left, '\n');
        while (!err && left) {
            unsigned long val_a, val_b;
            bool neg;
            size_t saved_left = left;

            err = proc_get_long(&p, &left, &val_a, &neg, tr_a, sizeof(tr_a), &c);
            // A number cut by the cap is left for the caller's next write.
            if (left <= 1 && skipped) {
                left = saved_left;
                break;
            }
            if (err)
                break;
            if (val_a >= bitmap_len || neg) {
                err = -EINVAL;
                break;
            }
            val_b = val_a;
            if (left) {
                p++;
                left--;
            }
            if (c == '-') {
                err = proc_get_long(&p, &left, &val_b, &neg, tr_b, sizeof(tr_b), &c);
                if (!left && skipped) {
                    left = saved_left;
                    break;
                }
                if (err)
                    break;
                if (val_b >= bitmap_len || neg || val_a > val_b) {
                    err = -EINVAL;
                    break;
                }
                if (left) {
                    p++;
                    left--;
                }
            }
            bitmap_set(tmp_bitmap, (unsigned int)val_a, (unsigned int)(val_b - val_a + 1));
            proc_skip_char(&p, &left, '\n');
        }
        left += skipped;
    } else {
        unsigned long bit_a, bit_b = 0;
        bool first = true;
        while (left) {
            bit_a = find_next_bit(bitmap, bitmap_len, bit_b);
            if (bit_a >= bitmap_len)
                break;
            bit_b = find_next_zero_bit(bitmap, bitmap_len, bit_a + 1) - 1;
            if (!first)
                proc_put_char(&p, &left, ',');
            proc_put_long(&p, &left, bit_a, false);
            if (bit_a != bit_b) {
                proc_put_char(&p, &left, '-');
                proc_put_long(&p, &left, bit_b, false);
            }
            first = false;
            bit_b++;
        }
        proc_put_char(&p, &left, '\n');
    }

    if (!err) {
        if (write) {
            if (*ppos)
                bitmap_or(bitmap, bitmap, tmp_bitmap, (unsigned int)bitmap_len);
            else
                bitmap_copy(bitmap, tmp_bitmap, (unsigned int)bitmap_len);
        }
        *lenp -= left;
        *ppos += (loff_t)*lenp;
    }
    bitmap_free(tmp_bitmap);
    return err;
}
