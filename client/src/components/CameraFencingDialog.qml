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
    // The fencing object the dialog was opened on: every call goes there, so that a device
    // switched meanwhile never receives another camera's values.
    property var target: null
    readonly property bool percent: AppSettingsManager.usePercentageUnits
    property bool initializing: false
    // Values read when the dialog opened; "Cancel" restores them.
    property bool restoreEnabled: false
    property int restoreDepthMin: 1
    property int restoreDepthMax: 600
    property int restoreRight: 300
    property int restoreLeft: 300
    property int arrived: 0
    // All four values of the opening read have come: only these are put back by "Cancel".
    property bool readComplete: false
    // Set while the dialog itself calls a setter: the fencing object's echo of that call is
    // not a value from the camera and must not replace what "Cancel" restores.
    property bool sending: false

    // The dialog's controls take Tab only while focus is in the dialog: the window behind keeps
    // its own round, and a click or the opening brings focus here.
    readonly property bool tabbable: activeFocus

    title: "Camera Fencing"
    modal: false
    dim: false
    anchors.centerIn: undefined
    x: parent ? parent.width - width - Theme.margin : 0
    y: Theme.margin
    width: 380
    // Never taller than the window: the fence map gives up height first.
    height: parent ? Math.min(implicitHeight, parent.height - 2 * Theme.margin) : implicitHeight
    closePolicy: Popup.CloseOnEscape
    // Set while "Save" or "Cancel" closes; any other close (Escape) counts as "Cancel".
    property bool finishing: false

    // Opens the dialog: it becomes visible once the fence has been read, and not before the
    // show timer. A slow read (a busy machine) keeps it hidden longer rather than opening on
    // values that never came from the camera, which "Cancel" would then write into it.
    function start() {
        if (visible || target)
            return
        if (!fencing) {
            console.warn("Camera fencing dialog: the selected device has no fencing")
            return
        }
        target = fencing
        // The cached switch; the camera's answer follows through enabledChanged.
        restoreEnabled = target.isEnabled()
        enableSwitch.checked = restoreEnabled
        initializing = true
        arrived = 0
        readComplete = false
        target.initializeFromDevice()
        showTimer.restart()
    }

    // The camera's switch: at opening it decides what "Cancel" restores; later it shows a
    // switch the camera refused. (Connected by hand: a Connections handler of that name would
    // be the Connections' own "enabled".)
    function cameraSwitched(enabled) {
        enableSwitch.checked = enabled
        if (initializing)
            restoreEnabled = enabled
    }
    onTargetChanged: {
        if (followed && followed.enabledChanged)
            followed.enabledChanged.disconnect(cameraSwitched)
        followed = target
        if (followed && followed.enabledChanged)
            followed.enabledChanged.connect(cameraSwitched)
    }
    property var followed: null

    function finishInitialization() {
        initializing = false
    }

    function showRead() {
        readValues()
        finishInitialization()
        open()
    }

    function readValues() {
        depth.setValues(target.distanceCurrentMinimum, target.distanceCurrentMaximum)
        right.value = target.rightWidthCurrent
        left.value = target.leftWidthCurrent
        restoreDepthMin = target.distanceCurrentMinimum
        restoreDepthMax = target.distanceCurrentMaximum
        restoreRight = target.rightWidthCurrent
        restoreLeft = target.leftWidthCurrent
    }

    function save() {
        finishing = true
        if (target) {
            target.logCurrentFenceSettings()
            if (target.isEnabled())
                target.disableMeasurementMode()
        }
        close()
    }

    function cancel() {
        restore()
        save()
    }

    // The sizes go back before the switch: the camera stores a fence only while it is on, so
    // switching off first would leave the edited fence in the camera.
    function restore() {
        send(() => {
            target.setDistanceCurrentMinimum(restoreDepthMin)
            target.setDistanceCurrentMaximum(restoreDepthMax)
            target.setRightWidthCurrent(restoreRight)
            target.setLeftWidthCurrent(restoreLeft)
            target.setEnabled(restoreEnabled)
        })
    }

    // A change the user made (or "Cancel" puts back), sent at once; none while initialising.
    function send(call) {
        if (initializing || !target)
            return
        sending = true
        try {
            call()
        } finally {
            sending = false
        }
    }

    // Another device selected, the camera gone (its fencing object with it) or restarting while
    // the dialog is up: close it on the camera it was opened on, keeping what was sent there.
    onFencingChanged: dropUnlessFollowing(false)
    Connections {
        target: DeviceViewModel
        function onIdChanged() {
            dialog.dropUnlessFollowing(true)
        }
        function onIsRestartingChanged() {
            if (DeviceViewModel.isRestarting)
                dialog.dropUnlessFollowing(true)
        }
    }
    function dropUnlessFollowing(always) {
        if (!visible && !target)
            return
        if (!always && target && fencing === target)
            return
        showTimer.stop()
        finishInitialization()
        if (visible) {
            save()
        } else {
            if (target && target.isEnabled())
                target.disableMeasurementMode()
            target = null
        }
    }

    // Shown only after the show timer: open() is never called directly.
    Timer {
        id: showTimer
        interval: 1000
        onTriggered: {
            if (dialog.target && dialog.readComplete)
                dialog.showRead()
        }
    }

    onOpened: {
        // Focus starts on the first control, so Tab runs through the fence before Save and Cancel.
        enableSwitch.forceActiveFocus(Qt.TabFocusReason)
        DeviceViewModel.setFencingDialogOpen(true)
    }
    onClosed: {
        showTimer.stop()
        if (!finishing)
            cancel()
        finishing = false
        target = null
        DeviceViewModel.setFencingDialogOpen(false)
    }

    Connections {
        target: dialog.target
        ignoreUnknownSignals: true
        // The fencing object holds the value it signals.
        function onDistanceCurrentMinimumChanged() {
            dialog.arrivedValue(depth.first, dialog.target.distanceCurrentMinimum, v => dialog.restoreDepthMin = v)
        }
        function onDistanceCurrentMaximumChanged() {
            dialog.arrivedValue(depth.second, dialog.target.distanceCurrentMaximum, v => dialog.restoreDepthMax = v)
        }
        function onLeftWidthCurrentChanged() {
            dialog.arrivedValue(left, dialog.target.leftWidthCurrent, v => dialog.restoreLeft = v)
        }
        function onRightWidthCurrentChanged() {
            dialog.arrivedValue(right, dialog.target.rightWidthCurrent, v => dialog.restoreRight = v)
        }
    }

    // A value from the camera moves its slider unless the user is dragging it.
    function arrivedValue(handle, value, remember) {
        if (initializing) {
            handle.value = value
            remember(value)
            if (++arrived >= 4) {
                readComplete = true
                if (!showTimer.running && target)
                    showRead()
            }
        } else if (!handle.pressed && !sending) {
            // After the opening a value is shown, never remembered: it may be the late echo of
            // the user's own change, which "Cancel" must not keep.
            handle.value = value
        }
    }

    // Save and Cancel sit in the content, after the fence, so that Tab reaches them last.
    footer: null

    ColumnLayout {
        width: dialog.availableWidth
        // The content's height, below the title.
        height: parent ? parent.height : implicitHeight
        spacing: Theme.spacing

        Switch {
            id: enableSwitch
            objectName: "enableFencing"
            activeFocusOnTab: dialog.tabbable
            text: "Enable Fencing"
            // Tab goes round inside the dialog: it never leaves for the window behind.
            KeyNavigation.backtab: cancelButton
            Accessible.name: text
            onToggled: dialog.send(() => dialog.target.setEnabled(checked))
        }
        // Faces are drawn whenever the fence is on: the switch shows what is drawn.
        Switch {
            id: showFaces
            objectName: "showFaces"
            activeFocusOnTab: dialog.tabbable
            text: "Show Faces"
            checked: DeviceViewModel.faceOverlayVisible
            enabled: !enableSwitch.checked
            Accessible.name: "Show faces on the video"
            Accessible.description: enabled ? "" : facesReason.text
            onToggled: DeviceViewModel.toggleFaceOverlay()
        }
        Label {
            id: facesReason
            Layout.fillWidth: true
            visible: !showFaces.enabled
            text: "Faces are shown while fencing is on."
            color: Theme.textMuted
            font.pointSize: Theme.fontSmall
            wrapMode: Text.WordWrap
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
            activeFocusOnTab: dialog.tabbable
            Layout.fillWidth: true
            enabled: enableSwitch.checked
            from: 1
            to: 600
            first.value: 1
            second.value: 600
            stepSize: 1
            snapMode: RangeSlider.SnapAlways
            Accessible.name: "Depth"
            // Each handle is its own Tab stop.
            Binding {
                target: depth.first.handle
                property: "activeFocusOnTab"
                value: dialog.tabbable
            }
            Binding {
                target: depth.second.handle
                property: "activeFocusOnTab"
                value: dialog.tabbable
            }
            first.onMoved: dialog.send(() => dialog.target.setDistanceCurrentMinimum(Math.round(first.value)))
            second.onMoved: dialog.send(() => dialog.target.setDistanceCurrentMaximum(Math.round(second.value)))
        }
        RowLayout {
            Layout.fillWidth: true
            Label { text: "Width - Right"; Layout.fillWidth: true }
            Label { objectName: "rightLabel"; text: Logic.fenceLabel(right.value, 300, dialog.percent) }
        }
        Slider {
            id: right
            objectName: "rightSlider"
            activeFocusOnTab: dialog.tabbable
            Layout.fillWidth: true
            enabled: enableSwitch.checked
            from: 0
            to: 300
            stepSize: 1
            snapMode: Slider.SnapAlways
            Accessible.name: "Width - Right"
            onMoved: dialog.send(() => dialog.target.setRightWidthCurrent(Math.round(value)))
        }
        RowLayout {
            Layout.fillWidth: true
            Label { text: "Width - Left"; Layout.fillWidth: true }
            Label { objectName: "leftLabel"; text: Logic.fenceLabel(left.value, 300, dialog.percent) }
        }
        Slider {
            id: left
            objectName: "leftSlider"
            activeFocusOnTab: dialog.tabbable
            Layout.fillWidth: true
            enabled: enableSwitch.checked
            from: 0
            to: 300
            stepSize: 1
            snapMode: Slider.SnapAlways
            Accessible.name: "Width - Left"
            onMoved: dialog.send(() => dialog.target.setLeftWidthCurrent(Math.round(value)))
        }

        // The fence seen from above, camera at the bottom, with the faces it reports.
        FenceMap {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 60
            Layout.preferredHeight: 150
            depthMin: depth.first.value
            depthMax: depth.second.value
            leftWidth: left.value
            rightWidth: right.value
            fenceOn: enableSwitch.checked
        }

        ButtonRow {
            Layout.fillWidth: true
            padding: 0
            ActionButton {
                objectName: "fencingSave"
                activeFocusOnTab: dialog.tabbable
                text: "Save"
                highlighted: true
                Accessible.name: text
                onClicked: dialog.save()
            }
            ActionButton {
                id: cancelButton
                objectName: "fencingCancel"
                activeFocusOnTab: dialog.tabbable
                KeyNavigation.tab: enableSwitch
                text: "Cancel"
                Accessible.name: text
                onClicked: dialog.cancel()
            }
        }
    }
}
