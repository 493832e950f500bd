#include "audioupdatestep.h"

#include <QTimer>

// The DFU-based audio updater is not part of this build yet: every start fails at once,
// reported like any other failure so that callers end cleanly.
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
