#pragma once
// Test hook: with ZVX_UI_DRIVER naming a QML file, that file is loaded next to the main window
// and drives the real application (selects devices, opens dialogs) and saves pictures of it.
// scripts/screenshots.sh uses it; nothing happens without the variable.

#include <QObject>
#include <QPointer>
#include <QString>

class QQmlApplicationEngine;
class QQuickWindow;

class UiDriver : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject *window READ window CONSTANT)
    Q_PROPERTY(QString outputDir READ outputDir CONSTANT)

public:
    // Loads the driver named by ZVX_UI_DRIVER, if any; the driver lives as long as the engine.
    static void startIfRequested(QQmlApplicationEngine *engine);

    QObject *window() const;
    QString outputDir() const { return m_outputDir; }

    // Saves the main window as <outputDir>/<name>.png; false (with a warning) on failure.
    Q_INVOKABLE bool grab(const QString &name);
    Q_INVOKABLE void log(const QString &message) const;
    // A variable of the program's environment ("" when unset): how the calling script hands
    // the driver its files.
    Q_INVOKABLE QString environment(const QString &name) const;
    // Process figures for the window benchmark: CPU seconds used so far (user + system), the
    // resident and the peak resident memory in MiB.
    Q_INVOKABLE double cpuSeconds() const;
    // Milliseconds since the program's static initialisation (its start, to a few ms).
    Q_INVOKABLE double msSinceStart() const;
    Q_INVOKABLE double residentMiB() const;
    Q_INVOKABLE double peakResidentMiB() const;
    // Resident memory of the mapped files whose path contains one of the parts, in MiB (the
    // share of a library such as the software OpenGL driver); -1 when it cannot be read.
    Q_INVOKABLE double residentOfFilesMiB(const QStringList &pathParts) const;
    // Key presses delivered to the window as the keyboard's would be: a key sequence
    // ("Ctrl+L", "Tab", "Return"), or text typed character by character.
    Q_INVOKABLE bool pressKeys(const QString &sequence);
    Q_INVOKABLE void typeText(const QString &text);
    // Ends the program with the code (non-zero when a state could not be reached).
    Q_INVOKABLE void finish(int code);

private:
    UiDriver(QQuickWindow *window, QString outputDir, QObject *parent);

    QPointer<QQuickWindow> m_window;
    QString m_outputDir;
};
