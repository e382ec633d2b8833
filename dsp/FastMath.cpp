/*
 * Builds the table that log2v and logV read.
 */
#include "FastMath.hpp"

#include <cmath>

namespace kelvora::fastmath {

namespace {
LogTable makeLogTable() noexcept
{
    LogTable t;
    for (int i = 0; i < 128; ++i) {
        const double centre = 1.0 + (i + 0.5) / 128.0;
        t.reciprocal[i] = 1.0 / centre;
        // Uses the rounded reciprocal, not centre, so the offset matches the factor actually
        // multiplied.
        t.negLogReciprocal[i] = -std::log(t.reciprocal[i]);
    }
    return t;
}
} // namespace

const LogTable kLogTable = makeLogTable();

} // namespace kelvora::fastmath
