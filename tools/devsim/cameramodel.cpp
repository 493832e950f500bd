/*
 * Simulates one camera: CameraModel builds its USB description from a scene entry, decodes each
 * HID report the host writes and answers it from its held settings, and serves UVC control queries
 * and sets. A firmware upload goes start, data reports, confirm, and then a timer-driven install
 * that emits progress and ends in restart(). A thumbnail request starts a second timer that
 * streams 512-byte reports. restart() and powerLost() both abort these transfers, and restart()
 * also reports the scaled delay through restartRequested. armFault sets counters that the answer
 * paths use up one at a time, and state() exposes the whole model as JSON.
 */
#include "cameramodel.h"

#include "cameraframe.h"
#include "devsimlog.h"
#include "timefactor.h"

#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTimer>

#include <cstring>

using namespace devsim::camera;

namespace {

// Packs group and command into one 16-bit code, for example group 0x20 with command 0x96 gives
// 0x2096. It must be constexpr because handleFrame uses it in case labels.
constexpr quint16 cmd(quint8 group, quint8 request)
{
    return quint16(group << 8 | request);
}

const QSet<QString> &cameraPids()
{
    // Holds lower-case hex strings only; isCameraPid lower-cases its argument before the lookup.
    static const QSet<QString> pids = {
        QStringLiteral("4064"), QStringLiteral("4065"), QStringLiteral("406e"), QStringLiteral("4066"),
        QStringLiteral("4067"), QStringLiteral("4068"), QStringLiteral("4069"), QStringLiteral("406a"),
        QStringLiteral("406b"), QStringLiteral("406c"), QStringLiteral("4070"), QStringLiteral("4071"),
        QStringLiteral("4072"), QStringLiteral("4073"), QStringLiteral("4078"), QStringLiteral("4079"),
        QStringLiteral("407a"), QStringLiteral("407b"), QStringLiteral("407c"), QStringLiteral("407d"),
        QStringLiteral("d001")};
    return pids;
}

// The product as the camera's own USB descriptor names it.
QString productFor(const QString &pid)
{
    static const QMap<QString, QString> names = {
        {QStringLiteral("4064"), QStringLiteral("Sonra T2 Camera")},
        {QStringLiteral("4065"), QStringLiteral("Sonra T2 Camera")},
        {QStringLiteral("406e"), QStringLiteral("Sonra T2 Camera")},
        {QStringLiteral("4066"), QStringLiteral("Lumo K1 Camera")},
        {QStringLiteral("4067"), QStringLiteral("Lumo K2 Camera")},
        {QStringLiteral("4068"), QStringLiteral("Lumo K4 Camera")},
        {QStringLiteral("4069"), QStringLiteral("Lumo K4 Recovery")},
        {QStringLiteral("406a"), QStringLiteral("Lumo K3 Camera")},
        {QStringLiteral("406b"), QStringLiteral("Lumo K3 Recovery")},
        {QStringLiteral("4070"), QStringLiteral("Lumo K4 Camera")},
        {QStringLiteral("4078"), QStringLiteral("Lumo K5 Recovery")},
        {QStringLiteral("4079"), QStringLiteral("Sonra T3 Camera")},
        {QStringLiteral("407a"), QStringLiteral("Sonra T3 Camera")},
        {QStringLiteral("407b"), QStringLiteral("Lumo K5 Camera")},
        {QStringLiteral("407c"), QStringLiteral("Lumo K5 Camera")},
        {QStringLiteral("407d"), QStringLiteral("Lumo K5 Recovery")},
    };
    // A PID missing from the map still gets the vendor prefix, followed by the generic name.
    return QStringLiteral("Zorvi ") + names.value(pid, QStringLiteral("Lumo Camera"));
}

QString machineTypeFor(const QString &pid)
{
    if (pid == QLatin1String("407b") || pid == QLatin1String("407c") || pid == QLatin1String("4078")
        || pid == QLatin1String("407d"))
        return QStringLiteral("K5");
    if (pid == QLatin1String("4079") || pid == QLatin1String("407a"))
        return QStringLiteral("T3C");
    if (pid == QLatin1String("4064") || pid == QLatin1String("4065") || pid == QLatin1String("406e"))
        return QStringLiteral("T2C");
    if (pid == QLatin1String("406a") || pid == QLatin1String("406b"))
        return QStringLiteral("K3");
    if (pid == QLatin1String("4066"))
        return QStringLiteral("K1");
    if (pid == QLatin1String("4067"))
        return QStringLiteral("K2");
    // Any PID not matched above, including an unknown one, falls back to this machine type.
    return QStringLiteral("K4");
}

// The PID a camera in recovery mode enumerates with once it runs firmware again.
QString normalPidFor(const QString &pid)
{
    if (pid == QLatin1String("4069"))
        return QStringLiteral("4068");
    if (pid == QLatin1String("406b"))
        return QStringLiteral("406a");
    if (pid == QLatin1String("4078"))
        return QStringLiteral("407b");
    if (pid == QLatin1String("407d"))
        return QStringLiteral("407c");
    // A PID that is not one of the four recovery PIDs maps to itself.
    return pid;
}

// "1.3.0" -> "1.3.1": what an update installs when the scene does not say.
QString nextVersion(const QString &version)
{
    QStringList parts = version.split(QLatin1Char('.'));
    bool ok = false;
    // A version whose last part is not a number gets ".1" appended, for example "beta" becomes
    // "beta.1", and an empty string becomes ".1".
    const int last = parts.isEmpty() ? 0 : parts.last().toInt(&ok);
    if (!ok)
        return version + QStringLiteral(".1");
    // Only the last dotted part is incremented, for example "1.3" becomes "1.4".
    parts.last() = QString::number(last + 1);
    return parts.join(QLatin1Char('.'));
}

bool isK5(const QString &pid)
{
    return pid == QLatin1String("407b") || pid == QLatin1String("407c");
}

bool isT3Camera(const QString &pid)
{
    return pid == QLatin1String("4079") || pid == QLatin1String("407a");
}

} // namespace

bool CameraModel::isCameraPid(const QString &pid)
{
    return cameraPids().contains(pid.toLower());
}

bool CameraModel::isRecoveryPid(const QString &pid)
{
    const QString p = pid.toLower();
    return p == QLatin1String("406b") || p == QLatin1String("4069") || p == QLatin1String("4078")
        || p == QLatin1String("407d");
}

