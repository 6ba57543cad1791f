#pragma once
// Walk flags and the open request that the open calls hand to the walk.
#include <norix/types.h>

// Walk flags.
#define LOOKUP_FOLLOW 0x0001
#define LOOKUP_DIRECTORY 0x0002
// Intent of the last component.
#define LOOKUP_OPEN 0x0100
#define LOOKUP_CREATE 0x0200
#define LOOKUP_EXCL 0x0400
// Scoping (openat2's RESOLVE_* bits).
#define LOOKUP_NO_SYMLINKS 0x010000
#define LOOKUP_NO_MAGICLINKS 0x020000
#define LOOKUP_NO_XDEV 0x040000
#define LOOKUP_BENEATH 0x080000
#define LOOKUP_IN_ROOT 0x100000
#define LOOKUP_CACHED 0x200000

// Permission requests.
#define MAY_EXEC 0x1
#define MAY_WRITE 0x2
#define MAY_READ 0x4
#define MAY_APPEND 0x8

// A validated open request.
struct open_flags {
    int open_flag;
    umode_t mode;
    int acc_mode;
    int intent;
    int lookup_flags;
};

struct filename;
struct file;
struct path;
struct file *do_filp_open(int dfd, struct filename *pathname, const struct open_flags *op);
struct file *do_file_open_root(const struct path *root, const char *name, const struct open_flags *op);
