// Best rational approximation by continued fractions, with a final
// semi-convergent when the next convergent would break a limit.
#include <norix/rational.h>
#include <norix/kernel.h>

void rational_best_approximation(unsigned long given_numerator, unsigned long given_denominator,
                                 unsigned long max_numerator, unsigned long max_denominator,
                                 unsigned long *best_numerator, unsigned long *best_denominator)
{
    // n0/d0 is the older convergent, n1/d1 the newer one.
    unsigned long n = given_numerator, d = given_denominator;
    unsigned long n0 = 0, d0 = 1, n1 = 1, d1 = 0;

    while (d) {
        unsigned long dp = d, a, n2, d2;

        a = n / d;
        d = n % d;
        n = dp;

        n2 = n0 + a * n1;
        d2 = d0 + a * d1;
        if (n2 > max_numerator || d2 > max_denominator) {
            unsigned long t = ULONG_MAX;

            if (d1)
                t = (max_denominator - d0) / d1;
            if (n1)
                t = min(t, (max_numerator - n0) / n1);
            // The semi-convergent is better than the newer convergent when
            // its multiplier is more than half the term (or exactly half
            // and the remainders say so).
            if (!d1 || 2u * t > a || (2u * t == a && d0 * dp > d1 * d)) {
                n1 = n0 + t * n1;
                d1 = d0 + t * d1;
            }
            break;
        }
        n0 = n1;
        n1 = n2;
        d0 = d1;
        d1 = d2;
    }
    *best_numerator = n1;
    *best_denominator = d1;
}
