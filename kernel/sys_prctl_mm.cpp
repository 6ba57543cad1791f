// prctl's address-space options: the layout descriptors checkpoint and
// restore set (one at a time or all at once), the saved auxiliary vector,
// the executable file, and the memory-deny-write-execute and THP flags.
#include "sys_prctl.h"
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/sched/task.h>
#include <norix/capability.h>
#include <norix/cred.h>
#include <norix/mm.h>
#include <norix/mm_types.h>
#include <norix/mmap_lock.h>
#include <norix/file.h>
#include <norix/fs.h>
#include <norix/namei.h>
#include <norix/mount.h>
#include <norix/mnt_idmapping.h>
#include <norix/uaccess.h>
#include <norix/string.h>
#include <norix/errno.h>
#include <asm/cpuarch.h>

#define PR_SET_MM_START_CODE 1
#define PR_SET_MM_END_CODE 2
#define PR_SET_MM_START_DATA 3
#define PR_SET_MM_END_DATA 4
#define PR_SET_MM_START_STACK 5
#define PR_SET_MM_START_BRK 6
#define PR_SET_MM_BRK 7
#define PR_SET_MM_ARG_START 8
#define PR_SET_MM_ARG_END 9
#define PR_SET_MM_ENV_START 10
#define PR_SET_MM_ENV_END 11
#define PR_SET_MM_AUXV 12
#define PR_SET_MM_EXE_FILE 13
#define PR_SET_MM_MAP 14
#define PR_SET_MM_MAP_SIZE 15

#define AUXV_WORDS 46 // the size of saved_auxv

// The user-visible record of every descriptor at once.
struct prctl_mm_map {
    u64 start_code, end_code, start_data, end_data;
    u64 start_brk, brk, start_stack;
    u64 arg_start, arg_end, env_start, env_end;
    u32 auxv; // user pointer
    u32 auxv_size;
    u32 exe_fd;
    u32 pad;
};
static_assert(sizeof(struct prctl_mm_map) == 104);

static bool addr_in_user_range(u64 addr)
{
    unsigned long a = (unsigned long)addr;
    return a >= mmap_min_addr && a < TASK_SIZE;
}

static int validate_prctl_map_addr(const struct prctl_mm_map *map)
{
    const u64 *all = &map->start_code;
    for (int i = 0; i < 11; i++)
        if (!addr_in_user_range(all[i]))
            return -EINVAL;
    if (map->start_code >= map->end_code || map->start_data > map->end_data || map->start_brk > map->brk ||
        map->arg_start > map->arg_end || map->env_start > map->env_end)
        return -EINVAL;
    // The data area the descriptors describe must fit the data limit.
    u64 data = (map->brk - map->start_brk) + (map->end_data - map->start_data);
    if (data > rlimit(RLIMIT_DATA))
        return -EINVAL;
    return 0;
}

static void read_descriptors(struct mm_struct *mm, struct prctl_mm_map *map)
{
    map->start_code = mm->start_code;
    map->end_code = mm->end_code;
    map->start_data = mm->start_data;
    map->end_data = mm->end_data;
    map->start_brk = mm->start_brk;
    map->brk = mm->brk;
    map->start_stack = mm->start_stack;
    map->arg_start = mm->arg_start;
    map->arg_end = mm->arg_end;
    map->env_start = mm->env_start;
    map->env_end = mm->env_end;
}

static void write_descriptors(struct mm_struct *mm, const struct prctl_mm_map *map)
{
    mm->start_code = (unsigned long)map->start_code;
    mm->end_code = (unsigned long)map->end_code;
    mm->start_data = (unsigned long)map->start_data;
    mm->end_data = (unsigned long)map->end_data;
    mm->start_brk = (unsigned long)map->start_brk;
    mm->brk = (unsigned long)map->brk;
    mm->start_stack = (unsigned long)map->start_stack;
    mm->arg_start = (unsigned long)map->arg_start;
    mm->arg_end = (unsigned long)map->arg_end;
    mm->env_start = (unsigned long)map->env_start;
    mm->env_end = (unsigned long)map->env_end;
}

