// Cost of the per-interface catalog rules that run on every hot-plug event.
#include "zorvimd/common.h"
#include "zorvimd/devicecatalog.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <benchmark/benchmark.h>

static void BM_DeviceIdParse(benchmark::State &state)
{
    // Text in the vid:pid-location form that DeviceId is built from.
    const QString text = QStringLiteral("3f5b:4068-1a2b3c4d_2.1");
    for (auto _ : state)
        benchmark::DoNotOptimize(DeviceId(text));
}
BENCHMARK(BM_DeviceIdParse);

static void BM_DisplayName(benchmark::State &state)
{
    // Turned off before the catalog loads, so info lines from loading and lookup are not timed.
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false"));
    // Loaded once, outside the timed loop; only the displayName lookup is measured.
    const DeviceCatalog catalog = DeviceCatalog::loadBuiltIn();
    for (auto _ : state)
        benchmark::DoNotOptimize(catalog.displayName(QStringLiteral("3f5b"), QStringLiteral("40ff"),
                                                     QStringLiteral("ZORVI Lumo K9 Camera")));
}
BENCHMARK(BM_DisplayName);

BENCHMARK_MAIN();
