/*
 * Reads and changes a camera's controls from the command line: HID controls from a fixed table,
 * UVC image settings under "uvc.", the people fence under "fence.", and a preset's snapshot. Every
 * request goes to DeviceController, and its answers come back as signals tagged with a device id.
 * Each handler drops answers for ids other than the target, and a Wait object gathers them until
 * all have come or a time-out ends it. Setting runs as a chain: setControls reads only what the
 * checks need, validate checks and orders the changes, changes the camera already holds are
 * dropped, and applyNext sends the rest one at a time, re-reading each one and stopping at the
 * first failure. Each command ends by calling its Done with the exit code, 0 or 1.
 */
#include "cli/controlscommands.h"

#include "cli/cliout.h"
#include "cli/targeting.h"
#include "viewmodels/deviceviewmodel.h"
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

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace cli {

namespace {

using Getter = void (DeviceController::*)(const QString &);
using Changed = void (DeviceController::*)(QString, int);
using Setter = std::function<void(DeviceController *, const QString &, int)>;

// One HID control: how to ask for it, the signal that answers, the setter, and the range that
// validate and applyHid check a new value against. Entries without a setter are refused by
// parseControlChanges, so their range of 0..0 is not what keeps them from being written.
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
    // Codes outside 0..3 are not an orientation, and the caller then reports null. Traced: code 1
    // or 2 gives mirror 1, and code 0 or 3 gives 0.
    if (code < 0 || code > 3)
        return std::nullopt;
    return code == 1 || code == 2 ? 1 : 0;
}
// Codes 0 and 2 give rotate 1. Traced with mirrorOf: code 2 reads as mirrored and rotated, code 3
// as neither, code 0 as rotated only.
std::optional<int> rotateOf(int code)
{
    if (code < 0 || code > 3)
        return std::nullopt;
    return code == 0 || code == 2 ? 1 : 0;
}

const QList<HidControl> &hidControls()
{
    using D = DeviceController;
    // Built once on first use. ePtzHMirroring and ePtzRotate180 share one getter and one signal,
    // because both are read from the same orientation code; readControls relies on the two being
    // adjacent so that it asks only once. A max of -1 means the bound comes from another control:
    // ePtzMaxZoom takes the maxMaxZoom reading, and lensPosition is checked against the
    // lensOptions bits.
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

// Linear search by exact, case-sensitive name. It returns null for names outside the table, which
// callers take to mean "not an HID control".
const HidControl *hidControl(const QString &name)
{
    for (const HidControl &c : hidControls())
        if (name == QLatin1String(c.name))
            return &c;
    return nullptr;
}

// The only keys a "fence.NAME" control may name. parseControlChanges and getControl accept only
// these after the prefix, and settableControlNames lists them in this order.
const QStringList kFenceKeys{QStringLiteral("enabled"), QStringLiteral("distanceMinimum"),
                             QStringLiteral("distanceMaximum"), QStringLiteral("leftWidth"),
                             QStringLiteral("rightWidth")};

// Image settings the camera reports without a range, and what they take.
struct Bounds {
    // Both ends are inclusive: every range check here refuses only values below min or above max.
    int min, max;
};
// Used only when the settings hold the key but no "KEY_range" object. Any other key without a
// range gets no bounds and is reported as an image setting the camera lacks.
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
    // Example: options 5 has bits 1 and 4, so positions 0x00 and 0x05 are offered and 0x04 is
    // refused. Any other position has no bit and is refused whatever the options are.
    switch (position) {
    case 0x00: return 1;
    case 0x04: return 2;
    case 0x05: return 4;
    default: return std::nullopt;
    }
}

// A negative report stands for an unknown value and goes out as JSON null, the same as a control
// that never answered.
QJsonValue known(int v)
{
    return v < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(v);
}

// One pending wait: its connections live on a context object that goes with it; the first of
// finish and the time-out wins.
class Wait : public QObject {
public:
    // The time-out timer has this object as its context, so the timer is dropped once the Wait is
    // deleted after an earlier finish. The parent keeps the Wait alive until then.
    Wait(QObject *parent, int timeoutMs, std::function<void(bool timedOut)> done) : QObject(parent), m_done(std::move(done))
    {
        QTimer::singleShot(timeoutMs, this, [this] { finish(true); });
    }
    // Runs the callback at most once: a second finish, or the timer firing after a signal has
    // already finished the wait, returns here. timedOut is true only when the call comes from the
    // timer.
    void finish(bool timedOut = false)
    {
        if (m_finished)
            return;
        m_finished = true;
        // The callback is moved out before deleteLater so that it still runs while this object is
        // on its way out. The callback may itself start new waits.
        auto done = std::move(m_done);
        deleteLater(); // drops the connections made with this as context
        done(timedOut);
    }

private:
    std::function<void(bool)> m_done;
    bool m_finished = false;
};

// Milliseconds allowed for reading controls. readControls scales this value through zmd::scaledMs;
// readFence uses it unchanged.
constexpr int kReadTimeoutMs = 15000;
// Milliseconds allowed for the re-read after a change, and for the settings report after an
// image-setting change.
constexpr int kChangeTimeoutMs = 10000;
// Milliseconds allowed for a camera to lock and unlock again after a change that restarts it.
constexpr int kRestartTimeoutMs = 60000;
// Milliseconds allowed for a preset snapshot to arrive, scaled in getThumbnail.
constexpr int kThumbnailTimeoutMs = 30000;

using cli::ErrorCode;

} // namespace