CameraModel::CameraModel(const QJsonObject &entry, QObject *parent) : DeviceModel(parent), m_entry(entry)
{
    m_pid = entry.value(QLatin1String("pid")).toString().toLower();
    // An explicit "recovery" key in the entry overrides what the PID implies.
    m_recovery = entry.contains(QLatin1String("recovery")) ? entry.value(QLatin1String("recovery")).toBool()
                                                          : isRecoveryPid(m_pid);
    // The normal PID defaults to what normalPidFor maps this PID to; feature defaults below are
    // derived from it, not from m_pid.
    m_normalPid = entry.value(QLatin1String("normal_pid")).toString(normalPidFor(m_pid)).toLower();
    // A camera in recovery mode is still the product it was: features follow that product.
    const QString family = m_normalPid;
    const bool modern = isK5(family) || isT3Camera(family);
    m_tiling = entry.value(QLatin1String("tiling")).toBool(modern);
    m_restartMs = entry.value(QLatin1String("restart_ms")).toInt(3000);
    m_maxMaxZoom = entry.value(QLatin1String("max_max_zoom")).toInt(isK5(family) ? 8 : 5);
    m_lensOptions = entry.value(QLatin1String("lens_options")).toInt(isK5(family) ? 7 : 0);

    // Commands the firmware of this product does not know: it stays silent on them.
    if (entry.contains(QLatin1String("unsupported_commands"))) {
        // Entries are hex strings of a packed code: "2022" gives cmd(0x20, 0x22). An explicit list
        // replaces every default below, so an empty list makes the firmware answer everything.
        for (const QJsonValue &v : entry.value(QLatin1String("unsupported_commands")).toArray()) {
            bool ok = false;
            // Strings that do not parse as hex, or that are larger than 0xFFFF, are dropped with a
            // warning rather than failing the entry.
            const uint code = v.toString().toUInt(&ok, 16);
            if (ok && code <= 0xFFFF)
                m_unsupported.insert(quint16(code));
            else
                qCWarning(lcDevsim) << "ignoring unsupported command" << v;
        }
    } else {
        if (!modern)
            m_unsupported.insert(cmd(0x20, 0x22));
        if (!isK5(family))
            m_unsupported += {cmd(0x31, 0xC6), cmd(0x31, 0x04), cmd(0x31, 0x06)};
        if (!modern) {
            m_unsupported += {cmd(0x31, 0x08), cmd(0x20, 0x24)};
            for (quint8 c : {0x58, 0x5C, 0x60, 0x76, 0x5E, 0x78, 0x62, 0x35, 0x30, 0x6C, 0x6E})
                m_unsupported.insert(cmd(0x20, c));
        }
        if (family == QLatin1String("4066") || family == QLatin1String("4067"))
            m_unsupported.insert(cmd(0x20, 0x56));
    }

    m_installMs = entry.value(QLatin1String("install_ms")).toInt(5000);
    const QJsonObject fw = entry.value(QLatin1String("firmware")).toObject();
    m_fwVersion = fw.value(QLatin1String("version")).toString(modern ? QStringLiteral("1.3.0") : QStringLiteral("1.1.4"));
    m_fwFallback = fw.value(QLatin1String("fallback")).toString(m_fwVersion);
    m_fwMinor = fw.value(QLatin1String("minor")).toString(m_fwVersion + QStringLiteral(".17"));
    m_machineType = fw.value(QLatin1String("machine_type")).toString(machineTypeFor(family));
    // When this is empty, finishInstall computes the installed version with nextVersion instead.
    m_fwNextVersion = fw.value(QLatin1String("update_version")).toString();

    auto add = [this](const char *name, int min, int max, int step, int def) {
        // The control starts at its default value, and def is stored a second time as the value a
        // query reports as "default".
        m_uvc.insert(QString::fromLatin1(name), Control{def, min, max, step, def});
    };
    add("brightness", 0, 255, 1, 128);
    add("contrast", 0, 255, 1, 128);
    add("hue", -180, 180, 1, 0);
    add("saturation", 0, 255, 1, 128);
    add("sharpness", 0, 255, 1, 128);
    add("gamma", 72, 500, 1, 100);
    add("white_balance_temperature", 2800, 6500, 10, 4600);
    add("white_balance_automatic", 0, 1, 1, 1);
    add("backlight_compensation", 0, 1, 1, 0);
    add("power_line_frequency", 0, 2, 1, 1);
    add("zoom_absolute", 100, 500, 1, 100);
    add("pan_absolute", -36000, 36000, 3600, 0);
    add("tilt_absolute", -36000, 36000, 3600, 0);
    // The factory snapshot is taken again after applyZoomRange, so that resetToFactory restores a
    // zoom range that matches the default maximum zoom.
    m_uvcFactory = m_uvc;
    applyZoomRange();
    m_uvcFactory = m_uvc;

    // Scene settings are applied last, and with live false, so their zoom values are checked
    // against a range recomputed from the scene's max_zoom.
    applySettings(entry.value(QLatin1String("settings")).toObject(), false);
}

QJsonObject CameraModel::describe() const
{
    QJsonObject d;
    d.insert(QStringLiteral("id"), m_entry.value(QLatin1String("id")));
    d.insert(QStringLiteral("vid"), m_entry.value(QLatin1String("vid")).toString(QStringLiteral("3f5b")).toLower());
    d.insert(QStringLiteral("pid"), m_pid);
    // Once a recovery camera runs firmware again it names itself as the product does.
    const bool samePid = m_entry.value(QLatin1String("pid")).toString().toLower() == m_pid;
    d.insert(QStringLiteral("product"), samePid ? m_entry.value(QLatin1String("product")).toString(productFor(m_pid))
                                                : productFor(m_pid));
    for (const char *key : {"serial", "controller", "port_chain", "hub", "companion_hub", "speed"}) {
        const QLatin1String k(key);
        if (m_entry.contains(k))
            d.insert(k, m_entry.value(k));
    }
    if (!d.contains(QLatin1String("controller")))
        d.insert(QStringLiteral("controller"), QStringLiteral("pci-0000:00:14.0"));
    if (!d.contains(QLatin1String("port_chain")))
        d.insert(QStringLiteral("port_chain"), QStringLiteral("1"));
    // A scene-given interface list replaces the whole default list, the recovery check below
    // included.
    if (m_entry.contains(QLatin1String("interfaces"))) {
        d.insert(QStringLiteral("interfaces"), m_entry.value(QLatin1String("interfaces")));
        return d;
    }
    QJsonArray interfaces;
    interfaces.append(QJsonObject{{QStringLiteral("node"), QStringLiteral("hid0")},
                                  {QStringLiteral("kind"), QStringLiteral("hid")},
                                  {QStringLiteral("usage_pages"), QJsonArray{0xFF00, 0xFF01}}});
    // In recovery the camera offers only the HID node, with no video interface.
    if (!m_recovery) {
        QString name = d.value(QLatin1String("product")).toString();
        // Drops the six-character vendor prefix that productFor adds, then " Camera", so a product
        // "<prefix> X Camera" gives the video name "X".
        if (name.startsWith(QLatin1String("Zorvi "), Qt::CaseInsensitive))
            name = name.mid(6);
        name.remove(QLatin1String(" Camera"));
        interfaces.append(QJsonObject{{QStringLiteral("node"), QStringLiteral("video0")},
                                      {QStringLiteral("kind"), QStringLiteral("uvc")},
                                      {QStringLiteral("name"), name}});
    }
    d.insert(QStringLiteral("interfaces"), interfaces);
    return d;
}

