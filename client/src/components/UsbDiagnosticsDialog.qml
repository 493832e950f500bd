import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ZORVI 1.0
import "logic.js" as Logic

// Every USB device of the system as a tree, with the details of the chosen one and the
// location of its paired half.
AppDialog {
    id: dialog

    required property var manager
    property var details: ({})
    property string paired
    // The device whose details show; the first one until the user chooses.
    property string chosenId
    // The tree model's "deviceId" role.
    readonly property int deviceIdRole: Qt.UserRole + 1

    title: "USB Diagnostics"
    standardButtons: Dialog.Close
    width: Math.min(820, parent ? parent.width - 2 * Theme.margin : 820)
    height: Math.min(560, parent ? parent.height - 2 * Theme.margin : 560)

    onOpened: {
        chosenId = ""
        details = {}
        paired = ""
        manager.refreshDevices()
        chooseFirstIfNone()
    }

    // The tree's first device (under the bus node), or "" when there is none.
    function firstDeviceId() {
        var model = tree.model
        var bus = model.index(0, 0)
        if (!bus.valid)
            return ""
        var device = model.index(0, 0, bus)
        return device.valid ? String(model.data(device, deviceIdRole)) : ""
    }

    // Keeps a chosen device that is still there, else takes the first one.
    function chooseFirstIfNone() {
        if (chosenId !== "" && Object.keys(manager.getDeviceDetails(chosenId)).length > 0)
            return
        var first = firstDeviceId()
        if (first !== "")
            show(first, 2)
        else
            show("", 0)
    }

    function detailsText() {
        var lines = Logic.usbDetailLines(details, paired)
        return lines.length === 0 ? "Choose a device to see its details." : lines.join("\n")
    }

    // The devices in tree order, with their rows in the tree as shown.
    function deviceRows() {
        return Logic.usbDeviceRows(tree.model, deviceIdRole, row => tree.isExpanded(row))
    }

    // Up and Down choose the previous or next device (Home and End the first and last one).
    function moveChoice(step) {
        var rows = deviceRows()
        if (rows.length === 0)
            return
        var at = rows.findIndex(r => r.id === chosenId)
        var next = at < 0 ? 0 : Math.max(0, Math.min(rows.length - 1, at + step))
        show(rows[next].id, 2)
        tree.positionViewAtRow(rows[next].row, TableView.Contain)
    }

    function show(deviceId, nodeType) {
        if (nodeType !== 2) {
            chosenId = ""
            details = {}
            paired = ""
            return
        }
        chosenId = deviceId
        details = manager.getDeviceDetails(deviceId)
        paired = details.locationId ? manager.getPairedDeviceLocationId(details.locationId) : ""
    }

    RowLayout {
        anchors.fill: parent
        spacing: Theme.margin

        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredWidth: 5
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
                activeFocusOnTab: true
                Keys.onUpPressed: dialog.moveChoice(-1)
                Keys.onDownPressed: dialog.moveChoice(1)
                Keys.onPressed: event => {
                    if (event.key === Qt.Key_Home || event.key === Qt.Key_End) {
                        dialog.moveChoice(event.key === Qt.Key_Home ? -1e6 : 1e6)
                        event.accepted = true
                    }
                }
                Accessible.role: Accessible.Tree
                Accessible.name: "USB devices"
                Component.onCompleted: expandRecursively()
                Connections {
                    target: dialog.manager
                    function onDeviceTreeChanged() {
                        Qt.callLater(tree.expandRecursively)
                        Qt.callLater(dialog.chooseFirstIfNone)
                    }
                }
                // More devices than rows: the bar says so.
                ScrollBar.vertical: ScrollBar {
                    policy: tree.contentHeight > tree.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
                }
                delegate: TreeViewDelegate {
                    id: node
                    required property string deviceId
                    required property int nodeType
                    implicitWidth: tree.width
                    implicitHeight: 28
                    font.pointSize: Theme.fontSmall
                    highlighted: nodeType === 2 && deviceId === dialog.chosenId
                    Accessible.name: model.display
                    onClicked: dialog.show(deviceId, nodeType)
                    // A line too long for the column shows whole on hover.
                    ToolTip.visible: hovered && implicitContentWidth > availableWidth
                    ToolTip.text: model.display
                    ToolTip.delay: 500
                }
            }
        }

        ScrollView {
            id: detailsView
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredWidth: 3
            // Lines wrap at the pane's width: no sideways scrolling.
            contentWidth: availableWidth
            TextArea {
                readOnly: true
                wrapMode: TextEdit.WrapAtWordBoundaryOrAnywhere
                font.pointSize: Theme.fontSmall
                Accessible.name: "Device details"
                text: dialog.detailsText()
            }
        }
    }
}
