#include "door/door.hpp"
#include "module/convert.hpp"
#include "module/registry.hpp"

namespace lumo {

using namespace nb::literals;

void register_door(nb::module_ &m) {
    // Each default is converted to its own Python list when the function is made, so the two
    // functions never share one mutable default object.
    m.def(
        "lookback_block",
        [](const MatrixArg &block, std::int32_t lookback_size, bool aggregate_mean, bool weighting_linear,
           const IntListArg &segment_ids) {
            const ConstMatrixView x = view_of(block);
            MatrixOut out(x.rows, x.cols);
            lookback_block(x, lookback_size, aggregate_mean, weighting_linear, segment_ids.values,
                           out.view());
            return out.to_numpy();
        },
        "block"_a, "lookback_size"_a = 20, "aggregate_mean"_a = false, "weighting_linear"_a = false,
        "segment_ids"_a = IntListArg{},
        "Apply sliding lookback window pool over a block of connection counts.");

    m.def(
        "ema_block",
        [](const MatrixArg &block, double alpha, const IntListArg &segment_ids) {
            const ConstMatrixView x = view_of(block);
            MatrixOut out(x.rows, x.cols);
            ema_block(x, segment_ids.values, alpha, out.view());
            return out.to_numpy();
        },
        "block"_a, "alpha"_a = 0.1, "segment_ids"_a = IntListArg{},
        "Apply Exponential Moving Average (EMA) smoothing over a block of connection counts.");
}

} // namespace lumo
