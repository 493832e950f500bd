import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ZORVI 1.0
import "logic.js" as Logic

// Per-device firmware upgrade (the path a device in recovery mode takes): pick the image,
// send it, follow its state and progress.
AppDialog {
    id: dialog

    property url fileUrl
    readonly property string filePath: String(fileUrl).replace(/^file:\/\//, "")
    property string error
    property bool finished: false
    readonly property int state: DeviceViewModel.upgradeState
    readonly property bool running: DeviceViewModel.fwUpgradeModeActive && !finished && error === ""

    title: "Firmware Upgrade"
    closePolicy: running ? Popup.NoAutoClose : Popup.CloseOnEscape

    function stateText(s) {
        switch (s) {
        case FirmWare.UpgradeState.Pending: return "Preparing…"
        case FirmWare.UpgradeState.VerifyingArchive: return "Verifying the firmware file…"
        case FirmWare.UpgradeState.StartingDFUMode: return "Starting the update mode…"
        case FirmWare.UpgradeState.Uploading: return "Transferring firmware"
        case FirmWare.UpgradeState.Installing: return "Installing firmware"
        case FirmWare.UpgradeState.Blackboxed: return "Waiting for the device…"
        case FirmWare.UpgradeState.Done: return "Firmware upgrade complete"
        }
        return dialog.running ? "Starting…" : ""
    }

    onOpened: {
        error = ""
        finished = false
        fileUrl = ""
    }
    onClosed: {
        if (!running)
            DeviceViewModel.fwUpgradeModeActive = false
    }

    Connections {
        target: DeviceViewModel
        function onFwUpgradeErrorOccured() {
            dialog.error = DeviceViewModel.lastErrorString !== "" ? DeviceViewModel.lastErrorString
                                                                  : "The firmware upgrade failed."
        }
        function onFwUpgradeCompleted() {
            dialog.finished = true
        }
    }

    FileChooser {
        id: fileDialog
        title: "Choose a firmware file"
        host: dialog.parent
        currentFolder: DeviceViewModel.downloadPath
        nameFilters: Logic.firmwareNameFilters(DeviceViewModel.type === ZorviDevice.DeviceType.Camera ? "camera" : "bar")
        onChosen: file => dialog.fileUrl = file
    }

    footer: ButtonRow {
        ActionButton {
            objectName: "upgradeStart"
            text: "Upgrade"
            highlighted: true
            enabled: !dialog.running && !dialog.finished && dialog.filePath !== ""
            Accessible.name: "Start the firmware upgrade"
            onClicked: {
                dialog.error = ""
                DeviceViewModel.startFwUpgrade(dialog.fileUrl)
                DeviceViewModel.sendFwUpgrade()
            }
        }
        ActionButton {
            text: "Close"
            enabled: !dialog.running
            Accessible.name: text
            onClicked: dialog.close()
        }
    }

    ColumnLayout {
        width: dialog.availableWidth
        spacing: Theme.margin

        Label {
            Layout.fillWidth: true
            visible: DeviceViewModel.isRecovery
            text: DeviceViewModel.friendlyName + " is in recovery mode. Choose a firmware file to restore it."
            wrapMode: Text.WordWrap
        }
        RowLayout {
            Layout.fillWidth: true
            ActionButton {
                text: "Choose File…"
                enabled: !dialog.running
                Accessible.name: "Choose firmware file"
                onClicked: fileDialog.open()
            }
            Label {
                Layout.fillWidth: true
                text: dialog.filePath !== "" ? decodeURIComponent(dialog.filePath.replace(/^.*\//, "")) : "No file chosen"
                elide: Text.ElideMiddle
            }
        }
        Label {
            Layout.fillWidth: true
            visible: text !== ""
            text: dialog.stateText(dialog.state) + (DeviceViewModel.fwUpdateComponent !== ""
                                                    ? " (" + DeviceViewModel.fwUpdateComponent + ")" : "")
        }
        ProgressBar {
            Layout.fillWidth: true
            visible: dialog.running
            from: 0
            to: 100
            value: DeviceViewModel.upgradeProgress
            Accessible.name: "Firmware upgrade progress " + DeviceViewModel.upgradeProgress + "%"
        }
        Label {
            Layout.fillWidth: true
            visible: dialog.error !== ""
            text: dialog.error
            color: Theme.zorviRed
            wrapMode: Text.WordWrap
        }
    }
}
