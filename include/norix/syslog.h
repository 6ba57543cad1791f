#pragma once
// The actions of syslog(2) and /proc/kmsg, and where a request comes from.
enum {
    SYSLOG_ACTION_CLOSE = 0,
    SYSLOG_ACTION_OPEN = 1,
    SYSLOG_ACTION_READ = 2,
    SYSLOG_ACTION_READ_ALL = 3,
    SYSLOG_ACTION_READ_CLEAR = 4,
    SYSLOG_ACTION_CLEAR = 5,
    SYSLOG_ACTION_CONSOLE_OFF = 6,
    SYSLOG_ACTION_CONSOLE_ON = 7,
    SYSLOG_ACTION_CONSOLE_LEVEL = 8,
    SYSLOG_ACTION_SIZE_UNREAD = 9,
    SYSLOG_ACTION_SIZE_BUFFER = 10,
};

enum {
    SYSLOG_FROM_READER = 0,
    SYSLOG_FROM_PROC = 1,
};

int do_syslog(int type, char *buf, int len, int source);
int check_syslog_permissions(int type, int source);
extern int dmesg_restrict;