bool CameraModel::hidWrite(const QString &node, const QByteArray &report, QString *error)
{
    if (report.isEmpty()) {
        *error = QStringLiteral("empty report");
        return false;
    }
    // The camera's reports are unnumbered: like the kernel, a leading report ID 0 is not sent.
    const QByteArray sent = quint8(report.at(0)) == 0 ? report.mid(1) : report;
    // After the report ID is removed, a report that begins BB 00 is a firmware data block rather
    // than a framed command, and it goes to firmwareData without a frame decode.
    if (sent.size() >= 2 && quint8(sent.at(0)) == 0xBB && quint8(sent.at(1)) == 0x00) {
        firmwareData(sent);
        return true;
    }
    QString why;
    const std::optional<Frame> frame = decodeFrame(sent, &why);
    if (!frame) {
        // The firmware drops what it cannot parse; the USB transfer itself succeeded.
        qCDebug(lcDevsim) << m_entry.value(QLatin1String("id")).toString() << "ignores report:" << why;
        return true;
    }
    handleFrame(node, *frame);
    return true;
}

void CameraModel::answer(const QString &node, quint8 group, quint8 ackCommand, const QByteArray &payload)
{
    // Each dropped acknowledgement uses up one count. Unsolicited progress and file reports use
    // hidInput directly and are never dropped.
    if (m_dropAcks > 0) {
        --m_dropAcks;
        qCDebug(lcDevsim) << "dropping acknowledgement" << Qt::hex << group << ackCommand;
        return;
    }
    emit hidInput(node, encodeAnswer(group, ackCommand, payload));
}

bool CameraModel::takeNack(int *code)
{
    // Each call uses up one armed NACK, so a count of 2 makes the next two NACK-checking commands
    // fail with m_nackCode.
    if (m_nacks <= 0)
        return false;
    --m_nacks;
    *code = m_nackCode;
    return true;
}

bool CameraModel::ucProfileNeedsRestart(int profile) const
{
    // Profiles outside 0..3, and the profile already active, never need a restart.
    if (profile < 0 || profile > 3 || profile == m_settings.ucProfile)
        return false;
    // A restart is needed when switching into or out of profile 3, or into profile 2 while
    // firmware auto-update is off (0 or less). Any other valid change is acknowledged in place.
    return profile == 3 || m_settings.ucProfile == 3 || (profile == 2 && m_settings.fwAutoUpdate <= 0);
}

void CameraModel::handleFrame(const QString &node, const Frame &f)
{
    // Counted before any filtering, so commands that get no answer still show in state().
    ++m_commands;
    const quint16 code = cmd(f.group, f.command);
    if (m_recovery && code != cmd(0x20, 0x06) && code != cmd(0x20, 0x0A) && code != cmd(0x22, 0x00)
        && code != cmd(0x22, 0x02))
        return; // the recovery firmware knows only its identity and the firmware transfer
    // An unsupported command gets no answer at all, the way the real firmware stays silent.
    if (m_unsupported.contains(code))
        return;
    // An empty payload gives -1, which every range check below rejects.
    const int arg = f.payload.isEmpty() ? -1 : quint8(f.payload.at(0));
    int nack = 0;

    // A pending NACK takes precedence over validation. An invalid argument is answered with 1, and
    // only a valid one is applied and answered with 0.
    auto status = [&](quint8 ack, bool valid, auto &&apply) {
        if (takeNack(&nack)) {
            answer(node, f.group, ack, byteAnswer(nack));
            return;
        }
        if (!valid) {
            answer(node, f.group, ack, byteAnswer(1));
            return;
        }
        apply();
        answer(node, f.group, ack, byteAnswer(0));
    };

    switch (code) {
    case cmd(0x20, 0xB0): // ePTZ mode
        answer(node, 0x20, 0xB1, byteAnswer(m_settings.eptzMode));
        break;
    case cmd(0x20, 0x96): {
        // Mode 8 is accepted only when the model has tiling.
        const bool valid = arg == 0 || arg == 1 || (arg == 8 && m_tiling);
        status(0x97, valid, [&] { m_settings.eptzMode = arg; });
        break;
    }
    case cmd(0x20, 0xAD):
        answer(node, 0x20, 0xAF, byteAnswer(m_settings.maxZoom));
        break;
    // There is no acknowledgement here; restart() then recomputes the zoom range from the new
    // maximum, so a max zoom of 3 gives a zoom_absolute max of 300.
    case cmd(0x20, 0xAB): // write-only, takes effect through a restart
        if (arg >= 1 && arg <= m_maxMaxZoom) {
            m_settings.maxZoom = arg;
            restart();
        }
        break;
    case cmd(0x20, 0xA4):
        answer(node, 0x20, 0xA5, byteAnswer(m_settings.orientation));
        break;
    case cmd(0x20, 0xA2):
        status(0xA3, arg >= 0 && arg <= 3, [&] { m_settings.orientation = arg; });
        break;
    case cmd(0x20, 0x9E):
        // Recalling a slot never saved applies the default-constructed preset held in that slot.
        status(0x9F, arg >= 0 && arg <= 2, [&] { applyPreset(m_settings.presets[size_t(arg)]); });
        break;
    case cmd(0x20, 0x9C):
        status(0x9D, arg >= 0 && arg <= 2, [&] {
            m_settings.presets[size_t(arg)] = currentView();
            m_snapshots[size_t(arg)] = true;
        });
        break;
    case cmd(0x20, 0x17):
        answer(node, 0x20, 0x17, byteAnswer(m_settings.microphone));
        break;
    // Like the max-zoom write, this setter has no acknowledgement: the host sees the change only
    // through the restart.
    case cmd(0x20, 0x16):
        if (arg == 0 || arg == 1) {
            m_settings.microphone = arg;
            restart();
        }
        break;
    case cmd(0x20, 0xE2):
        answer(node, 0x20, 0xE3, byteAnswer(m_settings.ucProfile));
        break;
    case cmd(0x20, 0xE0):
        // If a restart is needed the profile is stored without an acknowledgement; otherwise
        // status validates, acknowledges and applies it.
        if (ucProfileNeedsRestart(arg)) {
            m_settings.ucProfile = arg;
            restart();
        } else {
            status(0xE1, arg >= 0 && arg <= 3, [&] { m_settings.ucProfile = arg; });
        }
        break;
    case cmd(0x20, 0xE8):
        answer(node, 0x20, 0xE9, byteAnswer(m_settings.fwAutoUpdate));
        break;
    case cmd(0x20, 0xE6):
        if (arg == 0 || arg == 1) {
            m_settings.fwAutoUpdate = arg;
            restart();
        }
        break;
    case cmd(0x20, 0x56):
        answer(node, 0x20, 0x57, byteAnswer(m_maxMaxZoom));
        break;
    case cmd(0x31, 0xC6):
        answer(node, 0x31, 0xC7, byteAnswer(m_lensOptions));
        break;
    case cmd(0x31, 0x04):
        answer(node, 0x31, 0x05, byteAnswer(m_settings.lensPosition));
        break;
    case cmd(0x31, 0x06): {
        // Each accepted position needs its own bit in m_lensOptions: 0x00 needs bit 0, 0x04 needs
        // bit 1, and 0x05 needs bit 2. With the value 7 all three are accepted, and with 0 none
        // is.
        const bool valid = (arg == 0x00 && (m_lensOptions & 1)) || (arg == 0x04 && (m_lensOptions & 2))
            || (arg == 0x05 && (m_lensOptions & 4));
        if (valid) {
            m_settings.lensPosition = arg;
            restart();
        }
        break;
    }
    case cmd(0x20, 0x24):
        answer(node, 0x20, 0x25, byteAnswer(facesInFence()));
        break;
    case cmd(0x31, 0x08):
        answer(node, 0x31, 0x09, int32Answer(peopleCount()));
        break;
    case cmd(0x20, 0x14):
        answer(node, 0x20, 0x15, textAnswer(m_fwVersion));
        break;
    case cmd(0x20, 0x06):
        answer(node, 0x20, 0x07, textAnswer(m_fwFallback));
        break;
    case cmd(0x20, 0x22):
        answer(node, 0x20, 0x23, textAnswer(m_fwMinor));
        break;
    case cmd(0x20, 0x0A):
        answer(node, 0x20, 0x0B, textAnswer(m_machineType));
        break;
    case cmd(0x20, 0xA0):
        if (takeNack(&nack)) {
            answer(node, 0x20, 0xA1, byteAnswer(nack));
            break;
        }
        // The acknowledgement goes out before the reset and restart, so the host receives it while
        // the device is still attached.
        answer(node, 0x20, 0xA1, byteAnswer(0));
        resetToFactory();
        restart();
        break;
    case cmd(0x22, 0x00):
        startFirmware(node, f);
        break;
    case cmd(0x22, 0x02):
        confirmFirmware(node, f);
        break;
    case cmd(0x20, 0x58):
    case cmd(0x20, 0x5C):
    case cmd(0x20, 0x60):
    case cmd(0x20, 0x76):
    case cmd(0x20, 0x5E):
    case cmd(0x20, 0x78):
    case cmd(0x20, 0x62):
    case cmd(0x20, 0x35):
    case cmd(0x20, 0x30):
    case cmd(0x20, 0x6C):
    case cmd(0x20, 0x6E):
        handleFence(node, f);
        break;
    case cmd(0x26, 0x02):
        requestFile(node, f);
        break;
    case cmd(0x24, 0x98):
        status(0x99, arg == 0x01, [&] { m_agingComplete = true; });
        break;
    default:
        qCDebug(lcDevsim) << m_entry.value(QLatin1String("id")).toString() << "unknown command"
                          << QString::number(code, 16);
        break;
    }
}

