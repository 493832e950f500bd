import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ZORVI 1.0
import "logic.js" as Logic

// Debug view of the bar's settings: as a list of flat entries, or as the raw document.
AppDialog {
    id: dialog

    property bool raw: true
    property string text

    function refresh() {
        if (raw) {
            text = DeviceViewModel.getRawHidSettingsJson()
            return
        }
        var map = DeviceViewModel.hidSettings
        var keys = Logic.keysOf(map)
        keys.sort()
        text = keys.length > 0 ? keys.map(k => k + " = " + map[k]).join("\n")
                               : "No settings received from this device."
    }

    width: Math.min(680, parent ? parent.width - 2 * Theme.margin : 680)
    height: Math.min(520, parent ? parent.height - 2 * Theme.margin : 520)
    onOpened: refresh()

    footer: ButtonRow {
        ActionButton {
            text: "Refresh"
            Accessible.name: text
            onClicked: dialog.refresh()
        }
        ActionButton {
            text: "Copy"
            Accessible.name: "Copy to clipboard"
            onClicked: MainApplication.setClipboardText(dialog.text)
        }
        ActionButton {
            text: "Close"
            Accessible.name: text
            onClicked: dialog.close()
        }
    }

    ScrollView {
        anchors.fill: parent
        TextArea {
            objectName: "settingsText"
            readOnly: true
            text: dialog.text
            font.family: "monospace"
            font.pointSize: Theme.fontSmall
            Accessible.name: dialog.title
        }
    }
}
