#pragma once
// Small parsers shared by command-line option handlers: one word off a
// command line, integers and integer lists, memory sizes, option lists, and
// splitting a string into an argument vector (lib/cmdline.cpp).
#include <norix/types.h>
#include <norix/compiler.h>

// Cuts one word off `args` in place; `*param` gets the name, `*val` the value
// after the first '=' (null without one). Returns the rest of the line.
char *next_arg(char *args, char **param, char **val);

// Reads one integer and advances *str. Returns 0 for no integer, 1 for an
// integer ending the list, 2 for one followed by a comma (consumed), 3 for
// one followed by '-' (a range; the '-' is not consumed).
int get_option(char **str, int *pint);
// Reads "a,b,c-d,..." into ints[1..]; ints[0] receives the count. `nints` is
// the array size including slot 0; 0 only counts.
char *get_options(const char *str, int nints, int *ints);
unsigned long long memparse(const char *ptr, char **retptr);
bool parse_option_str(const char *str, const char *option);

char **argv_split(gfp_t gfp, const char *str, int *argcp);
void argv_free(char **argv);
