#pragma once
// The audio half of a Sonra bar (T1, T2, T3), device side of its HID protocols: the byte
// commands on usage pages 0xFF00 and 0xFF02 and the MessagePack settings protocol on 0xFFAA
// with both message schemas, packets, CRCs and acknowledgements. The camera half of a video
// bar is a camera model of its own.
//
// Scene entry (a DEVICE of the virtual bus plus model options):
//   "model"         "sonra-t1" (pid 4060), "sonra-t2-audio" (pid 4062),
//                   "sonra-t3-audio" (pid 4074); "vid"/"pid" of the entry win when given.
//   "schemas"       message schemas the bar knows, e.g. ["1.0.0"]; default ["1.0.0","1.1.0"].
//   "fw_version"    "major.minor.patch", each 0..255 (default "1.9.2"; T1 "1.6.4").
//   "git_sha"       8 hexadecimal digits (default "3fa91c07").
//   "settings"      object merged over the default settings document (also the factory state).
//   "boot_nack_ms"  after plug-in and after every restart, "1.1.0" requests are answered
//                   "nack" for this long (default 15000, scaled by ZVX_TIME_FACTOR; 0 = never).
//   "restart_ms"    time off the bus for a restart (default 6000, scaled).
//   "dot1x"         the bar reports the 802.1X members (default: knows "1.1.0" and is a T3).
//   "uc_profile"    initial UC profile 0..3 (default 0); "auto_update" 0/1 (default 1).
//   "hid_layout"    "split" (default): nodes hid0 = 0xFF00, hid1 = 0xFF02, hid2 = 0xFFAA;
//                   "single": one node hid0 carrying all three usage pages.
// The device always has a "uac" interface, node "audio0".
//
// Faults (armFault, options {"count": N}, default 1):
//   "drop_ack"     the next N packet acknowledgements are lost: acks the host sends during a
//                  multi-packet GET are ignored, acks for SET packets are not sent (the packet
//                  is still kept).
//   "drop_reply"   the next N JSON replies of any kind are never sent (a lost answer to a
//                  single-frame GET or SET, or to any packet).
//   "nack"         the next N "get"/"set" requests (SET packets included) are answered "nack".
//   "corrupt_crc"  the next N multi-packet GET replies carry a wrong CRC; option
//                  "field": "crc_set" (default, whole payload) or "crc" (packet 2's own CRC).
//
// Restarts: setting UC profile (when the change needs one), setting the auto-update status,
// "rbt" or "fact_rst" in a SET. START_DFU_MODE emits dfuRequested(): the bus swaps the bar (and
// its camera half) for its DFU bootloader; when nothing is connected the bar only restarts.
// "update_version" (default: last number + 1) is what a whole image received by the
// bootloader installs.

#include "../devicemodel.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QStringList>

#include "barwire.h"

class BarModel : public DeviceModel {
    Q_OBJECT
public:
    // nullptr with *error for an unknown model or a bad option.
    static BarModel *create(const QJsonObject &entry, QObject *parent, QString *error);

    QJsonObject describe() const override;
    void hidClosed(const QString &node) override;
    bool hidWrite(const QString &node, const QByteArray &report, QString *error) override;
    bool armFault(const QString &kind, const QJsonObject &options, QString *error) override;
    QJsonObject state() const override;
    void dfuApplied(const QByteArray &image) override;

    // The settings document as a GET in the given schema returns it.
    QJsonObject settingsView(const QString &schema) const;

private:
    explicit BarModel(QObject *parent);

    enum Page { PageCommand = 0xFF00, PageProfile = 0xFF02, PageJson = 0xFFAA };

    QString nodeFor(Page page) const;
    bool nodeCarries(const QString &node, Page page) const;
    void send(Page page, const QByteArray &report);
    void restartLater(int delayMs);
    bool inBootWindow() const;

    void onCommand(const QByteArray &report);
    void onProfile(const QByteArray &report);
    void onJson(const QByteArray &report);

    void reply(const QJsonObject &message);
    void replyType(const QJsonObject &request, const QString &type);
    void onGet(const QJsonObject &request, const QString &ver);
    void onSet(const QJsonObject &request, const QString &ver);
    void onSetPacket(const QJsonObject &request, const QString &ver);
    void onHostAck(const QJsonObject &request);
    void sendGetPacket(int idx);
    // Applies a SET document; false with the reason when the bar refuses it.
    bool applySettings(const QJsonObject &doc, QString *reason);
    // Reboot or factory reset asked for by the SET just acknowledged.
    void runPendingActions();
    void setUcProfile(int value);
    void setAutoUpdate(int value);

    // Identity and options
    QJsonObject m_device;
    QString m_model;
    QStringList m_schemas;
    QString m_fwVersion;
    QString m_updateVersion;
    QString m_gitSha;
    bool m_dot1x = false;
    bool m_singleNode = false;
    int m_bootNackMs = 0;
    int m_restartMs = 0;

    // Device state
    QJsonObject m_factory;   // settings after a factory reset
    QJsonObject m_settings;
    int m_ucProfile = 0;
    int m_autoUpdate = 1;
    QElapsedTimer m_clock;
    qint64 m_bootAt = 0;     // m_clock time of the last plug-in or restart

    struct GetSession {
        bool active = false;
        QString ver;
        QJsonValue seq;
        QList<barsim::Packet> packets;
    } m_get;
    struct SetSession {
        bool active = false;
        quint32 seqSet = 0;
        int total = 0;
        quint32 crcSet = 0;
        QMap<int, QByteArray> parts;
    } m_set;
    bool m_restartAfterReply = false;
    bool m_resetAfterReply = false;
    bool m_setDone = false;
    quint32 m_setDoneSeqSet = 0;  // acks repeated packets of a SET already applied

    // Faults
    int m_dropAcks = 0;
    int m_dropReplies = 0; // JSON replies of any kind that are never sent
    int m_nacks = 0;
    int m_corruptCrc = 0;
    QString m_corruptField;

    // Counters for state()
    QMap<QString, int> m_counters;
};

// Factory used by the emulator; nullptr for an unknown model.
DeviceModel *createBarModel(const QJsonObject &entry, QObject *parent);
