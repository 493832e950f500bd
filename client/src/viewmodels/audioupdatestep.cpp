/*
 * Wraps DiagnosticFirmwareUpdater for the update manager. The updater exists only when a USB
 * backend is given. Its signals are passed on, with phases turned from its enum into plain ints.
 * Without an updater, isRunning, isCommitted and isStranded return false, stop does nothing, and
 * either start reports a failure one event-loop turn later.
 */
#include "viewmodels/audioupdatestep.h"

#include "zorvimd/diagnosticfirmwareupdater.h"

#include <QTimer>

// The int() casts in the forwarding lambdas rely on matching numbers. These two checks make the
// build fail if the two enums drift apart at EnteringDFU or at Failed.
static_assert(int(AudioUpdateStep::EnteringDFU) == int(DiagnosticFirmwareUpdater::EnteringDFU)
              && int(AudioUpdateStep::Failed) == int(DiagnosticFirmwareUpdater::Failed),
              "phase values are passed on as they are");

AudioUpdateStep::AudioUpdateStep(usb::Backend *backend, QObject *parent) : QObject(parent)
{
    if (!backend)
        return;
    // Parented to this step, so the updater and its connections end with it.
    m_updater = new DiagnosticFirmwareUpdater(*backend, this);
    connect(m_updater, &DiagnosticFirmwareUpdater::logMessage, this, &AudioUpdateStep::logMessage);
    connect(m_updater, &DiagnosticFirmwareUpdater::progressChanged, this, &AudioUpdateStep::progressChanged);
    // Phase arguments are cast to int so that listeners of this class need no knowledge of the
    // updater's enum type.
    connect(m_updater, &DiagnosticFirmwareUpdater::phaseChanged, this,
            [this](DiagnosticFirmwareUpdater::Phase p, const QString &s) { emit phaseChanged(int(p), s); });
    connect(m_updater, &DiagnosticFirmwareUpdater::phaseCompleted, this,
            [this](DiagnosticFirmwareUpdater::Phase p, int s) { emit phaseCompleted(int(p), s); });
    connect(m_updater, &DiagnosticFirmwareUpdater::updateComplete, this, &AudioUpdateStep::updateComplete);
    connect(m_updater, &DiagnosticFirmwareUpdater::updateFailed, this,
            [this](const QString &m, DiagnosticFirmwareUpdater::Phase p) { emit updateFailed(m, int(p)); });
    connect(m_updater, &DiagnosticFirmwareUpdater::committedChanged, this, &AudioUpdateStep::committedChanged);
    connect(m_updater, &DiagnosticFirmwareUpdater::stopDeferred, this, &AudioUpdateStep::stopDeferred);
}

AudioUpdateStep::~AudioUpdateStep() = default;

bool AudioUpdateStep::isRunning() const
{
    return m_updater && m_updater->isRunning();
}

void AudioUpdateStep::start(const QString &firmwarePath, const QString &deviceId, const QString &vidPid)
{
    if (!m_updater) {
        // No USB access was given to the manager: reported like any failure, so callers end.
        QTimer::singleShot(0, this, [this] {
            // Emitted from the event loop, so listeners see the failure after start() has
            // returned, never from inside the call.
            emit updateFailed(QStringLiteral("Audio firmware updater not available"), Failed);
        });
        return;
    }
    // The firmware path, device id and vid:pid text are handed on unchanged; progress and the
    // outcome arrive through the forwarded signals.
    m_updater->startUpdate(firmwarePath, deviceId, vidPid);
}

bool AudioUpdateStep::isCommitted() const
{
    return m_updater && m_updater->isCommitted();
}

bool AudioUpdateStep::isStranded() const
{
    return m_updater && m_updater->isStranded();
}

void AudioUpdateStep::startRecovery(const QString &firmwarePath, const QString &bootloaderSerial, const QString &portPath)
{
    if (!m_updater) {
        // Handled like start(): a recovery without an updater fails one event-loop turn later with
        // the same message.
        QTimer::singleShot(0, this, [this] {
            emit updateFailed(QStringLiteral("Audio firmware updater not available"), Failed);
        });
        return;
    }
    m_updater->startRecovery(firmwarePath, bootloaderSerial, portPath);
}

void AudioUpdateStep::stop()
{
    // Whether the stop takes effect at once or is deferred is for the updater to decide; a
    // deferred stop arrives as stopDeferred.
    if (m_updater)
        m_updater->stopUpdate();
}
