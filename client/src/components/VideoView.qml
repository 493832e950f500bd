import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtMultimedia
import ZORVI 1.0
import "logic.js" as Logic

// The live picture with its status texts, error state and overlays.
Rectangle {
    id: view

    required property WindowState ui

    readonly property bool rendering: DeviceViewModel.cameraState === CameraState.Rendering
    readonly property bool pictureShown: rendering && !DeviceViewModel.isRestarting
                                         && DeviceViewModel.upgradeState !== FirmWare.UpgradeState.Installing
    readonly property bool errorShown: ui.isDeviceSelected && DeviceViewModel.cameraState === CameraState.Error
                                       && !DeviceViewModel.fwUpgradeModeActive
    readonly property string statusText: Logic.statusText({
        deviceSelected: ui.isDeviceSelected,
        fwUpgradeModeActive: DeviceViewModel.fwUpgradeModeActive,
        isRecovery: DeviceViewModel.isRecovery,
        isRestarting: DeviceViewModel.isRestarting,
        isPairing: DeviceViewModel.isPairing,
        isIncomplete: DeviceViewModel.isIncomplete,
        friendlyName: DeviceViewModel.friendlyName,
        cameraState: DeviceViewModel.cameraState,
        usbDeviceId: DeviceViewModel.usbDeviceId
    })
    readonly property bool peopleBadgeShown: DeviceViewModel.showPeopleCountOverlay && ui.hasCap("uvc")
    readonly property string peopleCountText: !ui.isDeviceSelected ? "No Device"
                                              : DeviceViewModel.peopleCount < 0 ? "Error"
                                              : String(DeviceViewModel.peopleCount)

    // The wheel on the picture zooms and a drag pans and tilts, one camera step at a time,
    // whenever the camera's own controls may move it.
    readonly property bool cameraMovable: pictureShown && Logic.cameraControlsReason(ui) === ""
    signal moveRequested(string key, int direction)

    color: Theme.videoBackground
    clip: true
    Accessible.role: Accessible.Graphic
    Accessible.name: pictureShown ? "Live video of " + DeviceViewModel.friendlyName
                                  : (errorShown ? status.text : statusText)

    VideoOutput {
        id: videoOutput
        anchors.fill: parent
        visible: view.pictureShown
        fillMode: VideoOutput.PreserveAspectFit
        Component.onCompleted: DeviceViewModel.setCaptureOutput(videoOutput)
    }

    WheelHandler {
        objectName: "zoomWheel"
        enabled: view.cameraMovable
        property real pending: 0
        onWheel: event => {
            // A mouse notch is 120; a touchpad sends smaller parts of one.
            var s = Logic.wholeSteps(pending + event.angleDelta.y, 120)
            pending = s.rest
            for (var i = 0; i < Math.abs(s.steps); ++i)
                view.moveRequested("zoom_abs", s.steps > 0 ? 1 : -1)
        }
        onEnabledChanged: pending = 0
    }
    DragHandler {
        objectName: "panDrag"
        enabled: view.cameraMovable
        target: null
        // A step per 40 pixels; the picture follows the hand, so a drag right looks left.
        property point done: Qt.point(0, 0)
        onActiveChanged: done = Qt.point(0, 0)
        onTranslationChanged: {
            var x = Logic.wholeSteps(translation.x, 40).steps
            var y = Logic.wholeSteps(translation.y, 40).steps
            for (; done.x < x; done.x++)
                view.moveRequested("pan_abs", -1)
            for (; done.x > x; done.x--)
                view.moveRequested("pan_abs", 1)
            for (; done.y < y; done.y++)
                view.moveRequested("tilt_abs", 1)
            for (; done.y > y; done.y--)
                view.moveRequested("tilt_abs", -1)
        }
    }

    // Face rectangles over the picture: green inside the fence, red outside.
    Item {
        id: faceLayer
        visible: DeviceViewModel.faceOverlayVisible && view.rendering
        x: (view.width - videoOutput.contentRect.width) / 2
        y: (view.height - videoOutput.contentRect.height) / 2
        width: videoOutput.contentRect.width > 0 ? videoOutput.contentRect.width : view.width
        height: videoOutput.contentRect.height > 0 ? videoOutput.contentRect.height : view.height

        Repeater {
            model: DeviceViewModel.detectedFaces
            delegate: FaceBox {
                required property var modelData
                face: modelData
                area: faceLayer
            }
        }
    }

    ColumnLayout {
        id: status
        property string text: Logic.errorTitle(DeviceViewModel.cameraError) + "\n"
                              + Logic.errorDetail(DeviceViewModel.cameraError)
        anchors.centerIn: parent
        width: parent.width - 4 * Theme.margin
        visible: !view.pictureShown
        spacing: Theme.margin

        Label {
            objectName: "statusText"
            Layout.fillWidth: true
            visible: !view.errorShown && text !== ""
            text: view.statusText
            color: Theme.videoText
            font.pointSize: Theme.fontLarge
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }
        Label {
            objectName: "errorTitle"
            Layout.fillWidth: true
            visible: view.errorShown
            text: Logic.errorTitle(DeviceViewModel.cameraError)
            color: Theme.videoText
            font.pointSize: Theme.fontHuge
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }
        Label {
            Layout.fillWidth: true
            visible: view.errorShown
            text: Logic.errorDetail(DeviceViewModel.cameraError)
            color: Theme.videoText
            font.pointSize: Theme.fontNormal
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }
        ActionButton {
            objectName: "retryButton"
            Layout.alignment: Qt.AlignHCenter
            visible: view.errorShown
            text: "Retry"
            highlighted: true
            Accessible.name: "Retry the video stream"
            onClicked: DeviceViewModel.retryStream()
        }
    }

    // People count badge, refreshed every second while it shows on a device that counts.
    Rectangle {
        id: badge
        visible: view.peopleBadgeShown
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: Theme.margin
        radius: 6
        color: "#cc000000"
        width: badgeColumn.implicitWidth + 2 * Theme.margin
        height: badgeColumn.implicitHeight + Theme.margin
        Accessible.role: Accessible.StaticText
        Accessible.name: "People Detected: " + view.peopleCountText

        Column {
            id: badgeColumn
            anchors.centerIn: parent
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "People Detected"
                color: Theme.videoText
                font.pointSize: Theme.fontSmall
            }
            Label {
                objectName: "peopleCount"
                anchors.horizontalCenter: parent.horizontalCenter
                text: view.peopleCountText
                color: Theme.videoText
                font.pointSize: Theme.fontHuge
                font.bold: true
            }
        }
    }

    Timer {
        id: peopleTimer
        objectName: "peopleCountTimer"
        interval: 1000
        repeat: true
        triggeredOnStart: true
        running: view.peopleBadgeShown && DeviceViewModel.supportsPeopleCount && view.ui.isDeviceSelected
                 && !DeviceViewModel.isRestarting
        onTriggered: DeviceViewModel.queryPeopleCount()
    }
}
