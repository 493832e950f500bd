import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ZORVI 1.0
import "logic.js" as Logic

// Fence editor. It reads the fence from the camera when opened, sends every change at once,
// and on "Cancel" (or Escape) puts back what the camera had when the dialog opened.
AppDialog {
    id: dialog

    // The selected device's fencing object (tests hand in their own).
    property var fencing: DeviceViewModel.cameraFencing
    readonly property bool percent: AppSettingsManager.usePercentageUnits
    property bool initializing: false
    // Values read when the dialog opened; "Cancel" restores them.
    property bool restoreEnabled: false
    property int restoreDepthMin: 1
    property int restoreDepthMax: 600
    property int restoreRight: 300
    property int restoreLeft: 300
    property int arrived: 0

    title: "Camera Fencing"
    modal: false
    dim: false
    anchors.centerIn: undefined
    x: parent ? parent.width - width - Theme.margin : 0
    y: Theme.margin
    width: 380
    closePolicy: Popup.CloseOnEscape
    // Set while "Save" or "Cancel" closes; any other close (Escape) counts as "Cancel".
    property bool finishing: false

    // Opens the dialog: it becomes visible once the fence has been read.
    function start() {
        if (!fencing) {
            console.warn("Camera fencing dialog: the selected device has no fencing")
            return
        }
        restoreEnabled = fencing.isEnabled()
        enableSwitch.checked = restoreEnabled
        initializing = true
        arrived = 0
        fencing.initializeFromDevice()
        initTimer.restart()
        showTimer.restart()
    }

    function finishInitialization() {
        initializing = false
        initTimer.stop()
    }

    function readValues() {
        depth.setValues(fencing.distanceCurrentMinimum, fencing.distanceCurrentMaximum)
        right.value = fencing.rightWidthCurrent
        left.value = fencing.leftWidthCurrent
        restoreDepthMin = fencing.distanceCurrentMinimum
        restoreDepthMax = fencing.distanceCurrentMaximum
        restoreRight = fencing.rightWidthCurrent
        restoreLeft = fencing.leftWidthCurrent
    }

    function save() {
        finishing = true
        if (fencing) {
            fencing.logCurrentFenceSettings()
            if (fencing.isEnabled())
                fencing.disableMeasurementMode()
        }
        close()
    }

    function cancel() {
        restore()
        save()
    }

    function restore() {
        if (fencing) {
            fencing.setEnabled(restoreEnabled)
            fencing.setDistanceCurrentMinimum(restoreDepthMin)
            fencing.setDistanceCurrentMaximum(restoreDepthMax)
            fencing.setRightWidthCurrent(restoreRight)
            fencing.setLeftWidthCurrent(restoreLeft)
        }
    }

    // Shown only after the show timer: open() is never called directly.
    Timer {
        id: showTimer
        interval: 1000
        onTriggered: {
            if (!dialog.fencing)
                return
            dialog.readValues()
            dialog.finishInitialization()
            dialog.open()
        }
    }
    Timer {
        id: initTimer
        interval: 2000
        onTriggered: dialog.finishInitialization()
    }

    onOpened: DeviceViewModel.setFencingDialogOpen(true)
    onClosed: {
        showTimer.stop()
        if (!finishing)
            cancel()
        finishing = false
        DeviceViewModel.setFencingDialogOpen(false)
    }

    Connections {
        target: dialog.fencing
        ignoreUnknownSignals: true
        function onDistanceCurrentMinimumChanged(value) {
            dialog.arrivedValue(depth.first, value, v => dialog.restoreDepthMin = v)
        }
        function onDistanceCurrentMaximumChanged(value) {
            dialog.arrivedValue(depth.second, value, v => dialog.restoreDepthMax = v)
        }
        function onLeftWidthCurrentChanged(value) {
            dialog.arrivedValue(left, value, v => dialog.restoreLeft = v)
        }
        function onRightWidthCurrentChanged(value) {
            dialog.arrivedValue(right, value, v => dialog.restoreRight = v)
        }
    }

    // A value from the camera moves its slider unless the user is dragging it.
    function arrivedValue(handle, value, remember) {
        if (initializing) {
            handle.value = value
            remember(value)
            if (++arrived >= 4)
                finishInitialization()
        } else if (!handle.pressed) {
            handle.value = value
            remember(value)
        }
    }

    footer: ButtonRow {
        ActionButton {
            objectName: "fencingSave"
            text: "Save"
            highlighted: true
            Accessible.name: text
            onClicked: dialog.save()
        }
        ActionButton {
            objectName: "fencingCancel"
            text: "Cancel"
            Accessible.name: text
            onClicked: dialog.cancel()
        }
    }

    ColumnLayout {
        width: dialog.availableWidth
        spacing: Theme.spacing

        Switch {
            id: enableSwitch
            objectName: "enableFencing"
            text: "Enable Fencing"
            Accessible.name: text
            onToggled: if (!dialog.initializing && dialog.fencing) dialog.fencing.setEnabled(checked)
        }
        Switch {
            text: "Show Faces"
            checked: DeviceViewModel.faceOverlayEnabled
            Accessible.name: "Show faces on the video"
            onToggled: DeviceViewModel.toggleFaceOverlay()
        }

        RowLayout {
            Layout.fillWidth: true
            Label { text: "Depth"; Layout.fillWidth: true }
            Label {
                objectName: "depthLabel"
                text: Logic.fenceLabel(depth.first.value, 600, dialog.percent) + " – "
                      + Logic.fenceLabel(depth.second.value, 600, dialog.percent)
            }
        }
        RangeSlider {
            id: depth
            objectName: "depthSlider"
            Layout.fillWidth: true
            enabled: enableSwitch.checked
            from: 1
            to: 600
            first.value: 1
            second.value: 600
            stepSize: 1
            snapMode: RangeSlider.SnapAlways
            Accessible.name: "Depth"
            first.onMoved: if (!dialog.initializing) dialog.fencing.setDistanceCurrentMinimum(Math.round(first.value))
            second.onMoved: if (!dialog.initializing) dialog.fencing.setDistanceCurrentMaximum(Math.round(second.value))
        }
        RowLayout {
            Layout.fillWidth: true
            Label { text: "Width - Right"; Layout.fillWidth: true }
            Label { objectName: "rightLabel"; text: Logic.fenceLabel(right.value, 300, dialog.percent) }
        }
        Slider {
            id: right
            objectName: "rightSlider"
            Layout.fillWidth: true
            enabled: enableSwitch.checked
            from: 0
            to: 300
            stepSize: 1
            snapMode: Slider.SnapAlways
            Accessible.name: "Width - Right"
            onMoved: if (!dialog.initializing) dialog.fencing.setRightWidthCurrent(Math.round(value))
        }
        RowLayout {
            Layout.fillWidth: true
            Label { text: "Width - Left"; Layout.fillWidth: true }
            Label { objectName: "leftLabel"; text: Logic.fenceLabel(left.value, 300, dialog.percent) }
        }
        Slider {
            id: left
            objectName: "leftSlider"
            Layout.fillWidth: true
            enabled: enableSwitch.checked
            from: 0
            to: 300
            stepSize: 1
            snapMode: Slider.SnapAlways
            Accessible.name: "Width - Left"
            onMoved: if (!dialog.initializing) dialog.fencing.setLeftWidthCurrent(Math.round(value))
        }

        // The fence seen from above, camera at the bottom, with the faces it reports.
        FenceMap {
            Layout.fillWidth: true
            Layout.preferredHeight: 150
            depthMin: depth.first.value
            depthMax: depth.second.value
            leftWidth: left.value
            rightWidth: right.value
            fenceOn: enableSwitch.checked
        }
    }
}
