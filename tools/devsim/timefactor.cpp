/*
 * Reads ZVX_TIME_FACTOR once per process and scales millisecond waits by it.
 */
#include "timefactor.h"

#include <QString>
#include <QtGlobal>

#include <climits>
#include <cmath>

namespace devsim {

double timeFactor()
{
    static const double factor = [] {
        bool ok = false;
        const double f = qEnvironmentVariable("ZVX_TIME_FACTOR").toDouble(&ok);
        // An unparsable, non-positive or non-finite value falls back to 1.
        return (ok && f > 0.0 && std::isfinite(f)) ? f : 1.0;
    }();
    return factor;
}

int scaledMs(int ms)
{
    if (ms <= 0)
        return ms;
    // With factor 0.01, 40 ms rounds to 0 and is raised to 1, so a positive wait never becomes
    // zero; non-positive input is returned unchanged.
    const double scaled = std::round(ms * timeFactor());
    return scaled < 1.0 ? 1 : static_cast<int>(qMin(scaled, double(INT_MAX)));
}

} // namespace devsim