void CameraModel::startFirmware(const QString &node, const Frame &f)
{
    int nack = 0;
    if (takeNack(&nack)) {
        answer(node, 0x22, 0x01, byteAnswer(nack));
        return;
    }
    // A start while an install runs is refused, but a start during Receiving is allowed and begins
    // the upload again.
    if (f.payload.size() < 4 || m_fwPhase == FwPhase::Installing) {
        answer(node, 0x22, 0x01, byteAnswer(1));
        return;
    }
    const auto *b = reinterpret_cast<const quint8 *>(f.payload.constData());
    // The size is read big-endian: payload bytes 00 00 04 00 announce 1024 bytes.
    const quint32 size = quint32(b[0]) << 24 | quint32(b[1]) << 16 | quint32(b[2]) << 8 | b[3];
    if (size == 0) {
        answer(node, 0x22, 0x01, byteAnswer(1));
        return;
    }
    // A new start drops whatever an earlier, unfinished upload had sent.
    m_fwPhase = FwPhase::Receiving;
    m_fwExpected = size;
    m_fwReceived = 0;
    m_fwSum = 0;
    m_fwProgress = -1;
    answer(node, 0x22, 0x01, byteAnswer(0));
}

void CameraModel::firmwareData(const QByteArray &report)
{
    if (m_fwPhase != FwPhase::Receiving)
        return;
    // Bytes 2..511 carry the image; the last block is padded, the padding is not image.
    const quint32 take = qMin<quint32>(quint32(report.size() - 2), m_fwExpected - m_fwReceived);
    const auto *b = reinterpret_cast<const quint8 *>(report.constData()) + 2;
    for (quint32 i = 0; i < take; ++i)
        m_fwSum = quint8(m_fwSum + b[i]);
    m_fwReceived += take;
}

void CameraModel::confirmFirmware(const QString &node, const Frame &f)
{
    int nack = 0;
    if (takeNack(&nack)) {
        answer(node, 0x22, 0x03, byteAnswer(nack));
        return;
    }
    // Any failure, including a checksum mismatch or a too-short upload, returns the phase to Idle,
    // so the host must start over.
    const bool complete = m_fwPhase == FwPhase::Receiving && m_fwReceived >= m_fwExpected;
    bool good = complete && !f.payload.isEmpty() && quint8(f.payload.at(0)) == m_fwSum;
    // An armed CRC fault fails one upload that would otherwise have passed, and uses up one count
    // only in that case.
    if (good && m_corruptCrc > 0) {
        --m_corruptCrc;
        good = false;
    }
    if (!good) {
        m_fwPhase = FwPhase::Idle;
        answer(node, 0x22, 0x03, byteAnswer(1));
        return;
    }
    if (m_dropConfirms > 0)
        --m_dropConfirms; // the answer is lost on the way; the camera installs all the same
    else
        answer(node, 0x22, 0x03, byteAnswer(0));
    m_fwPhase = FwPhase::Installing;
    m_fwNode = node;
    m_fwProgress = -1;
    if (!m_installTimer) {
        m_installTimer = new QTimer(this);
        connect(m_installTimer, &QTimer::timeout, this, &CameraModel::installStep);
    }
    // One tick per tenth of the install time. Progress goes 0, 10, ... 100, so a full install
    // takes 11 ticks, about install_ms plus one step.
    m_installTimer->start(qMax(1, devsim::scaledMs(m_installMs / 10)));
}

void CameraModel::installStep()
{
    // The first tick reports 0, and each later tick adds 10 up to 100.
    m_fwProgress = m_fwProgress < 0 ? 0 : qMin(100, m_fwProgress + 10);
    // A stall at 50 still reports 50 once, since 50 is not above 50. The next tick would give 60,
    // and it is held at 50 instead.
    if (m_stallAt >= 0 && m_fwProgress > m_stallAt) {
        m_fwProgress = m_stallAt;
        if (m_stallRepeat) {
            // Stuck but talking: the same value again and again.
            emit hidInput(m_fwNode, encodeAnswer(0x22, 0x04, byteAnswer(m_fwProgress)));
            return;
        }
        // restart() does not clear m_stallAt, so the next install stalls at the same point; only
        // powerLost() disarms it.
        m_installTimer->stop(); // stuck: no more progress until the device is restarted
        return;
    }
    // Unsolicited; only an open node receives it.
    emit hidInput(m_fwNode, encodeAnswer(0x22, 0x04, byteAnswer(m_fwProgress)));
    if (m_fwProgress >= 100) {
        m_installTimer->stop();
        finishInstall();
    }
}

