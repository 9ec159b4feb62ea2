// Reads requests from stdin, one per line, and prints one result per line as the 16 hexadecimal digits of
// its bit pattern (arguments are given the same way, so no value is ever rounded on the way):
//   exp X | log X | log1p X | lgamma X | erfc X | log_beta A B -> the module's own (numerics/elementary)
//   libm_exp X | libm_log X | libm_log1p X | libm_lgamma X | libm_erfc X -> the C library's, for comparison
// The tests and tools/numerics/accuracy_sweep.py reach the elementary functions through it.
#include "numerics/elementary.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double from_hex(const char *text, char **end) { return std::bit_cast<double>(std::strtoull(text, end, 16)); }

bool evaluate(const char *name, double x, double *result) {
    struct Function {
        const char *name;
        double (*f)(double);
    };
    static const Function functions[] = {
        {"exp", lumo::elementary::exp},
        {"log", lumo::elementary::log},
        {"log1p", lumo::elementary::log1p},
        {"lgamma", lumo::elementary::lgamma},
        {"erfc", lumo::elementary::erfc},
        {"libm_exp", [](double v) { return std::exp(v); }},
        {"libm_log", [](double v) { return std::log(v); }},
        {"libm_log1p", [](double v) { return std::log1p(v); }},
        {"libm_lgamma", [](double v) { return std::lgamma(v); }},
        {"libm_erfc", [](double v) { return std::erfc(v); }},
    };
    for (const Function &function : functions) {
        if (std::strcmp(name, function.name) == 0) {
            *result = function.f(x);
            return true;
        }
    }
    return false;
}

} // namespace

int main() {
    char line[256], name[32];
    while (std::fgets(line, sizeof line, stdin)) {
        int consumed = 0;
        if (std::sscanf(line, "%31s %n", name, &consumed) != 1)
            continue; // a blank line
        char *rest = line + consumed, *end = nullptr;
        const double x = from_hex(rest, &end);
        if (end == rest)
            return 2;
        double result = 0.0;
        if (std::strcmp(name, "log_beta") == 0) {
            char *second = end;
            const double y = from_hex(second, &end);
            if (end == second)
                return 2;
            result = lumo::elementary::log_beta(x, y);
        } else if (!evaluate(name, x, &result)) {
            return 2;
        }
        std::printf("%016llx\n", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(result)));
    }
    return 0;
}
