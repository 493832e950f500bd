#include "viewmodels/audioupdatestep.h"

#include <QTimer>

#if __has_include("zorvimd/diagnosticfirmwareupdater.h")
#include "zorvimd/diagnosticfirmwareupdater.h"

// The audio firmware updater, its phases passed on as their values.
class AudioUpdateStep::Impl {
public:
    explicit Impl(AudioUpdateStep *q) : updater(new DiagnosticFirmwareUpdater(q))
    {
        QObject::connect(updater, &DiagnosticFirmwareUpdater::logMessage, q, &AudioUpdateStep::logMessage);
        QObject::connect(updater, &DiagnosticFirmwareUpdater::progressChanged, q, &AudioUpdateStep::progressChanged);
        QObject::connect(updater, &DiagnosticFirmwareUpdater::phaseChanged, q,
                         [q](DiagnosticFirmwareUpdater::Phase p, const QString &s) { emit q->phaseChanged(int(p), s); });
        QObject::connect(updater, &DiagnosticFirmwareUpdater::phaseCompleted, q,
                         [q](DiagnosticFirmwareUpdater::Phase p, int s) { emit q->phaseCompleted(int(p), s); });
        QObject::connect(updater, &DiagnosticFirmwareUpdater::updateComplete, q, &AudioUpdateStep::updateComplete);
        QObject::connect(updater, &DiagnosticFirmwareUpdater::updateFailed, q,
                         [q](const QString &m, DiagnosticFirmwareUpdater::Phase p) { emit q->updateFailed(m, int(p)); });
    }
    DiagnosticFirmwareUpdater *updater;
};

AudioUpdateStep::AudioUpdateStep(QObject *parent) : QObject(parent), d(new Impl(this)) {}

AudioUpdateStep::~AudioUpdateStep()
{
    delete d;
}

bool AudioUpdateStep::isRunning() const
{
    return d->updater->isRunning();
}

void AudioUpdateStep::start(const QString &firmwarePath, const QString &deviceId, const QString &vidPid)
{
    d->updater->startUpdate(firmwarePath, deviceId, vidPid);
}

void AudioUpdateStep::stop()
{
    d->updater->stopUpdate();
}

#else

// Without the DFU-based audio updater every start fails at once, reported like any other
// failure so that callers end cleanly.
class AudioUpdateStep::Impl {};

AudioUpdateStep::AudioUpdateStep(QObject *parent) : QObject(parent) {}

AudioUpdateStep::~AudioUpdateStep() = default;

bool AudioUpdateStep::isRunning() const
{
    return false;
}

void AudioUpdateStep::start(const QString &, const QString &, const QString &)
{
    QTimer::singleShot(0, this, [this] {
        emit updateFailed(QStringLiteral("Audio firmware updater not available in this build"), Failed);
    });
}

void AudioUpdateStep::stop() {}

#endif
