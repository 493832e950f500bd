import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ZORVI 1.0

// Every USB device of the system as a tree, with the details of the chosen one and the
// location of its paired half.
AppDialog {
    id: dialog

    required property var manager
    property var details: ({})
    property string paired

    title: "USB Diagnostics"
    standardButtons: Dialog.Close
    width: Math.min(820, parent ? parent.width - 2 * Theme.margin : 820)
    height: Math.min(560, parent ? parent.height - 2 * Theme.margin : 560)

    onOpened: {
        details = {}
        paired = ""
        manager.refreshDevices()
    }

    function detailsText() {
        var keys = Object.keys(details)
        if (keys.length === 0)
            return "Choose a device to see its details."
        var lines = keys.map(k => k + ": " + details[k])
        lines.push("pairedLocationId: " + (paired !== "" ? paired : "none"))
        return lines.join("\n")
    }

    function show(deviceId, nodeType) {
        if (nodeType !== 2) {
            details = {}
            paired = ""
            return
        }
        details = manager.getDeviceDetails(deviceId)
        paired = details.locationId ? manager.getPairedDeviceLocationId(details.locationId) : ""
    }

    RowLayout {
        anchors.fill: parent
        spacing: Theme.margin

        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredWidth: 3
            RowLayout {
                Label {
                    Layout.fillWidth: true
                    text: dialog.manager.deviceCount + " USB devices"
                }
                ActionButton {
                    text: "Refresh"
                    Accessible.name: "Refresh the USB device tree"
                    onClicked: dialog.manager.refreshDevices()
                }
            }
            TreeView {
                id: tree
                objectName: "usbTree"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                model: dialog.manager.treeModel
                keyNavigationEnabled: true
                Accessible.role: Accessible.Tree
                Accessible.name: "USB devices"
                Component.onCompleted: expandRecursively()
                Connections {
                    target: dialog.manager
                    function onDeviceTreeChanged() {
                        Qt.callLater(tree.expandRecursively)
                    }
                }
                delegate: TreeViewDelegate {
                    id: node
                    required property string deviceId
                    required property int nodeType
                    implicitWidth: tree.width
                    Accessible.name: model.display
                    onClicked: dialog.show(deviceId, nodeType)
                }
            }
        }

        ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredWidth: 2
            TextArea {
                readOnly: true
                wrapMode: TextEdit.WrapAnywhere
                font.pointSize: Theme.fontSmall
                Accessible.name: "Device details"
                text: dialog.detailsText()
            }
        }
    }
}
