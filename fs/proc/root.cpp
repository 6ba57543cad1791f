// The "proc" file-system type: mount parameters, the superblock, the root
// directory that joins the entry tree with the process directories, and the
// boot-time set-up.
#include "internal.h"
#include <norix/file.h>
#include <norix/rculist.h>
#include <norix/fs_context.h>
#include <norix/fs_parser.h>
#include <norix/pid_namespace.h>
#include <norix/user_namespace.h>
#include <norix/cred.h>
#include <norix/slab.h>
#include <norix/err.h>
#include <norix/kstrtox.h>
#include <norix/string.h>
#include <norix/printk.h>
#include <norix/bug.h>
#include <norix/init.h>
#include <norix/libfs.h>
#include <norix/namei.h>
#include <norix/writeback.h>
#include <norix/stat.h>
#include <norix/mnt_idmapping.h>
#include <norix/sched/task.h>
#include "../internal.h"

struct proc_fs_context {
    struct pid_namespace *pid_ns;
    unsigned int mask;
    enum proc_hidepid hidepid;
    int gid;
    enum proc_pidonly pidonly;
};

enum proc_param {
    Opt_gid,
    Opt_hidepid,
    Opt_subset,
};

static const struct fs_parameter_spec proc_fs_parameters[] = {
    fsparam_u32("gid", Opt_gid),
    fsparam_string("hidepid", Opt_hidepid),
    fsparam_string("subset", Opt_subset),
    {},
};

static bool valid_hidepid(unsigned int value)
{
    return value == HIDEPID_OFF || value == HIDEPID_NO_ACCESS || value == HIDEPID_INVISIBLE ||
           value == HIDEPID_NOT_PTRACEABLE;
}

static int proc_parse_hidepid_param(struct fs_context *fc, struct fs_parameter *param)
{
    auto *ctx = (struct proc_fs_context *)fc->fs_private;
    if (param->type != fs_value_is_string)
        return invalfc(fc, "proc: unexpected type of hidepid value\n");

    unsigned int base = 0;
    if (!kstrtouint(param->string, base, &base)) {
        // A number: base now holds its value.
        if (!valid_hidepid(base))
            return invalfc(fc, "proc: unknown value of hidepid - %s\n", param->string);
        ctx->hidepid = (enum proc_hidepid)base;
        return 0;
    }
    static const struct {
        const char *name;
        enum proc_hidepid value;
    } names[] = {
        { "off", HIDEPID_OFF },
        { "noaccess", HIDEPID_NO_ACCESS },
        { "invisible", HIDEPID_INVISIBLE },
        { "ptraceable", HIDEPID_NOT_PTRACEABLE },
    };
    for (const auto &n : names) {
        if (!strcmp(param->string, n.name)) {
            ctx->hidepid = n.value;
            return 0;
        }
    }
    return invalfc(fc, "proc: unknown value of hidepid - %s\n", param->string);
}

static int proc_parse_subset_param(struct fs_context *fc, char *value)
{
    auto *ctx = (struct proc_fs_context *)fc->fs_private;
    while (value) {
        char *ptr = strchr(value, ',');
        if (ptr)
            *ptr++ = '\0';
        if (*value != '\0') {
            if (!strcmp(value, "pid"))
                ctx->pidonly = PROC_PIDONLY_ON;
            else
                return invalfc(fc, "proc: unsupported subset option - %s\n", value);
        }
        value = ptr;
    }
    return 0;
}

static int proc_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
    auto *ctx = (struct proc_fs_context *)fc->fs_private;
    struct fs_parse_result result;
    int opt = fs_parse(fc, proc_fs_parameters, param, &result);
    if (opt < 0)
        return opt;

    switch (opt) {
    case Opt_gid:
        ctx->gid = (int)result.uint_32;
        break;
    case Opt_hidepid:
        if (proc_parse_hidepid_param(fc, param))
            return -EINVAL;
        break;
    case Opt_subset:
        if (proc_parse_subset_param(fc, param->string) < 0)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }
    ctx->mask |= 1U << opt;
    return 0;
}

