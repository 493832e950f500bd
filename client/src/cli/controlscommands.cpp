#include "cli/controlscommands.h"

#include "cli/targeting.h"
#include "shell/appoptions.h"
#include "zorvimd/camerafencing.h"
#include "zorvimd/common.h"
#include "zorvimd/devicecontroller.h"
#include "zorvimd/logging.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSaveFile>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace cli {

namespace {

using Getter = void (DeviceController::*)(const QString &);
using Changed = void (DeviceController::*)(QString, int);
using Setter = std::function<void(DeviceController *, const QString &, int)>;

struct HidControl {
    const char *name;
    Getter get;
    Changed changed;
    Setter set;        // null: read-only
    bool restarts;     // a change restarts the camera
    int min, max;      // accepted values (max < 0: from another control, see validate)
};

// The orientation code the camera reports: bit pattern of mirror and rotate.
std::optional<int> mirrorOf(int code)
{
    if (code < 0 || code > 3)
        return std::nullopt;
    return code == 1 || code == 2 ? 1 : 0;
}
std::optional<int> rotateOf(int code)
{
    if (code < 0 || code > 3)
        return std::nullopt;
    return code == 0 || code == 2 ? 1 : 0;
}

const QList<HidControl> &hidControls()
{
    using D = DeviceController;
    static const QList<HidControl> controls = {
        {"ePtzAutoFraming", &D::getEPtzAutoFraming, &D::ePtzAutoFramingChanged,
         [](D *c, const QString &id, int v) { c->setEPtzAutoFraming(id, v != 0); }, false, 0, 1},
        {"ePtzTiling", &D::getEPtzTiling, &D::ePtzTilingChanged,
         [](D *c, const QString &id, int v) { c->setEPtzTiling(id, v); }, false, 0, 1},
        {"ePtzMaxZoom", &D::getEPtzMaxZoom, &D::ePtzMaxZoomChanged,
         [](D *c, const QString &id, int v) { c->setEPtzMaxZoom(id, v); }, true, 1, -1},
        {"maxMaxZoom", &D::getMaxMaxZoom, &D::maxMaxZoomChanged, nullptr, false, 0, 0},
        {"ePtzHMirroring", &D::getEPtzMirroring, &D::ePtzMirroringChanged,
         [](D *c, const QString &id, int v) { c->setEPtzHMirroring(id, v); }, false, 0, 1},
        {"ePtzRotate180", &D::getEPtzMirroring, &D::ePtzMirroringChanged,
         [](D *c, const QString &id, int v) { c->setEPtzRotate180(id, v); }, false, 0, 1},
        {"microphoneActive", &D::getMicrophoneActive, &D::microphoneActiveChanged,
         [](D *c, const QString &id, int v) { c->setMicrophoneActive(id, v); }, true, 0, 1},
        {"lensOptions", &D::getLensOptions, &D::lensOptionsChanged, nullptr, false, 0, 0},
        {"lensPosition", &D::getLensPosition, &D::lensPositionChanged,
         [](D *c, const QString &id, int v) { c->setLensPosition(id, v); }, true, 0, -1},
        {"ucProfile", &D::getUcProfile, &D::ucProfileChanged,
         [](D *c, const QString &id, int v) { c->setUcProfile(id, v); }, false, 0, 3},
        {"fwAutoUpdate", &D::getFwAutoUpdate, &D::fwAutoUpdateChanged,
         [](D *c, const QString &id, int v) { c->setFwAutoUpdate(id, v); }, true, 0, 1},
        {"peopleCount", &D::getPeopleCount, &D::peopleCountChanged, nullptr, false, 0, 0},
    };
    return controls;
}

const HidControl *hidControl(const QString &name)
{
    for (const HidControl &c : hidControls())
        if (name == QLatin1String(c.name))
            return &c;
    return nullptr;
}

const QStringList kFenceKeys{QStringLiteral("enabled"), QStringLiteral("distanceMinimum"),
                             QStringLiteral("distanceMaximum"), QStringLiteral("leftWidth"),
                             QStringLiteral("rightWidth")};

// Image settings the camera reports without a range, and what they take.
struct Bounds {
    int min, max;
};
std::optional<Bounds> unrangedUvc(const QString &key)
{
    if (key == QLatin1String("white_balance_temperature_auto") || key == QLatin1String("backlight_compensation"))
        return Bounds{0, 1};
    if (key == QLatin1String("power_line_frequency"))
        return Bounds{0, 3};
    return std::nullopt;
}

// Lens positions and the option bit that offers each.
std::optional<int> lensBit(int position)
{
    switch (position) {
    case 0x00: return 1;
    case 0x04: return 2;
    case 0x05: return 4;
    default: return std::nullopt;
    }
}

QJsonValue known(int v)
{
    return v < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(v);
}

// One pending wait: its connections live on a context object that goes with it; the first of
// finish and the time-out wins.
class Wait : public QObject {
public:
    Wait(QObject *parent, int timeoutMs, std::function<void(bool timedOut)> done) : QObject(parent), m_done(std::move(done))
    {
        QTimer::singleShot(timeoutMs, this, [this] { finish(true); });
    }
    void finish(bool timedOut = false)
    {
        if (m_finished)
            return;
        m_finished = true;
        auto done = std::move(m_done);
        deleteLater(); // drops the connections made with this as context
        done(timedOut);
    }

private:
    std::function<void(bool)> m_done;
    bool m_finished = false;
};

constexpr int kReadTimeoutMs = 15000;
constexpr int kChangeTimeoutMs = 10000;
constexpr int kRestartTimeoutMs = 60000;
constexpr int kThumbnailTimeoutMs = 30000;

} // namespace

