// execve and execveat up to the point of no return: the record of an exec
// in progress, the temporary stack that receives the argument and
// environment strings, opening the executable, the credential preparation
// and the search through the loaders.
#include <norix/sysctl.h>
#include <norix/binfmts.h>
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/printk.h>
#include <norix/string.h>
#include <norix/slab.h>
#include <norix/err.h>
#include <norix/errno.h>
#include <norix/sched.h>
#include <norix/sched/task.h>
#include <norix/sched/signal.h>
#include <norix/sched/attr.h>
#include <norix/signal.h>
#include <norix/cred.h>
#include <norix/capability.h>
#include <norix/mm.h>
#include <norix/mmap_lock.h>
#include <norix/gup.h>
#include <norix/highmem.h>
#include <norix/uaccess.h>
#include <norix/fs.h>
#include <norix/fs_struct.h>
#include <norix/file.h>
#include <norix/fdtable.h>
#include <norix/namei.h>
#include <norix/mount.h>
#include <norix/fcntl.h>
#include <norix/sprintf.h>
#include <norix/personality.h>
#include <norix/ptrace.h>
#include <norix/rwlock.h>
#include <norix/syscalls.h>
#include <norix/user_namespace.h>
#include <norix/mnt_idmapping.h>
#include "internal.h"

static LIST_HEAD(formats);
static DEFINE_RWLOCK(binfmt_lock);

// Module loading (kernel/kmod).
int request_module(const char *fmt, ...);
// Whether set-user-ID bits count on this mount (the mount code).
bool mnt_may_suid(struct vfsmount *mnt);

void __register_binfmt(struct norix_binfmt *fmt, int insert)
{
    write_lock(&binfmt_lock);
    if (insert)
        list_add(&fmt->lh, &formats);
    else
        list_add_tail(&fmt->lh, &formats);
    write_unlock(&binfmt_lock);
}

void unregister_binfmt(struct norix_binfmt *fmt)
{
    write_lock(&binfmt_lock);
    list_del(&fmt->lh);
    write_unlock(&binfmt_lock);
}

// ---- The argument area ----

void acct_arg_size(struct norix_binprm *bprm, unsigned long pages)
{
    struct mm_struct *mm = current->mm;
    long diff = (long)(pages - bprm->vma_pages);
    if (!mm || !diff)
        return;
    bprm->vma_pages = pages;
    add_mm_counter(mm, MM_ANONPAGES, diff);
}

struct page *get_arg_page(struct norix_binprm *bprm, unsigned long pos, int write)
{
    struct mm_struct *mm = bprm->mm;
    struct vm_area_struct *vma = bprm->vma;
    unsigned int gup_flags = FOLL_FORCE | (write ? FOLL_WRITE : 0);
    struct page *page;

    if (write && pos < vma->vm_start) {
        mmap_write_lock(mm);
        int ret = expand_downwards(vma, pos);
        if (ret < 0) {
            mmap_write_unlock(mm);
            return nullptr;
        }
        mmap_write_downgrade(mm);
    } else {
        mmap_read_lock(mm);
    }
    long got = get_user_pages_remote(mm, pos, 1, gup_flags, &page, nullptr);
    mmap_read_unlock(mm);
    if (got <= 0)
        return nullptr;
    if (write)
        acct_arg_size(bprm, vma_pages(vma));
    return page;
}

static void put_arg_page(struct page *page) { put_page(page); }

// The page was written through the kernel mapping; the program reads it
// through its own.
static void flush_arg_page(struct norix_binprm *bprm, unsigned long pos, struct page *page)
{
    flush_dcache_page(page);
}

