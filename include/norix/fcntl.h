#pragma once
// Open flags and the openat2 request, as this ARM system's user ABI has them.
#include <norix/types.h>

#define O_ACCMODE 00000003
#define O_RDONLY 00000000
#define O_WRONLY 00000001
#define O_RDWR 00000002
#define O_CREAT 0x40
#define O_EXCL 0x80
#define O_NOCTTY 0x100
#define O_TRUNC 0x200
#define O_APPEND 0x400
#define O_NONBLOCK 0x800
#define O_NDELAY O_NONBLOCK
#define O_DSYNC 0x1000
#define FASYNC 0x2000
#define O_DIRECTORY 0x4000
#define O_NOFOLLOW 0x8000
#define O_DIRECT 0x10000
#define O_LARGEFILE 0x20000
#define O_NOATIME 0x40000
#define O_CLOEXEC 0x80000
#define __O_SYNC 0x100000
#define O_SYNC (__O_SYNC | O_DSYNC)
#define O_PATH 0x200000
#define __O_TMPFILE 0x400000
#define O_TMPFILE (__O_TMPFILE | O_DIRECTORY)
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

#define AT_FDCWD (-100)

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