const QStringList &hidControlNames()
{
    static const QStringList names = [] {
        QStringList n;
        for (const HidControl &c : hidControls())
            n << QString::fromLatin1(c.name);
        return n;
    }();
    return names;
}

bool isReadOnlyControl(const QString &name)
{
    const HidControl *c = hidControl(name);
    return c && !c->set;
}

std::optional<QList<ControlChange>> parseControlChanges(const QStringList &items, QString *error)
{
    QList<ControlChange> out;
    for (const QString &item : items) {
        const qsizetype eq = item.indexOf(QLatin1Char('='));
        if (eq <= 0) {
            *error = QStringLiteral("Error: --set-control expects NAME=VALUE, got \"%1\"").arg(item);
            return std::nullopt;
        }
        const QString name = item.left(eq).trimmed();
        const QString text = item.mid(eq + 1).trimmed();
        bool ok = false;
        const int value = text.toInt(&ok, 10);
        if (!ok) {
            *error = QStringLiteral("Error: Value of %1 is not an integer: \"%2\"").arg(name, text);
            return std::nullopt;
        }
        const bool uvc = name.startsWith(QLatin1String("uvc.")) && name.size() > 4;
        const bool fence = name.startsWith(QLatin1String("fence.")) && kFenceKeys.contains(name.mid(6));
        if (!uvc && !fence && !hidControl(name)) {
            *error = QStringLiteral("Error: Unknown control: %1").arg(name);
            return std::nullopt;
        }
        if (isReadOnlyControl(name)) {
            *error = QStringLiteral("Error: %1 is read-only").arg(name);
            return std::nullopt;
        }
        out.append({name, value});
    }
    return out;
}

QString findTargetCamera(DeviceController *controller, const std::function<QString()> &explicitTarget)
{
    const AppOptions &opt = appOptions();
    const bool named = !opt.deviceId.isNull() || !opt.deviceVidPid.isNull() || !opt.deviceName.isNull()
        || !opt.deviceType.isNull();
    auto hasCamera = [controller](const QString &id) {
        return controller->getVolatileDetails(id).value(QStringLiteral("caps")).toStringList().contains(QStringLiteral("uvc"));
    };
    if (named) {
        const QString id = explicitTarget();
        if (id.isEmpty())
            return {};
        if (!hasCamera(id)) {
            qCCritical(lcApp).noquote() << "Error: Target device has no camera:" << id;
            return {};
        }
        return id;
    }
    for (const QString &id : controller->getDeviceIds()) {
        if (hasCamera(id)) {
            qCInfo(lcApp).noquote() << "Using the first camera:" << id;
            return id;
        }
    }
    qCCritical(lcApp).noquote() << "Error: No camera or video bar connected";
    return {};
}

bool wantsCameraControls()
{
    const AppOptions &opt = appOptions();
    return opt.getControls || !opt.setControls.isEmpty() || !opt.thumbnailIndex.isNull();
}