// A vector of at most 46 words; its last pair is always the end marker.
static int copy_auxv(unsigned long *buf, const void *from, size_t len)
{
    if (len > AUXV_WORDS * sizeof(unsigned long))
        return -EINVAL;
    memset(buf, 0, AUXV_WORDS * sizeof(unsigned long));
    if (copy_from_user(buf, from, len))
        return -EFAULT;
    buf[AUXV_WORDS - 2] = 0;
    buf[AUXV_WORDS - 1] = 0;
    return 0;
}

static int prctl_set_mm_exe_file(struct mm_struct *mm, unsigned int fd)
{
    struct fd exe = fdget(fd);
    if (!fd_file(exe))
        return -EBADF;
    struct file *file = fd_file(exe);
    struct inode *inode = file_inode(file);
    int err = -EACCES;
    // Only something that could be exec'd may stand as the executable.
    if (S_ISREG(inode->i_mode) && !path_noexec(&file->f_path)) {
        err = inode_permission(mnt_idmap(file->f_path.mnt), inode, MAY_EXEC);
        if (!err)
            err = replace_mm_exe_file(mm, file);
    }
    fdput(exe);
    return err;
}

static int prctl_set_mm_map(int opt, const void *addr, unsigned long data_size)
{
    struct mm_struct *mm = current->mm;
    struct prctl_mm_map map;
    unsigned long user_auxv[AUXV_WORDS];
    int error;

    if (opt == PR_SET_MM_MAP_SIZE)
        return put_user((u32)sizeof(map), (u32 *)addr);
    if (data_size != sizeof(map))
        return -EINVAL;
    if (copy_from_user(&map, addr, sizeof(map)))
        return -EFAULT;
    error = validate_prctl_map_addr(&map);
    if (error)
        return error;
    if (map.auxv_size) {
        if (!map.auxv || map.auxv_size > sizeof(mm->saved_auxv))
            return -EINVAL;
        error = copy_auxv(user_auxv, (const void *)(unsigned long)map.auxv, map.auxv_size);
        if (error)
            return error;
    }
    if (map.exe_fd != (u32)-1) {
        if (!ns_capable(current_user_ns(), CAP_CHECKPOINT_RESTORE) && !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
            return -EPERM;
        error = prctl_set_mm_exe_file(mm, map.exe_fd);
        if (error)
            return error;
    }

    mmap_read_lock(mm);
    spin_lock(&mm->arg_lock);
    write_descriptors(mm, &map);
    spin_unlock(&mm->arg_lock);
    if (map.auxv_size)
        memcpy(mm->saved_auxv, user_auxv, sizeof(user_auxv));
    mmap_read_unlock(mm);
    return 0;
}

static int prctl_set_auxv(struct mm_struct *mm, unsigned long addr, unsigned long len)
{
    unsigned long user_auxv[AUXV_WORDS];
    int error = copy_auxv(user_auxv, (const void *)addr, len);
    if (error)
        return error;
    task_lock(current);
    memcpy(mm->saved_auxv, user_auxv, len);
    task_unlock(current);
    return 0;
}

int prctl_set_mm(int opt, unsigned long addr, unsigned long arg4, unsigned long arg5)
{
    struct mm_struct *mm = current->mm;
    struct prctl_mm_map map;
    int error;

    if (arg5 || (arg4 && opt != PR_SET_MM_AUXV && opt != PR_SET_MM_MAP && opt != PR_SET_MM_MAP_SIZE))
        return -EINVAL;
    if (opt == PR_SET_MM_MAP || opt == PR_SET_MM_MAP_SIZE)
        return prctl_set_mm_map(opt, (const void *)addr, arg4);
    if (!capable(CAP_SYS_RESOURCE))
        return -EPERM;
    if (opt == PR_SET_MM_EXE_FILE)
        return prctl_set_mm_exe_file(mm, (unsigned int)addr);
    if (opt == PR_SET_MM_AUXV)
        return prctl_set_auxv(mm, addr, arg4);
    if (addr >= TASK_SIZE || addr < mmap_min_addr)
        return -EINVAL;

    mmap_read_lock(mm);
    spin_lock(&mm->arg_lock);
    read_descriptors(mm, &map);
    u64 *field;
    switch (opt) {
    case PR_SET_MM_START_CODE: field = &map.start_code; break;
    case PR_SET_MM_END_CODE: field = &map.end_code; break;
    case PR_SET_MM_START_DATA: field = &map.start_data; break;
    case PR_SET_MM_END_DATA: field = &map.end_data; break;
    case PR_SET_MM_START_STACK: field = &map.start_stack; break;
    case PR_SET_MM_START_BRK: field = &map.start_brk; break;
    case PR_SET_MM_BRK: field = &map.brk; break;
    case PR_SET_MM_ARG_START: field = &map.arg_start; break;
    case PR_SET_MM_ARG_END: field = &map.arg_end; break;
    case PR_SET_MM_ENV_START: field = &map.env_start; break;
    case PR_SET_MM_ENV_END: field = &map.env_end; break;
    default: error = -EINVAL; goto out;
    }
    *field = addr;
    error = validate_prctl_map_addr(&map);
    if (error)
        goto out;
    // The stack, argument and environment areas must lie in a mapping.
    if (opt == PR_SET_MM_START_STACK || (opt >= PR_SET_MM_ARG_START && opt <= PR_SET_MM_ENV_END)) {
        if (!find_vma(mm, addr)) {
            error = -EFAULT;
            goto out;
        }
    }
    write_descriptors(mm, &map);
out:
    spin_unlock(&mm->arg_lock);
    mmap_read_unlock(mm);
    return error;
}

int prctl_get_auxv(void *addr, unsigned long len)
{
    struct mm_struct *mm = current->mm;
    unsigned long size = sizeof(mm->saved_auxv);
    if (len > size)
        len = size;
    if (len && copy_to_user(addr, mm->saved_auxv, len))
        return -EFAULT;
    return (int)size;
}

int prctl_set_thp_disable(unsigned long arg2)
{
    struct mm_struct *mm = current->mm;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    if (arg2)
        set_bit(MMF_DISABLE_THP, &mm->flags);
    else
        clear_bit(MMF_DISABLE_THP, &mm->flags);
    mmap_write_unlock(mm);
    return 0;
}

int prctl_get_mdwe(void)
{
    unsigned long flags = current->mm->flags;
    return (int)(((flags >> MMF_HAS_MDWE) & 1) * PR_MDWE_REFUSE_EXEC_GAIN +
                 ((flags >> MMF_HAS_MDWE_NO_INHERIT) & 1) * PR_MDWE_NO_INHERIT);
}

int prctl_set_mdwe(unsigned long bits)
{
    // No-inherit alone asks for nothing to be denied.
    if (bits & ~(PR_MDWE_REFUSE_EXEC_GAIN | PR_MDWE_NO_INHERIT) || bits == PR_MDWE_NO_INHERIT)
        return -EINVAL;
    if (cpu_architecture() < CPU_ARCH_ARMv6)
        return -EINVAL;
    int current_bits = prctl_get_mdwe();
    // Once in force it stays as it is.
    if (current_bits && current_bits != (int)bits)
        return -EPERM;
    if (bits & PR_MDWE_NO_INHERIT)
        set_bit(MMF_HAS_MDWE_NO_INHERIT, &current->mm->flags);
    if (bits & PR_MDWE_REFUSE_EXEC_GAIN)
        set_bit(MMF_HAS_MDWE, &current->mm->flags);
    return 0;
}