void CameraModel::finishInstall()
{
    m_fwPhase = FwPhase::Idle;
    ++m_fwUpdates;
    // The version that was pending is used once and then cleared, so a second update without a new
    // value goes through nextVersion.
    m_fwVersion = m_fwNextVersion.isEmpty() ? nextVersion(m_fwVersion) : m_fwNextVersion;
    m_fwFallback = m_fwVersion;
    m_fwMinor = m_fwVersion + QStringLiteral(".17");
    m_fwNextVersion.clear();
    if (m_recovery) {
        // Back from recovery: the camera enumerates as itself again, video included.
        m_recovery = false;
        // The description now uses the normal PID, and because m_recovery is false it includes the
        // video interface again.
        m_pid = m_normalPid;
    }
    // The restart is what makes the bus see the camera come back, with its new version and
    // possibly a new PID.
    restart();
}

namespace {
// Writes the float's IEEE bits in little-endian order, the same byte order int32Answer uses.
void putFloat(QByteArray &out, float v)
{
    quint32 bits;
    std::memcpy(&bits, &v, 4);
    for (int i = 0; i < 4; ++i)
        out.append(char((bits >> (8 * i)) & 0xFF));
}

float getFloat(const QByteArray &in, int offset)
{
    quint32 bits = 0;
    for (int i = 0; i < 4; ++i)
        bits |= quint32(quint8(in.at(offset + i))) << (8 * i);
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}

void putU16(QByteArray &out, int v)
{
    out.append(char(v & 0xFF));
    out.append(char((v >> 8) & 0xFF));
}
} // namespace

void CameraModel::handleFence(const QString &node, const Frame &f)
{
    const int arg = f.payload.isEmpty() ? -1 : quint8(f.payload.at(0));
    switch (f.command) {
    case 0x58: // the setters are written without waiting for an answer
        if (arg >= 0)
            m_measurementMode = arg;
        break;
    case 0x5C:
        if (arg >= 0)
            m_fenceEnabled = arg != 0;
        break;
    case 0x60:
        // The payload is an index byte followed by x at bytes 1..4 and y at 5..8, hence the 9-byte
        // minimum. The list grows with empty vertices up to that index, which is at most 15.
        if (f.payload.size() >= 9 && arg < 16) {
            while (m_vertices.size() <= arg)
                m_vertices.append(Vertex{});
            m_vertices[arg] = Vertex{getFloat(f.payload, 1), getFloat(f.payload, 5)};
        }
        break;
    case 0x76:
        // The count may name more vertices than are stored; the readers below clamp it to the
        // stored list.
        if (arg >= 0 && arg <= 16)
            m_vertexCount = arg;
        break;
    case 0x5E:
        answer(node, 0x20, 0x5F, byteAnswer(m_fenceEnabled ? 1 : 0));
        break;
    case 0x78:
        answer(node, 0x20, 0x79, byteAnswer(m_vertexCount));
        break;
    case 0x62: {
        QByteArray records;
        // Each record is 9 bytes (index, x, y), so at most 6 records fit in the 56-byte answer.
        for (int i = 0; i < m_vertexCount && i < m_vertices.size() && records.size() + 9 <= kAnswerSize; ++i) {
            records.append(char(i));
            putFloat(records, m_vertices.at(i).x);
            putFloat(records, m_vertices.at(i).y);
        }
        answer(node, 0x20, 0x63, records);
        break;
    }
    case 0x35:
        answer(node, 0x20, 0x36, QByteArray{char(m_fenceEnabled ? 1 : 0), char(m_vertexCount)});
        break;
    case 0x30:
        answer(node, 0x20, 0x31, byteAnswer(m_measurementMode));
        break;
    case 0x6C:
        answer(node, 0x20, 0x6D, byteAnswer(int(m_faces.size())));
        break;
    case 0x6E: {
        // Up to three 18-byte records from the requested index on.
        QByteArray records;
        // Each record is 18 bytes, so at most 3 fit in 56. The listing starts at the index in the
        // payload, and an empty payload starts at 0.
        for (int i = qMax(0, arg); i < m_faces.size() && records.size() + 18 <= kAnswerSize; ++i) {
            const Face &face = m_faces.at(i);
            records.append(char(i));
            records.append(char(isInside(face) ? 1 : 0));
            putU16(records, face.x);
            putU16(records, face.y);
            putU16(records, face.w);
            putU16(records, face.h);
            putFloat(records, face.overheadX);
            putFloat(records, face.overheadY);
        }
        answer(node, 0x20, 0x6F, records);
        break;
    }
    default:
        break;
    }
}

QList<CameraModel::Face> CameraModel::parseFaces(const QJsonArray &list)
{
    QList<Face> faces;
    for (const QJsonValue &v : list) {
        const QJsonObject o = v.toObject();
        const QJsonValue inside = o.value(QLatin1String("inside"));
        // A missing or non-bool "inside" becomes -1, which lets isInside test the face against the
        // polygon.
        faces.append(Face{inside.isBool() ? int(inside.toBool()) : -1, o.value(QLatin1String("x")).toInt(),
                          o.value(QLatin1String("y")).toInt(), o.value(QLatin1String("w")).toInt(),
                          o.value(QLatin1String("h")).toInt(), float(o.value(QLatin1String("ox")).toDouble()),
                          float(o.value(QLatin1String("oy")).toDouble())});
    }
    return faces;
}

bool CameraModel::isInside(const Face &face) const
{
    // A face with a fixed flag skips the geometry entirely.
    if (face.inside >= 0)
        return face.inside == 1;
    const int n = int(qMin<qsizetype>(m_vertexCount, m_vertices.size()));
    // With fewer than three usable vertices there is no area, so no face counts as inside.
    if (n < 3)
        return false;
    // Even-odd rule over the stored polygon, in floor coordinates.
    bool in = false;
    for (int i = 0, j = n - 1; i < n; j = i++) {
        const Vertex &a = m_vertices.at(i);
        const Vertex &b = m_vertices.at(j);
        // The first test requires a.y and b.y to differ, so the division below never divides by
        // zero.
        if ((a.y > face.overheadY) != (b.y > face.overheadY)
            && face.overheadX < (b.x - a.x) * (face.overheadY - a.y) / (b.y - a.y) + a.x)
            in = !in;
    }
    return in;
}

int CameraModel::facesInFence() const
{
    // A fixed count of 0 or more from the settings overrides the computed one.
    if (m_facesInFenceFixed >= 0)
        return m_facesInFenceFixed;
    return int(std::count_if(m_faces.cbegin(), m_faces.cend(), [this](const Face &f) { return isInside(f); }));
}