static int __bprm_mm_init(struct norix_binprm *bprm)
{
    struct mm_struct *mm = bprm->mm;
    struct vm_area_struct *vma = vm_area_alloc(mm);
    if (!vma)
        return -ENOMEM;
    bprm->vma = vma;
    vma_set_anonymous(vma);

    if (mmap_write_lock_killable(mm)) {
        bprm->vma = nullptr;
        vm_area_free(vma);
        return -EINTR;
    }
    vma->vm_end = BPRM_STACK_TOP;
    vma->vm_start = vma->vm_end - PAGE_SIZE;
    vm_flags_init(vma, VM_SEQ_READ | VM_RAND_READ | VM_STACK_FLAGS | VM_MAYEXEC);
    if (current->personality & READ_IMPLIES_EXEC)
        vm_flags_set(vma, VM_EXEC);
    vma_set_page_prot(vma);
    int err = insert_vm_struct(mm, vma);
    if (err) {
        mmap_write_unlock(mm);
        bprm->vma = nullptr;
        vm_area_free(vma);
        return err;
    }
    mm->stack_vm = mm->total_vm = 1;
    mmap_write_unlock(mm);
    bprm->p = vma->vm_end - sizeof(void *);
    return 0;
}

static void free_bprm(struct norix_binprm *bprm)
{
    if (bprm->mm) {
        acct_arg_size(bprm, 0);
        mmput(bprm->mm);
    }
    if (bprm->cred) {
        mutex_unlock(&current->signal->cred_guard_mutex);
        abort_creds(bprm->cred);
    }
    if (bprm->file) {
        allow_write_access(bprm->file);
        fput(bprm->file);
    }
    if (bprm->executable)
        fput(bprm->executable);
    if (bprm->interp != bprm->filename)
        kfree(bprm->interp);
    kfree(bprm->fdpath);
    kfree(bprm);
}

static struct norix_binprm *alloc_bprm(int fd, struct filename *filename)
{
    auto *bprm = static_cast<struct norix_binprm *>(kzalloc(sizeof(struct norix_binprm), GFP_KERNEL));
    if (!bprm)
        return (struct norix_binprm *)ERR_PTR(-ENOMEM);
    int retval = -ENOMEM;

    if (fd == AT_FDCWD || filename->name[0] == '/') {
        bprm->filename = filename->name;
    } else {
        if (filename->name[0] == '\0')
            bprm->fdpath = kasprintf(GFP_KERNEL, "/dev/fd/%d", fd);
        else
            bprm->fdpath = kasprintf(GFP_KERNEL, "/dev/fd/%d/%s", fd, filename->name);
        if (!bprm->fdpath)
            goto out_free;
        bprm->filename = bprm->fdpath;
    }
    bprm->interp = bprm->filename;

    bprm->mm = mm_alloc();
    if (!bprm->mm)
        goto out_free;
    task_lock(current->group_leader);
    bprm->rlim_stack = current->signal->rlim[RLIMIT_STACK];
    task_unlock(current->group_leader);
    retval = __bprm_mm_init(bprm);
    if (!retval)
        return bprm;
out_free:
    free_bprm(bprm);
    return (struct norix_binprm *)ERR_PTR(retval);
}

// The argument-size rule: a quarter of the stack limit, at least 128 KiB
// and at most three quarters of the default 8 MiB limit, pointers included.
static int bprm_stack_limits(struct norix_binprm *bprm, unsigned long ptr_size)
{
    unsigned long limit = bprm->rlim_stack.rlim_cur / 4;
    if (limit > ARG_AREA_MAX)
        limit = ARG_AREA_MAX;
    if (limit < ARG_AREA_MIN)
        limit = ARG_AREA_MIN;
    if (limit <= ptr_size)
        return -E2BIG;
    bprm->argmin = bprm->p - (limit - ptr_size);
    return 0;
}

// The number of entries of a user array before its NULL.
static int count(const char *const *argv, int max)
{
    int i = 0;
    if (!argv)
        return 0;
    for (;;) {
        const char *p;
        if (get_user(p, argv + i))
            return -EFAULT;
        if (!p)
            break;
        if (i >= max)
            return -E2BIG;
        ++i;
        if (fatal_signal_pending(current))
            return -ERESTARTNOHAND;
    }
    return i;
}

static int count_strings_kernel(const char *const *argv)
{
    int i;
    if (!argv)
        return 0;
    for (i = 0; argv[i]; ++i) {
        if (i >= MAX_ARG_STRINGS)
            return -E2BIG;
        if (fatal_signal_pending(current))
            return -ERESTARTNOHAND;
    }
    return i;
}