const QStringList &hidControlNames()
{
    // Built once, in table order, and includes the read-only controls.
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
    // Returns false for names not in the table, so uvc.* and fence.* names always count as
    // writable here.
    const HidControl *c = hidControl(name);
    return c && !c->set;
}

// Checks each NAME=VALUE item on its own and stops at the first bad one, leaving the message in
// *error. Nothing is checked against a camera yet. Duplicates and the given order are kept as they
// are.
std::optional<QList<ControlChange>> parseControlChanges(const QStringList &items, QString *error)
{
    QList<ControlChange> out;
    for (const QString &item : items) {
        const qsizetype eq = item.indexOf(QLatin1Char('='));
        // Both -1 (no '=') and 0 (an empty name, as in "=5") are refused. Example: "ucProfile=2"
        // splits at 9 into "ucProfile" and "2".
        if (eq <= 0) {
            *error = QStringLiteral("--set-control expects NAME=VALUE, got \"%1\"").arg(item);
            return std::nullopt;
        }
        const QString name = item.left(eq).trimmed();
        const QString text = item.mid(eq + 1).trimmed();
        bool ok = false;
        // Base 10 only, so "0x10" and "1.5" are refused, and so is an empty value after '='.
        const int value = text.toInt(&ok, 10);
        if (!ok) {
            *error = QStringLiteral("Value of %1 is not an integer: \"%2\"").arg(name, text);
            return std::nullopt;
        }
        // "uvc." alone has no key. Any key after it passes here; whether the camera has that
        // setting is checked later, in validate.
        const bool uvc = name.startsWith(QLatin1String("uvc.")) && name.size() > 4;
        const bool fence = name.startsWith(QLatin1String("fence.")) && kFenceKeys.contains(name.mid(6));
        if (!uvc && !fence && !hidControl(name)) {
            *error = QStringLiteral("Unknown control: %1").arg(name);
            return std::nullopt;
        }
        // Only table entries without a setter, such as maxMaxZoom or peopleCount, fail here.
        if (isReadOnlyControl(name)) {
            *error = QStringLiteral("%1 is read-only").arg(name);
            return std::nullopt;
        }
        out.append({name, value});
    }
    return out;
}

// Image settings are not listed, because which ones exist depends on the camera.
QStringList settableControlNames()
{
    QStringList names;
    for (const HidControl &c : hidControls())
        if (c.set)
            names << QString::fromLatin1(c.name);
    for (const QString &k : kFenceKeys)
        names << QStringLiteral("fence.") + k;
    return names;
}

// Decides which of the extra controls everything() asks for. The name match on the "name" detail
// ignores case. A bar reports its camera's firmware under attached_fw_info, other types under
// fw_info. The version comparison itself is left to DeviceViewModel.
bool isModernCamera(const QVariantMap &details, zmd::DeviceType type)
{
    // The lens, the people count and the fence: K5 and T3 cameras from firmware 1.2.0 on.
    const QString name = details.value(QStringLiteral("name")).toString();
    if (!name.contains(QLatin1String("K5"), Qt::CaseInsensitive) && !name.contains(QLatin1String("T3"), Qt::CaseInsensitive))
        return false;
    const QString key = type == zmd::DeviceType::Bar ? QStringLiteral("attached_fw_info") : QStringLiteral("fw_info");
    const QString fw = details.value(key).toMap().value(QStringLiteral("fw_version")).toString();
    return DeviceViewModel::checkFirmwareVersionSupport(fw, QStringLiteral("1.2.0"));
}

// Every request made here names m_target, and every signal handler ignores answers for any other
// id.
ControlsCommands::ControlsCommands(DeviceController *controller, QString target, QObject *parent)
    : QObject(parent), m_controller(controller), m_target(std::move(target))
{
}

// May be null for a target that has no fencing object; callers treat null as "no fence".
CameraFencing *ControlsCommands::fencing() const
{
    return m_controller->getCameraFencing(m_target);
}

// Writes the JSON indented, straight to stdout, and flushes at once.
void ControlsCommands::print(const QJsonObject &controls)
{
    const QByteArray text = QJsonDocument(controls).toJson(QJsonDocument::Indented);
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fflush(stdout);
}

// done runs exactly once. It runs at once when the target has no fencing object; otherwise it runs
// when rightWidthCurrentChanged arrives or the read time-out passes, with no sign of which one
// happened. Callers read the fence's values themselves.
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

