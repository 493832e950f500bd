/*
 * Drives one camera through vendor HID command frames on the primary channel and through UVC
 * controls. A command writes one frame and, when the table entry names an ack, waits for a report
 * that starts with AA BB CC, the group and the ack command. readByte, writeOnly, writeAcked and
 * readText build the ePTZ, orientation, profile and firmware operations on top of that. Shared
 * state is cached: mirror and rotate flags, UVC ranges, the last white-balance temperature and a
 * settings snapshot guarded by its own mutex. The asynchronous get_/set_ wrappers run the blocking
 * versions on the HID or UVC pool and emit the matching changed signals.
 */
#include "devices/camera/cameradevice.h"

#include "wire/cameraframe.h"
#include "zorvimd/logging.h"

#include <QJsonValue>

#include <algorithm>
#include <climits>
#include <cmath>

using usb::uvc::ControlProp;
namespace cmd = zmd::camera::cmd;

namespace {

// Pairs a UVC control with its key in the settings object; rangeKey derives the key of its range
// from the same name.
struct UvcKey {
    ControlProp prop;
    const char *name;
};

// Controls with a cached range, in reading order.
const UvcKey kRangedControls[] = {
    {ControlProp::Zoom, "zoom_abs"},           {ControlProp::Pan, "pan_abs"},
    {ControlProp::Tilt, "tilt_abs"},           {ControlProp::Brightness, "brightness"},
    {ControlProp::Contrast, "contrast"},       {ControlProp::Hue, "hue"},
    {ControlProp::Saturation, "saturation"},   {ControlProp::Sharpness, "sharpness"},
    {ControlProp::Gamma, "gamma"},             {ControlProp::WhiteBalance, "white_balance_temperature"},
};
// These controls have no cached range, so the range checks on read and write let any value
// through.
const UvcKey kOtherControls[] = {
    {ControlProp::AutoWhiteBalance, "white_balance_temperature_auto"},
    {ControlProp::BacklightCompensation, "backlight_compensation"},
    {ControlProp::PowerLineFrequency, "power_line_frequency"},
};

// Linear search over both tables. Range keys such as "zoom_abs_range" and unknown keys give
// nullopt, which set_uvcSettings_ skips.
std::optional<ControlProp> propForKey(const QString &key)
{
    for (const auto &k : kRangedControls)
        if (key == QLatin1String(k.name))
            return k.prop;
    for (const auto &k : kOtherControls)
        if (key == QLatin1String(k.name))
            return k.prop;
    return std::nullopt;
}

// For example, "zoom_abs" gives "zoom_abs_range", the same suffix that set_uvcSettings_ appends
// for its lookup.
QString rangeKey(const char *name)
{
    return QString::fromLatin1(name) + QStringLiteral("_range");
}
} // namespace

CameraDevice::CameraDevice(const QString &id, usb::hid::Controller *hid, usb::uvc::Controller *uvc, QObject *parent)
    : CompositeDevice(id, hid, uvc, parent)
{
    // Each channel is mapped to the HID usage pages it is served by; Combined lists both pages.
    m_usagePages.insert(usb::hid::Primary, {0xFF00});
    m_usagePages.insert(usb::hid::Secondary, {0xFF01});
    m_usagePages.insert(usb::hid::Combined, {0xFF01, 0xFF00});
    setupCameraFeatures();
    qCDebug(lcCameraLifecycle) << "CameraDevice created for ID:" << id;
}

CameraDevice::~CameraDevice()
{
    qCDebug(lcCameraLifecycle) << "CameraDevice destructor started for ID:" << id();
    teardownCameraFeatures(); // the reader holds the camera's lock while it reads
    stopWorkers();
    releaseThumbnailReader();
    qCDebug(lcCameraLifecycle) << "CameraDevice destructor completed for ID:" << id();
}

// Returns a copy of the snapshot stored by the pool jobs of get_uvcSettings and set_uvcSettings;
// the mutex orders it against their writes.
QJsonObject CameraDevice::uvcSettings() const
{
    QMutexLocker l(&m_uvcSettingsLock);
    return m_uvcSettings;
}

// ---- command transaction -------------------------------------------------------------

QByteArray CameraDevice::buildFrame(quint8 group, quint8 request, const QByteArray &payload)
{
    return zmd::camera::buildFrame(group, request, payload);
}

