/*
 * Provides two video backends. The multimedia one lists the system's Qt Multimedia cameras and
 * makes sources that feed a QCamera, through a capture session, into the caller's sink. The
 * simulated one lists paths from a provider callback and makes sources that paint a synthetic room
 * on a timer, drawn according to the last PictureState given (zoom, pan, tilt, mirror, rotation).
 * makeVideoBackend picks one by the virtualBus flag; in the simulated case the paths are the UVC
 * path details of the controller's devices. The simulated backend keeps guarded pointers to its
 * sources so that raiseError reaches those still alive.
 */
#include "viewmodels/videosource.h"

#include <QCamera>
#include <QDateTime>
#include <QLinearGradient>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QPainter>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <QVideoSink>

#include <zorvimd/common.h>
#include <zorvimd/devicecontroller.h>

#include <algorithm>
#include <cmath>

QList<VideoInput> MultimediaVideoBackend::videoInputs() const
{
    QList<VideoInput> out;
    for (const QCameraDevice &device : QMediaDevices::videoInputs())
        out.append({QString::fromUtf8(device.id()), device.description(), device});
    return out;
}

VideoSource *MultimediaVideoBackend::createSource(const VideoInput &input, QObject *parent)
{
    // The parent owns the source; the camera and the session are children of the source.
    return new MultimediaVideoSource(input.device, parent);
}

MultimediaVideoSource::MultimediaVideoSource(const QCameraDevice &device, QObject *parent)
    : VideoSource(parent), m_camera(new QCamera(device, this)), m_session(new QMediaCaptureSession(this))
{
    m_session->setCamera(m_camera);
    // The error code is dropped; only its text is forwarded.
    connect(m_camera, &QCamera::errorOccurred, this,
            [this](QCamera::Error, const QString &text) { emit errorOccurred(text); });
}

MultimediaVideoSource::~MultimediaVideoSource()
{
    // Camera and sink are detached from the session before the child objects go; the sink belongs
    // to the caller.
    m_session->setCamera(nullptr);
    m_session->setVideoSink(nullptr);
}

void MultimediaVideoSource::setVideoSink(QVideoSink *sink)
{
    m_session->setVideoSink(sink);
}

void MultimediaVideoSource::start()
{
    m_camera->start();
}

void MultimediaVideoSource::stop()
{
    m_camera->stop();
}

SimulatedVideoBackend::SimulatedVideoBackend(std::function<QStringList()> pathsProvider, QObject *parent)
    : VideoBackend(parent), m_paths(std::move(pathsProvider))
{
}

QList<VideoInput> SimulatedVideoBackend::videoInputs() const
{
    QList<VideoInput> out;
    // With m_hidden set or no provider, no camera is listed at all.
    if (m_hidden || !m_paths)
        return out;
    for (const QString &path : m_paths()) {
        if (!path.isEmpty())
            out.append({path, QStringLiteral("Simulated camera ") + path, QCameraDevice()});
    }
    return out;
}

VideoSource *SimulatedVideoBackend::createSource(const VideoInput &input, QObject *parent)
{
    // The source keeps the interval it is given here.
    auto *source = new SimulatedVideoSource(input.description, m_frameIntervalMs, parent);
    // Entries of destroyed sources are dropped first, so the list does not keep growing with null
    // pointers.
    m_sources.removeAll(nullptr);
    m_sources.append(source);
    return source;
}

void SimulatedVideoBackend::raiseError(const QString &errorString)
{
    for (const QPointer<VideoSource> &source : std::as_const(m_sources)) {
        if (source)
            emit source->errorOccurred(errorString);
    }
}

SimulatedVideoSource::SimulatedVideoSource(const QString &description, int frameIntervalMs, QObject *parent)
    : VideoSource(parent), m_description(description)
{
    // A precise timer keeps the frame spacing close to the interval.
    m_timer.setInterval(frameIntervalMs);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &SimulatedVideoSource::pushFrame);
}

void SimulatedVideoSource::setVideoSink(QVideoSink *sink)
{
    m_sink = sink;
}

void SimulatedVideoSource::start()
{
    // The clock restarts on every start, so the moving dot begins from the same place each time.
    m_clock.start();
    m_timer.start();
}

void SimulatedVideoSource::stop()
{
    m_timer.stop();
}

// Only stored; it shows from the next frame pushFrame paints.
void SimulatedVideoSource::setPictureState(const PictureState &state)
{
    m_state = state;
}

void SimulatedVideoSource::pushFrame()
{
    if (!m_sink)
        return;
    const QSize size(640, 360);
    QVideoFrame frame(QVideoFrameFormat(size, QVideoFrameFormat::Format_RGBX8888));
    // A frame that cannot be mapped is skipped; the next tick tries again.
    if (!frame.map(QVideoFrame::WriteOnly))
        return;
    {
        // Paint straight into the frame's memory: no copy per frame.
        QImage image(frame.bits(0), size.width(), size.height(), frame.bytesPerLine(0), QImage::Format_RGBX8888);
        // The QImage lives only in this inner scope, so it is gone before the frame is unmapped.
        paint(image, m_state, QTime::currentTime().toString(QStringLiteral("hh:mm:ss")), m_clock.elapsed());
    }
    frame.unmap();
    m_sink->setVideoFrame(frame);
}