void runCameraControls(DeviceController *controller, QObject *parent, std::function<void(int)> done)
{
    const AppOptions &opt = appOptions();
    // The exit code reaches the event loop after the current event.
    auto finish = [done](int code) { QTimer::singleShot(0, qApp, [done, code] { done(code); }); };
    std::optional<QList<ControlChange>> changes;
    if (!opt.setControls.isEmpty()) {
        QString error;
        changes = parseControlChanges(opt.setControls, &error);
        if (!changes) {
            qCCritical(lcApp).noquote() << error;
            finish(1);
            return;
        }
    }
    const QString target = findTargetCamera(controller, [controller] { return findTargetDevice(controller); });
    if (target.isEmpty()) {
        finish(1);
        return;
    }
    auto *commands = new ControlsCommands(controller, target, parent);
    if (!opt.thumbnailIndex.isNull()) {
        bool ok = false;
        const int index = opt.thumbnailIndex.toInt(&ok);
        commands->getThumbnail(ok ? index : -1, opt.outputFile, finish);
    } else if (changes) {
        commands->setControls(*changes, finish);
    } else {
        commands->getControls(finish);
    }
}

ControlsCommands::ControlsCommands(DeviceController *controller, QString target, QObject *parent)
    : QObject(parent), m_controller(controller), m_target(std::move(target))
{
}

CameraFencing *ControlsCommands::fencing() const
{
    return m_controller->getCameraFencing(m_target);
}

void ControlsCommands::print(const QJsonObject &controls)
{
    const QByteArray text = QJsonDocument(controls).toJson(QJsonDocument::Indented);
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fflush(stdout);
}

void ControlsCommands::readFence(std::function<void()> done)
{
    CameraFencing *fence = fencing();
    if (!fence) {
        done();
        return;
    }
    // The dimensions are emitted last when the fence has been read from the camera.
    auto *wait = new Wait(this, kReadTimeoutMs, [done](bool) { done(); });
    connect(fence, &CameraFencing::rightWidthCurrentChanged, wait, [wait] { wait->finish(); });
    fence->initializeFromDevice();
}

void ControlsCommands::readControls(std::function<void(const QJsonObject &)> done)
{
    struct Read {
        QJsonObject result;
        QSet<QString> pending;
        bool fenceRead = false;
    };
    auto state = std::make_shared<Read>();
    for (const HidControl &c : hidControls())
        state->result.insert(QString::fromLatin1(c.name), QJsonValue::Null);
    state->result.insert(QStringLiteral("uvc"), QJsonValue::Null);
    state->pending = QSet<QString>(hidControlNames().cbegin(), hidControlNames().cend());
    state->pending.insert(QStringLiteral("uvc"));
    state->pending.insert(QStringLiteral("fence"));

    auto *wait = new Wait(this, kReadTimeoutMs, [this, state, done](bool timedOut) {
        if (timedOut)
            qCWarning(lcApp).noquote() << "No answer for:" << QStringList(state->pending.cbegin(), state->pending.cend()).join(", ");
        CameraFencing *fence = fencing();
        if (fence && fence->supportsFeature()) {
            state->result.insert(QStringLiteral("fence"),
                                 QJsonObject{{"supported", true},
                                             {"enabled", state->fenceRead ? QJsonValue(fence->isEnabled()) : QJsonValue()},
                                             {"distanceMinimum", fence->distanceCurrentMinimum()},
                                             {"distanceMaximum", fence->distanceCurrentMaximum()},
                                             {"leftWidth", fence->leftWidthCurrent()},
                                             {"rightWidth", fence->rightWidthCurrent()}});
        }
        done(state->result);
    });
    // The fence answers through another wait that may outlive this one.
    auto settle = [state, wait = QPointer<Wait>(wait)](const QString &key) {
        state->pending.remove(key);
        if (state->pending.isEmpty() && wait)
            wait->finish();
    };
    const QString id = m_target;
    connect(m_controller, &DeviceController::uvcSettingsChanged, wait,
            [state, settle, id](const QString &from, const QJsonObject &s) {
                if (from != id)
                    return;
                state->result.insert(QStringLiteral("uvc"), s);
                settle(QStringLiteral("uvc"));
            });
    for (const HidControl &c : hidControls()) {
        const QString name = QString::fromLatin1(c.name);
        connect(m_controller, c.changed, wait, [state, settle, id, name](const QString &from, int v) {
            if (from != id || !state->pending.contains(name))
                return;
            std::optional<int> value = v;
            if (name == QLatin1String("ePtzHMirroring"))
                value = mirrorOf(v);
            else if (name == QLatin1String("ePtzRotate180"))
                value = rotateOf(v);
            state->result.insert(name, value ? known(*value) : QJsonValue(QJsonValue::Null));
            settle(name);
        });
    }
    // Queued on the camera's worker in this order; the fence last.
    m_controller->getUvcSettings(id);
    Getter last = nullptr;
    for (const HidControl &c : hidControls()) {
        if (c.get != last)
            (m_controller->*c.get)(id);
        last = c.get;
    }
    readFence([state, settle] {
        state->fenceRead = true;
        settle(QStringLiteral("fence"));
    });
}

