// The standard parameter types: how each parses a value and prints it back
// (into one page) for /sys/module.
#include <norix/moduleparam.h>
#include <norix/kstrtox.h>
#include <norix/kernel.h>
#include <norix/list.h>
#include <norix/printk.h>
#include <norix/slab.h>
#include <norix/spinlock.h>
#include <norix/string.h>
#include <norix/errno.h>
#include <norix/sprintf.h>
#include <asm/page.h>

#define STANDARD_PARAM_DEF(name, type, format, strtolfn)                                     \
    int param_set_##name(const char *val, const struct kernel_param *kp)                      \
    {                                                                                         \
        if (!val)                                                                             \
            return -EINVAL;                                                                   \
        return strtolfn(val, 0, static_cast<type *>(kp->arg));                               \
    }                                                                                         \
    int param_get_##name(char *buffer, const struct kernel_param *kp)                         \
    {                                                                                         \
        return scnprintf(buffer, PAGE_SIZE, format "\n", *static_cast<type *>(kp->arg));     \
    }                                                                                         \
    const struct kernel_param_ops param_ops_##name = { 0, param_set_##name, param_get_##name, nullptr };

STANDARD_PARAM_DEF(byte, unsigned char, "%hhu", kstrtou8)
STANDARD_PARAM_DEF(short, short, "%hi", kstrtos16)
STANDARD_PARAM_DEF(ushort, unsigned short, "%hu", kstrtou16)
STANDARD_PARAM_DEF(int, int, "%i", kstrtoint)
STANDARD_PARAM_DEF(uint, unsigned int, "%u", kstrtouint)
STANDARD_PARAM_DEF(long, long, "%li", kstrtol)
STANDARD_PARAM_DEF(ulong, unsigned long, "%lu", kstrtoul)
STANDARD_PARAM_DEF(ullong, unsigned long long, "%llu", kstrtoull)
STANDARD_PARAM_DEF(hexint, unsigned int, "%#08x", kstrtouint)

int param_set_uint_minmax(const char *val, const struct kernel_param *kp, unsigned int min, unsigned int max)
{
    if (!val)
        return -EINVAL;
    unsigned int num;
    int ret = kstrtouint(val, 0, &num);
    if (ret)
        return ret;
    if (num < min || num > max)
        return -EINVAL;
    *static_cast<unsigned int *>(kp->arg) = num;
    return 0;
}

// Strings that param_set_charp allocated; boot-time values point into the
// command line and static defaults are not ours to free.
struct kmalloced_param {
    struct list_head list;
    char val[];
};
static LIST_HEAD(kmalloced_params);
static DEFINE_SPINLOCK(kmalloced_params_lock);

static char *kmalloc_parameter(size_t size)
{
    auto *p = static_cast<struct kmalloced_param *>(kmalloc(sizeof(struct kmalloced_param) + size, GFP_KERNEL));
    if (!p)
        return nullptr;
    spin_lock(&kmalloced_params_lock);
    list_add(&p->list, &kmalloced_params);
    spin_unlock(&kmalloced_params_lock);
    return p->val;
}

static void maybe_kfree_parameter(void *param)
{
    struct kmalloced_param *p;
    spin_lock(&kmalloced_params_lock);
    list_for_each_entry(p, &kmalloced_params, list) {
        if (p->val == param) {
            list_del(&p->list);
            spin_unlock(&kmalloced_params_lock);
            kfree(p);
            return;
        }
    }
    spin_unlock(&kmalloced_params_lock);
}

int param_set_charp(const char *val, const struct kernel_param *kp)
{
    if (!val)
        return -EINVAL;
    size_t len = strnlen(val, 1025);
    if (len > 1024) {
        pr_err("%s: string parameter too long\n", kp->name);
        return -ENOSPC;
    }
    auto **slot = static_cast<char **>(kp->arg);
    maybe_kfree_parameter(*slot);
    // Before the allocator works the value stays in the command line.
    if (!slab_is_available()) {
        *slot = const_cast<char *>(val);
        return 0;
    }
    *slot = kmalloc_parameter(len + 1);
    if (!*slot)
        return -ENOMEM;
    memcpy(*slot, val, len + 1);
    return 0;
}

int param_get_charp(char *buffer, const struct kernel_param *kp)
{
    return scnprintf(buffer, PAGE_SIZE, "%s\n", *static_cast<char **>(kp->arg));
}

void param_free_charp(void *arg) { maybe_kfree_parameter(*static_cast<char **>(arg)); }

const struct kernel_param_ops param_ops_charp = { 0, param_set_charp, param_get_charp, param_free_charp };

int param_set_bool(const char *val, const struct kernel_param *kp)
{
    // A bare word means true.
    if (!val)
        val = "1";
    return kstrtobool(val, static_cast<bool *>(kp->arg));
}

int param_get_bool(char *buffer, const struct kernel_param *kp)
{
    return sprintf(buffer, "%c\n", *static_cast<bool *>(kp->arg) ? 'Y' : 'N');
}

