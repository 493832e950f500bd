/*
 * Runs a camera's fence feature: deciding whether the camera supports it, sending the fence
 * settings, and polling the faces the camera detects. The fence support check uses the camera's
 * PID and requires firmware 1.2.0 or later; the result is cached for each version under
 * firmwareLock_. Setters run on this object's thread and update the cached values and signals at
 * once. Their device writes go to the camera's HID pool through onWorker, and the results come
 * back through onOwnThread. Face polling starts one pass per timer tick, runs it on the worker
 * under the camera's device mutex, and applies the result only if pollGeneration_ has not moved
 * since.
 */
#include "zorvimd/camerafencing.h"

#include "devices/camera/cameradevice.h"
#include "wire/fencewire.h"
#include "zorvimd/common.h"
#include "zorvimd/logging.h"

#include <QMutexLocker>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

namespace {
constexpr int kQueryTimeoutMs = 1000;
// The enable read gives up after 100 ms, ten times sooner than the other queries; a missing answer
// then counts as fence off.
constexpr int kEnableTimeoutMs = 100;
// A pass waits this long for the camera's lock (a thumbnail transfer holds it); the next pass
// follows anyway.
constexpr int kPassLockWaitMs = 200;

// Space-separated lowercase hex for logs, e.g. bytes 0x01 0xAB give "01 ab".
QString hex(const QByteArray &b)
{
    return QString::fromLatin1(b.toHex(' '));
}

// Encodes v as the x of a vertex payload for index 0 and keeps the four bytes after the leading
// byte. The summary log uses this to show how a coordinate goes out on the wire.
QString floatBytes(float v)
{
    return hex(fencewire::vertexPositionPayload(0, v, 0).mid(1, 4));
}
} // namespace

// Parented to the camera, so Qt deletes it when the camera is destroyed; cameraDevice_ is a plain
// pointer that the destructor nulls.
CameraFencing::CameraFencing(CameraDevice *camera) : QObject(camera), cameraDevice_(camera)
{
    qCDebug(lcCameraFencing) << "CameraFencing created at" << this << "thread:" << QThread::currentThread();
}

CameraFencing::~CameraFencing()
{
    qCDebug(lcCameraFencing) << "CameraFencing destructor started at" << this;
    // Blocking signals keeps clearFaces and other emitters quiet during teardown. Clearing
    // polling_ makes any requestPollPass that still runs return at once.
    blockSignals(true);
    polling_ = false;
    if (facePollTimer_) {
        facePollTimer_->stop();
        facePollTimer_->disconnect();
        delete facePollTimer_;
        facePollTimer_ = nullptr;
    }
    cameraDevice_ = nullptr;
    qCDebug(lcCameraFencing) << "CameraFencing destructor completed";
}

// Returns false only when there is no camera, and callers use that to roll back at once. Otherwise
// the task runs later on the camera's HID pool, and true says only that it was queued.
bool CameraFencing::onWorker(std::function<void()> task)
{
    if (!cameraDevice_)
        return false;
    cameraDevice_->runOnHidPool(std::move(task));
    return true;
}