void ControlsCommands::getControls(Done done)
{
    readControls([done](const QJsonObject &controls) {
        print(controls);
        done(0);
    });
}

void ControlsCommands::setControls(const QList<ControlChange> &changes, Done done)
{
    // The current values first: ranges, options and the fence the camera stores.
    readControls([this, changes, done](const QJsonObject &current) { applyNext(changes, current, done); });
}

void ControlsCommands::applyNext(QList<ControlChange> changes, QJsonObject current, Done done)
{
    if (changes.isEmpty()) {
        getControls(done);
        return;
    }
    const ControlChange change = changes.takeFirst();
    qCInfo(lcApp).noquote() << "Setting" << change.name << "to" << change.value;
    auto next = [this, changes, current, done, change](const QString &error) {
        if (!error.isEmpty()) {
            qCCritical(lcApp).noquote() << error;
            if (!changes.isEmpty())
                qCCritical(lcApp).noquote() << "Not sent:" << [&] {
                    QStringList n;
                    for (const ControlChange &c : changes)
                        n << c.name;
                    return n.join(QStringLiteral(", "));
                }();
            done(1);
            return;
        }
        QJsonObject updated = current;
        if (hidControl(change.name))
            updated.insert(change.name, change.value);
        applyNext(changes, updated, done);
    };
    if (change.name.startsWith(QLatin1String("uvc.")))
        applyUvc(change, current, next);
    else if (change.name.startsWith(QLatin1String("fence.")))
        applyFence(change, current, next);
    else
        applyHid(change, current, next);
}

void ControlsCommands::rereadHid(const QString &name, std::function<void(std::optional<int>)> done)
{
    const HidControl *c = hidControl(name);
    auto value = std::make_shared<std::optional<int>>();
    auto *wait = new Wait(this, kChangeTimeoutMs, [value, done](bool) { done(*value); });
    const QString id = m_target;
    // The change itself may still report the value it wrote: the last report before a marker
    // read queued behind the re-read is the camera's.
    connect(m_controller, c->changed, wait, [value, id, name](const QString &from, int v) {
        if (from != id)
            return;
        if (name == QLatin1String("ePtzHMirroring"))
            *value = mirrorOf(v);
        else if (name == QLatin1String("ePtzRotate180"))
            *value = rotateOf(v);
        else
            *value = v;
    });
    connect(m_controller, &DeviceController::maxMaxZoomChanged, wait, [wait, id](const QString &from, int) {
        if (from == id)
            wait->finish();
    });
    (m_controller->*c->get)(id);
    m_controller->getMaxMaxZoom(id);
}

void ControlsCommands::waitForRestart(std::function<void()> done)
{
    // The camera goes and comes back into the same logical device: locked, then unlocked.
    auto locked = std::make_shared<bool>(false);
    auto *wait = new Wait(this, kRestartTimeoutMs, [this, done](bool) {
        // Operations are refused until the restart protection has dropped.
        auto *poll = new QTimer(this);
        const QDeadlineTimer deadline(kChangeTimeoutMs);
        connect(poll, &QTimer::timeout, this, [this, poll, deadline, done] {
            if (m_controller->isFwUpdateInProgress() && !deadline.hasExpired())
                return;
            poll->deleteLater();
            done();
        });
        poll->start(50);
    });
    const QString id = m_target;
    connect(m_controller, &DeviceController::deviceLockChanged, wait, [locked, wait, id](const QString &from, bool on) {
        if (from != id)
            return;
        if (on)
            *locked = true;
        else if (*locked)
            wait->finish();
    });
    // A camera that takes the value without restarting never locks.
    QTimer::singleShot(zmd::scaledMs(5000), wait, [locked, wait] {
        if (!*locked)
            wait->finish();
    });
}