// The full read set for this camera: every HID control except the lens controls and peopleCount on
// cameras that fail isModernCamera, all image settings, and the fence for cameras that pass. It
// also serves as the list of supported controls for getControl and for validate.
ControlsCommands::ReadSet ControlsCommands::everything() const
{
    ReadSet what;
    const bool modern = isModernCamera(m_controller->getVolatileDetails(m_target), m_controller->getDeviceType(m_target));
    for (const HidControl &c : hidControls()) {
        const QString name = QString::fromLatin1(c.name);
        // Older cameras do not answer these: asking would only wait for the time-out.
        if (!modern && (name.startsWith(QLatin1String("lens")) || name == QLatin1String("peopleCount")))
            continue;
        what.hid.insert(name);
    }
    what.uvc = true;
    what.fence = modern;
    return what;
}

void ControlsCommands::readControls(std::function<void(const QJsonObject &)> done)
{
    readControls(everything(), std::move(done));
}

// Asks for everything in what at once and calls done with one object: each requested HID control
// by name, "uvc" holding the settings object, and "fence" when asked for. done runs once, either
// when the last answer is in or when the scaled read time-out passes; anything that did not answer
// stays null.
void ControlsCommands::readControls(const ReadSet &what, std::function<void(const QJsonObject &)> done)
{
    struct Read {
        QJsonObject result;
        QSet<QString> pending;
        bool fenceRead = false;
        bool withFence = false;
    };
    // Shared by the wait's callback and every signal handler, any of which may run after this call
    // has returned.
    auto state = std::make_shared<Read>();
    state->withFence = what.fence;
    for (const HidControl &c : hidControls())
        if (what.hid.contains(QString::fromLatin1(c.name)))
            state->result.insert(QString::fromLatin1(c.name), QJsonValue::Null);
    state->pending = what.hid;
    if (what.uvc) {
        state->result.insert(QStringLiteral("uvc"), QJsonValue::Null);
        state->pending.insert(QStringLiteral("uvc"));
    }
    if (what.fence)
        state->pending.insert(QStringLiteral("fence"));

    // On time-out the names still missing are logged as a warning. The fence object is still built
    // from whatever the CameraFencing holds at that point.
    auto *wait = new Wait(this, zmd::scaledMs(kReadTimeoutMs), [this, state, done](bool timedOut) {
        if (timedOut)
            qCWarning(lcApp).noquote() << "No answer for:" << QStringList(state->pending.cbegin(), state->pending.cend()).join(", ");
        CameraFencing *fence = state->withFence ? fencing() : nullptr;
        if (fence && fence->supportsFeature()) {
            state->result.insert(QStringLiteral("fence"),
                                 QJsonObject{{"supported", true},
                                             {"enabled", state->fenceRead ? QJsonValue(fence->isEnabled()) : QJsonValue()},
                                             {"distanceMinimum", fence->distanceCurrentMinimum()},
                                             {"distanceMaximum", fence->distanceCurrentMaximum()},
                                             {"leftWidth", fence->leftWidthCurrent()},
                                             {"rightWidth", fence->rightWidthCurrent()}});
        } else if (state->withFence) {
            // The fence was asked for but is absent or unsupported. It is reported as
            // {"supported": false} so callers can tell this case from "not asked".
            state->result.insert(QStringLiteral("fence"), QJsonObject{{"supported", false}});
        }
        done(state->result);
    });
    // With nothing to ask for, done runs at once, before this call returns.
    if (state->pending.isEmpty()) {
        wait->finish();
        return;
    }
    // The fence answers through another wait that may outlive this one.
    auto settle = [state, wait = QPointer<Wait>(wait)](const QString &key) {
        state->pending.remove(key);
        if (state->pending.isEmpty() && wait)
            wait->finish();
    };
    const QString id = m_target;
    if (what.uvc)
        connect(m_controller, &DeviceController::uvcSettingsChanged, wait,
                [state, settle, id](const QString &from, const QJsonObject &s) {
                    if (from != id)
                        return;
                    state->result.insert(QStringLiteral("uvc"), s);
                    settle(QStringLiteral("uvc"));
                });
    for (const HidControl &c : hidControls()) {
        const QString name = QString::fromLatin1(c.name);
        if (!what.hid.contains(name))
            continue;
        // Later reports for a control that has already settled are ignored, so the first answer is
        // kept. For the two orientation entries one signal settles both, and each entry takes its
        // own bit.
        connect(m_controller, c.changed, wait, [state, settle, id, name](const QString &from, int v) {
            if (from != id || !state->pending.contains(name))
                return;
            std::optional<int> value = v;
            if (name == QLatin1String("ePtzHMirroring"))
                value = mirrorOf(v);
            else if (name == QLatin1String("ePtzRotate180"))
                value = rotateOf(v);
            // Example: orientation code 1 stores ePtzHMirroring 1 and ePtzRotate180 0, while code
            // 7 stores null for both.
            state->result.insert(name, value ? known(*value) : QJsonValue(QJsonValue::Null));
            settle(name);
        });
    }
    // Queued on the camera's worker in this order; the fence last.
    if (what.uvc)
        m_controller->getUvcSettings(id);
    // Requests go out in table order. A getter equal to the one just called is skipped, so the
    // shared orientation getter is called once when both orientation entries are wanted; only
    // adjacent repeats are caught this way.
    Getter last = nullptr;
    for (const HidControl &c : hidControls()) {
        if (!what.hid.contains(QString::fromLatin1(c.name)))
            continue;
        if (c.get != last)
            (m_controller->*c.get)(id);
        last = c.get;
    }
    if (what.fence)
        readFence([state, settle] {
            // readFence calls back the same way after its own time-out, so fenceRead is set
            // whether the fence answered or not.
            state->fenceRead = true;
            settle(QStringLiteral("fence"));
        });
}