QByteArray CameraDevice::command(quint8 group, quint8 request, const QByteArray &payload, int ackCommand,
                                 int timeoutMs, const QString &what, bool *written) const
{
    // hidWrite and hidWaitForAck are non-const, so the const entry point casts away const to reach
    // them.
    auto *self = const_cast<CameraDevice *>(this);
    // *written is false until hidWrite succeeds. A missing interface path returns before any
    // write.
    if (written)
        *written = false;
    const usb::hid::InterfaceDesc desc = hidInterface(usb::hid::Primary);
    if (desc.path.isEmpty())
        return {};
    usb::hid::HIDDevice dev(desc, m_hidController->backend());
    const QByteArray frame = buildFrame(group, request, payload);
    if (!self->hidWrite(dev, reinterpret_cast<const unsigned char *>(frame.constData()), size_t(frame.size())))
        return {};
    if (written)
        *written = true;
    // A negative ack command is fire-and-forget: the result is empty, and only *written tells
    // whether the frame went out.
    if (ackCommand < 0)
        return {};
    // For example, group 0x01 with ack 0x05 waits for a report beginning AA BB CC 01 05; what
    // hidWaitForAck returns is passed on unchanged.
    const std::vector<unsigned char> prefix{0xAA, 0xBB, 0xCC, group, quint8(ackCommand)};
    return self->hidWaitForAck(dev, prefix, timeoutMs, what);
}

void CameraDevice::processAckResponse(QByteArray &response)
{
    // Replaces the response in place with its ackPayload.
    response = zmd::camera::ackPayload(response);
}

QByteArray CameraDevice::command(const zmd::camera::Command &c, const QByteArray &payload, bool *written) const
{
    // The timeout, ack and name come from the command table; a null name gives an empty log tag.
    return command(c.group, c.request, payload, c.ack, c.timeoutMs, c.name ? QString::fromLatin1(c.name) : QString(),
                   written);
}

// No reply gives the command's own failure value, with a debug line only when notImplemented is
// set. Otherwise the first byte is read unsigned, 0..255.
int CameraDevice::readByte(const zmd::camera::Command &c, const QLoggingCategory &(*category)(),
                           const char *notImplemented, const char *function) const
{
    const QByteArray payload = command(c);
    if (payload.isEmpty()) {
        if (notImplemented)
            qCDebug(category) << function << notImplemented;
        return c.failure;
    }
    return quint8(payload[0]);
}

namespace {
// One-byte arguments: a value the byte cannot hold would reach the camera as another value.
bool fitsByte(int value)
{
    // For example, 256 would go out as 0x00 and -1 as 0xFF after the & 0xFF.
    if (value >= 0 && value <= 0xFF)
        return true;
    qCWarning(lcCameraSettings) << "Value out of range for a one-byte command:" << value;
    return false;
}
} // namespace

// No reply is awaited: true means the frame was written, not that the camera applied it.
bool CameraDevice::writeOnly(const zmd::camera::Command &c, int value) const
{
    if (!fitsByte(value))
        return false;
    bool written = false;
    command(c.group, c.request, QByteArray(1, char(value & 0xFF)), -1, 0, {}, &written);
    return written;
}

// Any non-empty reply counts as success; its bytes are not inspected.
bool CameraDevice::writeAcked(const zmd::camera::Command &c, int value) const
{
    if (!fitsByte(value))
        return false;
    return !command(c, QByteArray(1, char(value & 0xFF))).isEmpty();
}

QString CameraDevice::readText(const zmd::camera::Command &c) const
{
    // Decoded as local 8-bit text. All NUL bytes are removed, not only trailing ones, so padded
    // fields read as plain text; no reply gives empty.
    QString text = QString::fromLocal8Bit(command(c));
    text.remove(QChar(u'\0'));
    return text;
}

// ---- ePTZ ------------------------------------------------------------------------------

int CameraDevice::get_ePtzMode_()
{
    return readByte(cmd::GetEPtzMode, lcCamPoll, nullptr, Q_FUNC_INFO);
}

bool CameraDevice::set_ePtzMode_(int mode)
{
    return writeAcked(cmd::SetEPtzMode, mode);
}

int CameraDevice::get_ePtzAutoFraming_()
{
    qCDebug(lcCamPoll) << Q_FUNC_INFO;
    const int mode = get_ePtzMode_();
    // Mode 8 is tiling and reads as autoframing off. Any other mode is judged by bit 0: mode 3
    // gives 1, mode 2 gives 0.
    if (mode == 8) {
        qCDebug(lcCameraAutoframing) << "Detected tiling mode (0x08), autoframing is disabled";
        return 0;
    }
    qCDebug(lcCameraAutoframing).noquote() << "Mode:" << mode << QStringLiteral("0x%1").arg(mode, 2, 16, QLatin1Char('0'))
                                           << "Autoframing enabled:" << (mode & 1);
    return mode & 1;
}