qint32 CameraModel::peopleCount() const
{
    return m_peopleCountFixed >= 0 ? m_peopleCountFixed : qint32(m_faces.size());
}

void CameraModel::nextFaceFrame()
{
    if (m_faceFrames.isEmpty())
        return;
    // Cycles through the frames and wraps around: with 3 frames the index goes 0, 1, 2, 0.
    m_faceFrame = (m_faceFrame + 1) % int(m_faceFrames.size());
    m_faces = m_faceFrames.at(m_faceFrame);
}

QString CameraModel::nodeForPage(int usagePage, const QString &fallback) const
{
    // With the default interfaces both usage pages sit on hid0, so the answer is hid0. Only a
    // scene that splits the pages across nodes changes it.
    for (const QJsonValue &v : describe().value(QLatin1String("interfaces")).toArray()) {
        const QJsonObject iface = v.toObject();
        if (iface.value(QLatin1String("kind")).toString() == QLatin1String("hid")
            && iface.value(QLatin1String("usage_pages")).toArray().contains(usagePage))
            return iface.value(QLatin1String("node")).toString();
    }
    return fallback;
}

void CameraModel::requestFile(const QString &node, const Frame &f)
{
    static const QRegularExpression name(QStringLiteral("^/mnt/app/thumb/thumb_preset_([0-2])\\.jpg$"));
    // A no-answer fault is checked before the busy check, so it silently drops a request even
    // while a transfer is pending.
    if (m_fileNoAnswer > 0) {
        --m_fileNoAnswer;
        return;
    }
    if (!m_fileData.isEmpty()) {
        answer(node, 0x26, 0x03, byteAnswer(2)); // previous transaction not completed
        return;
    }
    const QRegularExpressionMatch m = name.match(QString::fromLatin1(f.payload));
    const int index = m.hasMatch() ? m.captured(1).toInt() : -1;
    QByteArray file;
    // Only a slot marked as saved can be fetched; it is read from the scene's file if one is set,
    // or else from the built-in resource for that index.
    if (index >= 0 && m_snapshots[size_t(index)]) {
        const QString &own = m_snapshotFiles[size_t(index)];
        QFile jpeg(own.isEmpty() ? QStringLiteral(":/devsim/thumbs/preset_%1.jpg").arg(index) : own);
        if (jpeg.open(QIODevice::ReadOnly))
            file = jpeg.readAll();
    }
    if (file.isEmpty()) {
        answer(node, 0x26, 0x03, byteAnswer(1)); // file not found
        return;
    }
    if (m_fileShortAnswer > 0) {
        --m_fileShortAnswer;
        answer(node, 0x26, 0x03, byteAnswer(0)); // "present", but no size follows
        return;
    }
    quint32 size = quint32(file.size());
    if (m_fileOversize > 0) {
        --m_fileOversize;
        size = m_fileOversizeValue;
    }
    if (m_fileCorrupt > 0) {
        --m_fileCorrupt;
        file[0] = 0; // no start-of-image marker
        file[file.size() - 1] = 0; // nor an end one
    }
    m_fileStopAt = -1;
    if (m_fileStall > 0) {
        --m_fileStall;
        // A stall after N reports keeps N×510 image bytes, at most the whole file. With N = 1 only
        // the first report goes out, and with 0 none does.
        m_fileStopAt = qMin<qsizetype>(file.size(), qsizetype(m_fileStallAfter) * 510);
    }
    // The answer is status 0 followed by the four size bytes in big-endian order, unlike the
    // little-endian int32Answer.
    QByteArray reply = byteAnswer(0);
    for (int shift = 24; shift >= 0; shift -= 8)
        reply.append(char((size >> shift) & 0xFF));
    answer(node, 0x26, 0x03, reply);

    // From here a non-empty m_fileData marks a pending transfer; a new request is refused until
    // sendFileChunk or a restart clears it.
    m_fileData = file;
    m_fileSent = 0;
    m_fileNode = nodeForPage(0xFF01, node);
    if (!m_fileTimer) {
        m_fileTimer = new QTimer(this);
        connect(m_fileTimer, &QTimer::timeout, this, &CameraModel::sendFileChunk);
    }
    // The host opens its reading handle after the answer: the file follows a moment later,
    // in short bursts.
    m_fileTimer->setInterval(2);
    // The single shot uses m_fileTimer as its context, and the transfer starts only if nothing
    // cleared the data within the 100 ms.
    QTimer::singleShot(100, m_fileTimer, [this] {
        if (!m_fileData.isEmpty())
            m_fileTimer->start();
    });
}

void CameraModel::sendFileChunk()
{
    constexpr int kReportSize = 512;
    constexpr int kPerTick = 8;
    // Up to 8 reports per 2 ms tick, so a 5100-byte file needs 10 reports sent over 2 ticks.
    for (int i = 0; i < kPerTick && m_fileSent < m_fileData.size(); ++i) {
        if (m_fileStopAt >= 0 && m_fileSent >= m_fileStopAt) {
            // Stalled: the camera stops sending and forgets the transfer.
            qCDebug(lcDevsim) << "file transfer stalls after" << m_fileSent << "bytes";
            // Marking every byte as sent ends the loop and clears the transfer below, so the host
            // receives no further reports.
            m_fileSent = m_fileData.size();
            break;
        }
        QByteArray report = QByteArray::fromHex("bb02") + m_fileData.mid(m_fileSent, kReportSize - 2);
        m_fileSent += report.size() - 2;
        // The last block is zero-padded to the full 512 bytes.
        report.append(QByteArray(kReportSize - report.size(), '\0'));
        emit hidInput(m_fileNode, report);
    }
    if (m_fileSent >= m_fileData.size()) {
        m_fileTimer->stop();
        m_fileData.clear();
    }
}

void CameraModel::restart()
{
    // Counted even when the scene later ignores the request, so tests can check that a restart was
    // asked for.
    ++m_restarts;
    if (m_fileTimer) {
        m_fileTimer->stop();
        m_fileData.clear();
    }
    if (m_fwPhase != FwPhase::Idle) {
        // A restart ends any transfer; an interrupted install is simply lost.
        m_fwPhase = FwPhase::Idle;
        if (m_installTimer)
            m_installTimer->stop();
    }
    // The zoom range is recomputed here so that it follows any maximum zoom stored since the last
    // boot.
    applyZoomRange();
    emit restartRequested(devsim::scaledMs(m_restartMs));
}

void CameraModel::powerLost()
{
    if (m_fileTimer) {
        m_fileTimer->stop();
        m_fileData.clear();
    }
    // A transfer or install in progress is lost, a stuck install included: the camera boots
    // its last good firmware.
    m_fwPhase = FwPhase::Idle;
    if (m_installTimer)
        m_installTimer->stop();
    // Unlike restart(), power loss also disarms the progress stall.
    m_stallAt = -1;
}