// Copies user strings onto the new stack, last first, each copied backwards
// from its end a page of the destination at a time.
static int copy_strings(int argc, const char *const *argv, struct norix_binprm *bprm)
{
    struct page *kmapped_page = nullptr;
    char *kaddr = nullptr;
    unsigned long kpos = 0;
    int ret;

    while (argc-- > 0) {
        const char *str;
        if (get_user(str, argv + argc)) {
            ret = -EFAULT;
            goto out;
        }
        long len = strnlen_user(str, MAX_ARG_STRLEN);
        if (!len) {
            ret = -EFAULT;
            goto out;
        }
        if (len > (long)MAX_ARG_STRLEN) {
            ret = -E2BIG;
            goto out;
        }
        unsigned long pos = bprm->p;
        str += len;
        bprm->p -= len;
        if (bprm->p < bprm->argmin) {
            ret = -E2BIG;
            goto out;
        }
        while (len > 0) {
            int offset = pos % PAGE_SIZE;
            if (offset == 0)
                offset = PAGE_SIZE;
            int bytes_to_copy = offset;
            if (bytes_to_copy > len)
                bytes_to_copy = (int)len;
            offset -= bytes_to_copy;
            pos -= bytes_to_copy;
            str -= bytes_to_copy;
            len -= bytes_to_copy;

            if (fatal_signal_pending(current)) {
                ret = -ERESTARTNOHAND;
                goto out;
            }
            if (!kmapped_page || kpos != (pos & PAGE_MASK)) {
                struct page *page = get_arg_page(bprm, pos, 1);
                if (!page) {
                    ret = -E2BIG;
                    goto out;
                }
                if (kmapped_page) {
                    flush_dcache_page(kmapped_page);
                    kunmap(kmapped_page);
                    put_arg_page(kmapped_page);
                }
                kmapped_page = page;
                kaddr = (char *)kmap(kmapped_page);
                kpos = pos & PAGE_MASK;
                flush_arg_page(bprm, kpos, kmapped_page);
            }
            if (copy_from_user(kaddr + offset, str, bytes_to_copy)) {
                ret = -EFAULT;
                goto out;
            }
        }
    }
    ret = 0;
out:
    if (kmapped_page) {
        flush_dcache_page(kmapped_page);
        kunmap(kmapped_page);
        put_arg_page(kmapped_page);
    }
    return ret;
}

int copy_string_kernel(const char *arg, struct norix_binprm *bprm)
{
    long len = strnlen(arg, MAX_ARG_STRLEN) + 1;
    unsigned long pos = bprm->p;

    if (len == 0)
        return -EFAULT;
    if (len > (long)MAX_ARG_STRLEN)
        return -E2BIG;
    arg += len;
    bprm->p -= len;
    if (bprm->p < bprm->argmin)
        return -E2BIG;

    while (len > 0) {
        // Up to the start of the page pos lies in (a whole page when pos
        // is page aligned).
        unsigned long room = offset_in_page(pos) ? offset_in_page(pos) : PAGE_SIZE;
        unsigned int bytes_to_copy = (unsigned int)((unsigned long)len < room ? len : room);
        pos -= bytes_to_copy;
        arg -= bytes_to_copy;
        len -= bytes_to_copy;

        struct page *page = get_arg_page(bprm, pos, 1);
        if (!page)
            return -E2BIG;
        flush_arg_page(bprm, pos & PAGE_MASK, page);
        char *kaddr = (char *)kmap_local_page(page);
        memcpy(kaddr + offset_in_page(pos), arg, bytes_to_copy);
        flush_dcache_page(page);
        kunmap_local(kaddr);
        put_arg_page(page);
    }
    return 0;
}

static int copy_strings_kernel(int argc, const char *const *argv, struct norix_binprm *bprm)
{
    while (argc-- > 0) {
        int ret = copy_string_kernel(argv[argc], bprm);
        if (ret < 0)
            return ret;
        if (fatal_signal_pending(current))
            return -ERESTARTNOHAND;
    }
    return 0;
}

