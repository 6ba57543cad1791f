// File-system contexts: creation for a purpose, duplication, release, the
// standard flag words and "source", monolithic option text, the context
// log and the legacy context of types that only have a mount entry.
#include <norix/fs_context.h>
#include <norix/fs_parser.h>
#include <norix/dcache.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/sprintf.h>
#include <norix/printk.h>
#include <norix/bug.h>
#include <norix/cred.h>
#include <norix/sched.h>
#include <norix/user_namespace.h>

enum legacy_fs_param {
    LEGACY_FS_UNSET_PARAMS,
    LEGACY_FS_MONOLITHIC_PARAMS,
    LEGACY_FS_INDIVIDUAL_PARAMS,
};

struct legacy_fs_context {
    char *legacy_data;
    size_t data_size;
    enum legacy_fs_param param_type;
};

static constexpr size_t LEGACY_DATA_MAX = 4096;

static int legacy_init_fs_context(struct fs_context *fc);

struct sb_flag_word {
    const char *key;
    unsigned int value;
};

static const struct sb_flag_word common_set_sb_flag[] = {
    { "dirsync", SB_DIRSYNC },
    { "lazytime", SB_LAZYTIME },
    { "mand", SB_MANDLOCK },
    { "ro", SB_RDONLY },
    { "sync", SB_SYNCHRONOUS },
};

static const struct sb_flag_word common_clear_sb_flag[] = {
    { "async", SB_SYNCHRONOUS },
    { "nolazytime", SB_LAZYTIME },
    { "nomand", SB_MANDLOCK },
    { "rw", SB_RDONLY },
};

// The flag words every type accepts before its own parser sees them.
static int vfs_parse_sb_flag(struct fs_context *fc, const char *key)
{
    for (const auto &w : common_set_sb_flag) {
        if (strcmp(key, w.key) == 0) {
            fc->sb_flags |= w.value;
            fc->sb_flags_mask |= w.value;
            return 0;
        }
    }
    for (const auto &w : common_clear_sb_flag) {
        if (strcmp(key, w.key) == 0) {
            fc->sb_flags &= ~w.value;
            fc->sb_flags_mask |= w.value;
            return 0;
        }
    }
    return -ENOPARAM;
}

int vfs_parse_fs_param_source(struct fs_context *fc, struct fs_parameter *param)
{
    if (strcmp(param->key, "source") != 0)
        return -ENOPARAM;
    if (param->type != fs_value_is_string)
        return invalf(fc, "Non-string source");
    if (fc->source)
        return invalf(fc, "Multiple sources");
    fc->source = param->string;
    param->string = nullptr;
    return 0;
}

int vfs_parse_fs_param(struct fs_context *fc, struct fs_parameter *param)
{
    int ret;

    if (!param->key)
        return invalf(fc, "Unnamed parameter\n");

    ret = vfs_parse_sb_flag(fc, param->key);
    if (ret != -ENOPARAM)
        return ret;

    if (fc->ops->parse_param) {
        ret = fc->ops->parse_param(fc, param);
        if (ret != -ENOPARAM)
            return ret;
    }

    ret = vfs_parse_fs_param_source(fc, param);
    if (ret != -ENOPARAM)
        return ret;

    return invalf(fc, "%s: Unknown parameter '%s'", fc->fs_type->name, param->key);
}

int vfs_parse_fs_string(struct fs_context *fc, const char *key, const char *value, size_t v_size)
{
    int ret;
    struct fs_parameter param = {};
    param.key = key;
    param.type = fs_value_is_flag;
    param.size = v_size;

    if (value) {
        param.string = kmemdup_nul(value, v_size, GFP_KERNEL);
        if (!param.string)
            return -ENOMEM;
        param.type = fs_value_is_string;
    }
    ret = vfs_parse_fs_param(fc, &param);
    kfree(param.string);
    return ret;
}

int vfs_parse_monolithic_sep(struct fs_context *fc, void *data, char *(*sep)(char **))
{
    char *options = (char *)data, *key;
    int ret = 0;

    if (!options)
        return 0;
    while ((key = sep(&options)) != nullptr) {
        if (*key) {
            size_t v_len = 0;
            char *value = strchr(key, '=');
            if (value) {
                if (value == key)
                    continue;
                *value++ = 0;
                v_len = strlen(value);
            }
            ret = vfs_parse_fs_string(fc, key, value, v_len);
            if (ret < 0)
                break;
        }
    }
    return ret;
}

