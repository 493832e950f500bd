// Bar codecs on a 16 KiB settings document: encoding and framing as packets, decoding, split and
// reassembly, and the CRC-32 of the product against the byte-wise table and zlib's crc32.

#include "wire/barframing.h"
#include "wire/largepackethandler.h"

#include <QJsonArray>
#include <QLoggingCategory>
#include <QRandomGenerator>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>

using namespace zmd::bar;
using Packet = LargePacketHandler::PacketInfo;

namespace {

// About 16 KiB of MessagePack: the usual sections plus a certificate and many sensor entries.
QJsonObject settingsDocument()
{
    QJsonObject info{{"sku", "SB-4000"}, {"ser", "SB4K00012345"}, {"fw", "1.11.3"}, {"sha", "00a1b2c3"},
                     {"hw", "C"}, {"bom", "r7"}, {"dc", "2026-01"}, {"zada", "x"}, {"mach", 4}};
    QJsonObject network{{"enabled", true}, {"dhcp", false}, {"ip", "10.20.30.40"}, {"nm", "255.255.255.0"},
                        {"gw", "10.20.30.1"}, {"hostname", "meeting-room-7"}, {"auth_mode", "peap"},
                        {"auth_identity", "room7@example.org"},
                        {"auth_root_cert", QString(9000, QLatin1Char('M'))}};
    QJsonArray mic;
    for (int i = 0; i < 27; ++i)
        mic.append(0.125 * i - 1.3);
    QJsonObject sensors;
    for (int i = 0; i < 200; ++i)
        sensors.insert(QStringLiteral("zone_%1").arg(i), QJsonObject{{"pir", i % 2 == 0}, {"amb", i * 13}, {"g", i * 0.01}});
    return QJsonObject{{"device", QJsonObject{{"info", info}}}, {"network", network},
                       {"audio", QJsonObject{{"an_in_r", -3}, {"an_in_g", 1.25}}}, {"mic", QJsonObject{{"mic", mic}}},
                       {"time", QJsonObject{{"ntp", true}, {"svr", "pool.example.org"}, {"tz", "Europe/Oslo"}}},
                       {"sensor", sensors}};
}

// Function-local static, so the document is built once, on the first call, and no benchmark times
// its construction.
const QJsonObject &doc()
{
    static const QJsonObject d = settingsDocument();
    return d;
}

const QByteArray &payload()
{
    // The encoded bytes of the same document, built once. Every benchmark that handles the
    // document reports its throughput against this size, including those that also frame or split
    // it.
    static const QByteArray p = packJsonObject(doc());
    return p;
}

QByteArray randomBytes(qsizetype n)
{
    QByteArray b(n, '\0');
    // The seed is fixed, so each call with the same length returns the same bytes. The product,
    // table and zlib CRC runs of one length therefore hash identical data.
    QRandomGenerator gen(1234);
    for (qsizetype i = 0; i < n; ++i)
        b[i] = char(gen.generate() & 0xFF);
    return b;
}

void BM_EncodeAndFrame(benchmark::State &state)
{
    // What a multi-packet SET does before the first write: encode, split, one frame per packet.
    for (auto _ : state) {
        // splitMessage takes the JSON document rather than the payload, so the encoding is part of
        // the timed work.
        const QList<Packet> packets = LargePacketHandler::splitMessage(doc());
        std::size_t bytes = 0;
        for (const Packet &p : packets)
            bytes += encodeFrame(LargePacketHandler::packetToJson(p, "set", "1.1.0", 99)).size();
        benchmark::DoNotOptimize(bytes);
    }
    // Counts payload bytes, not frame bytes, so framing overhead does not raise the reported rate.
    state.SetBytesProcessed(state.iterations() * payload().size());
    state.counters["payload_bytes"] = double(payload().size());
}
BENCHMARK(BM_EncodeAndFrame);

void BM_Encode(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(packJsonObject(doc()));
    state.SetBytesProcessed(state.iterations() * payload().size());
}
BENCHMARK(BM_Encode);

void BM_Decode(benchmark::State &state)
{
    // Calling payload() here builds the static before the timed loop starts.
    const QByteArray &p = payload();
    for (auto _ : state)
        benchmark::DoNotOptimize(unpackMap(p.constData(), std::size_t(p.size()), false));
    state.SetBytesProcessed(state.iterations() * p.size());
}
BENCHMARK(BM_Decode);

void BM_DecodePacketFrames(benchmark::State &state)
{
    // The receiving side of a multi-packet GET: decode each frame, read it as a packet.
    QList<QByteArray> frames;
    // Frames are built once, outside the timed loop. The split uses the same argument, 7, as
    // BM_Split and BM_Reassemble, so all three work on the same packets.
    for (const Packet &p : LargePacketHandler::splitPayload(payload(), 7)) {
        const auto f = encodeFrame(LargePacketHandler::packetToJson(p, "resp", "1.1.0", 99));
        // encodeFrame's result is copied into a QByteArray because that is what decodeReply is
        // given below.
        QByteArray reply(reinterpret_cast<const char *>(f.data()), qsizetype(f.size()));
        // Byte 0 is overwritten with kReplyReportId, so decodeReply sees the reply report id
        // rather than the one encodeFrame wrote.
        reply[0] = char(kReplyReportId);
        frames.append(reply);
    }
    for (auto _ : state) {
        // A fresh list each iteration, so the appends and their allocations are inside the
        // measurement.
        QList<Packet> packets;
        for (const QByteArray &f : frames)
            packets.append(LargePacketHandler::packetFromJson(decodeReply(f).object));
        benchmark::DoNotOptimize(packets);
    }
    state.SetBytesProcessed(state.iterations() * payload().size());
    // Reports how many packets the payload was split into.
    state.counters["frames"] = double(frames.size());
}
BENCHMARK(BM_DecodePacketFrames);

void BM_Split(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(LargePacketHandler::splitPayload(payload(), 7));
    state.SetBytesProcessed(state.iterations() * payload().size());
}
BENCHMARK(BM_Split);

void BM_Reassemble(benchmark::State &state)
{
    QList<Packet> packets = LargePacketHandler::splitPayload(payload(), 7);
    // Reassembly is timed on the packets in reverse order, so their order in the list gives it no
    // help.
    std::reverse(packets.begin(), packets.end());
    for (auto _ : state)
        benchmark::DoNotOptimize(LargePacketHandler::reassembleMessage(packets));
    state.SetBytesProcessed(state.iterations() * payload().size());
}
BENCHMARK(BM_Reassemble);

void BM_CRC32_Product(benchmark::State &state)
{
    // state.range(0) is 512 or 16384, from the Arg calls on the registration.
    const QByteArray data = randomBytes(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(LargePacketHandler::calculateCRC32(data));
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_CRC32_Product)->Arg(512)->Arg(16 * 1024);

void BM_CRC32_Table(benchmark::State &state)
{
    const QByteArray data = randomBytes(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(LargePacketHandler::calculateCRC32Table(data.constData(), data.size()));
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_CRC32_Table)->Arg(512)->Arg(16 * 1024);

void BM_CRC32_Zlib(benchmark::State &state)
{
    const QByteArray data = randomBytes(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32_z(0, reinterpret_cast<const Bytef *>(data.constData()), z_size_t(data.size())));
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_CRC32_Zlib)->Arg(512)->Arg(16 * 1024);

// Both CRCs timed in the same iterations on the same 16 KiB, so the ratio does not depend on
// what else the machine did between two benchmarks.
void BM_CRC32_TableOverZlibRatio(benchmark::State &state)
{
    using Clock = std::chrono::steady_clock;
    const QByteArray data = randomBytes(16 * 1024);
    // Each iteration hashes 64 × 16 KiB = 1 MiB with each method.
    constexpr int kRounds = 64;
    double tableNs = 0, zlibNs = 0;
    for (auto _ : state) {
        // The loops are timed by hand because the framework's timer would cover both of them as
        // one span.
        auto t0 = Clock::now();
        for (int i = 0; i < kRounds; ++i)
            benchmark::DoNotOptimize(LargePacketHandler::calculateCRC32Table(data.constData(), data.size()));
        auto t1 = Clock::now();
        for (int i = 0; i < kRounds; ++i)
            benchmark::DoNotOptimize(crc32_z(0, reinterpret_cast<const Bytef *>(data.constData()), z_size_t(data.size())));
        auto t2 = Clock::now();
        tableNs += double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
        zlibNs += double(std::chrono::duration_cast<std::chrono::nanoseconds>(t2 - t1).count());
    }
    // Total bytes hashed by each method. For example, 100 iterations give 100 × 64 × 16384 =
    // 104,857,600 bytes.
    const double bytes = double(state.iterations()) * kRounds * double(data.size());
    // One byte per nanosecond is 1e9 B/s, which is 1000 MB/s, hence the factor 1e3. For example,
    // 104,857,600 bytes in 20,000,000 ns gives about 5243 MB/s.
    state.counters["table_MBps"] = bytes / tableNs * 1e3;
    state.counters["zlib_MBps"] = bytes / zlibNs * 1e3;
    // A value above 1 means zlib was faster. For example, 40 ms for the table and 10 ms for zlib
    // give 4.
    state.counters["zlib_speedup"] = tableNs / zlibNs;
}
BENCHMARK(BM_CRC32_TableOverZlibRatio);

} // namespace

int main(int argc, char **argv)
{
    // Debug lines would measure the logger, not the codecs.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    benchmark::Initialize(&argc, argv);
    // Unknown command-line arguments end the run with exit code 1 instead of being ignored.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
