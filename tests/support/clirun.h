#pragma once
// Runs the zvx program once, headless, against an emulator started with a scene, in a fresh
// home of its own (config, cache, data and runtime folders), and keeps what it printed.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QtTest>

namespace fake {

struct CliRun {
    int code = -1; // -1: crashed or was killed after the time limit
    QString out;   // standard output, or both streams when merged
    QString err;
    qint64 ms = 0;
    bool emulatorLingered = false; // the emulator did not leave by itself once zvx had gone
};

struct CliRunOptions {
    QString scene;           // empty: no emulator
    QStringList env;         // extra NAME=value pairs
    bool mergeChannels = false;
};

// binDir holds zvx and zvx-devsim; every run gets a new numbered folder below baseDir.
inline CliRun runCli(const QString &binDir, const QString &baseDir, const QStringList &args,
                     const CliRunOptions &options = {})
{
    static int runs = 0;
    const QString base = baseDir + QLatin1Char('/') + QString::number(++runs);
    for (const char *sub : {"home", "config", "cache", "data", "runtime"})
        QDir(base).mkpath(QLatin1String(sub));
    QFile::setPermissions(base + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString sock = base + "/vbus.sock";

    QProcess emu;
    if (!options.scene.isEmpty()) {
        emu.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        emu.setStandardOutputFile(QProcess::nullDevice());
        emu.start(binDir + "/zvx-devsim", {"--socket", sock, "--scene", options.scene, "--exit-when-idle"});
        if (!emu.waitForStarted(5000))
            return {};
        QElapsedTimer started;
        started.start();
        while (!QFileInfo::exists(sock) && started.elapsed() < 20000 && emu.state() == QProcess::Running)
            QTest::qWait(10);
    }

    QProcess zvx;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "ZVX_VBUS", "QT_LOGGING_RULES",
                             "ZVX_LIST_FULL_WAIT"})
        env.remove(QLatin1String(name));
    env.insert("HOME", base + "/home");
    env.insert("XDG_CONFIG_HOME", base + "/config");
    env.insert("XDG_CACHE_HOME", base + "/cache");
    env.insert("XDG_DATA_HOME", base + "/data");
    env.insert("XDG_RUNTIME_DIR", base + "/runtime");
    for (const QString &kv : options.env)
        env.insert(kv.section('=', 0, 0), kv.section('=', 1));
    zvx.setProcessEnvironment(env);
    if (options.mergeChannels)
        zvx.setProcessChannelMode(QProcess::MergedChannels);
    QStringList all = args;
    if (!all.contains("--vbus"))
        all = QStringList{"--vbus", sock} + all;
    QElapsedTimer t;
    t.start();
    zvx.start(binDir + "/zvx", all);
    CliRun r;
    if (zvx.waitForFinished(60000) && zvx.exitStatus() == QProcess::NormalExit)
        r.code = zvx.exitCode();
    else
        zvx.kill();
    r.ms = t.elapsed();
    zvx.waitForFinished(1000);
    r.out = QString::fromUtf8(zvx.readAllStandardOutput());
    r.err = QString::fromUtf8(zvx.readAllStandardError());
    if (emu.state() != QProcess::NotRunning && !emu.waitForFinished(5000)) {
        emu.kill();
        emu.waitForFinished(1000);
        r.emulatorLingered = true;
    }
    return r;
}

} // namespace fake