static char *vfs_parse_comma_sep(char **s) { return strsep(s, ","); }

int generic_parse_monolithic(struct fs_context *fc, void *data)
{
    return vfs_parse_monolithic_sep(fc, data, vfs_parse_comma_sep);
}

int parse_monolithic_mount_data(struct fs_context *fc, void *data)
{
    int (*monolithic_mount_data)(struct fs_context *, void *) = fc->ops->parse_monolithic;
    if (!monolithic_mount_data)
        monolithic_mount_data = generic_parse_monolithic;
    return monolithic_mount_data(fc, data);
}

// ---- Creation and release ----

static struct fs_context *alloc_fs_context(struct file_system_type *fs_type, struct dentry *reference,
                                           unsigned int sb_flags, unsigned int sb_flags_mask,
                                           enum fs_context_purpose purpose)
{
    int (*init_fs_context)(struct fs_context *);
    struct fs_context *fc;
    int ret;

    fc = (struct fs_context *)kzalloc(sizeof(struct fs_context), GFP_KERNEL_ACCOUNT);
    if (!fc)
        return (struct fs_context *)ERR_PTR(-ENOMEM);

    fc->purpose = purpose;
    fc->sb_flags = sb_flags;
    fc->sb_flags_mask = sb_flags_mask;
    fc->fs_type = get_filesystem(fs_type);
    fc->cred = get_cred(current_cred());
    fc->log.prefix = fs_type->name;
    mutex_init(&fc->uapi_mutex);

    switch (purpose) {
    case FS_CONTEXT_FOR_MOUNT:
        fc->user_ns = get_user_ns(fc->cred->user_ns);
        break;
    case FS_CONTEXT_FOR_SUBMOUNT:
        fc->user_ns = get_user_ns(reference->d_sb->s_user_ns);
        break;
    case FS_CONTEXT_FOR_RECONFIGURE:
        atomic_inc(&reference->d_sb->s_active);
        fc->user_ns = get_user_ns(reference->d_sb->s_user_ns);
        fc->root = dget(reference);
        break;
    }

    init_fs_context = fc->fs_type->init_fs_context;
    if (!init_fs_context)
        init_fs_context = legacy_init_fs_context;
    ret = init_fs_context(fc);
    if (ret < 0) {
        put_fs_context(fc);
        return (struct fs_context *)ERR_PTR(ret);
    }
    fc->need_free = true;
    return fc;
}

struct fs_context *fs_context_for_mount(struct file_system_type *fs_type, unsigned int sb_flags)
{
    return alloc_fs_context(fs_type, nullptr, sb_flags, 0, FS_CONTEXT_FOR_MOUNT);
}

struct fs_context *fs_context_for_reconfigure(struct dentry *dentry, unsigned int sb_flags,
                                              unsigned int sb_flags_mask)
{
    return alloc_fs_context(dentry->d_sb->s_type, dentry, sb_flags, sb_flags_mask, FS_CONTEXT_FOR_RECONFIGURE);
}

struct fs_context *fs_context_for_submount(struct file_system_type *type, struct dentry *reference)
{
    return alloc_fs_context(type, reference, 0, 0, FS_CONTEXT_FOR_SUBMOUNT);
}

struct fs_context *vfs_dup_fs_context(struct fs_context *src_fc)
{
    struct fs_context *fc;
    int ret;

    if (!src_fc->ops->dup)
        return (struct fs_context *)ERR_PTR(-EOPNOTSUPP);
    fc = (struct fs_context *)kmemdup(src_fc, sizeof(struct fs_context), GFP_KERNEL);
    if (!fc)
        return (struct fs_context *)ERR_PTR(-ENOMEM);

    mutex_init(&fc->uapi_mutex);
    fc->fs_private = nullptr;
    fc->s_fs_info = nullptr;
    fc->source = nullptr;
    fc->security = nullptr;
    get_filesystem(fc->fs_type);
    get_user_ns(fc->user_ns);
    get_cred(fc->cred);
    if (fc->log.log)
        refcount_inc(&fc->log.log->usage);

    ret = fc->ops->dup(fc, src_fc);
    if (ret < 0) {
        put_fs_context(fc);
        return (struct fs_context *)ERR_PTR(ret);
    }
    return fc;
}

static void put_fc_log(struct fs_context *fc)
{
    struct fc_log *log = fc->log.log;
    if (log && refcount_dec_and_test(&log->usage)) {
        fc->log.log = nullptr;
        for (int i = 0; i < 8; i++)
            if (log->need_free & (1 << i))
                kfree(log->buffer[i]);
        kfree(log);
    }
}

