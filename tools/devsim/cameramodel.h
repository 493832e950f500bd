#pragma once
// A Lumo camera, or the camera half of a video bar: standard UVC image controls and the
// vendor command set over HID (request frame in, acknowledgement frame out). A camera whose
// PID is a recovery PID (or whose scene entry says "recovery": true) has only its HID
// function and answers only what the recovery firmware answers.

#include "devicemodel.h"

#include <QList>
#include <QMap>
#include <QSet>

#include <array>

namespace devsim::camera {
struct Frame;
}

class QTimer;

class CameraModel : public DeviceModel {
    Q_OBJECT
public:
    // entry: the scene entry: DEVICE fields plus "firmware", "settings" (with "uvc"),
    // "unsupported_commands", "restart_ms", "install_ms", "recovery", "normal_pid", "tiling",
    // "max_max_zoom", "lens_options" (tools/devsim/README.md).
    explicit CameraModel(const QJsonObject &entry, QObject *parent = nullptr);

    static bool isCameraPid(const QString &pid);
    static bool isRecoveryPid(const QString &pid);

    QJsonObject describe() const override;
    bool hidWrite(const QString &node, const QByteArray &report, QString *error) override;
    bool uvcQuery(const QString &node, const QString &control, QJsonObject &reply) override;
    bool uvcSet(const QString &node, const QString &control, int value, QString *error) override;
    bool armFault(const QString &kind, const QJsonObject &options, QString *error) override;
    QJsonObject state() const override;
    void powerLost() override;

    bool isRecovery() const { return m_recovery; }

private:
    struct Preset {
        int pan = 0;
        int tilt = 0;
        int zoom = 100;
    };
    // What the user can change and a factory reset restores.
    struct Settings {
        int eptzMode = 1;
        int maxZoom = 4;
        int orientation = 3;
        int microphone = 1;
        int ucProfile = 0;
        int fwAutoUpdate = 1;
        int lensPosition = 0;
        std::array<Preset, 3> presets{};
    };
    struct Control {
        int value = 0;
        int min = 0;
        int max = 0;
        int step = 1;
        int def = 0;
    };

    void handleFrame(const QString &node, const devsim::camera::Frame &frame);
    void answer(const QString &node, quint8 group, quint8 ackCommand, const QByteArray &payload);
    // Status acknowledgements: 0 = done. An armed nack turns one into an error code and the
    // command is not carried out.
    bool takeNack(int *code);
    void restart();
    void applyZoomRange();
    void applySettings(const QJsonObject &settings, bool live);
    void resetToFactory();
    void applyPreset(const Preset &p);
    Preset currentView() const;
    bool ucProfileNeedsRestart(int profile) const;

    // Firmware transfer: start (size), 512-byte data reports, confirm (checksum), then the
    // install with unsolicited progress reports and a restart into the new firmware.
    void startFirmware(const QString &node, const devsim::camera::Frame &f);
    void firmwareData(const QByteArray &report);
    void confirmFirmware(const QString &node, const devsim::camera::Frame &f);
    void installStep();
    void finishInstall();

    // Preset snapshots: the file-name command answers the size, then the file follows in
    // input reports "BB 02" + data on the node of usage page 0xFF01.
    void requestFile(const QString &node, const devsim::camera::Frame &f);
    void sendFileChunk();
    QString nodeForPage(int usagePage, const QString &fallback) const;

    QJsonObject m_entry;
    QString m_pid;
    bool m_recovery = false;
    bool m_tiling = false;
    int m_restartMs = 3000;
    int m_maxMaxZoom = 5;
    int m_lensOptions = 0;
    QSet<quint16> m_unsupported; // group << 8 | request
    QString m_fwVersion;
    QString m_fwFallback;
    QString m_fwMinor;
    QString m_machineType;

    Settings m_settings;
    QMap<QString, Control> m_uvc;
    QMap<QString, Control> m_uvcFactory;
    // People fence and the faces the camera sees.
    struct Vertex {
        float x = 0;
        float y = 0;
    };
    struct Face {
        int inside = -1; // 1/0 as the scene says; -1: from the stored fence
        int x = 0, y = 0, w = 0, h = 0; // pixels of a 3840x2160 picture
        float overheadX = 0, overheadY = 0; // cm
    };
    static QList<Face> parseFaces(const QJsonArray &list);
    void handleFence(const QString &node, const devsim::camera::Frame &f);
    // Whether the camera sees the face inside the fence it stores (the stored polygon, on
    // or off: the switch only decides what the host asks for).
    bool isInside(const Face &face) const;
    int facesInFence() const;
    qint32 peopleCount() const;
    void nextFaceFrame();
    bool m_fenceEnabled = false;
    int m_measurementMode = 0;
    int m_vertexCount = 0;
    QList<Vertex> m_vertices;
    QList<Face> m_faces;
    // People walking: the face lists the camera sees in turn, one every m_faceFrameMs.
    QList<QList<Face>> m_faceFrames;
    int m_faceFrame = 0;
    int m_faceFrameMs = 1000;
    QTimer *m_faceTimer = nullptr;
    // Counts given by the scene instead of following the faces (-1: follow).
    int m_facesInFenceFixed = -1;
    qint32 m_peopleCountFixed = -1;
    bool m_agingComplete = false;

    enum class FwPhase { Idle, Receiving, Installing };
    FwPhase m_fwPhase = FwPhase::Idle;
    quint32 m_fwExpected = 0;
    quint32 m_fwReceived = 0;
    quint8 m_fwSum = 0;
    int m_fwProgress = -1;
    QString m_fwNode;
    QTimer *m_installTimer = nullptr;
    int m_installMs = 5000;
    QString m_fwNextVersion;
    QString m_normalPid; // the PID a recovery camera comes back with after an update
    int m_fwUpdates = 0;
    int m_stallAt = -1;
    bool m_stallRepeat = false; // a stalled install keeps reporting its last value
    int m_corruptCrc = 0;
    int m_dropConfirms = 0; // firmware confirms whose answer is lost (the image is still installed)

    std::array<bool, 3> m_snapshots{};
    std::array<QString, 3> m_snapshotFiles; // a file on disk instead of the built-in JPEG
    // Armed faults of the next file-name commands.
    int m_fileNoAnswer = 0;
    int m_fileShortAnswer = 0;
    int m_fileCorrupt = 0;
    int m_fileStall = 0;
    int m_fileStallAfter = 1; // reports sent before a stalled transfer stops
    int m_fileOversize = 0;
    quint32 m_fileOversizeValue = 0xFFFFFFF0u;
    qsizetype m_fileStopAt = -1;
    QByteArray m_fileData;
    qsizetype m_fileSent = 0;
    QString m_fileNode;
    QTimer *m_fileTimer = nullptr;

    int m_dropAcks = 0;
    int m_nacks = 0;
    int m_nackCode = 1;
    int m_restarts = 0;
    int m_factoryResets = 0;
    int m_commands = 0;
};
