// Glob patterns: '*', '?', [classes] with ranges and '!', and backslash
// escapes. Only the latest '*' is remembered for backtracking, which is
// enough because a later '*' can match anything an earlier one could.
#include <norix/glob.h>

bool glob_match(const char *pat, const char *str)
{
    const char *back_pat = nullptr, *back_str = nullptr;

    for (;;) {
        unsigned char c = *str++;
        unsigned char d = *pat++;

        switch (d) {
        case '?':
            if (c == '\0')
                return false;
            break;
        case '*':
            if (*pat == '\0')
                return true;
            // Try a zero-length match first.
            back_pat = pat;
            back_str = --str;
            break;
        case '[': {
            bool match = false, inverted = (*pat == '!');
            const char *cls = pat + inverted;
            unsigned char a = *cls++;

            // A ']' right after the '[' (or '!') is a member.
            do {
                unsigned char b = a;
                if (a == '\0')
                    goto literal;   // no closing ']': the '[' is literal
                if (cls[0] == '-' && cls[1] != ']') {
                    b = cls[1];
                    if (b == '\0')
                        goto literal;
                    cls += 2;
                }
                match |= (a <= c && c <= b);
            } while ((a = *cls++) != ']');

            // A class needs a character: even a negated one never matches
            // the end of the string.
            if (c == '\0' || match == inverted)
                goto backtrack;
            pat = cls;
            break;
        }
        case '\\':
            d = *pat++;
            fallthrough;
        default:
        literal:
            if (c == d) {
                if (d == '\0')
                    return true;
                break;
            }
        backtrack:
            if (c == '\0' || !back_pat)
                return false;
            pat = back_pat;
            str = ++back_str;
            break;
        }
    }
}