int CameraDevice::get_ePtzTiling_()
{
    qCDebug(lcCamPoll) << Q_FUNC_INFO;
    return get_ePtzMode_() == 8 ? 1 : 0;
}

bool CameraDevice::set_ePtzAutoFraming_(const int &value)
{
    const int old = get_ePtzMode_();
    // The mode read before the write is only logged. The write replaces any other mode, tiling
    // included, with 1 or 0.
    const int mode = value != 0 ? 1 : 0;
    qCDebug(lcCameraAutoframing) << "Changing EPTZ mode from" << old << "to" << mode;
    return set_ePtzMode_(mode);
}

bool CameraDevice::set_ePtzTiling_(const int &value)
{
    // Switching on writes mode 8 directly. Switching off writes 0 only when the camera is in mode
    // 8, so an autoframing mode 1 is kept.
    if (value != 0)
        return set_ePtzMode_(8);
    // An unanswered mode read is not "not tiling": reporting success would leave the camera
    // tiling while everyone believes it stopped.
    const QByteArray mode = command(cmd::GetEPtzMode);
    if (mode.isEmpty())
        return false;
    if (quint8(mode[0]) != 8) {
        qCDebug(lcCameraTiling) << "Already not in tiling mode";
        return true;
    }
    return set_ePtzMode_(0);
}

int CameraDevice::get_ePtzMaxZoom_()
{
    qCDebug(lcCamPoll) << Q_FUNC_INFO;
    return readByte(cmd::GetMaxZoom, lcCameraEPtz, "MaxZoom cmd not implemented.", Q_FUNC_INFO);
}

bool CameraDevice::set_ePtzMaxZoom_(const int &value)
{
    qCDebug(lcCameraEPtz) << "Setting max zoom:" << value;
    if (!writeOnly(cmd::SetMaxZoom, value))
        return false;
    // The write is not acknowledged; listeners are told the camera will restart as soon as the
    // frame went out.
    emit deviceWillRestart(true);
    return true;
}

// Mirror with rotate gives 2, mirror alone 1, rotate alone 0 and neither 3; get_ePtzMirroring_
// decodes with the same table.
int CameraDevice::orientationCode(bool mirror, bool rotate)
{
    if (mirror)
        return rotate ? 2 : 1;
    return rotate ? 0 : 3;
}

int CameraDevice::get_ePtzMirroring_()
{
    qCDebug(lcCamPoll) << Q_FUNC_INFO;
    const QByteArray p = command(cmd::GetOrientation);
    // Code 0 means "rotated": reporting it for a camera that did not answer would show a
    // rotation nobody set and make the next mirror change rotate the picture. Unknown
    // answers keep the flags and read as unavailable.
    if (p.isEmpty()) {
        qCDebug(lcCameraEPtz) << Q_FUNC_INFO << "Mirroring cmd not answered.";
        return INT_MIN;
    }
    // The orientation code is returned, not a mirror flag. For example, code 2 sets both flags and
    // returns 2.
    const int code = quint8(p[0]);
    if (code > 3) {
        qCWarning(lcCameraEPtz) << "Invalid orientation code" << code;
        return INT_MIN;
    }
    m_mirror = code == 1 || code == 2;
    m_rotate = code == 0 || code == 2;
    qCDebug(lcCameraEPtz) << "Orientation code:" << code << "mirror:" << m_mirror.load() << "rotate:" << m_rotate.load();
    return code;
}

bool CameraDevice::set_ePtzHMirroring_(const int &value)
{
    // The new mirror value is combined with the cached rotate flag so the rotation is kept. With
    // rotate set, value 1 gives code 2.
    const int code = orientationCode(value != 0, m_rotate.load());
    qCDebug(lcCameraEPtz) << "Setting mirroring:" << value << "code:" << code;
    if (!writeAcked(cmd::SetOrientation, code))
        return false;
    // Cameras fill the answer's status byte differently: the orientation read back (which
    // also keeps the flags) says what the camera holds.
    return get_ePtzMirroring_() == code;
}

bool CameraDevice::set_ePtzRotate180_(const int &value)
{
    // The cached mirror flag is kept; mirror off with rotation on gives code 0.
    const int code = orientationCode(m_mirror.load(), value != 0);
    qCDebug(lcCameraEPtz) << "Setting rotation:" << value << "code:" << code;
    if (!writeAcked(cmd::SetOrientation, code))
        return false;
    return get_ePtzMirroring_() == code;
}