void ControlsCommands::getControls(Done done)
{
    // Prints every control read and exits with 0, even when some values are null because of a
    // time-out.
    readControls([done](const QJsonObject &controls) {
        print(controls);
        done(0);
    });
}

// Reads one control by its full name and prints only its value: the bare number (booleans as 1 or
// 0), or {NAME: value} with JSON output. An unknown name is a usage error and a control this
// camera is not asked about is unsupported; both are reported before anything is sent.
void ControlsCommands::getControl(const QString &name, Done done)
{
    ReadSet what;
    const bool uvc = name.startsWith(QLatin1String("uvc.")) && name.size() > 4;
    const bool fence = name.startsWith(QLatin1String("fence.")) && kFenceKeys.contains(name.mid(6));
    if (uvc)
        what.uvc = true;
    else if (fence)
        what.fence = true;
    else if (hidControl(name))
        what.hid.insert(name);
    else {
        cli::printError(ErrorCode::Usage, QStringLiteral("Unknown control: %1").arg(name),
                        QStringLiteral("zvx --help lists the control names."));
        done(1);
        return;
    }
    const ReadSet supported = everything();
    // uvc names are not checked here, because everything() always reads the image settings;
    // whether the key exists shows only in the answer.
    if ((fence && !supported.fence) || (!uvc && !fence && !supported.hid.contains(name))) {
        cli::printError(ErrorCode::Unsupported, QStringLiteral("The camera does not support %1").arg(name));
        done(1);
        return;
    }
    readControls(what, [name, uvc, fence, done](const QJsonObject &c) {
        QJsonValue value;
        if (uvc)
            value = c.value(QStringLiteral("uvc")).toObject().value(name.mid(4));
        else if (fence)
            value = c.value(QStringLiteral("fence")).toObject().value(name.mid(6));
        else
            value = c.value(name);
        // If the settings object arrived but lacks the key, the camera has no such setting
        // (Unsupported); otherwise nothing came in time (Timeout). Example: an HID control still
        // null after the time-out gives Timeout.
        if (value.isUndefined() || value.isNull()) {
            cli::printError(uvc && c.value(QStringLiteral("uvc")).isObject() ? ErrorCode::Unsupported : ErrorCode::Timeout,
                            uvc && c.value(QStringLiteral("uvc")).isObject()
                                ? QStringLiteral("The camera has no image setting %1").arg(name.mid(4))
                                : QStringLiteral("No answer from the camera for %1").arg(name));
            done(1);
            return;
        }
        if (jsonOutput()) {
            printJson(QJsonObject{{name, value}});
        } else {
            const QByteArray line = (value.isBool() ? QByteArray(value.toBool() ? "1" : "0")
                                                    : QByteArray::number(value.toInt())) + '\n';
            std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
            std::fflush(stdout);
        }
        done(0);
    });
}