void put_fs_context(struct fs_context *fc)
{
    if (fc->root) {
        struct super_block *sb = fc->root->d_sb;
        dput(fc->root);
        fc->root = nullptr;
        deactivate_super(sb);
    }
    if (fc->need_free && fc->ops && fc->ops->free)
        fc->ops->free(fc);
    if (fc->user_ns)
        put_user_ns(fc->user_ns);
    put_cred(fc->cred);
    put_fc_log(fc);
    put_filesystem(fc->fs_type);
    kfree(fc->source);
    kfree(fc);
}

void fc_drop_locked(struct fs_context *fc)
{
    struct super_block *sb = fc->root->d_sb;
    dput(fc->root);
    fc->root = nullptr;
    deactivate_locked_super(sb);
}

void vfs_clean_context(struct fs_context *fc)
{
    if (fc->need_free && fc->ops && fc->ops->free)
        fc->ops->free(fc);
    fc->need_free = false;
    fc->fs_private = nullptr;
    fc->s_fs_info = nullptr;
    fc->sb_flags = 0;
    kfree(fc->source);
    fc->source = nullptr;
    fc->exclusive = false;
    fc->purpose = FS_CONTEXT_FOR_RECONFIGURE;
    fc->phase = FS_CONTEXT_AWAITING_RECONF;
}

int finish_clean_context(struct fs_context *fc)
{
    int error;

    if (fc->phase != FS_CONTEXT_AWAITING_RECONF)
        return 0;
    if (fc->fs_type->init_fs_context)
        error = fc->fs_type->init_fs_context(fc);
    else
        error = legacy_init_fs_context(fc);
    if (unlikely(error)) {
        fc->phase = FS_CONTEXT_FAILED;
        return error;
    }
    fc->need_free = true;
    fc->phase = FS_CONTEXT_RECONF_PARAMS;
    return 0;
}

// ---- The log ----

static const char oom_message[] = "OOM: Can't store error string";

void logfc(struct fc_log *log, const char *prefix, char level, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    if (!log) {
        char *msg = kvasprintf(GFP_KERNEL, fmt, va);
        const char *text = msg ? msg : oom_message;
        const char *sep = prefix ? ": " : "";
        if (!prefix)
            prefix = "";
        switch (level) {
        case 'w':
            printk(KERN_WARNING "%s%s%s\n", prefix, sep, text);
            break;
        case 'e':
            printk(KERN_ERR "%s%s%s\n", prefix, sep, text);
            break;
        default:
            printk(KERN_NOTICE "%s%s%s\n", prefix, sep, text);
            break;
        }
        kfree(msg);
    } else {
        unsigned int logsize = ARRAY_SIZE(log->buffer);
        u8 index;
        char *q = nullptr;
        char *msg = kvasprintf(GFP_KERNEL, fmt, va);
        if (msg)
            q = kasprintf(GFP_KERNEL, "%c %s%s%s\n", level, prefix ? prefix : "", prefix ? ": " : "", msg);
        kfree(msg);

        if ((u8)(log->head - log->tail) == logsize) {
            // The ring is full: the oldest message is lost.
            index = log->tail & (logsize - 1);
            if (log->need_free & (1 << index))
                kfree(log->buffer[index]);
            log->tail++;
        }
        index = log->head & (logsize - 1);
        if (q) {
            log->buffer[index] = q;
            log->need_free |= (u8)(1 << index);
        } else {
            log->buffer[index] = (char *)oom_message;
            log->need_free &= (u8)~(1 << index);
        }
        log->head++;
    }
    va_end(va);
}

// ---- The legacy context ----

static void legacy_fs_context_free(struct fs_context *fc)
{
    struct legacy_fs_context *ctx = (struct legacy_fs_context *)fc->fs_private;
    if (ctx) {
        if (ctx->param_type == LEGACY_FS_INDIVIDUAL_PARAMS)
            kfree(ctx->legacy_data);
        kfree(ctx);
    }
}

static int legacy_fs_context_dup(struct fs_context *fc, struct fs_context *src_fc)
{
    struct legacy_fs_context *ctx;
    struct legacy_fs_context *src_ctx = (struct legacy_fs_context *)src_fc->fs_private;

    ctx = (struct legacy_fs_context *)kmemdup(src_ctx, sizeof(*src_ctx), GFP_KERNEL);
    if (!ctx)
        return -ENOMEM;
    if (ctx->param_type == LEGACY_FS_INDIVIDUAL_PARAMS) {
        ctx->legacy_data = (char *)kmemdup(src_ctx->legacy_data, src_ctx->data_size, GFP_KERNEL);
        if (!ctx->legacy_data) {
            kfree(ctx);
            return -ENOMEM;
        }
    }
    fc->fs_private = ctx;
    return 0;
}