bool CameraDevice::set_goToEPtzPosition_(const int &value)
{
    qCDebug(lcCameraEPtz) << "Go to preset" << value;
    // Preset numbers must fit one byte, and the camera's acknowledgement decides the result.
    return writeAcked(cmd::GoToPreset, value);
}

bool CameraDevice::set_saveToEPtzPosition_(const int &value)
{
    qCDebug(lcCameraEPtz) << "Save to preset" << value;
    return writeAcked(cmd::SaveToPreset, value);
}

// ---- other vendor features -----------------------------------------------------------------

int CameraDevice::get_microphoneActive_()
{
    qCDebug(lcCamPoll) << Q_FUNC_INFO;
    return readByte(cmd::GetMicrophone, lcCameraSettings, "Microphone status cmd not implemented.", Q_FUNC_INFO);
}

bool CameraDevice::set_microphoneActive_(const int &value)
{
    qCDebug(lcCameraSettings) << "Setting microphone active:" << value;
    // Any non-zero value becomes 1. The camera is reported as restarting once the frame was
    // written.
    if (!writeOnly(cmd::SetMicrophone, value != 0 ? 1 : 0))
        return false;
    emit deviceWillRestart(true);
    return true;
}

int CameraDevice::get_ucProfile_()
{
    qCDebug(lcCamPoll) << Q_FUNC_INFO;
    return readByte(cmd::GetUcProfile, lcCameraLifecycle, "UC Profile cmd not implemented.", Q_FUNC_INFO);
}

bool CameraDevice::ucProfileChangeNeedsRestart(int profile)
{
    const int current = cachedUcProfile();
    // The unsigned cast turns negative profiles into large values, so one test rejects both below
    // 0 and above 3. The decision uses cached profile and auto-update values: 1→2 restarts only
    // when auto-update is 0 or less, and 0→1 does not restart.
    if (unsigned(profile) > 3u || profile == current) {
        qCDebug(lcCameraLifecycle) << "No restart needed for UC Profile change";
        return false;
    }
    const bool needs = profile == 3 || current == 3 || (profile == 2 && cachedFwAutoUpdate() <= 0);
    qCDebug(lcCameraLifecycle) << "UC Profile change needs restart:" << needs;
    return needs;
}

bool CameraDevice::set_ucProfile_(const int &value)
{
    if (!fitsByte(value))
        return false;
    // Whether a restart is needed is decided from cached values before the write. On that path no
    // reply is awaited and success means the frame was written.
    const bool restart = ucProfileChangeNeedsRestart(value);
    bool written = false;
    if (restart) {
        command(cmd::SetUcProfile.group, cmd::SetUcProfile.request, QByteArray(1, char(value & 0xFF)), -1, 0, {}, &written);
        if (!written)
            return false;
        emit deviceWillRestart(true);
        return true;
    }
    const QByteArray p = command(cmd::SetUcProfile, QByteArray(1, char(value & 0xFF)), &written);
    // Without a restart, both the write and a non-empty reply are required.
    return written && !p.isEmpty();
}

int CameraDevice::get_fwAutoUpdate_()
{
    qCDebug(lcCamPoll) << Q_FUNC_INFO;
    return readByte(cmd::GetFwAutoUpdate, lcCameraLifecycle, "GET_FWAUTOUPDATE cmd not implemented.", Q_FUNC_INFO);
}

bool CameraDevice::set_fwAutoUpdate_(const int &value)
{
    if (!writeOnly(cmd::SetFwAutoUpdate, value != 0 ? 1 : 0))
        return false;
    emit deviceWillRestart(true);
    return true;
}

int CameraDevice::get_maxMaxZoom_()
{
    qCDebug(lcCamPoll) << Q_FUNC_INFO;
    return readByte(cmd::GetMaxMaxZoom, lcCamPoll, "GET_MAXMAXZOOM cmd not implemented.", Q_FUNC_INFO);
}

int CameraDevice::get_lensOptions_()
{
    qCDebug(lcCamPoll) << Q_FUNC_INFO;
    return readByte(cmd::GetLensOptions, lcCamPoll, "GET_LENSOPTIONS cmd not implemented.", Q_FUNC_INFO);
}

int CameraDevice::get_lensPosition_()
{
    qCDebug(lcCamPoll) << Q_FUNC_INFO;
    return readByte(cmd::GetLensPosition, lcCamPoll, "GET_LENS cmd not implemented.", Q_FUNC_INFO);
}