// Checks every change against what the camera reported in current and against the supported read
// set, without sending anything. On success it returns the changes, possibly with image values
// moved onto a step and with the fence switched on first. On failure it returns nothing, puts the
// message in *error and the kind in *code, which stays Refused unless a case sets another. notes
// gathers the step adjustments for the caller to show.
std::optional<QList<ControlChange>> ControlsCommands::validate(QList<ControlChange> changes, const QJsonObject &current,
                                                              const ReadSet &supported, QString *error,
                                                              ErrorCode *code, QStringList *notes)
{
    *code = ErrorCode::Refused;
    const QJsonObject uvc = current.value(QStringLiteral("uvc")).toObject();
    const QJsonObject fenceNow = current.value(QStringLiteral("fence")).toObject();
    QJsonObject fenceAfter = fenceNow;
    bool fenceTouched = false;
    for (ControlChange &change : changes) {
        const QString &name = change.name;
        // Sets *error and yields an empty optional, which the caller returns as it is.
        auto outOfRange = [&](int min, int max) {
            *error = QStringLiteral("%1=%2 is out of range (%3..%4)").arg(name).arg(change.value).arg(min).arg(max);
            return std::nullopt;
        };
        if (name.startsWith(QLatin1String("uvc."))) {
            const QString key = name.mid(4);
            const QJsonObject range = uvc.value(key + QStringLiteral("_range")).toObject();
            std::optional<Bounds> bounds;
            int step = 1;
            if (!range.isEmpty()) {
                bounds = Bounds{range.value(QStringLiteral("min")).toInt(), range.value(QStringLiteral("max")).toInt()};
                // A step that is missing or not a number counts as 1, and qMax raises a step of 0
                // or below to 1 so the division below stays defined.
                step = qMax(1, range.value(QStringLiteral("step")).toInt(1));
            } else if (uvc.contains(key)) {
                bounds = unrangedUvc(key);
            }
            if (!bounds) {
                *code = ErrorCode::Unsupported;
                *error = QStringLiteral("The camera has no image setting %1").arg(key);
                return std::nullopt;
            }
            if (change.value < bounds->min || change.value > bounds->max)
                return outOfRange(bounds->min, bounds->max);
            // An off-step value goes to the nearest step, as the V4L2 tools do.
            const int offset = change.value - bounds->min;
            // Example: min 0, max 9, step 5, value 8. The offset is 8, 8/5 = 1.6 rounds to 2,
            // giving 10, which is above max, so the value steps back to 5 and a note says so. A
            // value of 7 rounds straight to 5.
            const int rounded = bounds->min + int(std::lround(double(offset) / step)) * step;
            const int value = rounded > bounds->max ? rounded - step : rounded;
            if (value != change.value) {
                notes->append(QStringLiteral("%1=%2 is not on a step of %3: setting %4").arg(name).arg(change.value).arg(step).arg(value));
                change.value = value;
            }
        } else if (name.startsWith(QLatin1String("fence."))) {
            // Both must hold: the camera is one that everything() reads the fence for, and the
            // read found the fence supported.
            if (!supported.fence || !fenceNow.value(QStringLiteral("supported")).toBool()) {
                *code = ErrorCode::Unsupported;
                *error = QStringLiteral("The camera does not support a people fence");
                return std::nullopt;
            }
            const QString key = name.mid(6);
            // The same limits as in applyFence: enabled takes 0..1, the two distances 1..600, the
            // two widths 0..300.
            const Bounds limits = key == QLatin1String("enabled")             ? Bounds{0, 1}
                                  : key.startsWith(QLatin1String("distance")) ? Bounds{1, 600}
                                                                              : Bounds{0, 300};
            if (change.value < limits.min || change.value > limits.max)
                return outOfRange(limits.min, limits.max);
            // fenceAfter is the fence as it would be after all the changes; the checks that span
            // several keys below use it.
            fenceAfter.insert(key, key == QLatin1String("enabled") ? QJsonValue(change.value != 0) : QJsonValue(change.value));
            fenceTouched = true;
        } else {
            const HidControl *c = hidControl(name);
            // When supported comes from everything(), it holds only table names, so c is a table
            // entry past this check.
            if (!supported.hid.contains(name)) {
                *code = ErrorCode::Unsupported;
                *error = QStringLiteral("The camera does not support %1").arg(name);
                return std::nullopt;
            }
            int min = c->min;
            int max = c->max;
            if (name == QLatin1String("ePtzMaxZoom")) {
                // A missing or unanswered maxMaxZoom reads as -1. A zoom limit below 1 cannot be
                // checked, so this is reported as a time-out rather than a refusal.
                max = current.value(QStringLiteral("maxMaxZoom")).toInt(-1);
                if (max < 1) {
                    *code = ErrorCode::Timeout;
                    *error = QStringLiteral("The camera did not report its largest zoom; ePtzMaxZoom not changed");
                    return std::nullopt;
                }
            }
            if (name == QLatin1String("lensPosition")) {
                // Missing lens options read as 0, which offers no position at all.
                const int options = current.value(QStringLiteral("lensOptions")).toInt(0);
                const auto bit = lensBit(change.value);
                if (!bit || !(options & *bit)) {
                    *error = QStringLiteral("Lens position %1 is not offered by this camera (options %2)")
                                 .arg(change.value)
                                 .arg(options);
                    return std::nullopt;
                }
                // A position is valid only as itself, so the range check below passes once the bit
                // check has.
                min = max = change.value;
            }
            if (change.value < min || change.value > max)
                return outOfRange(min, max);
        }
    }
    if (fenceTouched) {
        // Uses the final enabled state, so the last fence.enabled given decides: with 1, dimension
        // changes pass; with 0, any dimension that differs from what the camera holds is refused.
        const bool enabled = fenceAfter.value(QStringLiteral("enabled")).toBool();
        // A dimension the camera holds already (a file of --get-controls) is no change.
        for (const ControlChange &change : std::as_const(changes))
            if (change.name.startsWith(QLatin1String("fence.")) && change.name != QLatin1String("fence.enabled") && !enabled
                && fenceNow.value(change.name.mid(6)).toInt(-1) != change.value) {
                *error = QStringLiteral("%1 needs the fence on (set fence.enabled=1 first)").arg(change.name);
                return std::nullopt;
            }
        // Checked on the combined result. Example: with a fence held at 100..300,
        // distanceMaximum=80 alone is refused because 100 >= 80, but together with
        // distanceMinimum=50 it passes.
        const int min = fenceAfter.value(QStringLiteral("distanceMinimum")).toInt();
        const int max = fenceAfter.value(QStringLiteral("distanceMaximum")).toInt();
        if (min >= max) {
            *error = QStringLiteral("The fence's distanceMinimum (%1) must be below its distanceMaximum (%2)").arg(min).arg(max);
            return std::nullopt;
        }
        // Switching the fence on goes first: the camera is told the dimensions only while it is on.
        std::stable_sort(changes.begin(), changes.end(), [](const ControlChange &a, const ControlChange &b) {
            auto rank = [](const ControlChange &c) { return c.name == QLatin1String("fence.enabled") && c.value != 0 ? 0 : 1; };
            return rank(a) < rank(b);
        });
    }
    return changes;
}

