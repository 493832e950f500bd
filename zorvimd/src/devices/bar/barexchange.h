#pragma once
// Request/reply exchanges of a bar over an abstract report transport: the exchange with retry,
// settings GET and SET in one frame or as packets, the schema probe and the byte commands.
// Everything runs on the calling thread (the bar's HID worker) and blocks; nothing throws.

#include "wire/barframing.h"
#include "wire/largepackethandler.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QVariantMap>

#include <functional>

namespace zmd::bar {

// What the exchanges need from the device. BarDevice implements it with its HID interfaces:
// writeReport = hidInterface(channel) + hidWrite, waitForReport = hidWaitForAck, stopping = the
// destroying/shutting-down flags.
class Transport
{
public:
    virtual ~Transport() = default;

    // Device identifier for log lines.
    virtual QString deviceId() const = 0;
    // True once the device is being destroyed or shuts down: exchanges end at their next attempt.
    virtual bool stopping() const = 0;
    // Writes one report (report ID first) to the interface serving the channel. False when the
    // channel has no interface or nothing was written.
    virtual bool writeReport(usb::hid::UsageType channel, const QByteArray &report) = 0;
    // Up to three reads of at most timeoutMs each; returns the first report that is at least as
    // long as prefix and begins with it, or an empty array. Other reports are consumed.
    virtual QByteArray waitForReport(usb::hid::UsageType channel, const QByteArray &prefix, int timeoutMs,
                                     const QString &tag) = 0;
};

using ReplyHandler = std::function<bool(const QByteArray &reply)>;

inline constexpr int kExchangeDeadlineMs = 20000; // scaled with zmd::scaledMs
inline constexpr int kExchangePauseMs = 250;      // scaled with zmd::scaledMs

// Writes the request and waits for a reply matching the template; a reply the handler refuses,
// a failed write or no reply sends the request again after a pause, until the deadline.
// Returns whether a handler accepted a reply (the handler records the result).
bool hidGetWithRetry(Transport &transport, const QByteArray &request, ReplyTemplate reply,
                     usb::hid::UsageType channel, const ReplyHandler &handler, int timeoutMs, const QString &tag);

enum class SchemaTestResult : int { Supported = 0, NotSupported = 1, NoResponse = 2 };

class BarSettingsProtocol
{
public:
    explicit BarSettingsProtocol(Transport &transport, QString schemaVersion = QString());

    // "1.0.0", "1.1.0" or empty while unknown (requests then say "1.0.0").
    QString schemaVersion() const { return m_schemaVersion; }
    void setSchemaVersion(const QString &version) { m_schemaVersion = version; }

    // The settings document, or an empty object when no valid reply came.
    QJsonObject getSettings();
    // Writes a (partial) document; false with *error set when it was not acknowledged or cannot
    // be sent (too large for one frame of schema "1.0.0": nothing is written then).
    bool setSettings(const QJsonObject &settings, QString *error = nullptr);

    // One probe of a schema version: a "get" written once, one wait (500 ms per read).
    SchemaTestResult testSchemaVersion(const QString &version);

    // Byte commands. fw info keys: "fw_version", "git_sha" (absent without an accepted reply).
    QVariantMap getFwInfo();
    // kNotAvailable without a valid reply.
    int getUcProfile();
    int getWuStatus();
    // 21 vv written once, one wait for 0x22; true when a reply of at least two bytes came.
    bool writeUcProfile(int profile);
    // 24 01/00 written once; returns whether it was written, *acknowledged whether 0x25 came.
    bool writeWuStatus(bool on, bool *acknowledged = nullptr);
    // 03 01 on the primary channel, written once.
    bool writeStartDfuMode();

    // Parts of the GET and SET, public for tests and for the device.
    QJsonObject receiveMultiPacketResponse_(const QJsonObject &firstReply);
    bool sendFinalPacketAck_(quint32 seq, int idx, quint32 seqSet);
    bool set_hidSettings_MultiPacket_(const QJsonObject &request, const QJsonObject &payload);

    static QJsonObject ackMessage(const QString &version, quint32 seq, int idx, quint32 seqSet);

private:
    QString version() const;
    bool sendFrame(const QJsonObject &message, const QString &tag, int timeoutMs, const ReplyHandler &handler,
                   QString *error);
    int getByteValue(const ByteCommand &command, bool (*parse)(const QByteArray &, int &), const char *operation);

    Transport &m_transport;
    QString m_schemaVersion;
};

} // namespace zmd::bar
