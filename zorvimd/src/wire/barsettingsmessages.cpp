/*
 * Builds the settings protocol's JSON messages, checks that a decoded reply answers its request,
 * converts settings documents between nested JSON and a flat map joined with "__", and redacts
 * credentials before a document reaches a debug log. flattenSettings and unflattenSettings share
 * kSep and the two capability keys. Array elements therefore come back from unflattenSettings as
 * objects keyed by their index, not as arrays. The two logging helpers return at once unless the
 * category's debug output is enabled. logMessagePackData decodes through decodeReply and sends
 * packet messages (those with "idx") through redactPacketForLog.
 */
#include "wire/barsettingsmessages.h"

#include "wire/barframing.h"
#include "zorvimd/logging.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>

#include <cmath>

namespace zmd::bar {

namespace {

const QString kSep = QStringLiteral("__");
const QString kSupportsAudio = QStringLiteral("supports_audio_settings");
const QString kSupportsNetwork = QStringLiteral("supports_network_settings");
const QString kRedacted = QStringLiteral("[REDACTED]");

// Forward declaration needed because flattenInto and flattenValue recurse into each other.
void flattenInto(QVariantMap &out, const QString &prefix, const QJsonObject &object);

// Only objects inside an array are visited, so {"ch":[1,{"v":2}]} yields just "ch__1__v". An empty
// object or array adds no entry at all.
void flattenValue(QVariantMap &out, const QString &name, const QJsonValue &value)
{
    if (value.isObject()) {
        flattenInto(out, name, value.toObject());
    } else if (value.isArray()) {
        const QJsonArray array = value.toArray();
        for (qsizetype i = 0; i < array.size(); ++i) {
            if (array.at(i).isObject())
                flattenInto(out, name + kSep + QString::number(i), array.at(i).toObject());
        }
    } else {
        out.insert(name, value.toVariant());
        // A substring test on the whole flat name, so a scalar at any depth under an "audio"
        // member, e.g. "dev__audio__gain", sets the flag. Only scalars reach this branch.
        if (name.contains(QLatin1String("audio__")))
            out.insert(kSupportsAudio, true);
        if (name.contains(QLatin1String("network__")))
            out.insert(kSupportsNetwork, true);
    }
}

// Top-level members keep their bare key; deeper ones get the parent's flat name and "__" in front.
void flattenInto(QVariantMap &out, const QString &prefix, const QJsonObject &object)
{
    for (auto it = object.constBegin(); it != object.constEnd(); ++it)
        flattenValue(out, prefix.isEmpty() ? it.key() : prefix + kSep + it.key(), it.value());
}

// QJsonObject is a value type, so the child is copied out, filled and written back; without the
// final insert the nested change would be lost. Requires a non-empty path and at < path.size().
void insertPath(QJsonObject &into, const QStringList &path, qsizetype at, const QJsonValue &value)
{
    const QString &key = path.at(at);
    if (at == path.size() - 1) {
        into.insert(key, value);
        return;
    }
    QJsonObject child = into.value(key).toObject(); // a scalar in the way is replaced
    insertPath(child, path, at + 1, value);
    into.insert(key, child);
}

} // namespace

QJsonObject buildMessage(const QString &type, const QString &schemaVersion, quint32 seq)
{
    QJsonObject m;
    // An empty schema version falls back to "1.0.0".
    m.insert(QLatin1String("ver"), schemaVersion.isEmpty() ? QString::fromLatin1(kSchema100) : schemaVersion);
    // Stored as qint64 so that values above 2^31 stay positive integers in JSON.
    m.insert(QLatin1String("seq"), qint64(seq));
    m.insert(QLatin1String("type"), type);
    return m;
}

QJsonObject buildMessage(const QString &type, const QString &schemaVersion)
{
    return buildMessage(type, schemaVersion, QRandomGenerator::global()->generate());
}

QJsonObject buildSetMessage(const QString &schemaVersion, const QJsonObject &settings)
{
    QJsonObject m = buildMessage(QStringLiteral("set"), schemaVersion);
    m.insert(QLatin1String("msg"), settings);
    return m;
}

// Accepts only JSON numbers that are finite, whole and within 0..4294967295: 4294967295 reads
// 0xFFFFFFFF, while 1.5, -1 and the string "7" read 0. toInteger keeps the exact 64-bit value when
// one is stored and otherwise falls back to the truncated double.
quint32 readSeq(const QJsonValue &value)
{
    if (!value.isDouble())
        return 0;
    const double d = value.toDouble();
    if (!std::isfinite(d) || d != std::trunc(d) || d < 0 || d > 4294967295.0)
        return 0;
    return quint32(value.toInteger(qint64(d)));
}

bool isValidSettingsData(const QJsonObject &request, const QJsonObject &reply)
{
    if (request.isEmpty() || reply.isEmpty())
        return false;
    const quint32 txSeq = readSeq(request.value(QLatin1String("seq")));
    const quint32 rxSeq = readSeq(reply.value(QLatin1String("seq")));
    // A reply whose seq is missing or invalid reads 0 and skips this check.
    if (rxSeq != 0 && rxSeq != txSeq) {
        qCDebug(lcBar) << QStringLiteral("tx/rx seq mismatch: %1 != %2 - retrying...").arg(txSeq).arg(rxSeq);
        return false;
    }
    const QString replyType = reply.value(QLatin1String("type")).toString();
    if (replyType == QLatin1String("nack")) {
        qCWarning(lcBar) << "Received NACK - incorrect payload";
        return false;
    }
    const QString requestType = request.value(QLatin1String("type")).toString();
    // Request types other than "get" and "set" accept any reply that is not a nack. Example: a
    // "get" with seq 7 answered by "resp" with seq 7 passes, but an "ack" answer is logged and
    // rejected.
    const bool ok = (requestType == QLatin1String("get") && replyType == QLatin1String("resp"))
                    || (requestType == QLatin1String("set") && replyType == QLatin1String("ack"))
                    || (requestType != QLatin1String("get") && requestType != QLatin1String("set"));
    if (!ok)
        qCWarning(lcBar) << "Received unexpected response type" << replyType;
    return ok;
}

QVariantMap flattenSettings(const QJsonObject &settings)
{
    QVariantMap out;
    flattenInto(out, QString(), settings);
    return out;
}

// QVariantMap iterates in key order, so "a" always comes before "a__b". The scalar is then
// replaced by the nested object, and the later entry wins.
QJsonObject unflattenSettings(const QVariantMap &entries)
{
    QJsonObject out;
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        if (it.key() == kSupportsAudio || it.key() == kSupportsNetwork)
            continue;
        const QStringList path = it.key().split(kSep);
        // Empty segments come from names such as "a____b" or a leading or trailing "__".
        if (path.contains(QString())) {
            qCWarning(lcBar) << "Ignoring malformed settings entry" << it.key();
            continue;
        }
        insertPath(out, path, 0, QJsonValue::fromVariant(it.value()));
    }
    return out;
}

