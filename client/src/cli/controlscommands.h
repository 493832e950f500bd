#pragma once
// Headless camera controls: --get-controls, --set-control NAME=VALUE (repeatable) and
// --get-thumbnail INDEX --output FILE. The target is the device the targeting options name,
// else the first camera or video bar. What was asked for goes to standard output, the rest
// to the log; each command reports its exit code through done.

#include "cli/cliout.h"
#include "zorvimd/common.h"

#include <QJsonObject>
#include <QSet>
#include <QVariantMap>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class DeviceController;
class CameraFencing;

namespace cli {

struct ControlChange {
    QString name; // "ePtzMaxZoom", "uvc.brightness", "fence.enabled", ...
    int value = 0;

    bool operator==(const ControlChange &) const = default;
};

// NAME=VALUE items with known names and integer values; nullopt with *error otherwise.
std::optional<QList<ControlChange>> parseControlChanges(const QStringList &items, QString *error);
// Names of the HID controls in output order, and whether a change of one restarts the camera.
const QStringList &hidControlNames();
bool isReadOnlyControl(const QString &name);

// The names --set-control takes (besides uvc.<image setting>), for --help and completion.
QStringList settableControlNames();
// Whether a camera (or a bar's camera) has the lens, the people count and the fence.
bool isModernCamera(const QVariantMap &details, zmd::DeviceType type);

class ControlsCommands : public QObject {
    Q_OBJECT
public:
    using Done = std::function<void(int exitCode)>;

    ControlsCommands(DeviceController *controller, QString target, QObject *parent = nullptr);

    void getControls(Done done);
    // One control's value: the number alone, or {"NAME": value} with --json.
    void getControl(const QString &name, Done done);
    // Checks every change before the first is sent; --dry-run stops there.
    void setControls(const QList<ControlChange> &changes, Done done);
    void getThumbnail(int index, const QString &output, Done done);

    // What to read: HID controls by name, the image settings, the fence.
    struct ReadSet {
        QSet<QString> hid;
        bool uvc = false;
        bool fence = false;
    };
    // Everything the camera supports.
    ReadSet everything() const;
    // Reads every supported control once; values that do not come are null.
    void readControls(std::function<void(const QJsonObject &)> done);
    void readControls(const ReadSet &what, std::function<void(const QJsonObject &)> done);

    // The changes as they will be sent (off-step image values rounded, the fence switched on
    // first), or nullopt with the error and its code. notes: what was adjusted.
    static std::optional<QList<ControlChange>> validate(QList<ControlChange> changes, const QJsonObject &current,
                                                        const ReadSet &supported, QString *error, ErrorCode *code,
                                                        QStringList *notes);

private:
    void applyNext(QList<ControlChange> changes, QJsonObject current, QList<ControlChange> applied, Done done);
    void printApplied(const QList<ControlChange> &applied, bool dryRun) const;
    void applyHid(const ControlChange &change, const QJsonObject &current, std::function<void(QString error)> next);
    void applyUvc(const ControlChange &change, const QJsonObject &current, std::function<void(QString error)> next);
    void applyFence(const ControlChange &change, const QJsonObject &current, std::function<void(QString error)> next);
    // Re-reads one HID control after a change; answers the value the camera reports.
    void rereadHid(const QString &name, std::function<void(std::optional<int>)> done);
    void waitForRestart(std::function<void()> done);
    void readFence(std::function<void()> done);
    static void print(const QJsonObject &controls);
    // The camera's fencing object now: a restart replaces the camera and its fencing.
    CameraFencing *fencing() const;

    DeviceController *m_controller;
    QString m_target;
    QList<ControlChange> m_unchanged; // asked for, already held
};

} // namespace cli
