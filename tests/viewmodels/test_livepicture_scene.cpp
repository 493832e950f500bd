// A QML scene on a real X display (Xvfb) shows the emulated camera's generated picture through
// DeviceViewModel, and the picture follows the camera's mirroring.

#include "support/emulator.h"

#include "devices/servicecoordinator.h"
#include "usb/os/virtual/virtualbackend.h"
#include "viewmodels/deviceviewmodel.h"
#include "viewmodels/videosource.h"
#include "zorvimd/devicecontroller.h"

#include <QQmlEngine>
#include <QQuickView>

namespace {
// The generated picture marks its top-left corner with a red square and its bottom-right with
// a green disc; count the red-dominated pixels in each top corner.
int redPixels(const QImage &image, bool left)
{
    // The corner block is one eighth of the width and one fifth of the height, so a 640x480 grab
    // gives an 80x96 block.
    const int w = image.width() / 8;
    const int h = image.height() / 5;
    // For the right corner the block starts at the width minus w, so it ends on the last column.
    const int x0 = left ? 0 : image.width() - w;
    int n = 0;
    for (int y = 0; y < h; ++y)
        for (int x = x0; x < x0 + w; ++x) {
            const QColor c = image.pixelColor(x, y);
            // A pixel counts only when red is above 150 and both green and blue are below 90; the
            // bool adds 0 or 1.
            n += c.red() > 150 && c.green() < 90 && c.blue() < 90;
        }
    return n;
}
} // namespace

class TestLivePictureScene : public QObject {
    Q_OBJECT
private slots:
    void pictureFollowsTheCamera();
    void cleanupTestCase() { ServiceCoordinator::instance().shutdown(); }
};

void TestLivePictureScene::pictureFollowsTheCamera()
{
    // Only an xcb platform gives a window whose contents can be grabbed here, so any other
    // platform skips instead of failing.
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("needs an X display (run under xvfb-run)");
    Emulator emu;
    QVERIFY(emu.start());
    auto backend = usb::makeVirtualBackend(emu.socketPath());
    DeviceController ctrl(*backend);
    // The view model keeps a raw pointer to this backend; declaring vm after it destroys vm first.
    std::unique_ptr<VideoBackend> video(makeVideoBackend(&ctrl, true, nullptr));
    DeviceViewModel vm(&ctrl, nullptr, video.get());
    ctrl.startMonitoring();
    ctrl.enumerateDevices();
    QVERIFY(emu.plug(cameraDevice("cam1", "4068", "LK4A0012", "2")));
    // Waits until the controller lists the plugged camera, because the selection below takes its
    // first id.
    QTRY_COMPARE(ctrl.getDeviceIds().size(), 1);

    // Both registrations must come before setSource so that the QML file's import of ZORVI
    // resolves when it loads.
    qmlRegisterSingletonInstance("ZORVI", 1, 0, "DeviceViewModel", &vm);
    qmlRegisterUncreatableType<DeviceViewModel>("ZORVI", 1, 0, "CameraState", QStringLiteral("enumerations only"));
    QQuickView view;
    view.setSource(QUrl::fromLocalFile(qEnvironmentVariable("ZVX_SOURCE_DIR") + "/tests/viewmodels/livepicture.qml"));
    QCOMPARE(view.status(), QQuickView::Ready);
    vm.setRootWindow(&view);
    view.show();
    view.requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(&view));

    vm.selectDevice(ctrl.getDeviceIds().first(), false);
    QTRY_COMPARE(vm.cameraState(), DeviceViewModel::Rendering);
    // The mirroring value stays negative until it has been read from the camera.
    QTRY_VERIFY(vm.ePtzHMirroring() >= 0);
    // Start from the unmirrored picture.
    vm.setEPtzHMirroring(0);
    QTRY_COMPARE(vm.ePtzHMirroring(), 0);
    // The property follows the camera's answer, not the picture, so frames carrying the new
    // orientation need time to reach the window before the grab.
    QTest::qWait(300);
    QImage shot = view.grabWindow();
    const QString dir = qEnvironmentVariable("ZVX_SCREENSHOT_DIR");
    if (!dir.isEmpty())
        shot.save(dir + "/live-picture.png");
    // More than 200 red pixels top-left and none top-right shows an unmirrored picture.
    QVERIFY2(redPixels(shot, true) > 200, "no picture in the window");
    QCOMPARE(redPixels(shot, false), 0);

    vm.setEPtzHMirroring(1);
    QTRY_COMPARE(vm.ePtzHMirroring(), 1);
    QTest::qWait(300);
    shot = view.grabWindow();
    if (!dir.isEmpty())
        shot.save(dir + "/live-picture-mirrored.png");
    // Mirrored, the red square moves to the top-right, so the counts swap.
    QCOMPARE(redPixels(shot, true), 0);
    QVERIFY(redPixels(shot, false) > 200);
}

QTEST_MAIN(TestLivePictureScene)
#include "test_livepicture_scene.moc"
