import QtQuick
import QtQuick.Controls
import QtTest
import ZORVI 1.0
import "qrc:/src/components"
import "qrc:/src/components/logic.js" as Logic

// A bar that a failed update left in its bootloader: the device menu lists it with its
// "Recover firmware…" action, the firmware dialog runs the recovery on it, and a start the
// update manager refuses (another updater holds the device) is shown in the dialog.
Item {
    id: root
    width: 900
    height: 700

    // The update manager as the menu and the dialog use it.
    QtObject {
        id: fake
        property bool isRunning: false
        property bool isBarUpdateRunning: false
        property bool isCameraUpdateRunning: false
        property bool canStop: true
        property string statusMessage: ""
        property int progress: 0
        property var bootloaderList: []
        property var recoveries: []
        signal updateErrorOccurred(string message)
        signal updateCompleted(int totalSeconds)
        function refreshBootloaders() {}
        function stopUpdate() {}
        function startRecovery(path, id) {
            recoveries = recoveries.concat([[path, id]])
        }
    }

    WindowState {
        id: uiState
    }
    DeviceSelector {
        id: devices
        ui: uiState
    }
    MainMenuButton {
        id: menuButton
        ui: uiState
        selector: devices
        updaterManager: fake
    }
    DiagnosticUpgradeDialog {
        id: dialog
        manager: fake
    }

    function find(item, name) {
        if (!item)
            return null
        if (item.objectName === name)
            return item
        var kids = item.children || []
        for (var i = 0; i < kids.length; ++i) {
            var hit = find(kids[i], name)
            if (hit)
                return hit
        }
        if (item.contentItem && item.contentItem !== item)
            return find(item.contentItem, name)
        return null
    }

    TestCase {
        name: "Recovery"
        when: windowShown

        SignalSpy {
            id: recoverySpy
            target: menuButton
            signalName: "recoveryRequested"
        }

        readonly property var bootloader: ({ id: "00140000_4", serial: "ST1B0099", port_path: "1-4",
                                             vid_pid: "3f5b:4061" })

        function test_fileFiltersFollowTheTarget() {
            // A camera takes its image only; bars and bootloaders take bundles.
            compare(Logic.firmwareNameFilters("camera"), ["Camera firmware (*.bin)", "All files (*)"])
            for (const kind of ["bar", "audio", "recovery"])
                compare(Logic.firmwareNameFilters(kind)[0], "Firmware bundles (*.pfa)", kind)
        }

        function test_bootloaderListedInTheDeviceMenu() {
            fake.bootloaderList = []
            compare(menuButton.recoveryEntries.count, 0)
            fake.bootloaderList = [bootloader]
            tryCompare(menuButton.recoveryEntries, "count", 1, 3000)
            var entry = menuButton.recoveryEntries.objectAt(0)
            compare(entry.text, "Sonra bar in its bootloader (ST1B0099) – Recover firmware…")
            compare(entry.menu.title, "Devices")
            recoverySpy.clear()
            entry.triggered()
            compare(recoverySpy.count, 1)
            compare(recoverySpy.signalArguments[0][0].id, "00140000_4")
            // Recovered: the entry goes.
            fake.bootloaderList = []
            tryCompare(menuButton.recoveryEntries, "count", 0, 3000)
        }

        function test_dialogRecoversAndShowsARefusal() {
            fake.recoveries = []
            dialog.recoveryTarget = bootloader
            dialog.open()
            tryVerify(() => dialog.opened, 5000)
            compare(dialog.kind, "recovery")
            compare(dialog.deviceId, "00140000_4")
            compare(dialog.deviceName, "Sonra bar in its bootloader (ST1B0099)")
            var start = root.find(dialog.footer, "diagnosticStart")
            verify(!start.enabled, "no file chosen yet")
            dialog.fileUrl = "file:///tmp/zvx-test/bar.pfa"
            verify(start.enabled)
            mouseClick(start)
            compare(fake.recoveries.length, 1)
            compare(fake.recoveries[0], ["/tmp/zvx-test/bar.pfa", "00140000_4"])
            // Only the transfer's share of the overall progress is the transfer's percentage.
            fake.progress = 10
            compare(dialog.transferPercent, -1)
            fake.progress = 50
            compare(dialog.transferPercent, 50)
            fake.progress = 0

            const busy = "The bar in its bootloader (ST1B0099) is busy: another firmware update (process 4242) is "
                       + "updating it. Wait for it to finish, then try again."
            fake.updateErrorOccurred(busy)
            var error = root.find(dialog.contentItem, "upgradeError")
            tryVerify(() => error.visible, 3000)
            compare(error.text, busy)
            verify(start.enabled, "a refused recovery can be started again")
            // Recovered: the bar has left its bootloader, there is nothing to start again.
            mouseClick(start)
            fake.updateCompleted(42)
            tryCompare(dialog, "totalSeconds", 42, 3000)
            verify(!start.enabled)
            compare(fake.recoveries.length, 2)
            dialog.close()
            tryVerify(() => !dialog.visible, 5000)
            // Opened again for the selected device, it is no recovery any more.
            compare(dialog.recoveryTarget, null)
        }
    }
}
