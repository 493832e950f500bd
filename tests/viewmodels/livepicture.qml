// The smallest window that shows the selected camera's picture.
import QtQuick
import QtMultimedia
import ZORVI 1.0

Rectangle {
    width: 640
    height: 360
    color: "black"

    VideoOutput {
        id: video
        anchors.fill: parent
        fillMode: VideoOutput.Stretch
        visible: DeviceViewModel.cameraState === CameraState.Rendering
        Component.onCompleted: DeviceViewModel.setCaptureOutput(video)
    }
}