// Substring match, so names like "tokenCount" or "secretary" are treated as secret too.
bool isSecretKey(const QString &key)
{
    return key.contains(QLatin1String("password"), Qt::CaseInsensitive)
           || key.contains(QLatin1String("secret"), Qt::CaseInsensitive)
           || key.contains(QLatin1String("token"), Qt::CaseInsensitive);
}

QJsonObject redactSecrets(const QJsonObject &object)
{
    QJsonObject out;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it)
        out.insert(it.key(), isSecretKey(it.key()) ? QJsonValue(kRedacted) : redactSecrets(it.value()));
    return out;
}

QJsonValue redactSecrets(const QJsonValue &value)
{
    if (value.isObject())
        return redactSecrets(value.toObject());
    if (value.isArray()) {
        QJsonArray out;
        for (const QJsonValue &v : value.toArray())
            out.append(redactSecrets(v));
        return out;
    }
    return value;
}

QJsonObject redactPacketForLog(const QJsonObject &packet)
{
    QJsonObject out = redactSecrets(packet);
    const QJsonValue msg = packet.value(QLatin1String("msg"));
    // Reads the original packet; a non-string "msg" keeps its redacted form. A 344-character chunk
    // shows as "<344 Base64 characters>".
    if (msg.isString())
        out.insert(QLatin1String("msg"), QStringLiteral("<%1 Base64 characters>").arg(msg.toString().size()));
    return out;
}

QByteArray redactedJson(const QJsonObject &object)
{
    return QJsonDocument(redactSecrets(object)).toJson(QJsonDocument::Indented);
}

void logSettingsContent(const QLoggingCategory &category, const QString &operation, const QJsonObject &settings)
{
    // Returning early avoids building any log text when debug output is off.
    if (!category.isDebugEnabled())
        return;
    qCDebug(category) << "=== Settings Content (" << operation << ") ===";
    qCDebug(category) << "Top-level keys:" << settings.keys().join(QLatin1String(", "));
    // Only top-level members are printed; nested content shows only as a count, so nested secrets
    // never appear.
    for (auto it = settings.constBegin(); it != settings.constEnd(); ++it) {
        const QJsonValue v = it.value();
        if (isSecretKey(it.key()))
            qCDebug(category).noquote() << it.key() + QLatin1String(": [REDACTED]");
        else if (v.isObject())
            qCDebug(category).noquote() << it.key() << ": [Object with" << v.toObject().size() << "keys]";
        else if (v.isArray())
            qCDebug(category).noquote() << it.key() << ": [Array with" << v.toArray().size() << "elements]";
        else
            qCDebug(category).noquote() << it.key() << ":" << v.toVariant().toString();
    }
    qCDebug(category) << "=== End Settings Content ===";
}

void logMessagePackData(const QLoggingCategory &category, const QString &operation, const QByteArray &reply)
{
    if (!category.isDebugEnabled())
        return;
    qCDebug(category) << "=== MessagePack Content (" << operation << ") ===";
    qCDebug(category) << "Raw MessagePack size:" << reply.size();
    const DecodeResult r = decodeReply(reply);
    if (!r.ok()) {
        qCDebug(category) << "Failed to unpack MessagePack data for operation" << operation << ":" << r.error;
        // On failure only the frame's summary is logged, never its raw bytes.
        qCDebug(category).noquote() << "MessagePack data:" << describeFrame(reply);
    } else {
        qCDebug(category) << "Unpacked JSON:";
        const QJsonObject shown = r.object.contains(QLatin1String("idx")) ? redactPacketForLog(r.object) : r.object;
        // toJson ends with a newline, so the split leaves an empty last line, which is skipped.
        for (const QByteArray &line : redactedJson(shown).split('\n')) {
            if (!line.isEmpty())
                qCDebug(category).noquote() << QString::fromUtf8(line);
        }
    }
    qCDebug(category) << "=== End MessagePack Content ===";
}

} // namespace zmd::bar