static int legacy_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
    struct legacy_fs_context *ctx = (struct legacy_fs_context *)fc->fs_private;
    unsigned int size = (unsigned int)ctx->data_size;
    size_t len = 0;
    int ret;

    ret = vfs_parse_fs_param_source(fc, param);
    if (ret != -ENOPARAM)
        return ret;

    if (ctx->param_type == LEGACY_FS_MONOLITHIC_PARAMS)
        return invalf(fc, "VFS: Legacy: Can't mix monolithic and individual options");

    switch (param->type) {
    case fs_value_is_string:
        len = 1 + param->size;
        fallthrough;
    case fs_value_is_flag:
        len += strlen(param->key);
        break;
    default:
        return invalf(fc, "VFS: Legacy: Parameter type for '%s' not supported", param->key);
    }

    if (size + len + 2 > LEGACY_DATA_MAX)
        return invalf(fc, "VFS: Legacy: Cumulative options too large");
    if (strchr(param->key, ',') || (param->type == fs_value_is_string && memchr(param->string, ',', param->size)))
        return invalf(fc, "VFS: Legacy: Option '%s' contained comma", param->key);
    if (!ctx->legacy_data) {
        ctx->legacy_data = (char *)kmalloc(LEGACY_DATA_MAX, GFP_KERNEL);
        if (!ctx->legacy_data)
            return -ENOMEM;
    }

    if (size)
        ctx->legacy_data[size++] = ',';
    len = strlen(param->key);
    memcpy(ctx->legacy_data + size, param->key, len);
    size += (unsigned int)len;
    if (param->type == fs_value_is_string) {
        ctx->legacy_data[size++] = '=';
        memcpy(ctx->legacy_data + size, param->string, param->size);
        size += (unsigned int)param->size;
    }
    ctx->legacy_data[size] = '\0';
    ctx->data_size = size;
    ctx->param_type = LEGACY_FS_INDIVIDUAL_PARAMS;
    return 0;
}

static int legacy_parse_monolithic(struct fs_context *fc, void *data)
{
    struct legacy_fs_context *ctx = (struct legacy_fs_context *)fc->fs_private;

    if (ctx->param_type != LEGACY_FS_UNSET_PARAMS) {
        pr_warn("fs_context: VFS: Can't mix monolithic and individual options\n");
        return -EINVAL;
    }
    ctx->legacy_data = (char *)data;
    ctx->param_type = LEGACY_FS_MONOLITHIC_PARAMS;
    return 0;
}

static int legacy_get_tree(struct fs_context *fc)
{
    struct legacy_fs_context *ctx = (struct legacy_fs_context *)fc->fs_private;
    struct dentry *root = fc->fs_type->mount(fc->fs_type, (int)fc->sb_flags, fc->source, ctx->legacy_data);
    if (IS_ERR(root))
        return (int)PTR_ERR(root);
    BUG_ON(!root->d_sb);
    fc->root = root;
    return 0;
}

static int legacy_reconfigure(struct fs_context *fc)
{
    struct legacy_fs_context *ctx = (struct legacy_fs_context *)fc->fs_private;
    struct super_block *sb = fc->root->d_sb;

    if (!sb->s_op->remount_fs)
        return 0;
    int flags = (int)fc->sb_flags;
    int ret = sb->s_op->remount_fs(sb, &flags, ctx ? ctx->legacy_data : nullptr);
    fc->sb_flags = (unsigned int)flags;
    return ret;
}

static const struct fs_context_operations legacy_fs_context_ops = {
    .free = legacy_fs_context_free,
    .dup = legacy_fs_context_dup,
    .parse_param = legacy_parse_param,
    .parse_monolithic = legacy_parse_monolithic,
    .get_tree = legacy_get_tree,
    .reconfigure = legacy_reconfigure,
};

static int legacy_init_fs_context(struct fs_context *fc)
{
    fc->fs_private = kzalloc(sizeof(struct legacy_fs_context), GFP_KERNEL_ACCOUNT);
    if (!fc->fs_private)
        return -ENOMEM;
    fc->ops = &legacy_fs_context_ops;
    return 0;
}