bool CameraDevice::set_lensPosition_(const int &value)
{
    qCDebug(lcCameraEPtz) << "Setting lens position:" << value;
    // The whole byte range 0..255 is accepted before the restart is announced.
    if (!writeOnly(cmd::SetLensPosition, value))
        return false;
    emit deviceWillRestart(true);
    return true;
}

int CameraDevice::get_fenceFaceCount_()
{
    qCDebug(lcCamPoll) << Q_FUNC_INFO;
    const QByteArray p = command(cmd::GetFenceFaceCount);
    if (p.isEmpty()) {
        qCDebug(lcCameraPeopleCount) << Q_FUNC_INFO << "GET_IN_FENCE_FACE_COUNT cmd not implemented.";
        return cmd::GetFenceFaceCount.failure;
    }
    // Read as a signed byte, unlike readByte: 0xFF gives -1.
    return qint8(p[0]);
}

int CameraDevice::get_peopleCount_()
{
    qCDebug(lcCamPoll) << "Getting people count";
    // With the fence on, the people that count are those inside it.
    if (m_fencing && m_fencing->supportsFeature_() && m_fencing->isEnabled_()) {
        qCDebug(lcCameraPeopleCount) << "Fencing enabled - using fence face count";
        return get_fenceFaceCount_();
    }
    qCDebug(lcCameraPeopleCount) << "Fencing not enabled - using total people count";
    const QByteArray p = command(cmd::GetPeopleCount);
    if (p.size() < 4) {
        qCDebug(lcCameraPeopleCount) << Q_FUNC_INFO << "GET_PEOPLE_COUNT cmd not implemented.";
        return cmd::GetPeopleCount.failure;
    }
    // The four bytes are little-endian: 05 01 00 00 gives 261. A reply shorter than four bytes
    // gives the command's failure value.
    const auto b = [&](int i) { return quint32(quint8(p[i])); };
    return qint32(b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24));
}

bool CameraDevice::executeAgingComplete()
{
    // Sends 0x01; only a reply whose first byte is 0 counts as done.
    const QByteArray p = command(cmd::AgingComplete, QByteArray(1, char(0x01)));
    return !p.isEmpty() && p[0] == 0;
}

bool CameraDevice::resetToFactoryParameters()
{
    const QByteArray p = command(cmd::ResetFactory);
    // A status byte other than 0, or no reply, returns false before any restart is announced.
    if (p.isEmpty() || p[0] != 0)
        return false;
    emit deviceWillRestart(true);
    return true;
}

// ---- firmware information ----------------------------------------------------------------

QString CameraDevice::getFirmwareVersion() const
{
    // In recovery, only the recovery version is read. Otherwise the recovery version is read only
    // when the firmware version came back empty; both may be empty.
    QString version;
    if (!isRecovery())
        version = readText(cmd::GetFirmwareVersion);
    if (version.isEmpty() || isRecovery())
        version = readText(cmd::GetRecoveryVersion);
    return version;
}

bool CameraDevice::supportsMinorFwVersion() const
{
    const QString deviceId = id();
    if (deviceId.isEmpty()) {
        qCDebug(lcCameraLifecycle) << "Device ID is empty";
        return false;
    }
    // The ID must split into exactly two parts at ':'. "a:b:c" and an ID without a colon both
    // answer false.
    const QStringList parts = deviceId.split(QLatin1Char(':'), Qt::KeepEmptyParts);
    if (parts.size() != 2) {
        qCDebug(lcCameraLifecycle) << "Invalid device ID format:" << deviceId;
        return false;
    }
    // The first four characters of the second part are lowercased, so "x:407A0001" matches "407a".
    const QString pid = parts[1].left(4).toLower();
    static const QStringList supported{QStringLiteral("4079"), QStringLiteral("407a"), QStringLiteral("407b"),
                                       QStringLiteral("407c")};
    const bool answer = supported.contains(pid);
    qCDebug(lcCameraLifecycle) << "Device" << deviceId << "PID extracted:" << pid << "from:" << parts[1]
                               << "- supported:" << answer;
    return answer;
}

// Empty when the ID is not in the list or the camera gave no text.
QString CameraDevice::getMinorFirmwareVersion() const
{
    if (!supportsMinorFwVersion()) {
        qCDebug(lcCameraLifecycle) << "Device does not support minor firmware version command (skipping)";
        return {};
    }
    qCDebug(lcCameraLifecycle) << "Attempting to get minor firmware version...";
    const QString minor = readText(cmd::GetMinorVersion);
    if (minor.isEmpty())
        qCDebug(lcCameraLifecycle)
            << "Minor firmware version command returned empty string (camera may not support extended version)";
    else
        qCDebug(lcCameraLifecycle) << "Minor firmware version retrieved:" << minor;
    return minor;
}

