// Packet messages from a bar: any decoded reply read as a packet, and a packet written back
// and read again keeps every field.

#include "wire/barframing.h"
#include "wire/barsettingsmessages.h"
#include "fuzzcommon.h"
#include "wire/largepackethandler.h"

using namespace zmd::bar;
using Packet = LargePacketHandler::PacketInfo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const DecodeResult r = decodeReply(bytesOf(data, size));
    // Replies that fail to decode are outside this test.
    if (!r.ok())
        return 0;
    const Packet p = LargePacketHandler::packetFromJson(r.object);
    const bool crcOk = LargePacketHandler::validatePacketCRC(p);
    // validatePacketCRC must agree with recomputing CRC-32 over the packet data and comparing it
    // with the stored crc.
    FUZZ_CHECK(crcOk == (LargePacketHandler::calculateCRC32(p.data) == p.crc));
    (void)redactPacketForLog(r.object);

    // The sequence number from the decoded reply is passed through readSeq into the rewritten
    // JSON.
    const QJsonObject json = LargePacketHandler::packetToJson(p, QStringLiteral("set"), QStringLiteral("1.1.0"),
                                                              readSeq(r.object.value(QLatin1String("seq"))));
    const Packet back = LargePacketHandler::packetFromJson(json);
    // Writing the packet to JSON and parsing it again must keep its index, total, set flags, crc
    // and data.
    FUZZ_CHECK(back.idx == p.idx && back.total == p.total && back.seq_set == p.seq_set);
    FUZZ_CHECK(back.crc == p.crc && back.crc_set == p.crc_set && back.data == p.data);

    const std::vector<unsigned char> frame = encodeFrame(json);
    // encodeFrame yields either nothing or exactly kFrameSize bytes, never a partial frame.
    FUZZ_CHECK(frame.empty() || frame.size() == std::size_t(kFrameSize));
    if (!frame.empty()) {
        const QByteArray bytes(reinterpret_cast<const char *>(frame.data()), qsizetype(frame.size()));
        // A frame that was produced must decode back to the same JSON object.
        FUZZ_CHECK(decodeReply(bytes).object == json);
    }
    return 0;
}
