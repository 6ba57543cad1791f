#pragma once
// File-system contexts: one mount or reconfiguration request while it is
// being built, with its parameters and its message log.
#include <norix/fs.h>
#include <norix/mutex.h>
#include <norix/refcount.h>
#include <norix/compiler.h>

struct cred;
struct dentry;
struct file_system_type;
struct filename;
struct net;
struct user_namespace;
struct fs_parameter;
struct p_log;

enum fs_context_purpose : u8 {
    FS_CONTEXT_FOR_MOUNT = 0,
    FS_CONTEXT_FOR_SUBMOUNT = 1,
    FS_CONTEXT_FOR_RECONFIGURE = 2,
};

enum fs_context_phase : u8 {
    FS_CONTEXT_CREATE_PARAMS = 0,
    FS_CONTEXT_CREATING = 1,
    FS_CONTEXT_AWAITING_MOUNT = 2,
    FS_CONTEXT_AWAITING_RECONF = 3,
    FS_CONTEXT_RECONF_PARAMS = 4,
    FS_CONTEXT_RECONFIGURING = 5,
    FS_CONTEXT_FAILED = 6,
};

enum fs_value_type {
    fs_value_is_undefined = 0,
    fs_value_is_flag = 1,
    fs_value_is_string = 2,
    fs_value_is_blob = 3,
    fs_value_is_filename = 4,
    fs_value_is_file = 5,
};

struct fs_parameter {
    const char *key;
    enum fs_value_type type : 8;
    union {
        char *string;
        void *blob;
        struct filename *name;
        struct file *file;
    };
    size_t size;
    int dirfd;
};

// The newest messages of a context, shared with its duplicates.
struct fc_log {
    refcount_t usage;
    u8 head;      // messages written, wrapping at 256
    u8 tail;      // messages consumed
    u8 need_free; // one bit per slot: the string is owned
    struct module *owner;
    char *buffer[8];
};

struct p_log {
    const char *prefix;
    struct fc_log *log;
};

struct fs_context_operations;

struct fs_context {
    const struct fs_context_operations *ops;
    struct mutex uapi_mutex;
    struct file_system_type *fs_type;
    void *fs_private;
    void *sget_key;
    struct dentry *root;
    struct user_namespace *user_ns;
    struct net *net_ns;
    const struct cred *cred;
    struct p_log log;
    const char *source;
    void *security;
    void *s_fs_info;
    unsigned int sb_flags;
    unsigned int sb_flags_mask;
    unsigned int s_iflags;
    enum fs_context_purpose purpose : 8;
    enum fs_context_phase phase : 8;
    bool need_free : 1;
    bool global : 1;
    bool oldapi : 1;
    bool exclusive : 1;
};

struct fs_context_operations {
    void (*free)(struct fs_context *fc);
    int (*dup)(struct fs_context *fc, struct fs_context *src_fc);
    int (*parse_param)(struct fs_context *fc, struct fs_parameter *param);
    int (*parse_monolithic)(struct fs_context *fc, void *data);
    int (*get_tree)(struct fs_context *fc);
    int (*reconfigure)(struct fs_context *fc);
};

struct fs_context *fs_context_for_mount(struct file_system_type *fs_type, unsigned int sb_flags);
struct fs_context *fs_context_for_reconfigure(struct dentry *dentry, unsigned int sb_flags,
                                              unsigned int sb_flags_mask);
struct fs_context *fs_context_for_submount(struct file_system_type *fs_type, struct dentry *reference);
struct fs_context *vfs_dup_fs_context(struct fs_context *fc);
void put_fs_context(struct fs_context *fc);
void vfs_clean_context(struct fs_context *fc);
int finish_clean_context(struct fs_context *fc);
void fc_drop_locked(struct fs_context *fc);

int vfs_parse_fs_param(struct fs_context *fc, struct fs_parameter *param);
int vfs_parse_fs_param_source(struct fs_context *fc, struct fs_parameter *param);
int vfs_parse_fs_string(struct fs_context *fc, const char *key, const char *value, size_t v_size);
int vfs_parse_monolithic_sep(struct fs_context *fc, void *data, char *(*sep)(char **));
int generic_parse_monolithic(struct fs_context *fc, void *data);
int parse_monolithic_mount_data(struct fs_context *fc, void *data);

// Messages: to the context's log when it has one, else the kernel log.
__printf(4, 5) void logfc(struct fc_log *log, const char *prefix, char level, const char *fmt, ...);
#define __logfc(fc, l, fmt, ...) logfc((fc)->log.log, nullptr, l, fmt, ##__VA_ARGS__)
#define __plog(p, l, fmt, ...) logfc((p)->log, (p)->prefix, l, fmt, ##__VA_ARGS__)
#define infof(fc, fmt, ...) __logfc(fc, 'i', fmt, ##__VA_ARGS__)
#define info_plog(p, fmt, ...) __plog(p, 'i', fmt, ##__VA_ARGS__)
#define infofc(fc, fmt, ...) __plog((&(fc)->log), 'i', fmt, ##__VA_ARGS__)
#define warnf(fc, fmt, ...) __logfc(fc, 'w', fmt, ##__VA_ARGS__)
#define warn_plog(p, fmt, ...) __plog(p, 'w', fmt, ##__VA_ARGS__)
#define warnfc(fc, fmt, ...) __plog((&(fc)->log), 'w', fmt, ##__VA_ARGS__)
#define errorf(fc, fmt, ...) __logfc(fc, 'e', fmt, ##__VA_ARGS__)
#define error_plog(p, fmt, ...) __plog(p, 'e', fmt, ##__VA_ARGS__)
#define errorfc(fc, fmt, ...) __plog((&(fc)->log), 'e', fmt, ##__VA_ARGS__)
#define invalf(fc, fmt, ...) (errorf(fc, fmt, ##__VA_ARGS__), -EINVAL)
#define inval_plog(p, fmt, ...) (error_plog(p, fmt, ##__VA_ARGS__), -EINVAL)
#define invalfc(fc, fmt, ...) (errorfc(fc, fmt, ##__VA_ARGS__), -EINVAL)
