#pragma once
// A device in its USB DFU bootloader ("USB download gadget", 3f5b:4061): no HID, one DFU
// interface with the alternate setting "mender". It takes an image in order through
// dfu_download and leaves the bus on dfu_reset (dfuLeft with what it received).
//
// The bus creates one for a bar that enters DFU (same serial, controller and port chain as
// the bar). A scene may also plug one on its own ("model": "dfu-bootloader"), e.g. a second
// device answering 3f5b:4061. Options: "vid"/"pid" (default 3f5b/4061), "alt" ("mender"),
// "max_image_bytes" (default 64 MiB).
// Faults: "transfer_error" {"at": bytes, "count": N} - the download fails once that many bytes
// are in; with "count", the next N downloads fail and a new download from offset 0 then works,
// without it every later download fails too;
// "stall" {"at": bytes} - from that many bytes on, download requests get no answer.

#include "devicemodel.h"

class DfuBootloaderModel : public DeviceModel {
    Q_OBJECT
public:
    explicit DfuBootloaderModel(const QJsonObject &entry, QObject *parent = nullptr);

    QJsonObject describe() const override;
    bool hidWrite(const QString &node, const QByteArray &report, QString *error) override;
    bool armFault(const QString &kind, const QJsonObject &options, QString *error) override;
    QJsonObject state() const override;
    bool dfuDownload(qint64 offset, const QByteArray &chunk, bool last, qint64 *received, QString *error) override;
    bool dfuReset(QString *error) override;
    // The bus leaves a download request unanswered when this is true.
    bool stallsAt(qint64 offset) const { return m_stallAt >= 0 && offset >= m_stallAt; }

private:
    QJsonObject m_device;
    qint64 m_maxImage = 0;
    QByteArray m_image;
    bool m_complete = false;
    bool m_failed = false;
    qint64 m_errorAt = -1;
    int m_errorsLeft = -1; // downloads still to fail; -1: all of them
    qint64 m_stallAt = -1;
    int m_downloads = 0;
    int m_resets = 0;
};