void CameraModel::applyZoomRange()
{
    // The zoom control's range follows the maximum zoom the camera booted with.
    auto it = m_uvc.find(QStringLiteral("zoom_absolute"));
    if (it == m_uvc.end())
        return;
    // The maximum is 100 times the maximum zoom but never below the minimum: a max zoom of 0 gives
    // a max of 100.
    it->max = qMax(it->min, 100 * m_settings.maxZoom);
    it->value = qBound(it->min, it->value, it->max);
    // Saved presets are clamped as well, so recalling one can never set a zoom outside the range.
    for (Preset &p : m_settings.presets)
        p.zoom = qBound(it->min, p.zoom, it->max);
}

void CameraModel::resetToFactory()
{
    ++m_factoryResets;
    m_settings = Settings{};
    // The factory snapshot restores both the values and the ranges taken in the constructor.
    m_uvc = m_uvcFactory;
    // Clearing the flags marks every preset slot as unsaved, so its thumbnail is reported as not
    // found.
    m_snapshots = {};
}

CameraModel::Preset CameraModel::currentView() const
{
    return Preset{m_uvc.value(QStringLiteral("pan_absolute")).value, m_uvc.value(QStringLiteral("tilt_absolute")).value,
                  m_uvc.value(QStringLiteral("zoom_absolute")).value};
}

void CameraModel::applyPreset(const Preset &p)
{
    m_uvc[QStringLiteral("pan_absolute")].value = p.pan;
    m_uvc[QStringLiteral("tilt_absolute")].value = p.tilt;
    m_uvc[QStringLiteral("zoom_absolute")].value = p.zoom;
}

void CameraModel::applySettings(const QJsonObject &s, bool live)
{
    auto readInt = [&s](const char *key, int &target) {
        const QJsonValue v = s.value(QLatin1String(key));
        // Only numeric values are taken: a missing key or a string leaves the target unchanged.
        if (v.isDouble())
            target = v.toInt();
    };
    readInt("eptz_mode", m_settings.eptzMode);
    readInt("max_zoom", m_settings.maxZoom);
    readInt("orientation", m_settings.orientation);
    readInt("microphone", m_settings.microphone);
    readInt("uc_profile", m_settings.ucProfile);
    readInt("fw_auto_update", m_settings.fwAutoUpdate);
    readInt("lens_position", m_settings.lensPosition);
    if (s.contains(QLatin1String("faces"))) {
        // Unless faces_in_fence or people_count are given again further down, both counts follow
        // the new faces.
        m_faces = parseFaces(s.value(QLatin1String("faces")).toArray());
        // New faces: the counts follow them unless given too.
        m_facesInFenceFixed = -1;
        m_peopleCountFixed = -1;
    }
    if (s.contains(QLatin1String("face_frames"))) {
        m_faceFrames.clear();
        for (const QJsonValue &v : s.value(QLatin1String("face_frames")).toArray())
            m_faceFrames.append(parseFaces(v.toArray()));
        m_faceFrame = 0;
        m_facesInFenceFixed = -1;
        m_peopleCountFixed = -1;
        readInt("face_frame_ms", m_faceFrameMs);
        if (m_faceFrames.isEmpty()) {
            if (m_faceTimer)
                m_faceTimer->stop();
        } else {
            m_faces = m_faceFrames.first();
            if (!m_faceTimer) {
                m_faceTimer = new QTimer(this);
                connect(m_faceTimer, &QTimer::timeout, this, &CameraModel::nextFaceFrame);
            }
            // The frame interval is at least 1 ms before and after scaling.
            m_faceTimer->start(qMax(1, devsim::scaledMs(qMax(1, m_faceFrameMs))));
        }
    }
    if (s.contains(QLatin1String("fence_enabled")))
        m_fenceEnabled = s.value(QLatin1String("fence_enabled")).toBool();
    readInt("measurement_mode", m_measurementMode);
    if (s.contains(QLatin1String("vertices"))) {
        m_vertices.clear();
        for (const QJsonValue &v : s.value(QLatin1String("vertices")).toArray()) {
            const QJsonArray xy = v.toArray();
            // Each vertex is an [x, y] pair; the vertex count becomes the number given.
            m_vertices.append(Vertex{float(xy.at(0).toDouble()), float(xy.at(1).toDouble())});
        }
        m_vertexCount = int(m_vertices.size());
    }
    readInt("faces_in_fence", m_facesInFenceFixed);
    int people = m_peopleCountFixed;
    readInt("people_count", people);
    m_peopleCountFixed = people;
    const QJsonArray files = s.value(QLatin1String("snapshot_files")).toArray();
    for (int i = 0; i < files.size() && i < 3; ++i) {
        m_snapshotFiles[size_t(i)] = files.at(i).toString();
        if (!m_snapshotFiles[size_t(i)].isEmpty())
            m_snapshots[size_t(i)] = true;
    }
    const QJsonArray presets = s.value(QLatin1String("presets")).toArray();
    for (int i = 0; i < presets.size() && i < 3; ++i) {
        const QJsonObject p = presets.at(i).toObject();
        m_settings.presets[size_t(i)] = Preset{p.value(QLatin1String("pan")).toInt(0), p.value(QLatin1String("tilt")).toInt(0),
                                               p.value(QLatin1String("zoom")).toInt(100)};
        // An empty object in the list clears that slot's snapshot flag, while any other object
        // marks it as saved. Omitted keys default to pan 0, tilt 0 and zoom 100.
        m_snapshots[size_t(i)] = !p.isEmpty(); // a saved preset has its snapshot
    }
    // Live settings keep the range the camera booted with; a new max_zoom sets the range only
    // after the next restart.
    if (!live)
        applyZoomRange();
    const QJsonObject uvc = s.value(QLatin1String("uvc")).toObject();
    for (auto it = uvc.begin(); it != uvc.end(); ++it) {
        auto c = m_uvc.find(it.key());
        if (c == m_uvc.end()) {
            qCWarning(lcDevsim) << "unknown UVC control in settings:" << it.key();
            continue;
        }
        // Values are clamped to the range in force now and never rejected.
        c->value = qBound(c->min, it.value().toInt(), c->max);
    }
}

bool CameraModel::uvcQuery(const QString &node, const QString &control, QJsonObject &reply)
{
    Q_UNUSED(node);
    if (m_recovery)
        return false;
    const auto it = m_uvc.constFind(control);
    if (it == m_uvc.constEnd())
        return false;
    reply.insert(QStringLiteral("value"), it->value);
    reply.insert(QStringLiteral("min"), it->min);
    reply.insert(QStringLiteral("max"), it->max);
    reply.insert(QStringLiteral("step"), it->step);
    reply.insert(QStringLiteral("default"), it->def);
    return true;
}

