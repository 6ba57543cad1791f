// The first line of a "#!" script: interpreter path and optional argument.
#include <norix/binfmts.h>
#include <norix/errno.h>
#include <norix/string.h>

// Blanks are the space and the tab only.
static bool spacetab(char c) { return c == ' ' || c == '\t'; }

static char *next_non_spacetab(char *first, const char *last)
{
    for (; first <= last; first++)
        if (!spacetab(*first))
            return first;
    return nullptr;
}

static char *next_terminator(char *first, const char *last)
{
    for (; first <= last; first++)
        if (spacetab(*first) || !*first)
            return first;
    return nullptr;
}

int script_parse_line(char *buf, struct script_line *line)
{
    char *buf_end = buf + BINPRM_BUF_SIZE - 1;

    if (buf[0] != '#' || buf[1] != '!')
        return -ENOEXEC;
    // The buffer need not hold a newline: then the path must end inside it,
    // or the interpreter named would be a truncated one.
    char *i_end = static_cast<char *>(memchr(buf, '\n', BINPRM_BUF_SIZE));
    if (!i_end) {
        i_end = next_non_spacetab(buf + 2, buf_end);
        if (!i_end)
            return -ENOEXEC;
        i_end = next_terminator(i_end, buf_end);
        if (!i_end)
            return -ENOEXEC;
        i_end = buf_end;
    }
    while (spacetab(i_end[-1]))
        i_end--;

    char *i_name = next_non_spacetab(buf + 2, i_end);
    if (!i_name || i_name == i_end)
        return -ENOEXEC;
    char *i_arg = nullptr;
    char *i_sep = next_terminator(i_name, i_end);
    if (i_sep && *i_sep)
        i_arg = next_non_spacetab(i_sep, i_end);

    line->name = i_name;
    line->arg = i_arg;
    line->sep = i_sep;
    line->end = i_end;
    return 0;
}

void script_terminate_line(struct script_line *line)
{
    *line->end = '\0';
    if (line->arg)
        *line->sep = '\0';
}
