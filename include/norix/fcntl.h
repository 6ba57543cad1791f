#pragma once
// Open flags and the openat2 request, as this ARM system's user ABI has them.
#include <norix/types.h>

#include <uapi/asm-generic/fcntl.h>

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