QVariantMap CameraDevice::get_fwInfo_()
{
    qCDebug(lcCameraLifecycle) << "Getting firmware info for device" << id();
    QVariantMap info;
    info.insert(QStringLiteral("machine_type"), readText(cmd::GetMachineType));
    info.insert(QStringLiteral("fw_version"), getFirmwareVersion());
    const QString minor = getMinorFirmwareVersion();
    // fw_version_minor is added only when non-empty. machine_type and fw_version are always
    // present in a returned map, possibly one of them empty.
    if (!minor.isEmpty()) {
        info.insert(QStringLiteral("fw_version_minor"), minor);
        qCDebug(lcCameraLifecycle) << "Added fw_version_minor to device info:" << minor;
    }
    // A camera that answers neither version has no usable firmware information.
    if (info.value(QStringLiteral("fw_version")).toString().isEmpty()
        && info.value(QStringLiteral("machine_type")).toString().isEmpty())
        return {};
    return info;
}

// ---- image settings --------------------------------------------------------------------

std::optional<usb::uvc::InterfaceDesc> CameraDevice::firstUvc() const
{
    if (m_uvcInterfaces.isEmpty())
        return std::nullopt;
    return m_uvcInterfaces.first();
}

QJsonObject CameraDevice::get_uvcSettings_()
{
    // The shared lock is held for the whole read, ranges and values alike.
    std::shared_lock locker(m_interfacesLock);
    const auto uvc = firstUvc();
    // Ranges are read once. If every range read fails, the cache stays empty and the next call
    // tries them all again.
    if (m_rangeCache.isEmpty() && uvc) {
        for (const auto &k : kRangedControls) {
            usb::uvc::Range r;
            if (!m_uvcController->getRange(*uvc, k.prop, r)) {
                qCWarning(lcCameraSettings) << "Couldn't read UVC range for" << k.name;
                continue;
            }
            // A reported step of 0 or less is stored as 1; a range with min above max is left out.
            r.step = qMax(r.step, 1);
            if (r.min > r.max) {
                qCWarning(lcCameraSettings) << "Invalid range" << r.min << r.max << r.step << "for" << k.name;
                continue;
            }
            m_rangeCache.insert(rangeKey(k.name), QJsonObject{{"min", r.min}, {"max", r.max}, {"step", r.step}});
        }
    }
    // The result starts with the cached ranges, and the values are added to them.
    QJsonObject result = m_rangeCache;
    if (!uvc)
        return result;
    auto readOne = [&](const UvcKey &k) {
        int value = INT_MIN;
        if (!m_uvcController->getValue(*uvc, k.prop, value)) {
            qCWarning(lcCameraSettings) << "Couldn't read UVC value for" << k.name;
            return;
        }
        const QJsonObject range = m_rangeCache.value(rangeKey(k.name)).toObject();
        // A value outside its cached range is left out, just like a failed read; with range
        // 0..100, a reading of 150 gives no key.
        if (!range.isEmpty() && (value < range.value("min").toInt() || value > range.value("max").toInt())) {
            qCWarning(lcCameraSettings) << "Invalid value" << value << "for" << k.name;
            return;
        }
        result.insert(QString::fromLatin1(k.name), value);
    };
    for (const auto &k : kRangedControls)
        readOne(k);
    // Read between the two tables, so this reflects the current read. When the temperature is
    // missing it becomes 0, and setAutoWhiteBalance then reads the control itself.
    m_whiteBalanceTemperature = result.value(QStringLiteral("white_balance_temperature")).toInt(0);
    for (const auto &k : kOtherControls)
        readOne(k);
    return result;
}