static void proc_apply_options(struct proc_fs_info *fs_info, struct fs_context *fc,
                               struct user_namespace *user_ns)
{
    auto *ctx = (struct proc_fs_context *)fc->fs_private;
    if (ctx->mask & (1U << Opt_gid))
        fs_info->pid_gid = make_kgid(user_ns, (gid_t)ctx->gid);
    if (ctx->mask & (1U << Opt_hidepid))
        fs_info->hide_pid = ctx->hidepid;
    if (ctx->mask & (1U << Opt_subset))
        fs_info->pidonly = ctx->pidonly;
}

int proc_show_options(struct seq_file *seq, struct dentry *root)
{
    struct proc_fs_info *fs_info = proc_sb_info(root->d_sb);
    if (!gid_eq(fs_info->pid_gid, GLOBAL_ROOT_GID))
        seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, fs_info->pid_gid));
    if (fs_info->hide_pid != HIDEPID_OFF) {
        const char *name;
        switch (fs_info->hide_pid) {
        case HIDEPID_NO_ACCESS:
            name = "noaccess";
            break;
        case HIDEPID_INVISIBLE:
            name = "invisible";
            break;
        case HIDEPID_NOT_PTRACEABLE:
            name = "ptraceable";
            break;
        default:
            WARN_ONCE(1, "bad hide_pid value: %d\n", fs_info->hide_pid);
            name = "unknown";
            break;
        }
        seq_printf(seq, ",hidepid=%s", name);
    }
    if (fs_info->pidonly != PROC_PIDONLY_OFF)
        seq_printf(seq, ",subset=pid");
    return 0;
}

static int proc_fill_super(struct super_block *s, struct fs_context *fc)
{
    auto *ctx = (struct proc_fs_context *)fc->fs_private;
    auto *fs_info = (struct proc_fs_info *)kzalloc(sizeof(struct proc_fs_info), GFP_KERNEL);
    if (!fs_info)
        return -ENOMEM;
    fs_info->pid_ns = get_pid_ns(ctx->pid_ns);
    proc_apply_options(fs_info, fc, current_user_ns());

    s->s_iflags |= SB_I_USERNS_VISIBLE | SB_I_NOEXEC | SB_I_NODEV;
    s->s_blocksize = 1024;
    s->s_blocksize_bits = 10;
    s->s_magic = 0x9fa0;
    s->s_op = &proc_sops;
    s->s_time_gran = 1;
    s->s_fs_info = fs_info;
    s->s_stack_depth = 2;
    s->s_shrink.seeks = 0;

    pde_get(&proc_root);
    struct inode *root_inode = proc_get_inode(s, &proc_root);
    if (!root_inode) {
        pr_err("proc_fill_super: get root inode failed\n");
        return -ENOMEM;
    }
    s->s_root = d_make_root(root_inode);
    if (!s->s_root) {
        pr_err("proc_fill_super: allocate dentry failed\n");
        return -ENOMEM;
    }

    int ret = proc_setup_self(s);
    if (ret)
        return ret;
    return proc_setup_thread_self(s);
}

static int proc_reconfigure(struct fs_context *fc)
{
    struct super_block *sb = fc->root->d_sb;
    sync_filesystem(sb);
    proc_apply_options(proc_sb_info(sb), fc, current_user_ns());
    return 0;
}

static int proc_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, proc_fill_super); }

static void proc_fs_context_free(struct fs_context *fc)
{
    auto *ctx = (struct proc_fs_context *)fc->fs_private;
    put_pid_ns(ctx->pid_ns);
    kfree(ctx);
}

static const struct fs_context_operations proc_fs_context_ops = {
    .free = proc_fs_context_free,
    .parse_param = proc_parse_param,
    .get_tree = proc_get_tree,
    .reconfigure = proc_reconfigure,
};

