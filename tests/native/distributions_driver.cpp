// Reads requests from stdin, one per line, and prints one result per line with 17 significant digits:
//   q p df     -> t_quantile(p, df)
//   i a b x    -> incomplete_beta(a, b, x)
// It lets the tests reach the distribution functions at arguments no Python function passes them.
#include "modeling/distributions.hpp"

#include <cstdio>

int main() {
    char kind;
    while (std::scanf(" %c", &kind) == 1) {
        double a, b, x;
        if (kind == 'q' && std::scanf("%lf %lf", &a, &b) == 2)
            std::printf("%.17g\n", lumo::t_quantile(a, b));
        else if (kind == 'i' && std::scanf("%lf %lf %lf", &a, &b, &x) == 3)
            std::printf("%.17g\n", lumo::incomplete_beta(a, b, x));
        else
            return 2;
    }
    return 0;
}