const struct kernel_param_ops param_ops_bool = { KERNEL_PARAM_OPS_FL_NOARG, param_set_bool, param_get_bool, nullptr };

// Can be switched on at run time, never off again.
int param_set_bool_enable_only(const char *val, const struct kernel_param *kp)
{
    bool *flag = static_cast<bool *>(kp->arg);
    bool value;
    struct kernel_param dummy = *kp;
    dummy.arg = &value;
    int err = param_set_bool(val, &dummy);
    if (err)
        return err;
    if (value) {
        *flag = true;
        return 0;
    }
    return *flag ? -EROFS : 0;
}

const struct kernel_param_ops param_ops_bool_enable_only = { KERNEL_PARAM_OPS_FL_NOARG, param_set_bool_enable_only,
                                                             param_get_bool, nullptr };

int param_set_invbool(const char *val, const struct kernel_param *kp)
{
    bool boolval;
    struct kernel_param dummy = *kp;
    dummy.arg = &boolval;
    int ret = param_set_bool(val, &dummy);
    if (ret == 0)
        *static_cast<bool *>(kp->arg) = !boolval;
    return ret;
}

int param_get_invbool(char *buffer, const struct kernel_param *kp)
{
    return sprintf(buffer, "%c\n", *static_cast<bool *>(kp->arg) ? 'N' : 'Y');
}

const struct kernel_param_ops param_ops_invbool = { 0, param_set_invbool, param_get_invbool, nullptr };

int param_set_bint(const char *val, const struct kernel_param *kp)
{
    bool v;
    struct kernel_param boolkp = *kp;
    boolkp.arg = &v;
    int ret = param_set_bool(val, &boolkp);
    if (ret == 0)
        *static_cast<int *>(kp->arg) = v;
    return ret;
}

const struct kernel_param_ops param_ops_bint = { KERNEL_PARAM_OPS_FL_NOARG, param_set_bint, param_get_int, nullptr };

int param_set_copystring(const char *val, const struct kernel_param *kp)
{
    const struct kparam_string *kps = kp->str;
    if (!val)
        return -EINVAL;
    size_t len = strnlen(val, kps->maxlen);
    if (len == kps->maxlen) {
        pr_err("%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
        return -ENOSPC;
    }
    memcpy(kps->string, val, len + 1);
    return 0;
}

int param_get_string(char *buffer, const struct kernel_param *kp)
{
    return scnprintf(buffer, PAGE_SIZE, "%s\n", kp->str->string);
}

const struct kernel_param_ops param_ops_string = { 0, param_set_copystring, param_get_string, nullptr };

static int param_array_set(const char *val, const struct kernel_param *kp)
{
    const struct kparam_array *arr = kp->arr;
    if (!val)
        return -EINVAL;
    unsigned int temp_num;
    unsigned int *num = arr->num ? arr->num : &temp_num;
    // Elements are parsed in a copy: each is cut at its comma.
    char *copy = kstrdup(val, GFP_KERNEL);
    if (!copy)
        return -ENOMEM;
    struct kernel_param kp_elem = *kp;
    kp_elem.ops = arr->ops;
    char *elem = static_cast<char *>(arr->elem);
    char *text = copy;
    int ret = 0;
    *num = 0;
    for (;;) {
        if (*num == arr->max) {
            pr_err("%s: can only take %i arguments\n", kp->name, arr->max);
            ret = -EINVAL;
            break;
        }
        size_t len = strcspn(text, ",");
        char save = text[len];
        text[len] = '\0';
        kp_elem.arg = elem;
        ret = arr->ops->set(text, &kp_elem);
        if (ret)
            break;
        elem += arr->elemsize;
        (*num)++;
        if (save != ',')
            break;
        text += len + 1;
    }
    kfree(copy);
    return ret;
}

static int param_array_get(char *buffer, const struct kernel_param *kp)
{
    const struct kparam_array *arr = kp->arr;
    struct kernel_param p = *kp;
    unsigned int count = arr->num ? *arr->num : arr->max;
    int off = 0;
    for (unsigned int i = 0; i < count; i++) {
        // The previous element's newline becomes the separator.
        if (i)
            buffer[off - 1] = ',';
        p.arg = static_cast<char *>(arr->elem) + arr->elemsize * i;
        int ret = arr->ops->get(buffer + off, &p);
        if (ret < 0)
            return ret;
        off += ret;
    }
    buffer[off] = '\0';
    return off;
}

static void param_array_free(void *arg)
{
    auto *arr = static_cast<const struct kparam_array *>(arg);
    if (!arr->ops->free)
        return;
    unsigned int count = arr->num ? *arr->num : arr->max;
    for (unsigned int i = 0; i < count; i++)
        arr->ops->free(static_cast<char *>(arr->elem) + arr->elemsize * i);
}

const struct kernel_param_ops param_ops_array = { 0, param_array_set, param_array_get, param_array_free };
