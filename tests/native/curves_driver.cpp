// Exposes the native-only pieces of the curve code (basis columns, Gram-Schmidt QR, the quadrature
// rule, the small dense solvers) to the Python tests. Reads one request per line on stdin and answers each
// with one JSON line:
//   basis <d> <t...>          orthopoly_basis, orthopoly_to_monomial and vandermonde for (t, d)
//   qr <rows> <cols> <x...>   gram_schmidt_qr of the matrix given row by row
//   rule                      gauss_legendre_rule
//   inverse <q> <x...>        cholesky_inverse of the q x q matrix given row by row: {"ok", "M"}
//   pinv <q> <x...>           symmetric_pinv of it: {"ok", "M"}
//   eigen <q> <x...>          jacobi_eigen of it: {"ok", "sweeps", "lambda", "V"}
// A native exception is answered as {"error": message}.
#include "numerics/small_dense.hpp"
#include "trajectory/curve_distance.hpp"
#include "trajectory/poly_basis.hpp"

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

namespace {

void print_values(const double *values, std::size_t count) {
    std::printf("[");
    for (std::size_t i = 0; i < count; ++i)
        std::printf(i ? ", %.17g" : "%.17g", values[i]);
    std::printf("]");
}

void print_vec(const arma::vec &v) { print_values(v.memptr(), v.n_elem); }

void print_mat(const arma::mat &m) {
    std::printf("[");
    for (arma::uword i = 0; i < m.n_rows; ++i) {
        std::printf(i ? ", " : "");
        print_vec(m.row(i).t());
    }
    std::printf("]");
}

void answer_basis(std::istringstream &in) {
    int d = 0;
    in >> d;
    std::vector<double> values;
    for (double x; in >> x;)
        values.push_back(x);
    const arma::vec t(values);
    const lumo::OrthopolyBasis orth = lumo::orthopoly_basis(t, d);
    std::printf("{\"P\": ");
    print_mat(orth.P);
    std::printf(", \"alpha\": ");
    print_vec(orth.alpha);
    std::printf(", \"norm2\": ");
    print_vec(orth.norm2);
    std::printf(", \"T\": ");
    print_mat(lumo::orthopoly_to_monomial(d, orth.alpha, orth.norm2));
    std::printf(", \"V\": ");
    print_mat(lumo::vandermonde(t, d));
    std::printf("}\n");
}

void answer_qr(std::istringstream &in) {
    arma::uword rows = 0, cols = 0;
    in >> rows >> cols;
    arma::mat X(rows, cols);
    for (arma::uword i = 0; i < rows; ++i)
        for (arma::uword j = 0; j < cols; ++j)
            in >> X(i, j);
    const lumo::GramSchmidtQR qr = lumo::gram_schmidt_qr(X);
    std::printf("{\"ok\": %s, \"Q\": ", qr.ok ? "true" : "false");
    print_mat(qr.Q);
    std::printf(", \"R\": ");
    print_mat(qr.R);
    std::printf("}\n");
}

arma::mat read_square(std::istringstream &in) {
    arma::uword q = 0;
    in >> q;
    arma::mat A(q, q);
    for (arma::uword i = 0; i < q; ++i)
        for (arma::uword j = 0; j < q; ++j)
            in >> A(i, j);
    return A;
}

void answer_dense(const std::string &request, std::istringstream &in) {
    const arma::mat A = read_square(in);
    arma::mat M, V;
    arma::vec lambda;
    const int sweeps = request == "eigen" ? lumo::jacobi_eigen(A, lambda, V) : 0;
    const bool ok = request == "inverse" ? lumo::cholesky_inverse(A, M)
                    : request == "pinv"  ? lumo::symmetric_pinv(A, M)
                                         : sweeps > 0;
    std::printf("{\"ok\": %s", ok ? "true" : "false");
    if (ok && request == "eigen") {
        std::printf(", \"sweeps\": %d, \"lambda\": ", sweeps);
        print_vec(lambda);
        std::printf(", \"V\": ");
        print_mat(V);
    } else if (ok) {
        std::printf(", \"M\": ");
        print_mat(M);
    }
    std::printf("}\n");
}

void answer_rule() {
    const lumo::QuadratureRule &rule = lumo::gauss_legendre_rule();
    std::printf("{\"nodes\": ");
    print_values(rule.nodes.data(), rule.nodes.size());
    std::printf(", \"weights\": ");
    print_values(rule.weights.data(), rule.weights.size());
    std::printf(", \"shared\": %s}\n", &rule == &lumo::gauss_legendre_rule() ? "true" : "false");
}

} // namespace

int main() {
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream in(line);
        std::string request;
        in >> request;
        try {
            if (request == "basis")
                answer_basis(in);
            else if (request == "qr")
                answer_qr(in);
            else if (request == "rule")
                answer_rule();
            else if (request == "inverse" || request == "pinv" || request == "eigen")
                answer_dense(request, in);
            else
                std::printf("{\"error\": \"unknown request\"}\n");
        } catch (const std::exception &e) {
            std::printf("{\"error\": \"%s\"}\n", e.what());
        }
    }
    return 0;
}
