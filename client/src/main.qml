import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Window
import ZORVI 1.0
import "components"
import "components/logic.js" as Logic

ApplicationWindow {
    id: window

    readonly property bool settingsShown: tabBar.currentIndex === 1
    readonly property alias ui: windowState
    readonly property alias deviceSelector: devices

    title: Logic.textOf(MainApplication.appInfo, "name")
    visible: false
    color: Theme.background
    width: Theme.windowWidth + (settingsShown ? Theme.settingsPanelWidth : 0)
    height: Theme.windowHeight
    minimumWidth: width
    maximumWidth: width
    minimumHeight: Theme.windowHeight
    maximumHeight: Theme.windowHeight

    Component.onCompleted: {
        if (!MainApplication.startMinimized)
            window.visible = true
        MainApplication.setRootWindow(window)
        DeviceViewModel.setRootWindow(window)
    }

    // Opens a dialog by name; used by the menus, the tray and the screenshot driver.
    function openDialog(name) {
        var dialog = dialogs.byName(name)
        if (name === "fencing" && dialog)
            dialog.start()
        else if (dialog)
            dialog.open()
        return dialog
    }

    function showNotification(message) {
        notification.show(message)
    }

    function confirmRestart(requester) {
        restartConfirmation.ask(requester)
    }

    function selectTab(index) {
        tabBar.currentIndex = index
    }

    WindowState {
        id: windowState
    }

    DeviceSelector {
        id: devices
        ui: windowState
    }

    Connections {
        target: MainApplication
        function onAboutRequested() {
            window.show()
            window.raise()
            window.openDialog("about")
        }
        function onRestoreRequested() {
            window.show()
            window.raise()
            window.requestActivate()
        }
    }

    Connections {
        target: DeviceViewModel
        function onFwUpgradeCompleted() {
            tabBar.currentIndex = 0
        }
        function onIsRestartingChanged() {
            // The settings re-read after a restart show only when the panel is built again.
            if (!DeviceViewModel.isRestarting && window.settingsShown) {
                tabBar.currentIndex = 0
                settingsReturn.start()
            }
        }
        function onIsRecoveryChanged() {
            if (DeviceViewModel.isRecovery)
                window.openDialog("firmwareUpgrade")
        }
    }

    Connections {
        target: DeviceViewModel.cameraFencing
        ignoreUnknownSignals: true
        function onCommunicationError(message) {
            notification.show("Camera Fencing Error: " + message)
        }
    }

    Timer {
        id: settingsReturn
        interval: 2000
        onTriggered: tabBar.currentIndex = 1
    }

    header: ToolBar {
        Material.background: Theme.background
        Material.foreground: Theme.text
        height: Theme.headerHeight

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: Theme.margin / 2
            spacing: Theme.spacing

            MainMenuButton {
                ui: windowState
                selector: devices
                onDialogRequested: name => window.openDialog(name)
            }

            Label {
                Layout.preferredWidth: Theme.presetColumnWidth + Theme.margin * 6
                text: DeviceViewModel.friendlyName !== "" ? DeviceViewModel.friendlyName : "No device"
                elide: Text.ElideRight
                font.pointSize: Theme.fontNormal
                font.bold: true
                Accessible.name: "Selected device: " + text
            }

            TabBar {
                id: tabBar
                Layout.preferredWidth: 280
                Layout.alignment: Qt.AlignBottom
                enabled: windowState.mainUIEnabled
                TabButton {
                    text: "Video"
                    Accessible.name: "Video"
                }
                TabButton {
                    text: "Settings"
                    Accessible.name: "Settings"
                }
            }

            Item {
                Layout.fillWidth: true
            }
        }
    }

    RowLayout {
        anchors.fill: parent
        anchors.margins: Theme.margin
        spacing: Theme.margin

        PresetColumn {
            ui: windowState
            Layout.preferredWidth: Theme.presetColumnWidth
            Layout.fillHeight: true
            onSaveRequested: window.openDialog("savePreset")
        }

        ColumnLayout {
            Layout.preferredWidth: Theme.videoWidth
            Layout.fillHeight: true
            spacing: Theme.spacing

            VideoView {
                id: videoView
                ui: windowState
                Layout.preferredWidth: Theme.videoWidth
                Layout.preferredHeight: Theme.videoHeight
            }

            VideoControlPanel {
                ui: windowState
                Layout.fillWidth: true
                Layout.fillHeight: true
            }
        }

        Loader {
            id: settingsLoader
            Layout.preferredWidth: Theme.settingsPanelWidth - Theme.margin
            Layout.fillHeight: true
            active: window.settingsShown
            visible: active
            sourceComponent: SettingsPanel {
                ui: windowState
                onDialogRequested: name => window.openDialog(name)
                onRestartConfirmationRequested: requester => restartConfirmation.ask(requester)
            }
        }
    }

    Dialogs {
        id: dialogs
        ui: windowState
        onNotify: message => notification.show(message)
        onRestartConfirmationRequested: requester => restartConfirmation.ask(requester)
    }

    RestartConfirmation {
        id: restartConfirmation
    }

    WaitDialog {
        ui: windowState
    }

    Notification {
        id: notification
    }
}
