#pragma once
// Open flags and the openat2 request, as this ARM system's user ABI has them.
#include <norix/types.h>

#include <uapi/asm-generic/fcntl.h>
#include <norix/spinlock.h>
#include <norix/rcupdate.h>
#include <norix/pid_types.h>

// Internal: opened for execution; no change notifications.
#define __FMODE_EXEC 0x20
#define __FMODE_NONOTIFY 0x4000000

// Every flag open accepts (bits 0, 1 and 6 to 22).
#define VALID_OPEN_FLAGS 0x7fffc3
// The flags an O_PATH open keeps.
#define O_PATH_FLAGS (O_DIRECTORY | O_NOFOLLOW | O_PATH | O_CLOEXEC)
#define O_CREAT_LIKE (O_CREAT | __O_TMPFILE)
// Mode bits a create may ask for.
#define S_IALLUGO 07777

// openat2's argument (version 0, 24 bytes).
struct open_how {
    u64 flags;
    u64 mode;
    u64 resolve;
};
#define OPEN_HOW_SIZE_VER0 24
#define OPEN_HOW_SIZE_LATEST OPEN_HOW_SIZE_VER0

#define RESOLVE_NO_XDEV 0x01
#define RESOLVE_NO_MAGICLINKS 0x02
#define RESOLVE_NO_SYMLINKS 0x04
#define RESOLVE_BENEATH 0x08
#define RESOLVE_IN_ROOT 0x10
#define RESOLVE_CACHED 0x20
#define VALID_RESOLVE_FLAGS 0x3f

// lseek's whence.
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#define SEEK_DATA 3
#define SEEK_HOLE 4
#define SEEK_MAX SEEK_HOLE

// ---- fcntl commands ----
#define F_DUPFD 0
#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_SETFL 4
#define F_GETLK 5
#define F_SETLK 6
#define F_SETLKW 7
#define F_SETOWN 8
#define F_GETOWN 9
#define F_SETSIG 10
#define F_GETSIG 11
#define F_GETLK64 12
#define F_SETLK64 13
#define F_SETLKW64 14
#define F_SETOWN_EX 15
#define F_GETOWN_EX 16
#define F_GETOWNER_UIDS 17
#define F_OFD_GETLK 36
#define F_OFD_SETLK 37
#define F_OFD_SETLKW 38
#define F_SPECIFIC_BASE 1024
#define F_SETLEASE 1024
#define F_GETLEASE 1025
#define F_NOTIFY 1026
#define F_CANCELLK 1029
#define F_DUPFD_CLOEXEC 1030
#define F_SETPIPE_SZ 1031
#define F_GETPIPE_SZ 1032
#define F_ADD_SEALS 1033
#define F_GET_SEALS 1034
#define F_GET_RW_HINT 1035
#define F_SET_RW_HINT 1036
#define FD_CLOEXEC 1

#define F_OWNER_TID 0
#define F_OWNER_PID 1
#define F_OWNER_PGRP 2
struct f_owner_ex {
    int type;
    int pid;
};

// The status flags F_SETFL may change.
#define SETFL_MASK (O_APPEND | O_NONBLOCK | O_NDELAY | O_DIRECT | O_NOATIME)

// Reason codes of SIGIO (si_code) and the file-change hints.
#define POLL_IN 1
#define POLL_OUT 2
#define POLL_MSG 3
#define POLL_ERR 4
#define POLL_PRI 5
#define POLL_HUP 6

// One file's registration on a driver's asynchronous-notification list.
#define FASYNC_MAGIC 0x4601
struct fasync_struct {
    rwlock_t fa_lock;
    int magic;
    int fa_fd;
    struct fasync_struct *fa_next; // read under RCU
    struct file *fa_file;          // NULL once removed
    struct rcu_head fa_rcu;
};

struct file;
struct pid;
struct fown_struct;
int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp);
struct fasync_struct *fasync_insert_entry(int fd, struct file *filp, struct fasync_struct **fapp,
                                          struct fasync_struct *nw);
int fasync_remove_entry(struct file *filp, struct fasync_struct **fapp);
struct fasync_struct *fasync_alloc(void);
void fasync_free(struct fasync_struct *nw);
void kill_fasync(struct fasync_struct **fp, int sig, int band);
int f_setown(struct file *filp, int who, int force);
void __f_setown(struct file *filp, struct pid *pid, enum pid_type type, int force);
void f_delown(struct file *filp);
pid_t f_getown(struct file *filp);
void send_sigio(struct fown_struct *fown, int fd, int band);
int send_sigurg(struct fown_struct *fown);
long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg);

// ---- Generic file ioctls (fs/ioctl.cpp) ----
#define FIBMAP 1
#define FIGETBSZ 2
#define FIONREAD 0x541B
#define FIONBIO 0x5421
#define FIONCLEX 0x5450
#define FIOCLEX 0x5451
#define FIOASYNC 0x5452
#define FIOQSIZE 0x545E
#define FIFREEZE 0xC0045877
#define FITHAW 0xC0045878
#define FS_IOC_FIEMAP 0xC020660B
#define FICLONE 0x40049409
#define FICLONERANGE 0x4020940D
#define FIDEDUPERANGE 0xC0189436
#define FS_IOC_GETFLAGS 0x80046601
#define FS_IOC_SETFLAGS 0x40046602
#define FS_IOC_FSGETXATTR 0x801C581F
#define FS_IOC_FSSETXATTR 0x401C5820
#define FS_IOC_RESVSP 0x40305828
#define FS_IOC_RESVSP64 0x4030582A
#define FS_IOC_UNRESVSP 0x40305829
#define FS_IOC_UNRESVSP64 0x4030582B
#define FS_IOC_ZERO_RANGE 0x40305839
long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