int remove_arg_zero(struct norix_binprm *bprm)
{
    if (!bprm->argc)
        return 0;
    unsigned long offset;
    do {
        offset = bprm->p & ~PAGE_MASK;
        struct page *page = get_arg_page(bprm, bprm->p, 0);
        if (!page)
            return -EFAULT;
        char *kaddr = (char *)kmap_local_page(page);
        for (; offset < PAGE_SIZE && kaddr[offset]; offset++, bprm->p++)
            ;
        kunmap_local(kaddr);
        put_arg_page(page);
    } while (offset == PAGE_SIZE);
    bprm->p++;
    bprm->argc--;
    return 0;
}

int bprm_change_interp(const char *interp, struct norix_binprm *bprm)
{
    if (bprm->interp != bprm->filename)
        kfree(bprm->interp);
    bprm->interp = kstrdup(interp, GFP_KERNEL);
    if (!bprm->interp) {
        bprm->interp = bprm->filename;
        return -ENOMEM;
    }
    return 0;
}

// ---- Opening the executable ----

static struct file *do_open_execat(int fd, struct filename *name, int flags)
{
    struct open_flags open_exec_flags = {
        .open_flag = O_LARGEFILE | O_RDONLY | __FMODE_EXEC,
        .mode = 0,
        .acc_mode = MAY_EXEC,
        .intent = LOOKUP_OPEN,
        .lookup_flags = LOOKUP_FOLLOW,
    };
    if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
        return (struct file *)ERR_PTR(-EINVAL);
    if (flags & AT_SYMLINK_NOFOLLOW)
        open_exec_flags.lookup_flags &= ~LOOKUP_FOLLOW;
    if (flags & AT_EMPTY_PATH)
        open_exec_flags.lookup_flags |= LOOKUP_EMPTY;

    struct file *file = do_filp_open(fd, name, &open_exec_flags);
    if (IS_ERR(file))
        return file;
    int err = -EACCES;
    // The open checked both already; a file system that lets a special
    // file through here is broken.
    if (WARN_ON_ONCE(!S_ISREG(file_inode(file)->i_mode)) || WARN_ON_ONCE(path_noexec(&file->f_path)))
        goto exit;
    err = deny_write_access(file);
    if (err)
        goto exit;
    return file;
exit:
    fput(file);
    return (struct file *)ERR_PTR(err);
}

struct file *open_exec(const char *name)
{
    struct filename *filename = getname_kernel(name);
    if (IS_ERR(filename))
        return (struct file *)filename;
    struct file *f = do_open_execat(AT_FDCWD, filename, 0);
    putname(filename);
    return f;
}

// ---- Credentials ----

static int prepare_bprm_creds(struct norix_binprm *bprm)
{
    if (mutex_lock_interruptible(&current->signal->cred_guard_mutex))
        return -ERESTARTNOINTR;
    bprm->cred = prepare_exec_creds();
    if (likely(bprm->cred))
        return 0;
    mutex_unlock(&current->signal->cred_guard_mutex);
    return -ENOMEM;
}

static void check_unsafe_exec(struct norix_binprm *bprm)
{
    struct task_struct *p = current;
    if (p->ptrace)
        bprm->unsafe |= LSM_UNSAFE_PTRACE;
    if (p->no_new_privs)
        bprm->unsafe |= LSM_UNSAFE_NO_NEW_PRIVS;

    int n_fs = 1;
    spin_lock(&p->fs->lock);
    rcu_read_lock();
    struct task_struct *t;
    for_each_thread(p, t) {
        if (t != p && t->fs == p->fs)
            n_fs++;
    }
    rcu_read_unlock();
    if (p->fs->users > n_fs)
        bprm->unsafe |= LSM_UNSAFE_SHARE;
    else
        p->fs->in_exec = 1;
    spin_unlock(&p->fs->lock);
}

