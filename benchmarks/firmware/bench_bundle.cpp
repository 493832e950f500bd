// Bundle extract + verify: throughput and peak resident memory. The image is streamed through
// libarchive and the hash, so the peak must not grow with the image size (compare the 16 MiB
// and 64 MiB runs' peak_rss_mib; ru_maxrss is the process's peak so far, and the runs go
// from small to large).

#include "firmware/pfafile.h"
#include "support/bundlebuilder.h"

#include <QLoggingCategory>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sys/resource.h>

namespace {
double peakRssMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

void BM_BundleExtractVerify(benchmark::State &state)
{
    QLoggingCategory::setFilterRules(QStringLiteral("fw_=false"));
    const qint64 size = state.range(0) << 20;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bench.pfa"));
    // The image's digest: the pattern block repeated, as the builder writes it.
    const QByteArray block = BundleBuilder::patternBlock();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (qint64 left = size; left > 0; left -= block.size())
        hash.addData(QByteArrayView(block.constData(), qMin<qint64>(left, block.size())));
    const QByteArray meta = "IMAGE=audio.img\n";
    BundleBuilder b;
    b.bigFile("audio.img", size).file("firmware_metadata", meta);
    b.file("FILES", hash.result().toHex() + " audio.img\n" + BundleBuilder::sha256(meta) + " firmware_metadata\n");
    if (!b.write(path)) {
        state.SkipWithError("cannot write the bundle");
        return;
    }
    for (auto _ : state) {
        zmd::fw::PfaFile pfa(path);
        if (!pfa.isValid()) {
            state.SkipWithError("bundle did not validate");
            return;
        }
        benchmark::DoNotOptimize(pfa.image());
    }
    state.SetBytesProcessed(state.iterations() * size);
    state.counters["peak_rss_mib"] = peakRssMiB();
}
BENCHMARK(BM_BundleExtractVerify)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
