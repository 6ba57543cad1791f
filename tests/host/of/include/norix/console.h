#pragma once
// Test stand-in: the console record as the console core defines it.
#include <norix/types.h>

struct tty_driver;
struct console {
    char name[16];
    void (*write)(struct console *, const char *, unsigned);
    int (*read)(struct console *, char *, unsigned);
    struct tty_driver *(*device)(struct console *, int *);
    void (*unblank)(void);
    int (*setup)(struct console *, char *);
    int (*exit)(struct console *);
    int (*match)(struct console *, char *name, int idx, char *options);
    short flags;
    short index;
    int cflag;
    unsigned int ispeed;
    unsigned int ospeed;
    u64 seq;
    unsigned long dropped;
    void *data;
};

#define CON_PRINTBUFFER 1
#define CON_CONSDEV 2
#define CON_ENABLED 4
#define CON_BOOT 8
#define CON_ANYTIME 16

void register_console(struct console *newcon);
int unregister_console(struct console *con);
