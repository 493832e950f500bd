import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ZORVI 1.0
import "logic.js" as Logic

// A camera image setting: a slider on its reported range, with an "Auto" switch when the
// camera has one. The slider is usable only while its step is above 0 and Auto is off.
ColumnLayout {
    id: item

    required property string key
    required property string title
    property bool allowed: true
    readonly property var uvc: DeviceViewModel.uvcSettings
    readonly property real value: Number(uvc ? uvc[key] || 0 : 0)
    readonly property real min: Number(uvc ? uvc[key + "_range__min"] || 0 : 0)
    readonly property real max: Number(uvc ? uvc[key + "_range__max"] || 0 : 0)
    readonly property real step: Number(uvc ? uvc[key + "_range__step"] || 0 : 0)
    readonly property bool hasAuto: uvc ? uvc[key + "_auto"] !== undefined : false
    readonly property bool autoOn: hasAuto && Number(uvc[key + "_auto"]) === 1

    Layout.fillWidth: true
    spacing: 0

    RowLayout {
        Layout.fillWidth: true
        Layout.minimumHeight: Theme.settingsItemHeight
        Label {
            Layout.fillWidth: true
            text: item.title
            font.pointSize: Theme.fontNormal
            color: slider.enabled ? Theme.text : Theme.textMuted
        }
        Label {
            text: item.step > 0 ? String(Math.round(slider.value)) : ""
            font.pointSize: Theme.fontSmall
            color: Theme.textMuted
        }
        DeviceSwitch {
            objectName: item.key + "_autoSwitch"
            visible: item.hasAuto
            text: "Auto"
            value: item.hasAuto ? Number(item.uvc[item.key + "_auto"]) : -1
            allowed: item.allowed
            Accessible.name: item.title + " automatic"
            onEdited: on => item.uvc[item.key + "_auto"] = on ? 1 : 0
        }
    }
    Slider {
        id: slider
        objectName: item.key + "_slider"
        Layout.fillWidth: true
        from: item.min
        to: item.max > item.min ? item.max : item.min + 1
        stepSize: item.step > 0 ? item.step : 1
        snapMode: Slider.SnapAlways
        value: item.value
        enabled: item.allowed && item.step > 0 && !item.autoOn
        Accessible.name: item.title
        Accessible.description: enabled ? String(Math.round(value)) : reason.text
        function commit() {
            if (enabled && value !== item.value)
                item.uvc[item.key] = value
        }
        // A drag writes once on release; keys write each step.
        onMoved: if (!pressed) commit()
        onPressedChanged: if (!pressed) commit()
        // A value that arrived before its range was clamped: set it again once the range is known.
        function sync() {
            if (!pressed)
                value = item.value
        }
        Connections {
            target: item
            function onValueChanged() {
                slider.sync()
            }
            function onMinChanged() {
                slider.sync()
            }
            function onMaxChanged() {
                slider.sync()
            }
        }
    }
    // Why the slider cannot be moved, when the rest of the panel can.
    Label {
        id: reason
        objectName: item.key + "_reason"
        Layout.fillWidth: true
        visible: text !== ""
        text: !item.allowed || !item.uvc ? "" : item.autoOn ? "Set by the camera while Auto is on"
                                          : item.step > 0 ? "" : "This camera does not offer this setting"
        font.pointSize: Theme.fontSmall
        color: Theme.textMuted
        elide: Text.ElideRight
    }
}
