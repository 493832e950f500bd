/*
 * Carries the bar's settings and byte commands over a HID transport. hidGetWithRetry is the shared
 * loop: it writes a request, waits for a report that starts with the reply's report id, checks it
 * against a template and passes it to a handler, repeating until the handler accepts, the
 * transport stops or an overall deadline passes. BarSettingsProtocol pairs a transport with a
 * schema version. GET and SET travel as JSON frames on the Aux channel, and under kSchema110 they
 * can switch to per-packet exchanges with acks. The firmware-information, UC-profile and
 * auto-update commands use the same loop or a single write and wait on their own channels.
 */
#include "devices/bar/barexchange.h"

#include "wire/barsettingsmessages.h"
#include "zorvimd/common.h"
#include "zorvimd/logging.h"

#include <QJsonDocument>

#include <chrono>
#include <cmath>
#include <thread>

namespace zmd::bar {

namespace {

QString tagSuffix(const QString &tag)
{
    // An empty tag adds nothing to a log line; "GET" adds " (GET)".
    return tag.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(tag);
}

// JSON frames may carry credentials: they are logged by length, type and seq only.
QString frameText(usb::hid::UsageType channel, const QByteArray &bytes)
{
    // The trailing space after the description keeps the closing bracket of "[ %1]" apart from the
    // text, matching the spacing of the hex dump.
    return channel == usb::hid::Aux ? describeFrame(bytes) + QLatin1Char(' ') : hexBytes(bytes);
}

// Any value that is not a number, or is non-finite, fractional or outside the int range, reads as
// 0. For example 2.5, 1e12 or a string all give 0, so callers treat 0 as absent or invalid.
int readInt(const QJsonValue &v)
{
    const double d = v.toDouble(0.0);
    if (!v.isDouble() || !std::isfinite(d) || d != std::trunc(d) || d < INT_MIN || d > INT_MAX)
        return 0;
    return int(d);
}

QByteArray toBytes(const std::vector<unsigned char> &frame)
{
    // Builds a QByteArray from the frame bytes in the form that the transport's write and log
    // calls take.
    return QByteArray(reinterpret_cast<const char *>(frame.data()), qsizetype(frame.size()));
}

bool isIeee8021xChange(const QJsonObject &settings)
{
    // Only the presence of network.auth_mode counts. A missing or non-object "network" gives an
    // empty object, so the result is false.
    return settings.value(QLatin1String("network")).toObject().contains(QLatin1String("auth_mode"));
}

void logIndented(const QJsonObject &object)
{
    // The JSON is redacted before it is split into lines. Empty lines, such as the one after the
    // final newline, are dropped.
    for (const QByteArray &line : redactedJson(object).split('\n')) {
        if (!line.isEmpty())
            qCDebug(lcBar).noquote() << QString::fromUtf8(line);
    }
}

} // namespace

// Succeeds only when handler returns true for an accepted reply. A failed write, a reply the
// template rejects or a handler refusal all lead to a pause and another round. The deadline is
// checked only after the pause, so at least one attempt always runs, and the last one can overrun
// the deadline by up to timeoutMs plus one pause.
bool hidGetWithRetry(Transport &transport, const QByteArray &request, ReplyTemplate reply,
                     usb::hid::UsageType channel, const ReplyHandler &handler, int timeoutMs, const QString &tag)
{
    using Clock = std::chrono::steady_clock;
    // The deadline is set once for the whole exchange; timeoutMs only limits each single wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(zmd::scaledMs(kExchangeDeadlineMs));
    // The wait filters incoming reports by this one-byte prefix, the reply's report id.
    const QByteArray prefix(1, char(reply.reportId));
    for (;;) {
        if (transport.stopping())
            return false;
        qCDebug(lcBar).noquote() << QStringLiteral("tx [ %1] to %2%3")
                                        .arg(frameText(channel, request), transport.deviceId(), tagSuffix(tag));
        if (transport.writeReport(channel, request)) {
            const QByteArray answer = transport.waitForReport(channel, prefix, timeoutMs, tag);
            if (reply.accepts(answer)) {
                qCDebug(lcBar).noquote() << QStringLiteral("rx [ %1] from %2%3")
                                                .arg(frameText(channel, answer), transport.deviceId(), tagSuffix(tag));
                if (handler(answer))
                    return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(zmd::scaledMs(kExchangePauseMs)));
        if (Clock::now() >= deadline)
            return false;
    }
}

BarSettingsProtocol::BarSettingsProtocol(Transport &transport, QString schemaVersion)
    : m_transport(transport), m_schemaVersion(std::move(schemaVersion))
{
}

QString BarSettingsProtocol::version() const
{
    // Before a schema is known, the protocol speaks kSchema100, so an empty version never reaches
    // the wire.
    return m_schemaVersion.isEmpty() ? QString::fromLatin1(kSchema100) : m_schemaVersion;
}

// A message that cannot be framed fails before anything is written, and error then receives the
// reason. A failed exchange leaves error untouched, so callers must supply their own text for that
// case.
bool BarSettingsProtocol::sendFrame(const QJsonObject &message, const QString &tag, int timeoutMs,
                                    const ReplyHandler &handler, QString *error)
{
    QString why;
    const std::vector<unsigned char> frame = encodeFrame(message, &why);
    if (frame.empty()) {
        qCCritical(lcBar) << "Cannot frame message" << tag << ":" << why;
        if (error)
            *error = why;
        return false;
    }
    return hidGetWithRetry(m_transport, toBytes(frame), kJsonReplyTemplate, usb::hid::Aux, handler, timeoutMs, tag);
}

// Sends a "get" in the current schema and keeps the first decoded reply that isValidSettingsData
// accepts for this request. That reply is either the whole settings object in "msg" or the first
// packet of a multi-packet answer.
QJsonObject BarSettingsProtocol::getSettings()
{
    const QJsonObject request = buildMessage(QStringLiteral("get"), version());
    qCDebug(lcBar) << "Initial GET command size:" << packJsonObject(request).size() + 1;
    // Only kSchema110 may answer in several packets; other versions always take the single-frame
    // branch.
    const bool multi = version() == QLatin1String(kSchema110);
    const QString operation = multi ? QStringLiteral("RECEIVED_MULTIPACKET_FIRST") : QStringLiteral("RECEIVED_SETTINGS_PACKET");
    QJsonObject reply;
    const ReplyHandler handler = [&](const QByteArray &bytes) {
        logMessagePackData(lcBar(), operation, bytes);
        const QJsonObject decoded = decodeSettingsData(bytes);
        if (!isValidSettingsData(request, decoded))
            return false;
        reply = decoded;
        return true;
    };
    const QString tag = multi ? QStringLiteral("GET_SETTINGS_MULTIPACKET")
                              : QStringLiteral("GET_SETTINGS_SINGLE_SCHEMA_%1").arg(version());
    // A GET that never gets an accepted reply within the exchange deadline yields an empty object,
    // which callers see as a failed read.
    if (!sendFrame(request, tag, 1000, handler, nullptr))
        return {};

    QJsonObject result;
    const QJsonValue msg = reply.value(QLatin1String("msg"));
    const int total = readInt(reply.value(QLatin1String("total")));
    // With total 3 the reply is reassembled. With total 1 and a string "msg" it is a one-packet
    // message that still needs decoding. With total 1 and an object "msg", or with total absent
    // (read as 0), the object is used directly.
    if (multi && (total > 1 || (total == 1 && msg.isString()))) {
        result = receiveMultiPacketResponse_(reply);
    } else {
        if (multi)
            qCDebug(lcBar) << "Single packet response received in multi-packet mode";
        if (!msg.isObject())
            qCWarning(lcBar) << "Settings reply carries no settings object";
        // A non-object "msg" yields an empty result after the warning.
        result = msg.toObject();
    }
    if (!result.isEmpty()) {
        qCDebug(lcBar) << "Successfully retrieved settings with" << result.size() << "top-level keys";
        logSettingsContent(lcBar(), QStringLiteral("GET"), result);
    }
    return result;
}

// seq and seq_set are stored as qint64 so that quint32 values above INT_MAX keep their exact value
// in JSON.
QJsonObject BarSettingsProtocol::ackMessage(const QString &version, quint32 seq, int idx, quint32 seqSet)
{
    QJsonObject ack;
    ack.insert(QLatin1String("ver"), version);
    ack.insert(QLatin1String("seq"), qint64(seq));
    ack.insert(QLatin1String("type"), QStringLiteral("ack"));
    ack.insert(QLatin1String("idx"), idx);
    ack.insert(QLatin1String("seq_set"), qint64(seqSet));
    return ack;
}

// Reassembly is driven by acks. With total 3, ack 1 asks for packet 2, ack 2 asks for packet 3,
// and then a final ack 3 is written without waiting. The pieces are joined, checked against the
// first packet's crc_set and unpacked as a MessagePack map. Any failure gives an empty object.
QJsonObject BarSettingsProtocol::receiveMultiPacketResponse_(const QJsonObject &firstReply)
{
    qCDebug(lcLargePacket) << "=== Multi-Packet Reassembly Process ===";
    const LargePacketHandler::PacketInfo first = LargePacketHandler::packetFromJson(firstReply);
    const quint32 seq = readSeq(firstReply.value(QLatin1String("seq")));
    const int total = first.total;
    qCDebug(lcLargePacket) << "total:" << total << "seq:" << seq << "seq_set:" << first.seq_set
                           << "first packet size:" << first.data.size();
    // Rejects a total below 1 or above kMaxPackets before any ack is sent.
    if (total < 1 || total > LargePacketHandler::kMaxPackets) {
        qCCritical(lcLargePacket) << "Multi-packet message announces" << total << "packets, accepted are 1 to"
                                  << LargePacketHandler::kMaxPackets;
        return {};
    }
    if (first.idx != 1) {
        qCCritical(lcLargePacket) << "Multi-packet message starts with packet" << first.idx << "instead of 1";
        return {};
    }

    QList<LargePacketHandler::PacketInfo> packets{first};
    for (int i = 1; i < total; ++i) {
        const int expected = i + 1;
        LargePacketHandler::PacketInfo next;
        bool received = false;
        const ReplyHandler handler = [&](const QByteArray &bytes) {
            logMessagePackData(lcLargePacket(), QStringLiteral("RECEIVED_MULTIPACKET_%1").arg(expected), bytes);
            const QJsonObject decoded = decodeSettingsData(bytes);
            const int idx = readInt(decoded.value(QLatin1String("idx")));
            // A packet with the wrong index or a different seq_set is refused. hidGetWithRetry
            // then resends the same ack until the expected packet arrives or the deadline passes.
            if (idx != expected || readSeq(decoded.value(QLatin1String("seq_set"))) != first.seq_set) {
                qCWarning(lcLargePacket) << "Invalid packet received - expected idx:" << expected << "got:" << idx;
                return false;
            }
            next = LargePacketHandler::packetFromJson(decoded);
            received = true;
            return true;
        };
        // Every ack carries the seq of the first reply. The return value is ignored because the
        // received flag is what records success.
        sendFrame(ackMessage(version(), seq, i, first.seq_set),
                  QStringLiteral("ACK_PACKET_%1_GET_PACKET_%2").arg(i).arg(expected), 2000, handler, nullptr);
        if (!received) {
            // Without this packet the message cannot be whole; asking for the rest would only
            // add a full exchange deadline per remaining packet.
            qCCritical(lcLargePacket) << "Packet" << expected << "of" << total << "not received";
            return {};
        }
        packets.append(next);
    }
    // The result of the final ack is not checked, so reassembly continues even if that write
    // fails.
    sendFinalPacketAck_(seq, total, first.seq_set);

    const QByteArray payload = LargePacketHandler::reassembleMessage(packets);
    // An empty join and a CRC mismatch are both treated as a failed GET.
    if (payload.isEmpty() || !LargePacketHandler::validateMessageCRC(payload, first.crc_set)) {
        qCCritical(lcLargePacket) << "Multi-packet message CRC validation failed";
        return {};
    }
    const DecodeResult r = unpackMap(payload.constData(), std::size_t(payload.size()), true);
    if (!r.ok()) {
        qCCritical(lcLargePacket) << "Failed to unpack MessagePack data:" << r.error;
        return {};
    }
    return r.object;
}

// A single write with no wait, since no reply follows the last ack. A stopping transport or an
// unframeable ack returns false.
bool BarSettingsProtocol::sendFinalPacketAck_(quint32 seq, int idx, quint32 seqSet)
{
    const std::vector<unsigned char> frame = encodeFrame(ackMessage(version(), seq, idx, seqSet));
    if (!frame.empty() && !m_transport.stopping() && m_transport.writeReport(usb::hid::Aux, toBytes(frame))) {
        qCDebug(lcLargePacket) << "Sent final ACK for packet" << idx << "seq_set:" << seqSet;
        return true;
    }
    qCWarning(lcLargePacket) << "Failed to send final ACK for packet" << idx;
    return false;
}

// Splits only the settings payload into packets. Each packet is then wrapped with the request's
// type and seq. Each packet gets up to 3 attempts, and each attempt is itself a full retry loop.
// One unacknowledged packet fails the whole SET, and packets already accepted are not withdrawn.
bool BarSettingsProtocol::set_hidSettings_MultiPacket_(const QJsonObject &request, const QJsonObject &payload)
{
    const QList<LargePacketHandler::PacketInfo> packets = LargePacketHandler::splitMessage(payload);
    if (packets.isEmpty()) {
        qCWarning(lcLargePacket) << "Failed to split message for multi-packet transmission";
        return false;
    }
    qCDebug(lcLargePacket) << "Message split into" << packets.size() << "packets";
    const QString type = request.value(QLatin1String("type")).toString();
    const quint32 seq = readSeq(request.value(QLatin1String("seq")));

    for (const LargePacketHandler::PacketInfo &packet : packets) {
        const QJsonObject message = LargePacketHandler::packetToJson(packet, type, version(), seq);
        bool acknowledged = false;
        for (int attempt = 1; attempt <= 3 && !acknowledged; ++attempt) {
            // The redacted packet is only formatted when debug output for lcLargePacket is on.
            if (lcLargePacket().isDebugEnabled()) {
                for (const QByteArray &line : QJsonDocument(redactPacketForLog(message)).toJson().split('\n')) {
                    if (!line.isEmpty())
                        qCDebug(lcLargePacket).noquote() << QString::fromUtf8(line);
                }
            }
            const ReplyHandler handler = [&](const QByteArray &bytes) {
                const QJsonObject decoded = decodeSettingsData(bytes);
                const quint32 rxSeq = readSeq(decoded.value(QLatin1String("seq")));
                // A reply seq of 0, meaning absent or unreadable, is accepted; only a non-zero seq
                // that differs is refused.
                if (rxSeq != 0 && rxSeq != seq) {
                    qCDebug(lcLargePacket) << QStringLiteral("tx/rx seq mismatch: %1 != %2 - retrying...").arg(seq).arg(rxSeq);
                    return false;
                }
                const QString replyType = decoded.value(QLatin1String("type")).toString();
                if (replyType == QLatin1String("ack")) {
                    qCDebug(lcLargePacket) << "Packet" << packet.idx << "acknowledged";
                    acknowledged = true;
                    return true;
                }
                if (replyType == QLatin1String("nack"))
                    qCWarning(lcLargePacket) << "Packet" << packet.idx << "rejected - will retry";
                else
                    qCWarning(lcLargePacket) << "Unexpected response type:" << replyType;
                // A nack or any other type makes hidGetWithRetry send the same frame again within
                // its deadline.
                return false;
            };
            QString error;
            sendFrame(message, QStringLiteral("SET_SETTINGS_PACKET_%1_RETRY_%2").arg(packet.idx).arg(attempt), 2000,
                      handler, &error);
            // A framing error would repeat on every attempt, and a stopping transport should not
            // be held, so both end the attempts at once.
            if (!error.isEmpty() || m_transport.stopping())
                break;
        }
        if (!acknowledged) {
            qCCritical(lcLargePacket) << "Failed to send packet" << packet.idx << "after 3 attempts";
            return false;
        }
    }
    qCInfo(lcLargePacket) << "Multi-packet SET operation completed successfully";
    return true;
}

// The full request is encoded first just to measure it, and that size picks between one frame and
// packets. On failure, error receives a reason, or a generic one when the exchange simply went
// unanswered.
bool BarSettingsProtocol::setSettings(const QJsonObject &settings, QString *error)
{
    const bool dot1x = isIeee8021xChange(settings);
    if (dot1x)
        qCInfo(lcBar) << "=== Sending 802.1x settings to device" << m_transport.deviceId();
    else
        qCDebug(lcBar) << "SET operation for device" << m_transport.deviceId();

    const QJsonObject request = buildSetMessage(version(), settings);
    QByteArray encoded;
    QString why;
    if (!packJsonObject(request, encoded, &why)) {
        qCCritical(lcBar) << "SET operation failed: cannot encode the settings:" << why;
        if (error)
            *error = why;
        return false;
    }
    const qsizetype size = encoded.size();
    qCDebug(lcBar) << "SET message size:" << size;
    if (dot1x)
        qCInfo(lcBar) << "802.1x message size:" << size;
    if (lcBar().isDebugEnabled()) {
        qCDebug(lcBar) << "out variable content:";
        logIndented(request);
    }
    logSettingsContent(lcBar(), QStringLiteral("SET"), settings);

    bool ok = false;
    // Above kMaxEncodedSize only kSchema110 can split the message. Any other version fails with a
    // message naming the size, the version and the limit.
    if (size > kMaxEncodedSize) {
        if (version() != QLatin1String(kSchema110)) {
            why = QStringLiteral("settings take %1 bytes encoded; schema %2 carries at most %3 in one frame")
                      .arg(size)
                      .arg(version())
                      .arg(kMaxEncodedSize);
            qCCritical(lcBar) << "SET operation failed:" << why;
            if (error)
                *error = why;
            return false;
        }
        qCDebug(lcBar) << "Large SET message detected - using multi-packet transmission";
        if (dot1x)
            qCInfo(lcBar) << "Using multi-packet transmission for 802.1x settings";
        ok = set_hidSettings_MultiPacket_(request, settings);
    } else {
        if (dot1x)
            qCInfo(lcBar) << "Using single-packet transmission for 802.1x settings";
        const ReplyHandler handler = [&](const QByteArray &bytes) {
            logMessagePackData(lcBar(), QStringLiteral("RECEIVED_SETTINGS_PACKET"), bytes);
            // A single-frame SET succeeds when the decoded reply is valid for this request.
            return isValidSettingsData(request, decodeSettingsData(bytes));
        };
        // sendFrame writes why only when framing fails, so a timeout leaves it empty for the
        // generic text below.
        ok = sendFrame(request, QStringLiteral("SET_SETTINGS_SINGLE_SCHEMA_%1").arg(version()), 2000, handler, &why);
    }
    if (dot1x)
        qCInfo(lcBar) << "=== 802.1x SET operation" << (ok ? "completed successfully" : "failed");
    else
        qCDebug(lcBar) << "SET operation" << (ok ? "completed successfully" : "failed");
    if (!ok && error)
        *error = why.isEmpty() ? QStringLiteral("the bar did not acknowledge the settings") : why;
    return ok;
}

// Probes a version with one write and a single 500 ms wait, without retries, so detection stays
// short. "resp" gives Supported, "nack" gives NotSupported, and silence, a failed send or any
// other type gives NoResponse.
SchemaTestResult BarSettingsProtocol::testSchemaVersion(const QString &testVersion)
{
    const QJsonObject request = buildMessage(QStringLiteral("get"), testVersion);
    const std::vector<unsigned char> frame = encodeFrame(request);
    if (frame.empty() || !m_transport.writeReport(usb::hid::Aux, toBytes(frame))) {
        qCDebug(lcBar) << "Schema" << testVersion << "test failed to send command";
        return SchemaTestResult::NoResponse;
    }
    // Only the report id is checked here; there is no template, since the reply type is judged
    // below.
    const QByteArray reply = m_transport.waitForReport(usb::hid::Aux, QByteArray(1, char(kReplyReportId)), 500,
                                                       QStringLiteral("SCHEMA_TEST_%1").arg(testVersion));
    if (reply.isEmpty()) {
        qCDebug(lcBar) << "Schema" << testVersion << "test got no response (timeout)";
        return SchemaTestResult::NoResponse;
    }
    const QString type = decodeSettingsData(reply).value(QLatin1String("type")).toString();
    if (type == QLatin1String("resp")) {
        qCDebug(lcBar) << "Schema" << testVersion << "supported (received valid response)";
        return SchemaTestResult::Supported;
    }
    if (type == QLatin1String("nack")) {
        qCDebug(lcBar) << "Schema" << testVersion << "not supported (received NACK)";
        return SchemaTestResult::NotSupported;
    }
    qCDebug(lcBar) << "Schema" << testVersion << "test got unexpected response type:" << type;
    return SchemaTestResult::NoResponse;
}

// Two independent retry exchanges. A failed one leaves its key out of the map, so callers may get
// a map without fw_version, without git_sha, or empty, and the log then shows an empty string.
QVariantMap BarSettingsProtocol::getFwInfo()
{
    QVariantMap info;
    qCDebug(lcBar) << ">>> Getting FW version";
    hidGetWithRetry(m_transport, commandRequest(kGetFwVersion), kGetFwVersion.reply, kGetFwVersion.channel,
                    [&](const QByteArray &reply) {
                        QString version;
                        if (!parseFwVersionReply(reply, version))
                            return false;
                        info.insert(QStringLiteral("fw_version"), version);
                        return true;
                    },
                    kGetFwVersion.timeoutMs, QString::fromLatin1(kGetFwVersion.tag));
    qCDebug(lcBar) << "FW version:" << info.value(QStringLiteral("fw_version")).toString();
    qCDebug(lcBar) << ">>> Getting Git SHA";
    hidGetWithRetry(m_transport, commandRequest(kGetGitSha), kGetGitSha.reply, kGetGitSha.channel,
                    [&](const QByteArray &reply) {
                        QString sha;
                        if (!parseGitShaReply(reply, sha))
                            return false;
                        info.insert(QStringLiteral("git_sha"), sha);
                        return true;
                    },
                    kGetGitSha.timeoutMs, QString::fromLatin1(kGetGitSha.tag));
    qCDebug(lcBar) << "Git SHA:" << info.value(QStringLiteral("git_sha")).toString();
    return info;
}

// Returns kNotAvailable when no reply is parsed before the deadline, and logs operation as not
// implemented.
int BarSettingsProtocol::getByteValue(const ByteCommand &command, bool (*parse)(const QByteArray &, int &),
                                      const char *operation)
{
    int value = kNotAvailable;
    hidGetWithRetry(m_transport, commandRequest(command), command.reply, command.channel,
                    [&](const QByteArray &reply) {
                        int v = 0;
                        if (!parse(reply, v))
                            return false;
                        value = v;
                        return true;
                    },
                    command.timeoutMs, QString::fromLatin1(command.tag));
    if (value == kNotAvailable)
        qCWarning(lcBar) << operation << "not implemented.";
    return value;
}

int BarSettingsProtocol::getUcProfile()
{
    return getByteValue(kGetUcProfile, parseUcProfileReply, "get_ucProfile_");
}

int BarSettingsProtocol::getWuStatus()
{
    return getByteValue(kGetWuStatus, parseWuStatusReply, "get_fwAutoUpdate_");
}

// One write and one wait, without retries. Success means a reply starting with kSetUcProfileReply
// that has at least one byte after that id.
bool BarSettingsProtocol::writeUcProfile(int profile)
{
    // The request carries one byte: a profile it cannot hold would reach the bar as another one.
    if (profile < 0 || profile > 0xFF) {
        qCWarning(lcBar) << "Value out of range for a one-byte command:" << profile;
        return false;
    }
    if (!m_transport.writeReport(usb::hid::Secondary, setUcProfileRequest(profile)))
        return false;
    const QByteArray reply = m_transport.waitForReport(usb::hid::Secondary, QByteArray(1, char(kSetUcProfileReply)),
                                                       kByteSetTimeoutMs, setUcProfileTag(profile));
    // A reply shorter than two bytes, including none at all after the timeout, counts as failure.
    return reply.size() >= 2;
}

// The return value reports only whether the request was written. The reply is reported separately
// through acknowledged, so callers can tell a failed write from a missing acknowledgement.
bool BarSettingsProtocol::writeWuStatus(bool on, bool *acknowledged)
{
    if (acknowledged)
        *acknowledged = false;
    if (!m_transport.writeReport(usb::hid::Secondary, setWuStatusRequest(on)))
        return false;
    const QByteArray reply = m_transport.waitForReport(usb::hid::Secondary, QByteArray(1, char(kSetWuStatusReply)),
                                                       kByteSetTimeoutMs, setWuStatusTag(on));
    if (acknowledged)
        *acknowledged = reply.size() >= 2;
    return true;
}

bool BarSettingsProtocol::writeStartDfuMode()
{
    // Writes the two bytes of kStartDfuMode on the Primary channel and waits for no reply.
    return m_transport.writeReport(usb::hid::Primary, QByteArray(reinterpret_cast<const char *>(kStartDfuMode), 2));
}

} // namespace zmd::bar
