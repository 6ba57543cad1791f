// Command-line option helpers: word splitting with quotes, integer lists
// with ranges, memory sizes with binary suffixes, option-word lists and
// argument vectors for user-mode helpers.
#include <norix/cmdline.h>
#include <norix/ctype.h>
#include <norix/kernel.h>
#include <norix/kstrtox.h>
#include <norix/slab.h>
#include <norix/string.h>

char *next_arg(char *args, char **param, char **val)
{
    unsigned int i, equals = 0;
    bool in_quote = false, quoted = false;

    if (*args == '"') {
        args++;
        in_quote = true;
        quoted = true;
    }

    for (i = 0; args[i]; i++) {
        if (isspace(args[i]) && !in_quote)
            break;
        // An '=' in the first position is part of the name.
        if (equals == 0 && args[i] == '=')
            equals = i;
        if (args[i] == '"')
            in_quote = !in_quote;
    }

    *param = args;
    if (!equals) {
        *val = nullptr;
    } else {
        args[equals] = '\0';
        *val = args + equals + 1;
        if (**val == '"') {
            (*val)++;
            if (args[i - 1] == '"')
                args[i - 1] = '\0';
        }
    }
    if (quoted && i > 0 && args[i - 1] == '"')
        args[i - 1] = '\0';

    if (args[i]) {
        args[i] = '\0';
        args += i + 1;
    } else {
        args += i;
    }
    return skip_spaces(args);
}

int get_option(char **str, int *pint)
{
    char *cur = *str;
    int value;

    if (!cur || !*cur)
        return 0;
    if (*cur == '-')
        value = (int)-simple_strtoull(++cur, str, 0);
    else
        value = (int)simple_strtoull(cur, str, 0);
    if (pint)
        *pint = value;
    if (cur == *str)
        return 0;
    if (**str == ',') {
        (*str)++;
        return 2;
    }
    if (**str == '-')
        return 3;
    return 1;
}

// Fills the range "a-b" whose a is already in *pint: stores a .. b-1 into at
// most n slots from pint on and returns b - a. The caller reads b itself.
static int get_range(char **str, int *pint, int n)
{
    (*str)++;
    int upper = (int)simple_strtol(*str, nullptr, 0);
    int width = upper - *pint;
    for (int x = *pint; n && x < upper; x++, n--)
        *pint++ = x;
    return width;
}

char *get_options(const char *str, int nints, int *ints)
{
    bool count_only = nints == 0;
    char *cur = const_cast<char *>(str);
    int i = 1;

    while (i < nints || count_only) {
        int *pint = count_only ? ints : ints + i;
        int res = get_option(&cur, pint);
        if (res == 0)
            break;
        if (res == 3) {
            int room = count_only ? 0 : nints - i;
            int width = get_range(&cur, pint, room);
            if (width < 0)
                break;
            // The next round reads the upper end of the range.
            i += width - 1;
        }
        i++;
        if (res == 1)
            break;
    }
    // A range wider than the room left is cut short; the count must not
    // claim slots that were never written.
    if (!count_only && i > nints)
        i = nints;
    ints[0] = i - 1;
    return cur;
}

unsigned long long memparse(const char *ptr, char **retptr)
{
    char *endptr;
    unsigned long long ret = simple_strtoull(ptr, &endptr, 0);
    unsigned int shift = 0;

    switch (*endptr) {
    case 'E': case 'e': shift = 60; break;
    case 'P': case 'p': shift = 50; break;
    case 'T': case 't': shift = 40; break;
    case 'G': case 'g': shift = 30; break;
    case 'M': case 'm': shift = 20; break;
    case 'K': case 'k': shift = 10; break;
    default: break;
    }
    if (shift) {
        ret <<= shift;
        endptr++;
    }
    if (retptr)
        *retptr = endptr;
    return ret;
}

bool parse_option_str(const char *str, const char *option)
{
    size_t len = strlen(option);

    while (*str) {
        if (!strncmp(str, option, len)) {
            str += len;
            if (!*str || *str == ',')
                return true;
        }
        while (*str && *str != ',')
            str++;
        if (*str == ',')
            str++;
    }
    return false;
}

static int count_argc(const char *str)
{
    int count = 0;
    bool was_space = true;

    for (; *str; str++) {
        if (isspace(*str)) {
            was_space = true;
        } else if (was_space) {
            was_space = false;
            count++;
        }
    }
    return count;
}

// Longest string argv_split copies: the largest kmalloc block less its NUL.
static constexpr size_t ARGV_SPLIT_MAX = (1u << 24) - 1;

char **argv_split(gfp_t gfp, const char *str, int *argcp)
{
    size_t len = strnlen(str, ARGV_SPLIT_MAX);
    char *copy = static_cast<char *>(kmalloc(len + 1, gfp));
    if (!copy)
        return nullptr;
    memcpy(copy, str, len);
    copy[len] = '\0';

    int argc = count_argc(copy);
    char **argv = static_cast<char **>(kmalloc_array(argc + 2, sizeof(*argv), gfp));
    if (!argv) {
        kfree(copy);
        return nullptr;
    }

    // Slot 0 keeps the copy for argv_free; callers see the vector from slot 1.
    argv[0] = copy;
    char **out = argv + 1;
    bool was_space = true;
    for (char *p = copy; *p; p++) {
        if (isspace(*p)) {
            was_space = true;
            *p = '\0';
        } else if (was_space) {
            was_space = false;
            *out++ = p;
        }
    }
    *out = nullptr;

    if (argcp)
        *argcp = argc;
    return argv + 1;
}

void argv_free(char **argv)
{
    argv--;
    kfree(argv[0]);
    kfree(argv);
}