void ControlsCommands::applyHid(const ControlChange &change, const QJsonObject &current,
                                std::function<void(QString error)> next)
{
    const HidControl *c = hidControl(change.name);
    int min = c->min;
    int max = c->max;
    if (change.name == QLatin1String("ePtzMaxZoom")) {
        max = current.value(QStringLiteral("maxMaxZoom")).toInt(-1);
        if (max < 1) {
            next(QStringLiteral("Error: The camera did not report its largest zoom; ePtzMaxZoom not changed"));
            return;
        }
    }
    if (change.name == QLatin1String("lensPosition")) {
        const int options = current.value(QStringLiteral("lensOptions")).toInt(0);
        const auto bit = lensBit(change.value);
        if (!bit || !(options & *bit)) {
            next(QStringLiteral("Error: Lens position %1 is not offered by this camera (options %2)")
                     .arg(change.value)
                     .arg(options));
            return;
        }
        min = max = change.value;
    }
    if (change.value < min || change.value > max) {
        next(QStringLiteral("Error: %1=%2 is out of range (%3..%4)").arg(change.name).arg(change.value).arg(min).arg(max));
        return;
    }
    bool restarts = c->restarts;
    if (change.name == QLatin1String("ucProfile"))
        restarts = m_controller->ucProfileChangeNeedsRestart(m_target, change.value);
    const QString name = change.name;
    const int wanted = change.value;
    auto verify = [this, name, wanted, next] {
        rereadHid(name, [name, wanted, next](std::optional<int> actual) {
            if (!actual)
                next(QStringLiteral("Error: No answer from the camera after changing %1").arg(name));
            else if (*actual != wanted)
                next(QStringLiteral("Error: The camera refused %1=%2 (it reports %3)").arg(name).arg(wanted).arg(*actual));
            else
                next({});
        });
    };
    c->set(m_controller, m_target, change.value);
    if (restarts)
        waitForRestart(verify);
    else
        verify(); // queued behind the change on the camera's worker
}

void ControlsCommands::applyUvc(const ControlChange &change, const QJsonObject &current,
                                std::function<void(QString error)> next)
{
    const QString key = change.name.mid(4);
    const QJsonObject uvc = current.value(QStringLiteral("uvc")).toObject();
    const QJsonObject range = uvc.value(key + QStringLiteral("_range")).toObject();
    std::optional<Bounds> bounds;
    if (!range.isEmpty())
        bounds = Bounds{range.value(QStringLiteral("min")).toInt(), range.value(QStringLiteral("max")).toInt()};
    else if (uvc.contains(key))
        bounds = unrangedUvc(key);
    if (!bounds) {
        next(QStringLiteral("Error: The camera has no image setting %1").arg(key));
        return;
    }
    if (change.value < bounds->min || change.value > bounds->max) {
        next(QStringLiteral("Error: %1=%2 is out of range (%3..%4)").arg(change.name).arg(change.value).arg(bounds->min).arg(bounds->max));
        return;
    }
    const QJsonObject wanted{{key, change.value}};
    auto *wait = new Wait(this, kChangeTimeoutMs, [next, key](bool timedOut) {
        if (timedOut)
            next(QStringLiteral("Error: No answer from the camera after changing uvc.%1").arg(key));
    });
    const QString id = m_target;
    const QString name = change.name;
    connect(m_controller, &DeviceController::uvcSettingsChanged, wait,
            [wait, wanted, id, name, next](const QString &from, const QJsonObject &s) {
                if (from != id)
                    return;
                wait->finish();
                // A refused write answers with what the camera really has instead.
                next(s == wanted ? QString() : QStringLiteral("Error: The camera refused %1=%2").arg(name).arg(wanted.begin()->toInt()));
            });
    m_controller->setUvcSettings(id, wanted);
}