void bprm_fill_uid(struct norix_binprm *bprm, struct file *file)
{
    struct mnt_idmap *idmap = mnt_idmap(file->f_path.mnt);
    struct inode *inode = file_inode(file);

    if (!mnt_may_suid(file->f_path.mnt) || current->no_new_privs)
        return;
    umode_t mode = READ_ONCE(inode->i_mode);
    if (!(mode & (S_ISUID | S_ISGID)))
        return;

    inode_lock(inode);
    mode = inode->i_mode;
    vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, inode);
    vfsgid_t vfsgid = i_gid_into_vfsgid(idmap, inode);
    int err = inode_permission(idmap, inode, MAY_EXEC);
    inode_unlock(inode);
    if (err)
        return;
    if (!kuid_has_mapping(bprm->cred->user_ns, vfsuid_into_kuid(vfsuid)) ||
        !kgid_has_mapping(bprm->cred->user_ns, vfsgid_into_kgid(vfsgid)))
        return;

    if (mode & S_ISUID) {
        bprm->per_clear |= PER_CLEAR_ON_SETID;
        bprm->cred->euid = vfsuid_into_kuid(vfsuid);
    }
    if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
        bprm->per_clear |= PER_CLEAR_ON_SETID;
        bprm->cred->egid = vfsgid_into_kgid(vfsgid);
    }
}

// The capability rules of an exec of a file without file capabilities: a
// process whose (new) effective or real user is root gets the bounding set,
// effective when the effective user is root; anyone else keeps only the
// ambient set. An exec that changes an effective ID or grows the permitted
// set is secure; while tracing or a shared context makes it unsafe, such an
// exec does not gain the privilege.
// Whether the task's tracer may follow it into a new user namespace.
static bool ptracer_capable(struct task_struct *tsk, struct user_namespace *ns)
{
    const struct cred *tracer = tsk->ptracer_cred;
    return tracer && cred_ns_capable(tracer, ns, CAP_SYS_PTRACE);
}

static int bprm_creds_from_file(struct norix_binprm *bprm, struct file *file)
{
    struct cred *new_cred = bprm->cred;
    const struct cred *old = current_cred();

    bprm_fill_uid(bprm, file);

    bool root_uid = uid_eq(new_cred->euid, GLOBAL_ROOT_UID) || uid_eq(new_cred->uid, GLOBAL_ROOT_UID);
    if (root_uid && !(new_cred->securebits & (1u << 0) /* no root privilege fix-up */)) {
        new_cred->cap_permitted = cap_combine(new_cred->cap_bset, new_cred->cap_inheritable);
        new_cred->cap_effective = uid_eq(new_cred->euid, GLOBAL_ROOT_UID) ? new_cred->cap_permitted : new_cred->cap_ambient;
    } else {
        new_cred->cap_permitted = new_cred->cap_ambient;
        new_cred->cap_effective = new_cred->cap_ambient;
    }

    bool id_changed = !uid_eq(new_cred->euid, old->uid) || !gid_eq(new_cred->egid, old->gid);
    bool caps_grow = !cap_issubset(new_cred->cap_permitted, old->cap_permitted);
    if (caps_grow)
        bprm->per_clear |= PER_CLEAR_ON_SETID;

    if ((id_changed || caps_grow) &&
        ((bprm->unsafe & ~LSM_UNSAFE_PTRACE) || ((bprm->unsafe & LSM_UNSAFE_PTRACE) && !ptracer_capable(current, new_cred->user_ns)))) {
        if (!ns_capable(new_cred->user_ns, CAP_SETUID) || (bprm->unsafe & LSM_UNSAFE_NO_NEW_PRIVS)) {
            new_cred->euid = new_cred->uid;
            new_cred->egid = new_cred->gid;
        }
        new_cred->cap_permitted = cap_intersect(new_cred->cap_permitted, old->cap_permitted);
        new_cred->cap_effective = cap_intersect(new_cred->cap_effective, new_cred->cap_permitted);
    }

    new_cred->suid = new_cred->fsuid = new_cred->euid;
    new_cred->sgid = new_cred->fsgid = new_cred->egid;

    if (!uid_eq(new_cred->euid, new_cred->uid) || !gid_eq(new_cred->egid, new_cred->gid) ||
        (!uid_eq(new_cred->euid, GLOBAL_ROOT_UID) && caps_grow))
        bprm->secureexec = 1;
    return 0;
}

int bprm_creds_for_exec_file(struct norix_binprm *bprm)
{
    return bprm_creds_from_file(bprm, bprm->execfd_creds ? bprm->executable : bprm->file);
}

// ---- The loader search ----

static bool printable(unsigned char c) { return (c >= 0x20 && c <= 0x7e) || c == '\t' || c == '\n'; }