// Entry point for setting: reads the state the checks need, validates, drops changes the camera
// already holds and sends the rest in order. A validation failure prints one error and sends
// nothing at all.
void ControlsCommands::setControls(const QList<ControlChange> &changes, Done done)
{
    // Only what the checks need: the image settings' ranges, the largest zoom, the lens
    // options, the fence.
    const ReadSet supported = everything();
    ReadSet need;
    // The fence is read only for cameras that everything() reads it for. An unsupported HID name
    // is left out of the read, so that validate reports it.
    for (const ControlChange &c : changes) {
        if (c.name.startsWith(QLatin1String("uvc.")))
            need.uvc = true;
        else if (c.name.startsWith(QLatin1String("fence.")))
            need.fence = supported.fence;
        else if (supported.hid.contains(c.name))
            need.hid.insert(c.name);
        if (c.name == QLatin1String("ePtzMaxZoom"))
            need.hid.insert(QStringLiteral("maxMaxZoom"));
        if (c.name == QLatin1String("lensPosition") && supported.hid.contains(c.name))
            need.hid.insert(QStringLiteral("lensOptions"));
    }
    // changes and supported are captured by value, because readControls answers after this call
    // has returned.
    readControls(need, [this, changes, supported, done](const QJsonObject &current) {
        QString error;
        ErrorCode code = ErrorCode::Refused;
        QStringList notes;
        const auto checked = validate(changes, current, supported, &error, &code, &notes);
        if (!checked) {
            cli::printError(code, error, QStringLiteral("Nothing was changed."));
            done(1);
            return;
        }
        for (const QString &note : std::as_const(notes))
            qCWarning(lcApp).noquote() << note;
        // What the camera holds already is not sent again: a second run changes nothing.
        QList<ControlChange> toSend;
        QList<ControlChange> unchanged;
        for (const ControlChange &c : *checked) {
            QJsonValue now;
            if (c.name.startsWith(QLatin1String("uvc.")))
                now = current.value(QStringLiteral("uvc")).toObject().value(c.name.mid(4));
            else if (c.name.startsWith(QLatin1String("fence.")))
                now = current.value(QStringLiteral("fence")).toObject().value(c.name.mid(6));
            else
                now = current.value(c.name);
            // Booleans compare as 0 or 1 and numbers by integer value. A null or missing current
            // value never matches, so such a change is sent. Example: fence.enabled=1 while the
            // fence reads true counts as unchanged.
            const bool same = now.isBool() ? int(now.toBool()) == c.value : (now.isDouble() && now.toInt() == c.value);
            (same ? unchanged : toSend).append(c);
        }
        // Kept for printApplied, which lists these after the applied changes, both on success and
        // on a dry run.
        m_unchanged = unchanged;
        // A dry run reports what would be sent and stops before anything is written.
        if (appOptions().dryRun) {
            printApplied(toSend, true);
            done(0);
            return;
        }
        applyNext(toSend, current, {}, done);
    });
}

void ControlsCommands::printApplied(const QList<ControlChange> &applied, bool dryRun) const
{
    // The JSON form is one object with the applied and unchanged values, "changed" true only when
    // something was applied, and the dry-run flag. The text form is one line per change.
    if (jsonOutput()) {
        QJsonObject values;
        for (const ControlChange &c : applied)
            values.insert(c.name, c.value);
        QJsonObject same;
        for (const ControlChange &c : m_unchanged)
            same.insert(c.name, c.value);
        printJson(QJsonObject{{QStringLiteral("applied"), values},
                              {QStringLiteral("unchanged"), same},
                              {QStringLiteral("changed"), !applied.isEmpty()},
                              {QStringLiteral("dry_run"), dryRun}});
        return;
    }
    for (const ControlChange &c : applied)
        cli::print(QStringLiteral("%1%2=%3").arg(dryRun ? QStringLiteral("Would set ") : QStringLiteral("Set ")).arg(c.name).arg(c.value));
    for (const ControlChange &c : m_unchanged)
        cli::print(QStringLiteral("Unchanged %1=%2").arg(c.name).arg(c.value));
}