void ControlsCommands::applyFence(const ControlChange &change, const QJsonObject &current,
                                  std::function<void(QString error)> next)
{
    Q_UNUSED(current);
    const QString key = change.name.mid(6);
    const int v = change.value;
    struct Limits {
        int min, max;
    };
    const Limits limits = key == QLatin1String("enabled")           ? Limits{0, 1}
                          : key.startsWith(QLatin1String("distance")) ? Limits{1, 600}
                                                                      : Limits{0, 300};
    if (v < limits.min || v > limits.max) {
        next(QStringLiteral("Error: %1=%2 is out of range (%3..%4)").arg(change.name).arg(v).arg(limits.min).arg(limits.max));
        return;
    }
    // The fence as the camera holds it now (a restart may have come in between).
    readFence([this, key, v, name = change.name, next] {
        CameraFencing *fence = fencing();
        if (!fence || !fence->supportsFeature()) {
            next(QStringLiteral("Error: The camera does not support a people fence"));
            return;
        }
        if (key != QLatin1String("enabled") && !fence->isEnabled()) {
            // With the fence off the camera is not told; the change would be lost.
            next(QStringLiteral("Error: %1 needs the fence on (set fence.enabled=1 first)").arg(name));
            return;
        }
        auto failure = std::make_shared<QString>();
        auto *errors = new QObject(this);
        connect(fence, &CameraFencing::communicationError, errors, [failure](const QString &m) {
            if (failure->isEmpty())
                *failure = m;
        });
        if (key == QLatin1String("enabled"))
            fence->setEnabled(v != 0);
        else if (key == QLatin1String("distanceMinimum"))
            fence->setDistanceCurrentMinimum(v);
        else if (key == QLatin1String("distanceMaximum"))
            fence->setDistanceCurrentMaximum(v);
        else if (key == QLatin1String("leftWidth"))
            fence->setLeftWidthCurrent(v);
        else
            fence->setRightWidthCurrent(v);
        // Read back what the camera holds, queued behind the change on its worker.
        readFence([this, errors, failure, key, v, name, next] {
            errors->deleteLater();
            CameraFencing *fence = fencing();
            if (!fence) {
                next(QStringLiteral("Error: The camera went away while changing %1").arg(name));
                return;
            }
            const int actual = key == QLatin1String("enabled")          ? int(fence->isEnabled())
                               : key == QLatin1String("distanceMinimum") ? fence->distanceCurrentMinimum()
                               : key == QLatin1String("distanceMaximum") ? fence->distanceCurrentMaximum()
                               : key == QLatin1String("leftWidth")       ? fence->leftWidthCurrent()
                                                                          : fence->rightWidthCurrent();
            if (!failure->isEmpty())
                next(QStringLiteral("Error: %1=%2 failed: %3").arg(name).arg(v).arg(*failure));
            else if (actual != v)
                next(QStringLiteral("Error: The camera refused %1=%2 (it holds %3)").arg(name).arg(v).arg(actual));
            else
                next({});
        });
    });
}

void ControlsCommands::getThumbnail(int index, const QString &output, Done done)
{
    if (index < 0 || index > 2) {
        qCCritical(lcApp).noquote() << "Error: Preset index must be 0, 1 or 2, got" << index;
        done(1);
        return;
    }
    if (output.isEmpty()) {
        qCCritical(lcApp).noquote() << "Error: --get-thumbnail needs --output FILE";
        done(1);
        return;
    }
    auto *wait = new Wait(this, kThumbnailTimeoutMs, [index, done](bool timedOut) {
        if (timedOut) {
            qCCritical(lcApp).noquote() << "Error: The snapshot of preset" << index << "did not arrive";
            done(1);
        }
    });
    const QString id = m_target;
    connect(m_controller, &DeviceController::snapshotReady, wait, [this, wait, id, index, output, done](const QString &from, int i) {
        if (from != id || i != index)
            return;
        const QByteArray jpeg = m_controller->getThumbnailFile(id, index);
        if (jpeg.isEmpty())
            return; // a cached copy removed: the answer is still to come
        wait->finish();
        QSaveFile file(output);
        if (!file.open(QIODevice::WriteOnly) || file.write(jpeg) != jpeg.size() || !file.commit()) {
            qCCritical(lcApp).noquote() << "Error: Cannot write" << output << "-" << file.errorString();
            done(1);
            return;
        }
        qCInfo(lcApp).noquote() << "Wrote the snapshot of preset" << index << "to" << output << "(" << jpeg.size() << "bytes)";
        done(0);
    });
    connect(m_controller, &DeviceController::thumbnailDownloadFailed, wait,
            [wait, id, index, done](const QString &from, int i, bool missing) {
                if (from != id || i != index)
                    return;
                wait->finish();
                if (missing)
                    qCCritical(lcApp).noquote() << QStringLiteral("Error: Preset %1 has no snapshot").arg(index);
                else
                    qCCritical(lcApp).noquote() << "Error: The snapshot of preset" << index << "could not be downloaded";
                done(1);
            });
    m_controller->presetDownload(id, index);
}

} // namespace cli
