// Packet sets as a device might send them (any order, gaps, repeats, wrong totals and CRCs):
// reassembly either fails or yields exactly packets 1..total in order, each with a good CRC.
// A second mode splits the input and reassembles a shuffled copy, which must give it back.

#include "wire/barframing.h"
#include "fuzzcommon.h"
#include "wire/largepackethandler.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <map>

using namespace zmd::bar;
using Packet = LargePacketHandler::PacketInfo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool()) {
        const std::string rest = in.ConsumeRemainingBytesAsString();
        const QByteArray payload(rest.data(), qsizetype(rest.size()));
        QList<Packet> packets = LargePacketHandler::splitPayload(payload, 42);
        FUZZ_CHECK(packets.size() == (payload.size() + 511) / 512);
        if (packets.isEmpty())
            return 0;
        // Deterministic shuffle driven by the payload.
        for (qsizetype i = packets.size() - 1; i > 0; --i)
            packets.swapItemsAt(i, qsizetype(static_cast<unsigned char>(payload.at(i % payload.size()))) % (i + 1));
        FUZZ_CHECK(LargePacketHandler::reassembleMessage(packets) == payload);
        return 0;
    }

    const int count = in.ConsumeIntegralInRange<int>(0, 12);
    const int total = in.ConsumeIntegralInRange<int>(-2, 14);
    const quint32 seqSet = in.ConsumeIntegral<quint32>();
    const quint32 crcSet = in.ConsumeIntegral<quint32>();
    QList<Packet> packets;
    for (int i = 0; i < count && in.remaining_bytes() > 0; ++i) {
        Packet p;
        p.idx = in.ConsumeIntegralInRange<int>(-1, 15);
        p.total = in.ConsumeIntegralInRange<int>(0, 20) == 0 ? in.ConsumeIntegral<int>() : total;
        p.seq_set = seqSet;
        p.crc_set = crcSet;
        const std::string bytes = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 600));
        p.data = QByteArray(bytes.data(), qsizetype(bytes.size()));
        p.crc = in.ConsumeBool() ? LargePacketHandler::calculateCRC32(p.data) : in.ConsumeIntegral<quint32>();
        packets.append(p);
    }
    const QByteArray payload = LargePacketHandler::reassembleMessage(packets);
    if (payload.isEmpty())
        return 0;

    // Oracle: the first packet of each index 1..total, in index order.
    std::map<int, const Packet *> firstOf;
    for (const Packet &p : packets)
        firstOf.emplace(p.idx, &p);
    QByteArray expected;
    const int setTotal = packets.first().total;
    for (int i = 1; i <= setTotal; ++i) {
        FUZZ_CHECK(firstOf.count(i) == 1);
        FUZZ_CHECK(LargePacketHandler::calculateCRC32(firstOf[i]->data) == firstOf[i]->crc);
        expected += firstOf[i]->data;
    }
    FUZZ_CHECK(payload == expected);
    FUZZ_CHECK(LargePacketHandler::validateMessageCRC(payload, LargePacketHandler::calculateCRC32(payload)));
    (void)unpackMap(payload.constData(), std::size_t(payload.size()), true);
    return 0;
}
