#pragma once
// What /dev/kmsg does with writes: always log them, never, or rate-limited
// (the default); the lock bit keeps a command-line choice against sysctl
// writes.
#include <norix/types.h>

enum devkmsg_log_masks {
    DEVKMSG_LOG_MASK_ON = 1,
    DEVKMSG_LOG_MASK_OFF = 2,
    DEVKMSG_LOG_MASK_LOCK = 4,
};
constexpr int DEVKMSG_LOG_MASK_DEFAULT = 0;
constexpr int DEVKMSG_STR_MAX_SIZE = 10;

extern int devkmsg_log;
extern char devkmsg_log_str[DEVKMSG_STR_MAX_SIZE];

// The policy a string names: the characters recognised, or -EINVAL.
int __control_devkmsg(const char *str);

struct printk_info;
struct dev_printk_info;
// The record header "PRI,SEQ,USEC,FLAG;" and the escaped body with its
// device lines.
size_t info_print_ext_header(char *buf, size_t size, const struct printk_info *info);
size_t msg_print_ext_body(char *buf, size_t size, const char *text, size_t text_len,
                          const struct dev_printk_info *dev_info);