void CameraFencing::onOwnThread(std::function<void()> task)
{
    // Always queued, so the task runs on a later event-loop turn even when the caller is already
    // on this object's thread.
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

// ---- firmware support --------------------------------------------------------------------

bool CameraFencing::checkFirmwareSupport_(const QString &version)
{
    qCDebug(lcCameraFencing) << "Camera Fencing: Checking firmware support";
    if (!cameraDevice_) {
        qCDebug(lcCameraFencing) << "  - Camera device is null, feature not supported";
        return false;
    }
    // The PID is lowercased before the lookup, so "407A" from the device id matches "407a".
    const QString pid = DeviceId(cameraDevice_->id()).pid.toLower();
    static const QStringList kPids{QStringLiteral("4079"), QStringLiteral("407a"), QStringLiteral("407b"),
                                   QStringLiteral("407c")};
    if (!kPids.contains(pid)) {
        qCDebug(lcCameraFencing) << "  - PID" << pid << "not in supported list, feature not supported";
        return false;
    }
    if (version.isEmpty()) {
        qCDebug(lcCameraFencing) << "  - Firmware version is empty, feature not supported";
        return false;
    }
    // Segments compare numerically: "1.10.3" is at least 1.2.0 and is supported, while "1.1.9" is
    // not.
    const QVersionNumber current = QVersionNumber::fromString(version);
    const QVersionNumber minimum(1, 2, 0);
    const bool supported = QVersionNumber::compare(current, minimum) >= 0;
    qCDebug(lcCameraFencing) << "  - Current version:" << current.toString() << ", Min version:" << minimum.toString()
                             << ", Supported:" << supported;
    return supported;
}

bool CameraFencing::supportsFeatureFor(const QString &versionText)
{
    // The lock covers the check and the cache update together, so two threads cannot interleave
    // the invalidation and the store.
    QMutexLocker l(&firmwareLock_);
    const QVersionNumber version = QVersionNumber::fromString(versionText);
    // A different version string drops the cached answer, e.g. cached "1.2.0" then "1.3.1" re-runs
    // the check.
    if (firmwareCacheValid_ && version != cachedFirmwareVersion_) {
        firmwareCacheValid_ = false;
        firmwareSupported_ = false;
        cachedFirmwareVersion_ = {};
    }
    if (!firmwareCacheValid_) {
        firmwareSupported_ = checkFirmwareSupport_(versionText);
        // An empty version is never cached, so each call with empty text repeats the check and
        // returns false until a version arrives.
        if (!versionText.isEmpty()) {
            firmwareCacheValid_ = true;
            cachedFirmwareVersion_ = version;
        }
    }
    return firmwareSupported_;
}

bool CameraFencing::supportsFeature()
{
    if (!cameraDevice_)
        return false;
    // The version the camera reported with its details: no device I/O on this thread.
    const QVariantMap fw = cameraDevice_->getDetails().value(QString::fromLatin1(details::kFwInfo)).toMap();
    // Missing details give an empty version string, which makes the result false.
    return supportsFeatureFor(fw.value(QStringLiteral("fw_version")).toString());
}

bool CameraFencing::supportsFeature_()
{
    if (!cameraDevice_)
        return false;
    // Only the fencing products are asked for their firmware version.
    static const QStringList kPids{QStringLiteral("4079"), QStringLiteral("407a"), QStringLiteral("407b"),
                                   QStringLiteral("407c")};
    if (!kPids.contains(DeviceId(cameraDevice_->id()).pid.toLower()))
        return false;
    // The version comes from the camera's getFirmwareVersion rather than the stored details that
    // supportsFeature reads.
    return supportsFeatureFor(cameraDevice_->getFirmwareVersion());
}

// Emits only when the answer differs from the last one reported, so repeated detail updates with
// the same firmware stay silent.
void CameraFencing::updateSupportFromDetails()
{
    const bool now = supportsFeature();
    if (now != lastReportedSupport_) {
        lastReportedSupport_ = now;
        emit supportsFeatureChanged();
    }
}

void CameraFencing::invalidateFirmwareCache()
{
    qCDebug(lcCameraFencing) << "Camera Fencing: Invalidating firmware support cache";
    QMutexLocker l(&firmwareLock_);
    // firmwareSupported_ is left as it is but will be overwritten, because the next
    // supportsFeatureFor re-runs the check even for the same version.
    firmwareCacheValid_ = false;
}

// ---- commands ------------------------------------------------------------------------------

QByteArray CameraFencing::buildHidCommand(quint8 command, const QByteArray &payload)
{
    // sendHidCommand takes bytes 3 and 4 of this frame as group and request and the rest as
    // payload, so the builder's layout must keep them there.
    const QByteArray bytes = fencewire::buildCommand(command, payload);
    qCDebug(lcCameraFencing) << "Built HID command:" << hex(bytes);
    return bytes;
}

bool CameraFencing::sendHidCommand(const QByteArray &bytes)
{
    if (!cameraDevice_) {
        emit communicationError(QStringLiteral("Camera fencing communication error: Camera device not available"));
        return false;
    }
    // A frame shorter than five bytes has no group or request byte to send.
    if (bytes.size() < 5) {
        qCWarning(lcCameraFencing) << "Invalid command size";
        return false;
    }
    bool written = false;
    // An ack command of -1 sends without waiting for any answer, so only a failed write counts as
    // a failure here.
    cameraDevice_->command(quint8(bytes.at(3)), quint8(bytes.at(4)), bytes.mid(5), -1, 0, {}, &written);
    if (!written) {
        emit communicationError(QStringLiteral("Camera fencing communication error: Failed to write HID command"));
        return false;
    }
    qCDebug(lcCameraFencing) << "HID command sent successfully";
    return true;
}

bool CameraFencing::sendHidQuery(quint8 command, QByteArray &answer)
{
    // Cleared first, so every failure path leaves the caller's answer empty.
    answer.clear();
    if (!cameraDevice_) {
        emit communicationError(
            QStringLiteral("Camera fencing communication error: Camera device not available for query"));
        return false;
    }
    qCDebug(lcCameraFencing).noquote() << "Sending HID query command: 0x" + QString::number(command, 16);
    const QString name = QStringLiteral("FENCE_CMD_0x%1").arg(command, 2, 16, QLatin1Char('0'));
    bool written = false;
    // The camera answers a query with command id command + 1, and that is the acknowledgement
    // awaited here.
    answer = cameraDevice_->command(fencewire::kGroup, command, {}, command + 1, kQueryTimeoutMs, name, &written);
    if (!written) {
        emit communicationError(
            QStringLiteral("Camera fencing communication error: Failed to write HID query command"));
        return false;
    }
    qCDebug(lcCameraFencing) << "HID query command sent, waiting for ACK...";
    // A write that went through but got no answer within the timeout is reported as a failure too.
    if (answer.isEmpty()) {
        emit communicationError(QStringLiteral("Camera fencing communication error: No ACK response received"));
        return false;
    }
    qCDebug(lcCameraFencing) << "HID query response received:" << hex(answer) << "(" << answer.size() << "bytes)";
    return true;
}

bool CameraFencing::setDeviceMeasurementMode_(int mode)
{
    qCDebug(lcCameraFencing) << "Setting device measurement mode:" << mode;
    // The mode goes out as a single byte, e.g. 1 to measure and 0 to stop.
    return sendHidCommand(buildHidCommand(fencewire::SetMeasurementMode, QByteArray(1, char(mode))));
}

bool CameraFencing::setDeviceFenceEnabled_(bool enabled)
{
    return sendHidCommand(buildHidCommand(fencewire::SetFenceEnabled, QByteArray(1, char(enabled ? 1 : 0))));
}

bool CameraFencing::setDeviceVertices_(const QList<QPointF> &vertices)
{
    const qsizetype n = vertices.size();
    // Refused before anything is sent, so the device keeps its previous fence.
    if (n > fencewire::kMaxVertices) {
        qCWarning(lcCameraFencing) << "Too many vertices:" << n;
        return false;
    }
    // The count goes first and then each vertex by index. A failure partway stops the loop with
    // the count already sent.
    if (!sendHidCommand(buildHidCommand(fencewire::SetVertexCount, QByteArray(1, char(n)))))
        return false;
    for (int i = 0; i < n; ++i) {
        const QByteArray payload = fencewire::vertexPositionPayload(quint8(i), float(vertices[i].x()), float(vertices[i].y()));
        if (!sendHidCommand(buildHidCommand(fencewire::SetVertexPosition, payload))) {
            qCWarning(lcCameraFencing) << "Failed to set vertex" << i;
            return false;
        }
    }
    qCDebug(lcCameraFencing) << "Successfully set" << n << "vertices";
    return true;
}

// Runs on the worker. An unwritten or empty answer leaves enabled at false, and only a first
// answer byte equal to 1 means on.
bool CameraFencing::getFenceEnable_()
{
    qCDebug(lcCameraFencing) << "Camera Fencing: Getting fence enable state";
    bool enabled = false;
    if (cameraDevice_) {
        bool written = false;
        const QByteArray answer = cameraDevice_->command(fencewire::kGroup, fencewire::GetFenceEnable, {},
                                                         fencewire::GetFenceEnable + 1, kEnableTimeoutMs, {}, &written);
        if (!written)
            qCDebug(lcCameraFencing) << "Camera Fencing: Could not write GET_FENCE_ENABLE command";
        else if (answer.isEmpty())
            qCDebug(lcCameraFencing) << "Camera Fencing: GET_FENCE_ENABLE cmd not implemented or no response";
        else
            enabled = quint8(answer.at(0)) == 1;
        if (!answer.isEmpty())
            qCDebug(lcCameraFencing) << "Camera Fencing: Fence enable response:" << hex(answer.left(8))
                                     << "enabled:" << enabled;
    }
    // While a setEnabled task is queued or running, the device's answer is ignored. This keeps the
    // optimistic enabled_ from flipping back before the switch has reached the camera.
    if (pendingSwitches_ > 0)
        return true; // a queued switch decides the state
    // exchange stores and compares in one step, so enabledChanged fires only on a real change.
    if (enabled_.exchange(enabled) != enabled) {
        deviceFenceEnabled_ = enabled;
        qCDebug(lcCameraFencing) << "Camera Fencing: Updated cached enabled state to:" << enabled;
        emit enabledChanged(enabled); // queued to the object's thread for its listeners there
    }
    return true;
}

bool CameraFencing::isEnabled_()
{
    qCDebug(lcCameraFencing) << "Camera Fencing: Querying enabled state from device";
    getFenceEnable_();
    qCDebug(lcCameraFencing) << "Camera Fencing: Device query successful, enabled state:" << enabled_.load();
    // During a pending switch this is the switch's target value, not the value the camera just
    // reported.
    return enabled_;
}

int CameraFencing::getDeviceVertexCount_()
{
    qCDebug(lcCameraFencing) << "Camera Fencing: Getting vertex count from device";
    if (!cameraDevice_)
        return 0;
    qCDebug(lcCameraFencing) << "Camera Fencing: Sending GET_FENCE_VERTICES_NUMBER command";
    bool written = false;
    const QByteArray answer = cameraDevice_->command(fencewire::kGroup, fencewire::GetVertexCount, {},
                                                     fencewire::GetVertexCount + 1, kQueryTimeoutMs,
                                                     QStringLiteral("GET_FENCE_VERTICES_NUMBER"), &written);
    if (!written) {
        qCDebug(lcCameraFencing) << "Camera Fencing: Failed to send GET_FENCE_VERTICES_NUMBER command";
        return 0;
    }
    qCDebug(lcCameraFencing) << "Camera Fencing: Command sent, waiting for response...";
    if (answer.isEmpty()) {
        qCDebug(lcCameraFencing) << "Camera Fencing: No response for GET_FENCE_VERTICES_NUMBER";
        return 0;
    }
    // The count is one unsigned byte, so it ranges from 0 to 255. Every failure path above returns
    // 0 instead.
    const int n = quint8(answer.at(0));
    qCDebug(lcCameraFencing) << "Camera Fencing: Device reports" << n << "vertices";
    return n;
}

QList<QPointF> CameraFencing::queryDeviceVertices_()
{
    qCDebug(lcCameraFencing) << "Camera Fencing: Querying device vertices";
    // The count is read first so the parser knows how many records to expect; a failed count read
    // gives 0.
    const int count = getDeviceVertexCount_();
    if (!cameraDevice_)
        return {};
    bool written = false;
    const QByteArray answer = cameraDevice_->command(fencewire::kGroup, fencewire::GetVertexPositions, {},
                                                     fencewire::GetVertexPositions + 1, kQueryTimeoutMs,
                                                     QStringLiteral("GET_FENCE_VERTEX_POSITIONS"), &written);
    if (!written) {
        qCDebug(lcCameraFencing) << "Camera Fencing: Failed to send GET_FENCE_VERTEX_POSITIONS command";
        return {};
    }
    if (answer.isEmpty()) {
        qCDebug(lcCameraFencing) << "Camera Fencing: No response received for GET_FENCE_VERTEX_POSITIONS";
        return {};
    }
    qCDebug(lcCameraFencing) << "Camera Fencing: GET_FENCE_VERTEX_POSITIONS response received (" << answer.size()
                             << "bytes)";
    int refused = 0;
    // Records with invalid coordinates are dropped and counted in refused, so the list can be
    // shorter than count. The kept records stay in the device's order.
    const auto records = fencewire::parseVertexRecords(answer, count, &refused);
    qCDebug(lcCameraFencing) << "Camera Fencing: Parsing" << records.size() + refused << "vertices from"
                             << answer.size() << "bytes of raw data";
    if (refused > 0)
        qCWarning(lcCameraFencing) << "Camera Fencing: Refused" << refused
                                   << "vertex records with invalid coordinates";
    QList<QPointF> out;
    for (const auto &r : records) {
        qCDebug(lcCameraFencing) << "  Parsed: Index=" << r.index << ", X=" << r.x << "cm, Y=" << r.y << "cm";
        out.append(QPointF(r.x, r.y));
    }
    return out;
}

// ---- dimensions ----------------------------------------------------------------------------

QList<QPointF> CameraFencing::calculateVerticesFromSliders() const
{
    const Dims d = dims();
    // The four slider values become fence vertices; logFenceSummary labels them near left, near
    // right, far right and far left in that order.
    const QList<QPointF> v = fencewire::verticesFromDimensions({d.distanceMin, d.distanceMax, d.leftWidth, d.rightWidth});
    qCDebug(lcCameraFencing) << "Calculated rectangular fence vertices:" << v;
    return v;
}

bool CameraFencing::calculateFenceDimensionsFromVertices(const QList<QPointF> &vertices)
{
    // Only a four-corner fence can be turned back into the four dimensions; any other count leaves
    // the cached values as they were.
    if (vertices.size() != 4) {
        qCDebug(lcCameraFencing) << "Camera Fencing: Expected 4 vertices for rectangular fence, got" << vertices.size();
        return false;
    }
    const auto d = fencewire::dimensionsFromVertices(vertices);
    if (!d) {
        qCWarning(lcCameraFencing) << "Camera Fencing: Refused vertices with invalid coordinates:" << vertices;
        return false;
    }
    // These values are not clamped to the setters' ranges. Nothing is emitted here; callers run
    // emitDimensions when they want the signals.
    distanceCurrentMin_ = d->distanceMin;
    distanceCurrentMax_ = d->distanceMax;
    leftWidthCurrentMax_ = d->leftWidth;
    rightWidthCurrentMax_ = d->rightWidth;
    refreshFloatCopies();
    qCDebug(lcCameraFencing) << "Camera Fencing: Calculated dimensions from vertices:";
    qCDebug(lcCameraFencing) << "  Depth range:" << d->distanceMin << "-" << d->distanceMax << "cm";
    qCDebug(lcCameraFencing) << "  Left width:" << d->leftWidth << "cm";
    qCDebug(lcCameraFencing) << "  Right width:" << d->rightWidth << "cm";
    return true;
}

void CameraFencing::refreshFloatCopies()
{
    // The float copies have to follow every change to the int dimensions; this function and
    // setDimension keep them in step.
    depthMinF_ = float(distanceCurrentMin_);
    depthMaxF_ = float(distanceCurrentMax_);
    leftWidthF_ = float(leftWidthCurrentMax_);
    rightWidthF_ = float(rightWidthCurrentMax_);
}

void CameraFencing::logSettingChange(const QString &name, int value) const
{
    qCDebug(lcCameraFencing) << "Camera Fencing -" << name << ":" << value;
}

void CameraFencing::emitDimensions()
{
    emit distanceCurrentMinimumChanged(distanceCurrentMin_);
    emit distanceCurrentMaximumChanged(distanceCurrentMax_);
    emit leftWidthCurrentChanged(leftWidthCurrentMax_);
    emit rightWidthCurrentChanged(rightWidthCurrentMax_);
}

void CameraFencing::setDimension(int &member, float &copy, int value, const char *name,
                                 void (CameraFencing::*signal)(int))
{
    // The comparison uses the clamped value. For example, setLeftWidthCurrent(350) becomes 300 and
    // does nothing when the width is already 300.
    if (value == member)
        return;
    member = value;
    copy = float(value);
    // With the fence on, the vertices are rebuilt from all four current dimensions and sent on the
    // worker. vertices_ changes on this thread only after the device took all of them.
    if (enabled_) {
        const QList<QPointF> v = calculateVerticesFromSliders();
        onWorker([this, v] {
            const bool ok = setDeviceVertices_(v);
            onOwnThread([this, v, ok] {
                if (ok)
                    vertices_ = v;
                else
                    emit communicationError(QStringLiteral("Failed to update fence vertices"));
            });
        });
    }
    logSettingChange(QString::fromLatin1(name), value);
    // Emits through the member pointer, so each setter fires its own change signal with the
    // clamped value.
    emit(this->*signal)(value);
}

void CameraFencing::setDistanceCurrentMinimum(int value)
{
    // Only a lower bound applies, e.g. 0 becomes 1. Nothing keeps the minimum below the maximum.
    setDimension(distanceCurrentMin_, depthMinF_, std::max(value, 1), "Distance Current Minimum",
                 &CameraFencing::distanceCurrentMinimumChanged);
}

void CameraFencing::setDistanceCurrentMaximum(int value)
{
    // Only an upper bound applies, e.g. 700 becomes 600.
    setDimension(distanceCurrentMax_, depthMaxF_, std::min(value, 600), "Distance Current Maximum",
                 &CameraFencing::distanceCurrentMaximumChanged);
}

void CameraFencing::setLeftWidthCurrent(int value)
{
    setDimension(leftWidthCurrentMax_, leftWidthF_, std::clamp(value, 0, 300), "Left Width Current",
                 &CameraFencing::leftWidthCurrentChanged);
}

void CameraFencing::setRightWidthCurrent(int value)
{
    setDimension(rightWidthCurrentMax_, rightWidthF_, std::clamp(value, 0, 300), "Right Width Current",
                 &CameraFencing::rightWidthCurrentChanged);
}

// ---- enable state, measurement mode --------------------------------------------------------

bool CameraFencing::isEnabled()
{
    // Returns the cached value at once. The queued read may change it later, and then emits
    // enabledChanged.
    onWorker([this] { getFenceEnable_(); });
    return enabled_;
}

void CameraFencing::setEnabled(bool enabled)
{
    // Repeating the current state sends nothing to the camera.
    if (enabled == enabled_)
        return;
    // The new state is taken optimistically and signalled before the camera confirms it. The
    // sequence number identifies this switch for the rollback check.
    enabled_ = enabled;
    refreshFloatCopies();
    const quint64 sequence = ++enableSequence_;
    const QList<QPointF> v = calculateVerticesFromSliders();
    logSettingChange(QStringLiteral("Enabled"), enabled);
    emit enabledChanged(enabled);
    // Raised before the task is queued, so a getFenceEnable_ already on the worker cannot
    // overwrite the optimistic state.
    ++pendingSwitches_;
    const bool queued = onWorker([this, enabled, v, sequence] {
        bool verticesOk = true;
        // Enabling sets measurement mode 1 and sends the vertices before switching on. A failed
        // mode or vertex write does not stop the switch.
        if (enabled) {
            if (!setDeviceMeasurementMode_(1))
                qCDebug(lcCameraFencing) << "Failed to enable measurement mode";
            else
                measurementMode_ = 1;
            verticesOk = setDeviceVertices_(v);
        }
        const bool switched = setDeviceFenceEnabled_(enabled);
        if (switched)
            deviceFenceEnabled_ = enabled;
        // Disabling turns the fence off first and the measurement mode after it.
        if (!enabled) {
            if (!setDeviceMeasurementMode_(0))
                qCDebug(lcCameraFencing) << "Failed to disable measurement mode";
            else
                measurementMode_ = 0;
        }
        // Lowered before the continuation is posted, so from here a device read can set enabled_
        // again.
        --pendingSwitches_;
        onOwnThread([this, enabled, v, verticesOk, switched, sequence] {
            // A vertex failure reports an error but does not roll back the switch; only a failed
            // switch command below does.
            if (enabled && verticesOk)
                vertices_ = v;
            else if (enabled)
                emit communicationError(QStringLiteral("Failed to set fence vertices"));
            if (switched)
                return;
            emit communicationError(enabled ? QStringLiteral("Failed to enable fence")
                                            : QStringLiteral("Failed to disable fence"));
            // A later switch supersedes this one's rollback.
            if (sequence == enableSequence_ && enabled_ == enabled) {
                enabled_ = !enabled;
                emit enabledChanged(!enabled);
            }
        });
    });
    // With no camera the change is undone at once, so listeners see enabledChanged twice: the new
    // value, then the old one.
    if (!queued) {
        --pendingSwitches_;
        emit communicationError(enabled ? QStringLiteral("Failed to enable fence")
                                        : QStringLiteral("Failed to disable fence"));
        enabled_ = !enabled;
        emit enabledChanged(!enabled);
    }
}

bool CameraFencing::enableMeasurementMode()
{
    qCDebug(lcCameraFencing) << "Camera Fencing: Enabling measurement mode (set to 1)";
    // The return value says whether the write was queued, not whether the camera accepted it.
    // Failure is only logged here, whereas disabling also emits communicationError.
    return onWorker([this] {
        if (setDeviceMeasurementMode_(1)) {
            measurementMode_ = 1;
            qCDebug(lcCameraFencing) << "Camera Fencing: Measurement mode enabled successfully";
        } else {
            qCWarning(lcCameraFencing) << "Camera Fencing: Failed to enable measurement mode";
        }
    });
}

bool CameraFencing::disableMeasurementMode()
{
    qCDebug(lcCameraFencing) << "Camera Fencing: Disabling measurement mode (set to 0)";
    return onWorker([this] {
        if (setDeviceMeasurementMode_(0)) {
            measurementMode_ = 0;
            qCDebug(lcCameraFencing) << "Camera Fencing: Measurement mode disabled successfully";
        } else {
            qCWarning(lcCameraFencing) << "Camera Fencing: Failed to disable measurement mode";
            emit communicationError(QStringLiteral("Failed to disable measurement mode"));
        }
    });
}

// ---- reading the fence ---------------------------------------------------------------------

void CameraFencing::initializeFromDevice()
{
    qCDebug(lcCameraFencing) << "Camera Fencing: ====== INITIALIZING FROM DEVICE ====== (FUNCTION CALLED)";
    // The worker reads the enable state, which also updates enabled_, then the mode, the count and
    // the vertices. The dimensions are applied back on this thread.
    const bool queued = onWorker([this] {
        const bool enabled = isEnabled_();
        qCDebug(lcCameraFencing) << "Camera Fencing: Fence enabled state from device:" << enabled;
        if (enabled && setDeviceMeasurementMode_(1))
            measurementMode_ = 1;
        const int count = getDeviceVertexCount_();
        QList<QPointF> vertices;
        if (count <= 0)
            qCDebug(lcCameraFencing) << "Camera Fencing: No vertices stored in device, using current values";
        else
            vertices = queryDeviceVertices_();
        onOwnThread([this, count, vertices] {
            if (count > 0) {
                if (vertices.isEmpty())
                    qCDebug(lcCameraFencing) << "Camera Fencing: No vertices retrieved from device";
                else if (calculateFenceDimensionsFromVertices(vertices)) {
                    vertices_ = vertices;
                    qCDebug(lcCameraFencing) << "Camera Fencing: Successfully initialized from device vertices";
                } else
                    qCWarning(lcCameraFencing) << "Camera Fencing: Failed to calculate dimensions from vertices";
            }
            // Emitted in every case, so listeners always get a value for each dimension after
            // initialization.
            emitDimensions();
            qCDebug(lcCameraFencing) << "Camera Fencing: ====== INITIALIZATION COMPLETE ======" << distanceCurrentMin_
                                     << distanceCurrentMax_ << leftWidthCurrentMax_ << rightWidthCurrentMax_
                                     << "  enabled_:" << enabled_.load();
        });
    });
    if (!queued) {
        qCDebug(lcCameraFencing) << "Camera Fencing: Camera device not available";
        // Without a camera the current values are still emitted, so listeners get an answer either
        // way.
        emitDimensions();
    }
}

void CameraFencing::refreshFromDevice()
{
    qCDebug(lcCameraFencing) << "Refreshing from device...";
    onWorker([this] {
        qCDebug(lcCameraFencing) << "Syncing with device...";
        QByteArray answer;
        // The fence state answer is only logged, not parsed.
        if (sendHidQuery(fencewire::GetFenceState, answer))
            qCDebug(lcCameraFencing) << "Device fence state queried successfully";
        if (sendHidQuery(fencewire::GetMeasurementMode, answer) && !answer.isEmpty()) {
            // The mode byte is read as signed, so a raw 0xFF would become -1.
            measurementMode_ = qint8(answer.at(0));
            qCDebug(lcCameraFencing) << "Device measurement mode:" << measurementMode_.load();
        }
        onOwnThread([this] {
            qCDebug(lcCameraFencing) << "Updating UI sliders from calculated device dimensions:" << distanceCurrentMin_
                                     << distanceCurrentMax_ << leftWidthCurrentMax_ << rightWidthCurrentMax_;
            // These are the cached dimensions; this refresh does not read any vertices.
            emitDimensions();
        });
    });
}

void CameraFencing::testEmitSignals()
{
    // Fixed sample values, set and emitted without any device traffic.
    distanceCurrentMin_ = 118;
    distanceCurrentMax_ = 490;
    leftWidthCurrentMax_ = 188;
    rightWidthCurrentMax_ = 75;
    refreshFloatCopies();
    emitDimensions();
}

void CameraFencing::testSetValuesFromCamera()
{
    // Sends a sample four-corner fence through the same conversion that device vertices go
    // through.
    if (calculateFenceDimensionsFromVertices({QPointF(-84, 113), QPointF(61, 113), QPointF(61, 482), QPointF(-84, 482)}))
        emitDimensions();
}

void CameraFencing::testGetVerticesFromDevice()
{
    onWorker([this] {
        qCDebug(lcCameraFencing) << "=== Testing GET_FENCE_VERTEX_POSITIONS Command ===";
        const QList<QPointF> v = queryDeviceVertices_();
        for (int i = 0; i < v.size(); ++i)
            qCDebug(lcCameraFencing) << "  Vertex" << i << ":" << v[i];
        qCDebug(lcCameraFencing) << "=== End GET_FENCE_VERTEX_POSITIONS Test ===";
    });
}

void CameraFencing::logCurrentFenceSettings()
{
    // The dimensions and enabled state are taken on this thread now, so the summary compares the
    // device against the values at the time of the call.
    const Dims d = dims();
    const bool enabled = enabled_;
    onWorker([this, d, enabled] {
        const QList<QPointF> device = queryDeviceVertices_();
        // measurementMode_ is read on the worker when the summary runs, not when it was requested.
        logFenceSummary(d, enabled, device, measurementMode_);
    });
}

void CameraFencing::logFenceSummary(const Dims &d, bool enabled, const QList<QPointF> &device, int mode) const
{
    static const char *const kNames[] = {"Near Left", "Near Right", "Far Right", "Far Left"};
    const QList<QPointF> calc =
        fencewire::verticesFromDimensions({d.distanceMin, d.distanceMax, d.leftWidth, d.rightWidth});
    qCDebug(lcCameraFencing) << "=== Camera Fence Settings Summary ===";
    qCDebug(lcCameraFencing) << "Fence Enabled:" << enabled;
    qCDebug(lcCameraFencing) << "Fence Dimensions (cm): depth" << d.distanceMin << "-" << d.distanceMax << "left"
                             << d.leftWidth << "right" << d.rightWidth << "total width" << d.leftWidth + d.rightWidth
                             << "depth" << d.distanceMax - d.distanceMin;
    qCDebug(lcCameraFencing) << "Fence Vertices (Camera Coordinate System):";
    for (int i = 0; i < calc.size(); ++i) {
        qCDebug(lcCameraFencing) << "  " << kNames[i] << calc[i];
        qCDebug(lcCameraFencing).noquote() << QStringLiteral("    API Data[%1]: Index=%1, X-bytes=%2, Y-bytes=%3")
                                                  .arg(i)
                                                  .arg(floatBytes(float(calc[i].x())), floatBytes(float(calc[i].y())));
    }
    qCDebug(lcCameraFencing) << "Device Vertices (from GET_FENCE_VERTEX_POSITIONS):" << device;
    if (device.isEmpty()) {
        qCDebug(lcCameraFencing) << "Could not retrieve device vertices for comparison";
    } else if (device.size() != calc.size()) {
        qCDebug(lcCameraFencing) << "Vertex count mismatch: Calculated=" << calc.size() << " Device=" << device.size();
    } else {
        qCDebug(lcCameraFencing) << "Vertex Comparison (Calculated vs Device):";
        bool all = true;
        for (int i = 0; i < calc.size(); ++i) {
            const double dx = device[i].x() - calc[i].x();
            const double dy = device[i].y() - calc[i].y();
            // Coordinates within 0.01 cm count as equal, e.g. a device x of 61.004 against a
            // computed 61 gives dx 0.004, a match.
            const bool match = std::fabs(dx) < 0.01 && std::fabs(dy) < 0.01;
            all = all && match;
            qCDebug(lcCameraFencing) << "  " << kNames[i] << (match ? "MATCH" : "DIFFER") << "ΔX=" << dx
                                     << "cm ΔY=" << dy;
        }
        qCDebug(lcCameraFencing) << "Overall vertex sync:" << (all ? "SYNCHRONIZED" : "OUT OF SYNC");
    }
    qCDebug(lcCameraFencing) << "Current Measurement Mode:" << mode;
    qCDebug(lcCameraFencing) << "Device Fence State:" << deviceFenceEnabled_.load();
    qCDebug(lcCameraFencing) << "=== End Fence Settings Summary ===";
}

// ---- faces ---------------------------------------------------------------------------------

int CameraFencing::getFaceCount_()
{
    qCDebug(lcCameraFencing) << "getFaceCount called on object" << this << "thread:" << QThread::currentThread();
    if (!cameraDevice_) {
        qCDebug(lcCameraFencing) << "getFaceCount: cameraDevice_ is null";
        return 0;
    }
    bool written = false;
    // The failure paths below both end with 0 faces, so a failed read looks like an empty room.
    const QByteArray answer = cameraDevice_->command(fencewire::kGroup, fencewire::GetFaceCount, {},
                                                     fencewire::GetFaceCount + 1, kQueryTimeoutMs,
                                                     QStringLiteral("GET_FENCE_FACE_COUNT"), &written);
    if (!written) {
        qCWarning(lcCameraFencing) << "Failed to send GET_FENCE_FACE_COUNT command";
        return 0;
    }
    qCDebug(lcCameraFencing) << "GET_FENCE_FACE_COUNT response:" << hex(answer.left(20)) << "size:" << answer.size();
    // parseFaceCount returns a negative value for an empty answer; that becomes 0 here.
    const int count = fencewire::parseFaceCount(answer);
    if (count < 0) {
        qCWarning(lcCameraFencing) << "GET_FENCE_FACE_COUNT response is empty";
        return 0;
    }
    qCDebug(lcCameraFencing) << "getFaceCount returning:" << count;
    return count;
}

QVariantList CameraFencing::getFacePositions_(int startIndex, int totalExpectedFaces)
{
    qCDebug(lcCameraFencing) << "getFacePositions called with startIndex:" << startIndex;
    if (!cameraDevice_ || startIndex < 0) {
        qCWarning(lcCameraFencing) << "getFacePositions: invalid parameters - cameraDevice:" << (cameraDevice_ != nullptr)
                                   << "startIndex:" << startIndex;
        return {};
    }
    bool written = false;
    // The start index goes out as a single byte, only its low 8 bits, e.g. 259 becomes 3.
    const QByteArray answer = cameraDevice_->command(fencewire::kGroup, fencewire::GetFacePositions,
                                                     QByteArray(1, char(startIndex & 0xFF)), fencewire::GetFacePositions + 1,
                                                     kQueryTimeoutMs, QStringLiteral("GET_FENCE_FACE_POSITION"), &written);
    if (!written) {
        qCWarning(lcCameraFencing) << "Failed to send GET_FENCE_FACE_POSITION command";
        return {};
    }
    if (answer.isEmpty()) {
        qCWarning(lcCameraFencing) << "GET_FENCE_FACE_POSITION response is empty";
        return {};
    }
    if (answer.size() < fencewire::kFaceRecordSize) {
        qCWarning(lcCameraFencing) << "GET_FENCE_FACE_POSITION response too short for face data";
        return {};
    }
    // How many records to parse depends on the answer's length, the start index and the expected
    // total together.
    const int parse = fencewire::facesInBatch(answer.size(), startIndex, totalExpectedFaces);
    qCDebug(lcCameraFencing) << "Parsing faces: startIndex=" << startIndex << "totalExpected=" << totalExpectedFaces
                             << "dataLength=" << answer.size() << "actualParsing=" << parse;
    if (parse <= 0) {
        qCWarning(lcCameraFencing) << "No faces to parse - this may indicate camera didn't return data for startIndex"
                                   << startIndex;
        return {};
    }
    QVariantList faces;
    for (int i = 0; i < parse; ++i) {
        // Records sit kFaceRecordSize bytes apart. A refused record is skipped, but later records
        // keep their index startIndex + i.
        const auto face = fencewire::parseFaceRecord(answer, i * fencewire::kFaceRecordSize);
        if (!face) {
            qCWarning(lcCameraFencing) << "  Refused face record" << i << "in batch: invalid overhead position";
            continue;
        }
        faces.append(fencewire::faceToVariant(*face, startIndex + i));
        qCDebug(lcCameraFencing) << "  Parsing face" << i << "in batch: rawIndex=" << face->rawIndex
                                 << "calculatedIndex=" << ((startIndex + i) & 0xFF) << "insideFence=" << face->inside;
    }
    qCDebug(lcCameraFencing) << "getFacePositions returning" << faces.size() << "faces for startIndex" << startIndex;
    return faces;
}

CameraFencing::PassResult CameraFencing::pollFaceData_(QVariantList &faces)
{
    qCDebug(lcCameraFencing) << "pollFaceData called on object" << this << "thread:" << QThread::currentThread();
    faces.clear();
    // Gone makes applyPolledFaces stop polling; Skipped leaves the shown faces as they are; Done
    // replaces them.
    if (!cameraDevice_ || cameraDevice_->isDestroying()) {
        qCDebug(lcCameraFencing) << "pollFaceData: device no longer valid or being destroyed, stopping polling";
        return PassResult::Gone;
    }
    // Held for the whole pass, like the service starts and the thumbnail transfer; taken on
    // this worker only, so never twice on one thread.
    QMutex &mutex = cameraDevice_->deviceMutex();
    if (!mutex.tryLock(kPassLockWaitMs)) {
        qCDebug(lcCameraFencing) << "pollFaceData: camera busy, skipping this pass";
        return PassResult::Skipped;
    }
    std::unique_lock<QMutex> locker(mutex, std::adopt_lock);
    // Checked again after the wait, because destruction may have started while this pass waited up
    // to 200 ms for the lock.
    if (cameraDevice_->isDestroying()) {
        qCDebug(lcCameraFencing) << "pollFaceData: device no longer valid or being destroyed, stopping polling";
        return PassResult::Gone;
    }
    qCDebug(lcCameraFencing) << "=== FACE POLLING ITERATION ===";
    const int count = getFaceCount_();
    // No faces still counts as Done with an empty list, which clears the faces shown.
    if (count < 1)
        return PassResult::Done;
    // Faces come three per request: 7 faces give (7 + 2) / 3 = 3 batches, starting at 0, 3 and 6.
    const int batches = (count + 2) / 3;
    qCDebug(lcCameraFencing) << "Face count:" << count << "Will need" << batches << "API call(s) to retrieve all face data";
    for (int b = 0; b < batches; ++b) {
        const int start = 3 * b;
        const QVariantList batch = getFacePositions_(start, count);
        // A missing batch is logged and the pass goes on, so the list may hold fewer faces than
        // count.
        if (batch.isEmpty())
            qCWarning(lcCameraFencing) << "No data received for batch starting at" << start;
        faces += batch;
    }
    qCDebug(lcCameraFencing) << "Face data collection completed: collected" << faces.size() << "faces (expected:" << count;
    qCDebug(lcCameraFencing) << "=== END FACE POLLING ITERATION ===";
    return PassResult::Done;
}

int CameraFencing::getFaceCount() const
{
    // The number of faces from the last applied pass; no device I/O.
    return int(currentFaces_.size());
}

QVariantList CameraFencing::getFacePositions(int startIndex, int totalExpectedFaces) const
{
    // Served from the cached faces of the last pass. A start index past the end gives an empty
    // list.
    if (startIndex < 0 || startIndex >= currentFaces_.size())
        return {};
    // The expected number of faces is worked out as if a full batch of kFacesPerBatch records had
    // arrived; mid then caps it at the faces available.
    const int expected = fencewire::facesInBatch(fencewire::kFaceRecordSize * fencewire::kFacesPerBatch, startIndex,
                                                 totalExpectedFaces);
    return currentFaces_.mid(startIndex, std::max(0, expected));
}

void CameraFencing::startFacePolling()
{
    // Called from another thread, it re-posts itself so the timer is only touched on this object's
    // thread.
    if (QThread::currentThread() != thread()) {
        onOwnThread([this] { startFacePolling(); });
        return;
    }
    // The switch is read from the camera first, on its worker. A stop that comes during the
    // read wins: the start's continuation sees the generation moved on.
    const quint64 generation = pollGeneration_;
    onWorker([this, generation] {
        const bool enabled = isEnabled_();
        onOwnThread([this, enabled, generation] {
            if (generation != pollGeneration_) {
                qCDebug(lcCameraFencing) << "Face polling start dropped: stopped meanwhile";
                return;
            }
            if (!enabled) {
                qCWarning(lcCameraFencing) << "Face polling requested but fencing is not enabled";
                return;
            }
            // An active timer is left as it is, so a second start does not restart the interval.
            if (facePollTimer_ && facePollTimer_->isActive()) {
                qCDebug(lcCameraFencing) << "Face polling already active, skipping restart";
                return;
            }
            if (!facePollTimer_) {
                // Created once, parented to this object, and reused by later starts; the
                // destructor deletes it.
                facePollTimer_ = new QTimer(this);
                connect(facePollTimer_, &QTimer::timeout, this, [this] {
                    qCDebug(lcCameraFencing) << "=== TIMER FACE POLLING STARTED ===";
                    requestPollPass();
                });
            }
            polling_ = true;
            facePollTimer_->start(zmd::scaledMs(kPollIntervalMs));
            qCDebug(lcCameraFencing) << "Face polling started";
            // One pass runs at once, so faces appear without waiting a full interval.
            requestPollPass();
        });
    });
}

void CameraFencing::requestPollPass()
{
    // exchange sets the flag and tests it in one step, so a tick that comes while a pass is
    // pending does nothing.
    if (!polling_ || passInFlight_.exchange(true))
        return; // one pass at a time: a slow camera does not pile them up
    const quint64 generation = pollGeneration_;
    const bool queued = onWorker([this, generation] {
        QVariantList faces;
        const PassResult result =
            polling_ && generation == pollGeneration_ ? pollFaceData_(faces) : PassResult::Skipped;
        onOwnThread([this, generation, result, faces] { applyPolledFaces(generation, result, faces); });
    });
    // If nothing was queued the flag is cleared again, so the next tick can try.
    if (!queued)
        passInFlight_ = false;
}

void CameraFencing::applyPolledFaces(quint64 generation, PassResult result, const QVariantList &faces)
{
    // Cleared before the generation check, so even a stale pass frees the slot for the next tick.
    passInFlight_ = false;
    if (generation != pollGeneration_ || !polling_)
        return; // polling stopped meanwhile: a late pass shows nothing
    qCDebug(lcCameraFencing) << "=== TIMER FACE POLLING COMPLETED ===";
    if (result == PassResult::Gone) {
        stopFacePolling();
        return;
    }
    if (result == PassResult::Skipped)
        return;
    // An unchanged list emits nothing, so listeners hear only about changes.
    if (faces == currentFaces_)
        return;
    currentFaces_ = faces;
    qCDebug(lcCameraFencing) << "Face polling: emitting" << faces.size() << "faces to UI";
    emit facesUpdated(currentFaces_);
}

void CameraFencing::clearFaces()
{
    if (currentFaces_.isEmpty())
        return;
    currentFaces_.clear();
    // During destruction signals are blocked, and the list is cleared without notifying anyone.
    if (!signalsBlocked())
        emit facesUpdated(currentFaces_);
}

void CameraFencing::stopFacePolling()
{
    // Passes already queued see the new generation and show nothing.
    polling_ = false;
    ++pollGeneration_;
    if (QThread::currentThread() != thread()) {
        onOwnThread([this] { stopFacePolling(); });
        return;
    }
    if (facePollTimer_ && facePollTimer_->isActive()) {
        facePollTimer_->stop();
        qCDebug(lcCameraFencing) << "Face polling stopped";
    }
    clearFaces();
}

void CameraFencing::suspendFacePolling()
{
    if (QThread::currentThread() != thread()) {
        // The timer stays active until the hop below runs, so the check there still sees that
        // polling was running.
        polling_ = false;
        ++pollGeneration_;
        onOwnThread([this] { suspendFacePolling(); });
        return;
    }
    // OR-ed with the earlier value, so a second suspend does not lose a pending resume.
    resumeAfterSuspend_ = resumeAfterSuspend_ || (facePollTimer_ && facePollTimer_->isActive());
    stopFacePolling();
}

void CameraFencing::resumeFacePolling()
{
    if (QThread::currentThread() != thread()) {
        onOwnThread([this] { resumeFacePolling(); });
        return;
    }
    // exchange clears the mark, so a second resume does nothing. startFacePolling reads the enable
    // state again before starting.
    if (std::exchange(resumeAfterSuspend_, false))
        startFacePolling();
}

void CameraFencing::setOverlayEnabled(bool enabled)
{
    if (enabled == overlayEnabled_)
        return;
    overlayEnabled_ = enabled;
    emit overlayEnabledChanged(enabled);
    qCDebug(lcCameraFencing) << "Face overlay enabled:" << enabled;
    // The overlay switch drives polling; turning it off also clears the faces shown.
    if (enabled)
        startFacePolling(); // starts only when the camera reports the fence on
    else
        stopFacePolling();
}
