#pragma once
// The live picture seam. The view model streams from a VideoSource into one QVideoSink; where
// the frames come from is up to the backend: Qt Multimedia for real V4L2 cameras, or a
// generated test picture for the cameras of the virtual USB bus, which have no V4L2 node.
//
// Threading: everything here lives on the GUI thread. Sources answer by signal and never block
// (QCamera's GStreamer pipeline runs on its own threads).

#include <QCameraDevice>
#include <QElapsedTimer>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>

class QCamera;
class QMediaCaptureSession;
class QVideoSink;

// A camera input the view model can match against a device's "uvc_path".
struct VideoInput {
    QString id;
    QString description;
    QCameraDevice device; // null for a generated input
};

class VideoSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The sink the frames go to (not owned; may be null until the window has a video view).
    virtual void setVideoSink(QVideoSink *sink) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;

    // What the picture should show; only a generated picture uses it.
    struct PictureState {
        QString productName;
        double zoom = 0.0;  // 0 = widest .. 1 = closest
        double pan = 0.0;   // -1 .. 1
        double tilt = 0.0;  // -1 .. 1
        bool mirrored = false;
        bool rotated = false;
    };
    virtual void setPictureState(const PictureState &) {}

signals:
    void errorOccurred(QString errorString);
};

class VideoBackend : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual QList<VideoInput> videoInputs() const = 0;
    // A new, stopped source for the input, owned by parent.
    virtual VideoSource *createSource(const VideoInput &input, QObject *parent) = 0;
};

// Real cameras: QMediaDevices' video inputs, whose ids are the V4L2 node paths on Linux.
class MultimediaVideoBackend : public VideoBackend {
    Q_OBJECT
public:
    using VideoBackend::VideoBackend;
    QList<VideoInput> videoInputs() const override;
    VideoSource *createSource(const VideoInput &input, QObject *parent) override;
};

class MultimediaVideoSource : public VideoSource {
    Q_OBJECT
public:
    MultimediaVideoSource(const QCameraDevice &device, QObject *parent);
    ~MultimediaVideoSource() override;
    void setVideoSink(QVideoSink *sink) override;
    void start() override;
    void stop() override;

private:
    QCamera *m_camera = nullptr;
    QMediaCaptureSession *m_session = nullptr;
};

// The cameras of the virtual bus. Every non-empty uvc_path that pathsProvider reports (the
// attached emulated cameras) is an input; its picture is generated: the product name, a
// scene moved by the current zoom, pan and tilt, mirrored or turned as the camera is set,
// and a clock.
class SimulatedVideoBackend : public VideoBackend {
    Q_OBJECT
public:
    explicit SimulatedVideoBackend(std::function<QStringList()> pathsProvider, QObject *parent = nullptr);
    QList<VideoInput> videoInputs() const override;
    VideoSource *createSource(const VideoInput &input, QObject *parent) override;

    void setFrameInterval(int ms) { m_frameIntervalMs = ms; }
    int frameInterval() const { return m_frameIntervalMs; }
    // Stands in for what a real camera can do to the program: an input that never shows up,
    // and an error raised by the running sources (e.g. "Camera is used by another app:
    // insufficient resources").
    void setInputsHidden(bool hidden) { m_hidden = hidden; }
    void raiseError(const QString &errorString);

private:
    std::function<QStringList()> m_paths;
    int m_frameIntervalMs = 33;
    bool m_hidden = false;
    QList<QPointer<VideoSource>> m_sources;
};

class SimulatedVideoSource : public VideoSource {
    Q_OBJECT
public:
    SimulatedVideoSource(const QString &description, int frameIntervalMs, QObject *parent);
    void setVideoSink(QVideoSink *sink) override;
    void start() override;
    void stop() override;
    void setPictureState(const PictureState &state) override;

    // Paints one picture (exposed for the benchmark).
    static void paint(QImage &image, const PictureState &state, const QString &clock, qint64 ms);

private:
    void pushFrame();

    QString m_description;
    QPointer<QVideoSink> m_sink;
    QTimer m_timer;
    QElapsedTimer m_clock;
    PictureState m_state;
};

class DeviceController;
// The live picture of the program: generated for the virtual bus, Qt Multimedia otherwise.
VideoBackend *makeVideoBackend(DeviceController *controller, bool virtualBus, QObject *parent);