bool CameraDevice::set_uvcSettings_(const QJsonObject &settings)
{
    bool result = true;
    // QJsonObject iterates in key order, so "white_balance_temperature" is written and remembered
    // before "white_balance_temperature_auto" in the same object uses it.
    for (auto it = settings.begin(); it != settings.end(); ++it) {
        const QString key = it.key();
        std::optional<usb::uvc::InterfaceDesc> uvc;
        {
            std::shared_lock locker(m_interfacesLock);
            uvc = firstUvc();
        }
        // Without an interface the call returns at once; keys written before stay written.
        if (!uvc)
            return false;
        const auto prop = propForKey(key);
        if (!prop) {
            // Range objects and unknown keys carry nothing to write.
            if (!key.endsWith(QStringLiteral("_range")))
                qCDebug(lcCameraSettings) << "Ignoring unknown image setting" << key;
            continue;
        }
        // A slider may hand over a fraction; anything that is not a number in int range
        // would otherwise reach the control as 0.
        const double number = it.value().toDouble(std::nan(""));
        // Only JSON numbers pass; a string such as "5" is refused. An invalid or out-of-range
        // value stops the remaining keys, while a failed device write only marks the result false
        // and goes on.
        if (!it.value().isDouble() || !std::isfinite(number) || number < INT_MIN || number > INT_MAX) {
            qCWarning(lcCameraSettings) << "Trying to set invalid value" << it.value() << "for" << key;
            return false;
        }
        // lround rounds halves away from zero: 3.5 gives 4, and -2.5 gives -3.
        const int value = int(std::lround(number));
        const QJsonObject range = m_rangeCache.value(key + QStringLiteral("_range")).toObject();
        if (!range.isEmpty() && (value < range.value("min").toInt() || value > range.value("max").toInt())) {
            qCWarning(lcCameraSettings) << "Trying to set invalid value" << value << "for" << key;
            return false;
        }
        bool ok;
        // Auto white balance computes its own value and takes the lock itself, so it is called
        // outside the lock taken in the other branch.
        if (*prop == ControlProp::AutoWhiteBalance) {
            ok = setAutoWhiteBalance(value);
        } else {
            std::shared_lock locker(m_interfacesLock);
            ok = m_uvcController->setValue(*uvc, *prop, value);
        }
        if (*prop == ControlProp::WhiteBalance && ok)
            m_whiteBalanceTemperature = value;
        if (!ok) {
            qCWarning(lcCameraSettings) << "Couldn't set UVC value for" << key;
            result = false;
        }
    }
    return result;
}

// Empty when there is no interface, the read fails or min is above max. The step is passed on as
// the device reports it; whiteBalanceValue handles a step of 0 or less.
QVariantMap CameraDevice::getWhiteBalanceRange()
{
    std::shared_lock locker(m_interfacesLock);
    const auto uvc = firstUvc();
    usb::uvc::Range r;
    if (!uvc || !m_uvcController->getRange(*uvc, ControlProp::WhiteBalance, r))
        return {};
    if (r.min > r.max) {
        qCWarning(lcCameraSettings) << "Invalid range" << r.min << r.max << r.step << "for" << "white_balance_temperature";
        return {};
    }
    return {{QStringLiteral("min"), r.min}, {QStringLiteral("max"), r.max}, {QStringLiteral("step"), r.step}};
}

int CameraDevice::whiteBalanceValue(int temperature, int step)
{
    // A zero or unreadable step would divide by zero: take the temperature as it is.
    if (step <= 0)
        return temperature;
    // Nearest step: a temperature already on a step keeps its value.
    const double value = std::round(double(temperature) / step) * step;
    // Device values near the ends of int would overflow the conversion.
    return int(std::clamp(value, double(INT_MIN), double(INT_MAX)));
}

// Any non-zero enabled writes 0 (automatic). Switching off writes a temperature: the remembered
// one, else the current reading, snapped to the step and bounded to the range. For example, 5004
// with step 10 and range 2800..6500 gives 5000.
bool CameraDevice::setAutoWhiteBalance(int enabled)
{
    qCDebug(lcCameraSettings) << "Setting auto whitebalance:" << enabled;
    std::optional<usb::uvc::InterfaceDesc> uvc;
    {
        std::shared_lock locker(m_interfacesLock);
        uvc = firstUvc();
    }
    if (!uvc)
        return false;
    int value = 0;
    if (enabled == 0) {
        // Read before this scope takes the lock, since getWhiteBalanceRange takes it itself. An
        // unreadable range leaves step 0, and the temperature is then used unsnapped and
        // unbounded.
        QVariantMap range = getWhiteBalanceRange();
        if (range.isEmpty())
            qCDebug(lcCameraSettings) << "Couldn't read UVC whitebalance range.";
        int temperature = m_whiteBalanceTemperature.load();
        if (temperature <= 0) {
            int current = 0;
            std::shared_lock locker(m_interfacesLock);
            if (m_uvcController->getValue(*uvc, ControlProp::WhiteBalance, current))
                temperature = current;
        }
        value = whiteBalanceValue(temperature, range.value(QStringLiteral("step")).toInt());
        if (!range.isEmpty())
            value = qBound(range.value(QStringLiteral("min")).toInt(), value, range.value(QStringLiteral("max")).toInt());
        // 0 would mean "automatic" to the control: without a known temperature, refuse.
        if (value <= 0) {
            qCWarning(lcCameraSettings) << "Couldn't write UVC autowhitebalance value.";
            return false;
        }
    }
    std::shared_lock locker(m_interfacesLock);
    if (!m_uvcController->setValue(*uvc, ControlProp::AutoWhiteBalance, value)) {
        qCWarning(lcCameraSettings) << "Couldn't write UVC autowhitebalance value.";
        return false;
    }
    return true;
}

