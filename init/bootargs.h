#pragma once
// What start-up keeps of the command line between its passes: the first
// program's vectors, the copies of the line and the panic armed by too many
// words for the first program.
#include <norix/init.h>

#define MAX_INIT_ARGS 32
#define MAX_INIT_ENVS 32

extern const char *argv_init[MAX_INIT_ARGS + 2];
extern const char *envp_init[MAX_INIT_ENVS + 2];
// "init" or "env" when the vector overflowed, and the word that did it.
extern const char *panic_later;
extern const char *panic_param;

extern char *static_command_line;
extern const char *execute_command;
extern const char *ramdisk_execute_command;

void setup_command_line(char *command_line);

// Handlers of the words no parameter claims, one per pass.
int do_early_param(char *param, char *val, const char *unused, void *arg);
int unknown_bootoption(char *param, char *val, const char *unused, void *arg);
int set_init_arg(char *param, char *val, const char *unused, void *arg);
int ignore_unknown_bootoption(char *param, char *val, const char *unused, void *arg);