// Sends one change, waits for its verification, then calls itself with the rest. The lists and
// current are passed by value, so each step has its own copies. An empty list ends with the report
// and exit code 0.
void ControlsCommands::applyNext(QList<ControlChange> changes, QJsonObject current, QList<ControlChange> applied, Done done)
{
    if (changes.isEmpty()) {
        printApplied(applied, false);
        done(0);
        return;
    }
    const ControlChange change = changes.takeFirst();
    qCInfo(lcApp).noquote() << "Setting" << change.name << "to" << change.value;
    // The callback each apply method gets: an empty string means the change held, anything else
    // ends the chain.
    auto next = [this, changes, current, applied, done, change](const QString &error) {
        if (!error.isEmpty()) {
            QString message = error;
            // Messages from the apply methods carry an "Error: " prefix, which is stripped before
            // printing.
            if (message.startsWith(QLatin1String("Error: ")))
                message = message.mid(7);
            // The kind is read from the message text: "No answer" or "did not" means a time-out,
            // "went away" an I/O error, and anything else a refusal. Changing the wording of an
            // apply message therefore changes the reported kind.
            const ErrorCode code = message.contains(QLatin1String("No answer")) || message.contains(QLatin1String("did not"))
                                       ? ErrorCode::Timeout
                                   : message.contains(QLatin1String("went away")) ? ErrorCode::Io
                                                                                   : ErrorCode::Refused;
            QStringList done_;
            for (const ControlChange &c : applied)
                done_ << QStringLiteral("%1=%2").arg(c.name).arg(c.value);
            QStringList notSent;
            for (const ControlChange &c : changes)
                notSent << c.name;
            // Example: if the second of three changes fails, the hint reads "Already set: a=1. Not
            // sent: c." The failed change itself appears in neither list.
            QString hint;
            if (!done_.isEmpty())
                hint += QStringLiteral("Already set: %1.").arg(done_.join(QStringLiteral(", ")));
            if (!notSent.isEmpty())
                hint += (hint.isEmpty() ? QString() : QStringLiteral(" ")) + QStringLiteral("Not sent: %1.").arg(notSent.join(QStringLiteral(", ")));
            cli::printError(code, message, hint);
            done(1);
            return;
        }
        // Only HID values are updated, since applyHid checks against current. applyUvc needs only
        // the ranges, and applyFence re-reads the fence.
        QJsonObject updated = current;
        if (hidControl(change.name))
            updated.insert(change.name, change.value);
        QList<ControlChange> nowApplied = applied;
        nowApplied.append(change);
        applyNext(changes, updated, nowApplied, done);
    };
    if (change.name.startsWith(QLatin1String("uvc.")))
        applyUvc(change, current, next);
    else if (change.name.startsWith(QLatin1String("fence.")))
        applyFence(change, current, next);
    else
        applyHid(change, current, next);
}

// Reads one HID control back and calls done with the last value the target reported before the
// maxMaxZoom answer arrived, or with whatever it holds when the change time-out passes. If nothing
// was reported at all, done gets an empty optional. The getter is queued first, and the maxMaxZoom
// read goes behind it as a marker.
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
    // The marker: its answer comes after the re-read's, so the value held at that moment is the
    // final one.
    connect(m_controller, &DeviceController::maxMaxZoomChanged, wait, [wait, id](const QString &from, int) {
        if (from == id)
            wait->finish();
    });
    (m_controller->*c->get)(id);
    m_controller->getMaxMaxZoom(id);
}

