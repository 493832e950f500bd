import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ZORVI 1.0
import "logic.js" as Logic

// Below the video: auto-framing, tiling and the manual pan, tilt and zoom.
Pane {
    id: panel

    required property WindowState ui
    readonly property var uvc: DeviceViewModel.uvcSettings
    readonly property string disabledReason: Logic.cameraControlsReason(ui)
    readonly property bool ptzEnabled: disabledReason === ""
    readonly property bool hasCamera: ui.hasCap("uvc")

    padding: Theme.margin / 2

    function range(key) {
        return Logic.uvcRange(uvc, key)
    }

    // One range step of pan, tilt or zoom, kept inside the reported range.
    function move(key, direction) {
        var r = range(key)
        var v = Logic.stepWithin(r.value, r.min, r.max, r.step, direction)
        if (isNaN(v) || v === r.value)
            return
        uvc[key] = v
        DeviceViewModel.presetIsDirty = true
    }

    RowLayout {
        anchors.fill: parent
        spacing: Theme.margin * 2

        ColumnLayout {
            Layout.alignment: Qt.AlignTop
            spacing: 0
            DeviceSwitch {
                objectName: "autoframeSwitch"
                text: "Autoframe"
                value: DeviceViewModel.ePtzAutoFraming
                allowed: panel.ui.mainUIEnabled && panel.ui.isDeviceSelected
                onEdited: on => DeviceViewModel.ePtzAutoFraming = on ? 1 : 0
            }
            DeviceSwitch {
                objectName: "tilingSwitch"
                text: "Tiling"
                visible: DeviceViewModel.supportsTiling
                value: DeviceViewModel.ePtzTiling
                allowed: panel.ui.mainUIEnabled && panel.ui.isDeviceSelected
                onEdited: on => DeviceViewModel.ePtzTiling = on ? 1 : 0
            }
        }

        // Why the camera cannot be moved now, in one line.
        Label {
            objectName: "cameraControlsReason"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            topPadding: Theme.margin
            horizontalAlignment: Text.AlignHCenter
            text: panel.ui.isDeviceSelected ? panel.disabledReason : ""
            color: Theme.textMuted
            font.pointSize: Theme.fontSmall
            wrapMode: Text.WordWrap
            maximumLineCount: 2
            elide: Text.ElideRight
        }

        ColumnLayout {
            Layout.alignment: Qt.AlignTop
            visible: panel.hasCamera
            enabled: panel.ptzEnabled
            spacing: 0
            RowLayout {
                Layout.preferredWidth: zoomSlider.Layout.preferredWidth
                Label {
                    Layout.fillWidth: true
                    text: "Zoom"
                    font.pointSize: Theme.fontNormal
                }
                Label {
                    objectName: "zoomValue"
                    text: zoomSlider.r.step > 0 && zoomSlider.r.max > zoomSlider.r.min ? String(Math.round(zoomSlider.value)) : ""
                    font.pointSize: Theme.fontSmall
                    color: Theme.textMuted
                }
            }
            Slider {
                id: zoomSlider
                objectName: "zoomSlider"
                readonly property var r: panel.range("zoom_abs")
                Layout.preferredWidth: 220
                from: r.min
                to: r.max > r.min ? r.max : r.min + 1
                stepSize: r.step > 0 ? r.step : 1
                snapMode: Slider.SnapAlways
                enabled: r.step > 0 && r.max > r.min
                value: r.value
                Accessible.name: "Zoom"
                Accessible.description: String(Math.round(value))
                // A drag writes once on release; keys write each step.
                function commit() {
                    if (!enabled || value === r.value)
                        return
                    panel.uvc["zoom_abs"] = value
                    DeviceViewModel.presetIsDirty = true
                }
                onMoved: if (!pressed) commit()
                onPressedChanged: if (!pressed) commit()
                onRChanged: if (!pressed) value = r.value
            }
        }

        GridLayout {
            Layout.alignment: Qt.AlignTop
            visible: panel.hasCamera
            enabled: panel.ptzEnabled
            columns: 3
            rowSpacing: 0
            columnSpacing: 0
            Item { width: 1; height: 1 }
            ArrowButton { text: "\u25B2"; name: "Tilt up"; onClicked: panel.move("tilt_abs", 1) }
            Item { width: 1; height: 1 }
            ArrowButton { text: "\u25C0"; name: "Pan left"; onClicked: panel.move("pan_abs", -1) }
            Item { width: 1; height: 1 }
            ArrowButton { text: "\u25B6"; name: "Pan right"; onClicked: panel.move("pan_abs", 1) }
            Item { width: 1; height: 1 }
            ArrowButton { text: "\u25BC"; name: "Tilt down"; onClicked: panel.move("tilt_abs", -1) }
            Item { width: 1; height: 1 }
        }
    }

    component ArrowButton: RoundButton {
        property string name
        implicitWidth: 40
        implicitHeight: 40
        flat: true
        font.pointSize: Theme.fontNormal
        Accessible.name: name
        ToolTip.visible: hovered || visualFocus
        ToolTip.text: name
        ToolTip.delay: 500
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
    }
}