void CameraDevice::setUvcImageSettingsToDefault()
{
    std::optional<usb::uvc::InterfaceDesc> uvc;
    {
        std::shared_lock locker(m_interfacesLock);
        uvc = firstUvc();
    }
    if (!uvc) {
        qCDebug(lcCameraSettings) << "No UVC interfaces found.";
        return;
    }
    qCDebug(lcCameraSettings) << "Setting UVC image settings to default.";
    // Zoom, pan and tilt are not reset. White balance gets its default before automatic mode is
    // switched on, and failures of individual controls are ignored.
    for (ControlProp p : {ControlProp::Brightness, ControlProp::Contrast, ControlProp::Hue, ControlProp::Saturation,
                          ControlProp::Sharpness, ControlProp::Gamma, ControlProp::WhiteBalance,
                          ControlProp::AutoWhiteBalance}) {
        if (p == ControlProp::AutoWhiteBalance) {
            setAutoWhiteBalance(1);
        } else {
            std::shared_lock locker(m_interfacesLock);
            m_uvcController->setToDefault(*uvc, p);
        }
    }
}

// ---- asynchronous accessors ----------------------------------------------------------------

#define ZVX_CAMERA_GET(prop)                                                                                           \
    void CameraDevice::get_##prop()                                                                                   \
    {                                                                                                                  \
        runOnHidPool([this] {                                                                                          \
            const int v = get_##prop##_();                                                                             \
            m_##prop = v;                                                                                              \
            emit prop##Changed(v);                                                                                     \
        });                                                                                                            \
    }
// The value is copied into v before the job is queued, because the referenced int may be gone when
// the pool runs it.
#define ZVX_CAMERA_SET(prop)                                                                                           \
    void CameraDevice::set_##prop(const int &value)                                                                   \
    {                                                                                                                  \
        const int v = value;                                                                                           \
        runOnHidPool([this, v] {                                                                                       \
            if (set_##prop##_(v)) {                                                                                    \
                m_##prop = v;                                                                                          \
                emit prop##Changed(v);                                                                                 \
            }                                                                                                          \
        });                                                                                                            \
    }

// Each GET stores whatever the getter returned, failure values included, and always emits. Each
// SET stores and emits only when the device call succeeded.
ZVX_CAMERA_GET(ePtzAutoFraming)
ZVX_CAMERA_SET(ePtzAutoFraming)
ZVX_CAMERA_GET(ePtzTiling)
ZVX_CAMERA_SET(ePtzTiling)
ZVX_CAMERA_GET(ePtzMaxZoom)
ZVX_CAMERA_SET(ePtzMaxZoom)
ZVX_CAMERA_GET(ePtzMirroring)
ZVX_CAMERA_SET(ePtzHMirroring)
ZVX_CAMERA_SET(ePtzRotate180)
ZVX_CAMERA_SET(goToEPtzPosition)
ZVX_CAMERA_SET(saveToEPtzPosition)
ZVX_CAMERA_GET(microphoneActive)
ZVX_CAMERA_SET(microphoneActive)
ZVX_CAMERA_GET(maxMaxZoom)
ZVX_CAMERA_GET(lensOptions)
ZVX_CAMERA_GET(lensPosition)
ZVX_CAMERA_SET(lensPosition)
ZVX_CAMERA_GET(peopleCount)

void CameraDevice::get_uvcSettings()
{
    runOnUvcPool([this] {
        // The snapshot is replaced under its mutex, and the signal is emitted after the mutex is
        // released.
        const QJsonObject s = get_uvcSettings_();
        {
            QMutexLocker l(&m_uvcSettingsLock);
            m_uvcSettings = s;
        }
        emit uvcSettingsChanged(s);
    });
}

void CameraDevice::set_uvcSettings(const QJsonObject &settings)
{
    // settings is captured by value. The re-read is stored and emitted even when a write failed,
    // so listeners see the device's current state.
    runOnUvcPool([this, settings] {
        // The camera may snap a value to its step or clamp it: show what it really holds.
        set_uvcSettings_(settings);
        const QJsonObject s = get_uvcSettings_();
        {
            QMutexLocker l(&m_uvcSettingsLock);
            m_uvcSettings = s;
        }
        emit uvcSettingsChanged(s);
    });
}