bool CameraModel::uvcSet(const QString &node, const QString &control, int value, QString *error)
{
    Q_UNUSED(node);
    auto it = m_uvc.find(control);
    if (m_recovery || it == m_uvc.end()) {
        *error = QStringLiteral("unsupported control");
        return false;
    }
    // The range is checked before rounding, so a value just inside a limit is accepted.
    if (value < it->min || value > it->max) {
        *error = QStringLiteral("value out of range");
        return false;
    }
    // Like a UVC camera, the manual temperature is inactive while white balance is automatic.
    if (control == QLatin1String("white_balance_temperature")
        && m_uvc.value(QStringLiteral("white_balance_automatic")).value != 0) {
        *error = QStringLiteral("control inactive: automatic white balance is on");
        return false;
    }
    const int step = qMax(1, it->step);
    // Rounds to the nearest step from the minimum, with halves rounding up, and never goes above
    // the maximum. With step 10 from 2800, 4604 becomes 4600 and 4606 becomes 4610.
    it->value = qMin(it->max, it->min + ((value - it->min + step / 2) / step) * step);
    return true;
}

bool CameraModel::armFault(const QString &kind, const QJsonObject &options, QString *error)
{
    // Counted faults default to a single use.
    const int count = options.value(QLatin1String("count")).toInt(1);
    if (kind == QLatin1String("drop_ack")) {
        m_dropAcks = count;
        return true;
    }
    if (kind == QLatin1String("drop_confirm")) {
        m_dropConfirms = count;
        return true;
    }
    if (kind == QLatin1String("nack")) {
        m_nacks = count;
        m_nackCode = options.value(QLatin1String("code")).toInt(1);
        return true;
    }
    if (kind == QLatin1String("restart")) {
        // The delay option applies only to this restart; the configured delay is put back at once.
        const int keep = m_restartMs;
        m_restartMs = options.value(QLatin1String("delay_ms")).toInt(m_restartMs);
        restart();
        m_restartMs = keep;
        return true;
    }
    if (kind == QLatin1String("corrupt_crc")) {
        m_corruptCrc = count;
        return true;
    }
    if (kind == QLatin1String("stall_progress")) {
        m_stallAt = options.value(QLatin1String("at")).toInt(50);
        m_stallRepeat = options.value(QLatin1String("repeat")).toBool(false);
        return true;
    }
    if (kind == QLatin1String("thumb_no_answer")) {
        m_fileNoAnswer = count;
        return true;
    }
    if (kind == QLatin1String("thumb_short_answer")) {
        m_fileShortAnswer = count;
        return true;
    }
    if (kind == QLatin1String("thumb_corrupt_jpeg")) {
        m_fileCorrupt = count;
        return true;
    }
    if (kind == QLatin1String("thumb_stall")) {
        m_fileStall = count;
        // A negative report count is raised to 0, which stalls before the first report.
        m_fileStallAfter = qMax(0, options.value(QLatin1String("after_reports")).toInt(1));
        return true;
    }
    if (kind == QLatin1String("thumb_oversize")) {
        m_fileOversize = count;
        // The size is read as a double so that values above the int range survive; 0xFFFFFFF0 is
        // used when none is given.
        m_fileOversizeValue = quint32(options.value(QLatin1String("size")).toDouble(double(0xFFFFFFF0u)));
        return true;
    }
    if (kind == QLatin1String("set")) {
        // The settings are applied live, so a max_zoom change here waits for a restart before it
        // affects the zoom range.
        applySettings(options.value(QLatin1String("settings")).toObject(), true);
        return true;
    }
    *error = QStringLiteral("unknown fault");
    return false;
}

QJsonObject CameraModel::state() const
{
    QJsonArray presets;
    for (const Preset &p : m_settings.presets)
        presets.append(QJsonObject{{QStringLiteral("pan"), p.pan}, {QStringLiteral("tilt"), p.tilt},
                                   {QStringLiteral("zoom"), p.zoom}});
    QJsonObject uvc;
    for (auto it = m_uvc.begin(); it != m_uvc.end(); ++it)
        uvc.insert(it.key(), it->value);
    // Orientation values map to mirrored and rotated flags: 0 is rotated only, 1 is mirrored only,
    // 2 is both, and 3 is neither.
    const int o = m_settings.orientation;
    return QJsonObject{
        {QStringLiteral("model"), QStringLiteral("camera")},
        {QStringLiteral("recovery"), m_recovery},
        {QStringLiteral("eptz_mode"), m_settings.eptzMode},
        {QStringLiteral("max_zoom"), m_settings.maxZoom},
        {QStringLiteral("max_max_zoom"), m_maxMaxZoom},
        {QStringLiteral("orientation"), o},
        {QStringLiteral("mirrored"), o == 1 || o == 2},
        {QStringLiteral("rotated"), o == 0 || o == 2},
        {QStringLiteral("presets"), presets},
        {QStringLiteral("snapshots"), QJsonArray{m_snapshots[0], m_snapshots[1], m_snapshots[2]}},
        {QStringLiteral("microphone"), m_settings.microphone},
        {QStringLiteral("uc_profile"), m_settings.ucProfile},
        {QStringLiteral("fw_auto_update"), m_settings.fwAutoUpdate},
        {QStringLiteral("lens_options"), m_lensOptions},
        {QStringLiteral("lens_position"), m_settings.lensPosition},
        {QStringLiteral("faces_in_fence"), facesInFence()},
        {QStringLiteral("fence_enabled"), m_fenceEnabled},
        {QStringLiteral("measurement_mode"), m_measurementMode},
        {QStringLiteral("vertex_count"), m_vertexCount},
        {QStringLiteral("vertices"), [this] {
             QJsonArray a;
             for (const Vertex &v : m_vertices)
                 a.append(QJsonArray{double(v.x), double(v.y)});
             return a;
         }()},
        {QStringLiteral("faces"), int(m_faces.size())},
        {QStringLiteral("people_count"), peopleCount()},
        {QStringLiteral("face_frame"), m_faceFrame},
        {QStringLiteral("firmware"), QJsonObject{{QStringLiteral("version"), m_fwVersion},
                                                 {QStringLiteral("fallback"), m_fwFallback},
                                                 {QStringLiteral("minor"), m_fwMinor},
                                                 {QStringLiteral("machine_type"), m_machineType}}},
        {QStringLiteral("uvc"), uvc},
        {QStringLiteral("aging_complete"), m_agingComplete},
        {QStringLiteral("restarts"), m_restarts},
        {QStringLiteral("factory_resets"), m_factoryResets},
        {QStringLiteral("commands"), m_commands},
        {QStringLiteral("fw_update"),
         QJsonObject{{QStringLiteral("phase"), m_fwPhase == FwPhase::Idle        ? QStringLiteral("idle")
                                               : m_fwPhase == FwPhase::Receiving ? QStringLiteral("receiving")
                                                                                 : QStringLiteral("installing")},
                     {QStringLiteral("expected"), qint64(m_fwExpected)},
                     {QStringLiteral("received"), qint64(m_fwReceived)},
                     {QStringLiteral("checksum"), int(m_fwSum)},
                     {QStringLiteral("progress"), m_fwProgress},
                     {QStringLiteral("updates"), m_fwUpdates}}},
        {QStringLiteral("pending_drop_ack"), m_dropAcks},
        {QStringLiteral("pending_nack"), m_nacks},
    };
}