static int walk_formats(struct norix_binprm *bprm)
{
    int retval = -ENOENT;
    read_lock(&binfmt_lock);
    struct norix_binfmt *fmt;
    list_for_each_entry(fmt, &formats, lh) {
        read_unlock(&binfmt_lock);
        retval = fmt->load_binary(bprm);
        read_lock(&binfmt_lock);
        if (bprm->point_of_no_return || retval != -ENOEXEC) {
            read_unlock(&binfmt_lock);
            return retval;
        }
    }
    read_unlock(&binfmt_lock);
    return retval;
}

static int search_binary_handler(struct norix_binprm *bprm)
{
    memset(bprm->buf, 0, BINPRM_BUF_SIZE);
    loff_t pos = 0;
    ssize_t got = kernel_read(bprm->file, bprm->buf, BINPRM_BUF_SIZE, &pos);
    if (got < 0)
        return (int)got;

    int retval = walk_formats(bprm);
    if (bprm->point_of_no_return || retval != -ENOEXEC)
        return retval;
    const auto *b = (const unsigned char *)bprm->buf;
    if (printable(b[0]) && printable(b[1]) && printable(b[2]) && printable(b[3]))
        return retval;
    if (request_module("binfmt-%04x", b[2] | (b[3] << 8)) < 0)
        return retval;
    return walk_formats(bprm);
}

static int exec_binprm(struct norix_binprm *bprm)
{
    pid_t old_pid = current->pid;
    int depth;

    for (depth = 0;; depth++) {
        if (depth > BINPRM_MAX_RECURSION - 1)
            return -ELOOP;
        int ret = search_binary_handler(bprm);
        if (ret < 0)
            return ret;
        if (!bprm->interpreter)
            break;
        struct file *exec = bprm->file;
        bprm->file = bprm->interpreter;
        bprm->interpreter = nullptr;
        allow_write_access(exec);
        if (unlikely(bprm->have_execfd)) {
            if (bprm->executable) {
                fput(exec);
                return -ENOEXEC;
            }
            bprm->executable = exec;
        } else {
            fput(exec);
        }
    }
    ptrace_event(PTRACE_EVENT_EXEC, (unsigned long)old_pid);
    return 0;
}

static int bprm_execve(struct norix_binprm *bprm, int fd, struct filename *filename, int flags)
{
    int retval = prepare_bprm_creds(bprm);
    if (retval)
        return retval;
    check_unsafe_exec(bprm);
    current->in_execve = 1;

    struct file *file = do_open_execat(fd, filename, flags);
    retval = (int)PTR_ERR(file);
    if (IS_ERR(file))
        goto out_unmark;

    sched_exec();
    bprm->file = file;
    if (bprm->fdpath && get_close_on_exec(fd))
        bprm->interp_flags |= BINPRM_FLAGS_PATH_INACCESSIBLE;

    retval = exec_binprm(bprm);
    if (retval < 0)
        goto out;
    current->fs->in_exec = 0;
    current->in_execve = 0;
    return retval;

out:
    // Past the point of no return the old image is gone: the process dies.
    if (bprm->point_of_no_return && !fatal_signal_pending(current))
        force_fatal_sig(SIGSEGV);
out_unmark:
    current->fs->in_exec = 0;
    current->in_execve = 0;
    return retval;
}

