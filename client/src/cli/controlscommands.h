#pragma once
// Headless camera controls: --get-controls, --set-control NAME=VALUE (repeatable) and
// --get-thumbnail INDEX --output FILE. The target is the device the targeting options name,
// else the first camera or video bar. What was asked for goes to standard output, the rest
// to the log; each command reports its exit code through done.

#include <QJsonObject>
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

// The device the targeting options name (through explicitTarget when one is given), else the
// first device with a camera function; empty with the error printed.
QString findTargetCamera(DeviceController *controller, const std::function<QString()> &explicitTarget);

// Whether the options ask for one of these commands.
bool wantsCameraControls();
// Runs the command the options ask for on the target; done gets the exit code.
void runCameraControls(DeviceController *controller, QObject *parent, std::function<void(int)> done);

class ControlsCommands : public QObject {
    Q_OBJECT
public:
    using Done = std::function<void(int exitCode)>;

    ControlsCommands(DeviceController *controller, QString target, QObject *parent = nullptr);

    void getControls(Done done);
    void setControls(const QList<ControlChange> &changes, Done done);
    void getThumbnail(int index, const QString &output, Done done);

    // Reads every control once; values that do not come are null.
    void readControls(std::function<void(const QJsonObject &)> done);

private:
    void applyNext(QList<ControlChange> changes, QJsonObject current, Done done);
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
};

} // namespace cli
