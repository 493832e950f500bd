import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ZORVI 1.0

// The text of one licence, with a copy to the clipboard.
AppDialog {
    id: dialog

    property string licenseName

    function show(name) {
        licenseName = name
        open()
    }

    title: "License: " + licenseName.replace(/_/g, " ")
    width: Math.min(680, parent ? parent.width - 2 * Theme.margin : 680)
    height: Math.min(520, parent ? parent.height - 2 * Theme.margin : 520)

    footer: ButtonRow {
        ActionButton {
            text: "Copy to Clipboard"
            Accessible.name: text
            onClicked: MainApplication.copyLicenseToClipboard(dialog.licenseName)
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
            readOnly: true
            wrapMode: TextEdit.Wrap
            text: dialog.licenseName !== "" ? MainApplication.getLicenseText(dialog.licenseName) : ""
            font.pointSize: Theme.fontSmall
            Accessible.name: "License text"
        }
    }
}