static int do_execveat_common(int fd, struct filename *filename, const char *const *argv,
                              const char *const *envp, int flags)
{
    struct norix_binprm *bprm;
    int retval;

    if (IS_ERR(filename))
        return (int)PTR_ERR(filename);

    // A change of user left the process count over its limit: the exec
    // that follows the setuid fails instead.
    if ((current->flags & PF_NPROC_EXCEEDED) &&
        is_rlimit_overlimit(current_cred()->ucounts, UCOUNT_RLIMIT_NPROC, rlimit(RLIMIT_NPROC))) {
        retval = -EAGAIN;
        goto out_ret;
    }
    current->flags &= ~PF_NPROC_EXCEEDED;

    bprm = alloc_bprm(fd, filename);
    if (IS_ERR(bprm)) {
        retval = (int)PTR_ERR(bprm);
        goto out_ret;
    }

    retval = count(argv, MAX_ARG_STRINGS);
    if (retval == 0)
        pr_warn_once("process '%s' launched '%s' with NULL argv: empty string added\n", current->comm,
                     bprm->filename);
    if (retval < 0)
        goto out_free;
    bprm->argc = retval;

    retval = count(envp, MAX_ARG_STRINGS);
    if (retval < 0)
        goto out_free;
    bprm->envc = retval;

    retval = bprm_stack_limits(bprm, (unsigned long)(max(bprm->argc, 1) + bprm->envc) * sizeof(void *));
    if (retval < 0)
        goto out_free;

    retval = copy_string_kernel(bprm->filename, bprm);
    if (retval < 0)
        goto out_free;
    bprm->exec = bprm->p;

    retval = copy_strings(bprm->envc, envp, bprm);
    if (retval < 0)
        goto out_free;
    retval = copy_strings(bprm->argc, argv, bprm);
    if (retval < 0)
        goto out_free;

    // Programs expect argv[0] to exist: an empty argv gets "".
    if (bprm->argc == 0) {
        retval = copy_string_kernel("", bprm);
        if (retval < 0)
            goto out_free;
        bprm->argc = 1;
    }

    retval = bprm_execve(bprm, fd, filename, flags);
out_free:
    free_bprm(bprm);
out_ret:
    putname(filename);
    return retval;
}

int kernel_execve(const char *kernel_filename, const char *const *argv, const char *const *envp)
{
    // A kernel thread has no user context to replace.
    if (WARN_ON_ONCE(current->flags & PF_KTHREAD))
        return -EINVAL;

    struct filename *filename = getname_kernel(kernel_filename);
    if (IS_ERR(filename))
        return (int)PTR_ERR(filename);

    struct norix_binprm *bprm = alloc_bprm(AT_FDCWD, filename);
    int retval;
    if (IS_ERR(bprm)) {
        retval = (int)PTR_ERR(bprm);
        goto out_ret;
    }

    retval = count_strings_kernel(argv);
    if (WARN_ON_ONCE(retval == 0))
        retval = -EINVAL;
    if (retval < 0)
        goto out_free;
    bprm->argc = retval;

    retval = count_strings_kernel(envp);
    if (retval < 0)
        goto out_free;
    bprm->envc = retval;

    retval = bprm_stack_limits(bprm, (unsigned long)(bprm->argc + bprm->envc) * sizeof(void *));
    if (retval < 0)
        goto out_free;

    retval = copy_string_kernel(bprm->filename, bprm);
    if (retval < 0)
        goto out_free;
    bprm->exec = bprm->p;

    retval = copy_strings_kernel(bprm->envc, envp, bprm);
    if (retval < 0)
        goto out_free;
    retval = copy_strings_kernel(bprm->argc, argv, bprm);
    if (retval < 0)
        goto out_free;

    retval = bprm_execve(bprm, AT_FDCWD, filename, 0);
out_free:
    free_bprm(bprm);
out_ret:
    putname(filename);
    return retval;
}

long sys_execve(const char *filename, const char *const *argv, const char *const *envp)
{
    return do_execveat_common(AT_FDCWD, getname(filename), argv, envp, 0);
}

long sys_execveat(int fd, const char *filename, const char *const *argv, const char *const *envp, int flags)
{
    return do_execveat_common(fd, getname_uflags(filename, flags), argv, envp, flags);
}

// ---- Sysctls ----

// Warns about a relative core pattern while set-user-ID dumps go to root.
void validate_coredump_safety(void);

static int proc_dointvec_minmax_coredump(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
                                         loff_t *ppos)
{
    int error = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (!error)
        validate_coredump_safety();
    return error;
}

static const struct ctl_table fs_exec_sysctls[] = {
    {
        .procname = "suid_dumpable",
        .data = &suid_dumpable,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec_minmax_coredump,
        .extra1 = SYSCTL_ZERO,
        .extra2 = SYSCTL_TWO,
    },
};

static int __init init_fs_exec_sysctls(void)
{
    register_sysctl_init("fs", fs_exec_sysctls);
    return 0;
}
fs_initcall(init_fs_exec_sysctls);
