// Reply frames from a bar: decoding must fail cleanly or give an object that survives a round
// trip through the encoder, and every view of it (validation, flat view, redaction) must hold.

#include "wire/barframing.h"
#include "wire/barsettingsmessages.h"
#include "fuzzcommon.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace zmd::bar;

namespace {

bool noSecretsLeft(const QJsonValue &v)
{
    if (v.isArray()) {
        for (const QJsonValue &e : v.toArray())
            if (!noSecretsLeft(e))
                return false;
    }
    if (!v.isObject())
        return true;
    const QJsonObject o = v.toObject();
    for (auto it = o.constBegin(); it != o.constEnd(); ++it) {
        if (isSecretKey(it.key()) ? it.value() != QJsonValue(QStringLiteral("[REDACTED]")) : !noSecretsLeft(it.value()))
            return false;
    }
    return true;
}

// Equality that ignores whether QJsonValue holds a number as an integer or a double (an integral
// double is written as a MessagePack integer and reads back as one).
bool same(const QJsonValue &a, const QJsonValue &b)
{
    if (a.type() != b.type())
        return false;
    if (a.isDouble())
        return a.toDouble() == b.toDouble() && a.toInteger(0) == b.toInteger(0);
    if (a.isArray()) {
        const QJsonArray x = a.toArray(), y = b.toArray();
        if (x.size() != y.size())
            return false;
        for (qsizetype i = 0; i < x.size(); ++i)
            if (!same(x.at(i), y.at(i)))
                return false;
        return true;
    }
    if (a.isObject()) {
        const QJsonObject x = a.toObject(), y = b.toObject();
        if (x.keys() != y.keys())
            return false;
        for (auto it = x.constBegin(); it != x.constEnd(); ++it)
            if (!same(it.value(), y.value(it.key())))
                return false;
        return true;
    }
    return a == b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray reply = bytesOf(data, size);
    const DecodeResult r = decodeReply(reply);
    logMessagePackData(lcFuzz(), QStringLiteral("FUZZ"), reply);
    (void)describeFrame(reply);
    if (!r.ok()) {
        FUZZ_CHECK(r.object.isEmpty());
        return 0;
    }

    QByteArray packed;
    FUZZ_CHECK(packJsonObject(r.object, packed));
    const DecodeResult again = unpackMap(packed.constData(), std::size_t(packed.size()), false);
    FUZZ_CHECK(again.ok());
    if (!same(again.object, r.object)) {
        std::fprintf(stderr, "decoded:  %s\nre-read: %s\n", QJsonDocument(r.object).toJson().constData(),
                     QJsonDocument(again.object).toJson().constData());
        FUZZ_CHECK(same(again.object, r.object));
    }

    const QJsonObject request = buildMessage(QStringLiteral("get"), QStringLiteral("1.1.0"), 7);
    (void)isValidSettingsData(request, r.object);
    (void)readSeq(r.object.value(QLatin1String("seq")));

    FUZZ_CHECK(noSecretsLeft(redactSecrets(r.object)));
    (void)unflattenSettings(flattenSettings(r.object));
    logSettingsContent(lcFuzz(), QStringLiteral("FUZZ"), r.object);
    return 0;
}