// Calls done once the camera has restarted or has shown that it did not need to. After that it
// polls every 50 ms until isFwUpdateInProgress is false or kChangeTimeoutMs has passed, whichever
// comes first.
void ControlsCommands::waitForRestart(std::function<void()> done)
{
    // The camera goes and comes back into the same logical device: locked, then unlocked.
    auto locked = std::make_shared<bool>(false);
    // The wait ends in one of three ways: on an unlock that follows a lock, when no lock has come
    // within the first scaled 5 s, or after kRestartTimeoutMs. Each way goes on to the poll below.
    auto *wait = new Wait(this, kRestartTimeoutMs, [this, done](bool) {
        // Operations are refused until the restart protection has dropped.
        auto *poll = new QTimer(this);
        // The deadline starts when the wait ends, not when the change was sent.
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

// Checks the change once more against current, sends it, waits for a restart when one is needed,
// then re-reads the value. next gets an empty string only if the camera reports exactly the value
// that was asked for.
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
    // For ucProfile, whether a restart follows depends on the value, so the controller decides
    // instead of the table's flag.
    if (change.name == QLatin1String("ucProfile"))
        restarts = m_controller->ucProfileChangeNeedsRestart(m_target, change.value);
    const QString name = change.name;
    const int wanted = change.value;
    auto verify = [this, name, wanted, next] {
        // Example: ePtzMaxZoom=4 re-read as 4 passes; re-read as 2 it fails with "refused ... (it
        // reports 2)"; with no report it fails with "No answer", which applyNext turns into a
        // time-out.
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

// Sends one image setting and waits for the next settings report for the target. The change held
// only if that report carries the value that was asked for.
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
    // Only this one key is sent. The wait's callback acts only on a time-out, because the signal
    // handler below reports the result itself.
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
                // Finishing first drops this connection, so a later settings report cannot call
                // next a second time.
                wait->finish();
                // A refused write answers with what the camera really has instead.
                const QString key = wanted.begin().key();
                // Compared as JSON values, so a report that lacks the key counts as a refusal.
                const bool taken = s.value(key) == wanted.value(key);
                next(taken ? QString() : QStringLiteral("Error: The camera refused %1=%2").arg(name).arg(wanted.value(key).toInt()));
            });
    m_controller->setUvcSettings(id, wanted);
}

// Sends one fence value through CameraFencing: re-reads the fence, refuses when the fence is gone
// or when it is off and a dimension is being changed, sets the value, reads it back and compares.
// next is called once with the outcome.
void ControlsCommands::applyFence(const ControlChange &change, const QJsonObject &current,
                                  std::function<void(QString error)> next)
{
    Q_UNUSED(current);
    const QString key = change.name.mid(6);
    const int v = change.value;
    struct Limits {
        int min, max;
    };
    // The same limits that validate checks.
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
        // Keeps the first communication error the fence reports while the change is under way.
        // errors is the context object, so the connection ends when errors is deleted.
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
            // Deleting the context object here stops the error collection before the outcome is
            // decided.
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
            // A reported error takes precedence over the read-back value, even when the values
            // match.
            if (!failure->isEmpty())
                next(QStringLiteral("Error: %1=%2 failed: %3").arg(name).arg(v).arg(*failure));
            else if (actual != v)
                next(QStringLiteral("Error: The camera refused %1=%2 (it holds %3)").arg(name).arg(v).arg(actual));
            else
                next({});
        });
    });
}

// Downloads the snapshot of preset index and writes it to output. It waits for snapshotReady or
// thumbnailDownloadFailed for this target and index, whichever comes first; otherwise the scaled
// time-out ends the command with exit code 1.
void ControlsCommands::getThumbnail(int index, const QString &output, Done done)
{
    // Only the time-out is handled here; the two signal handlers finish the wait and call done
    // themselves.
    auto *wait = new Wait(this, zmd::scaledMs(kThumbnailTimeoutMs), [index, done](bool timedOut) {
        if (timedOut) {
            cli::printError(ErrorCode::Timeout, QStringLiteral("The snapshot of preset %1 did not arrive").arg(index),
                            QStringLiteral("Check the camera's connection and try again."));
            done(1);
        }
    });
    const QString id = m_target;
    connect(m_controller, &DeviceController::snapshotReady, wait, [this, wait, id, index, output, done](const QString &from, int i) {
        if (from != id || i != index)
            return;
        const QByteArray jpeg = m_controller->getThumbnailFile(id, index);
        // An empty file for a matching ready signal is not an answer, so the wait goes on.
        if (jpeg.isEmpty())
            return; // a cached copy removed: the answer is still to come
        wait->finish();
        // QSaveFile writes to a temporary file and replaces output only on commit, so a failed
        // write leaves any earlier file at output as it was.
        QSaveFile file(output);
        if (!file.open(QIODevice::WriteOnly) || file.write(jpeg) != jpeg.size() || !file.commit()) {
            cli::printError(ErrorCode::Io, QStringLiteral("Cannot write %1: %2").arg(output, file.errorString()));
            done(1);
            return;
        }
        if (jsonOutput())
            printJson(QJsonObject{{"preset", index}, {"file", output}, {"bytes", jpeg.size()}});
        else
            qCInfo(lcApp).noquote() << "Wrote the snapshot of preset" << index << "to" << output << "(" << jpeg.size() << "bytes)";
        done(0);
    });
    connect(m_controller, &DeviceController::thumbnailDownloadFailed, wait,
            [wait, id, index, done](const QString &from, int i, bool missing) {
                if (from != id || i != index)
                    return;
                wait->finish();
                // missing tells a preset without a snapshot (NotFound) apart from a failed
                // download (Io).
                if (missing)
                    cli::printError(ErrorCode::NotFound, QStringLiteral("Preset %1 has no snapshot").arg(index),
                                    QStringLiteral("Save the preset in the window first."));
                else
                    cli::printError(ErrorCode::Io, QStringLiteral("The snapshot of preset %1 could not be downloaded").arg(index));
                done(1);
            });
    // The request goes out only after both handlers are connected.
    m_controller->presetDownload(id, index);
}

} // namespace cli