void SimulatedVideoSource::paint(QImage &image, const PictureState &state, const QString &clock, qint64 ms)
{
    const qreal w = image.width();
    const qreal h = image.height();
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    // The room, as the lens sees it: mirror and rotation act on the whole picture, the digital
    // zoom enlarges around the point that pan and tilt move to the centre.
    p.save();
    p.translate(w / 2, h / 2);
    if (state.rotated)
        p.rotate(180);
    if (state.mirrored)
        p.scale(-1, 1);
    // Zoom 0..1 gives a scale of 1..4; for example, zoom 0.5 gives 2.5.
    const qreal scale = 1.0 + 3.0 * std::clamp(state.zoom, 0.0, 1.0);
    p.scale(scale, scale);
    // Pan and tilt shift the room by up to a third of the picture; at w = 640, pan 1 moves it
    // 213.3 px to the left.
    p.translate(-std::clamp(state.pan, -1.0, 1.0) * w / 3, std::clamp(state.tilt, -1.0, 1.0) * h / 3);

    QLinearGradient wall(0, -h / 2, 0, h / 2);
    wall.setColorAt(0, QColor(0x3a, 0x4a, 0x5c));
    wall.setColorAt(1, QColor(0x1c, 0x24, 0x2e));
    // The wall covers 2w by 2h around the centre, so after the largest pan or tilt at scale 1 (a
    // third of the picture each way) no edge shows.
    p.fillRect(QRectF(-w, -h, 2 * w, 2 * h), wall);
    p.setPen(QPen(QColor(0x60, 0x70, 0x80), 1));
    for (int i = -12; i <= 12; ++i)
        p.drawLine(QPointF(i * w / 12, -h), QPointF(i * w / 12, h));
    for (int i = -6; i <= 6; ++i)
        p.drawLine(QPointF(-w, i * h / 6), QPointF(w, i * h / 6));
    // Asymmetric marks so that mirroring and rotation are visible at a glance.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xd9, 0x28, 0x2f));
    p.drawRect(QRectF(-w / 2 + 12, -h / 2 + 12, 40, 40));
    p.setBrush(QColor(0x5c, 0xd6, 0x5c));
    p.drawEllipse(QPointF(w / 2 - 40, h / 2 - 40), 22, 22);
    p.setBrush(QColor(0x8a, 0x6a, 0x4a));
    p.drawEllipse(QPointF(0, h / 4), w / 4, h / 10);
    p.setBrush(QColor(0xe0, 0xc0, 0xa0));
    for (int i = -1; i <= 1; ++i)
        p.drawEllipse(QPointF(i * w / 6, h / 12), 18, 18);
    // Something that moves, so a frozen stream shows.
    const qreal t = ms / 1000.0;
    p.setBrush(QColor(0xf0, 0xd0, 0x40));
    // The dot swings ±w/3 sideways and ±h/10 around a quarter of the height above the centre, at
    // different rates for the two axes.
    p.drawEllipse(QPointF(std::sin(t * 1.3) * w / 3, -h / 4 + std::cos(t * 2.1) * h / 10), 12, 12);
    p.restore();

    // The on-screen text stays readable whatever the lens does.
    p.setPen(Qt::white);
    QFont font = p.font();
    font.setPixelSize(22);
    font.setBold(true);
    p.setFont(font);
    p.drawText(QRectF(0, 8, w, 30), Qt::AlignHCenter, state.productName);
    font.setPixelSize(14);
    font.setBold(false);
    p.setFont(font);
    // Zoom is shown as a whole percent, pan and tilt with two decimals, and mirror or flip only
    // when set; zoom 0.25, pan -0.5 and tilt 0 give "zoom 25%  pan -0.50  tilt 0.00".
    const QString status = QStringLiteral("zoom %1%  pan %2  tilt %3%4%5")
                               .arg(qRound(state.zoom * 100))
                               .arg(state.pan, 0, 'f', 2)
                               .arg(state.tilt, 0, 'f', 2)
                               .arg(state.mirrored ? QStringLiteral("  mirror") : QString())
                               .arg(state.rotated ? QStringLiteral("  flip") : QString());
    p.drawText(QRectF(10, h - 28, w - 20, 20), Qt::AlignLeft, status);
    // The same box as the status, aligned right, so the clock shares its line.
    p.drawText(QRectF(10, h - 28, w - 20, 20), Qt::AlignRight, clock);
}

VideoBackend *makeVideoBackend(DeviceController *controller, bool virtualBus, QObject *parent)
{
    if (!virtualBus)
        return new MultimediaVideoBackend(parent);
    // The emulated cameras are the attached devices' video paths.
    return new SimulatedVideoBackend(
        [controller] {
            QStringList paths;
            for (const QString &id : controller->getDeviceIds())
                paths << controller->getVolatileDetails(id).value(QLatin1String(details::kUvcPath)).toString();
            return paths;
        },
        parent);
}