static int proc_init_fs_context(struct fs_context *fc)
{
    auto *ctx = (struct proc_fs_context *)kzalloc(sizeof(struct proc_fs_context), GFP_KERNEL);
    if (!ctx)
        return -ENOMEM;
    ctx->pid_ns = get_pid_ns(task_active_pid_ns(current));
    // The initial PID namespace names no owner: it is the initial user
    // namespace's.
    struct user_namespace *owner = ctx->pid_ns->user_ns ? ctx->pid_ns->user_ns : &init_user_ns;
    put_user_ns(fc->user_ns);
    fc->user_ns = get_user_ns(owner);
    fc->fs_private = ctx;
    fc->ops = &proc_fs_context_ops;
    fc->sb_flags |= SB_NOSUID | SB_NOEXEC | SB_NODIRATIME;
    return 0;
}

static void proc_kill_sb(struct super_block *sb)
{
    struct proc_fs_info *fs_info = proc_sb_info(sb);
    if (!fs_info) {
        kill_anon_super(sb);
        return;
    }
    dput(fs_info->proc_self);
    dput(fs_info->proc_thread_self);
    kill_anon_super(sb);
    put_pid_ns(fs_info->pid_ns);
    kfree(fs_info);
}

struct file_system_type proc_fs_type = {
    .name = "proc",
    .fs_flags = FS_USERNS_MOUNT | FS_DISALLOW_NOTIFY_PERM,
    .init_fs_context = proc_init_fs_context,
    .parameters = proc_fs_parameters,
    .kill_sb = proc_kill_sb,
    .fs_supers = LIST_HEAD_INIT(proc_fs_type.fs_supers),
};

// ---- The root directory ----

static struct dentry *proc_root_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    if (!proc_pid_lookup(dentry, flags))
        return nullptr;
    return proc_lookup(dir, dentry, flags);
}

static int proc_root_readdir(struct file *file, struct dir_context *ctx)
{
    if (ctx->pos < 256) {
        int error = proc_readdir(file, ctx);
        if (unlikely(error <= 0))
            return error;
        ctx->pos = 256;
    }
    return proc_pid_readdir(file, ctx);
}

static const struct file_operations proc_root_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_root_readdir,
};

static int proc_root_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat,
                             u32 request_mask, unsigned int query_flags)
{
    generic_fillattr(&nop_mnt_idmap, request_mask, d_inode(path->dentry), stat);
    stat->nlink = proc_root.nlink + (unsigned int)nr_processes();
    return 0;
}

static const struct inode_operations proc_root_inode_operations = {
    .lookup = proc_root_lookup,
    .getattr = proc_root_getattr,
};

struct proc_dir_entry proc_root = {
    .in_use = ATOMIC_INIT(0),
    .refcnt = REFCOUNT_INIT(1),
    .pde_openers = LIST_HEAD_INIT(proc_root.pde_openers),
    .pde_unload_lock = __SPIN_LOCK_UNLOCKED(proc_root.pde_unload_lock),
    .proc_iops = &proc_root_inode_operations,
    .proc_dir_ops = &proc_root_operations,
    .low_ino = PROC_ROOT_INO,
    .nlink = 2,
    .parent = &proc_root,
    .subdir = RB_ROOT,
    .name = proc_root.inline_name,
    .mode = S_IFDIR | S_IRUGO | S_IXUGO,
    .namelen = 5,
    .inline_name = "/proc",
};

// /proc/sys is the sysctl code's; until it lands there is none.
__attribute__((weak)) void proc_sys_init(void) {}
// /proc/net is the network code's; there is no network yet.
__attribute__((weak)) int proc_net_init(void) { return 0; }

void __init proc_root_init(void)
{
    proc_init_kmemcache();
    set_proc_pid_nlink();
    proc_self_init();
    proc_thread_self_init();
    proc_symlink("mounts", nullptr, "self/mounts");
    proc_net_init();
    proc_mkdir("fs", nullptr);
    proc_mkdir("driver", nullptr);
    proc_create_mount_point("fs/nfsd");
    proc_tty_init();
    proc_mkdir("bus", nullptr);
    proc_sys_init();
    WARN_ON(register_filesystem(&proc_fs_type));
}
