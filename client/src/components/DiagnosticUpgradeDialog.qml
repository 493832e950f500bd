import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQml.Models
import ZORVI 1.0
import "logic.js" as Logic

// Firmware update of the selected device through the update manager: a camera, an audio-only
// bar, or a whole bar (camera half first, then audio). Shows phases, progress, times, errors.
AppDialog {
    id: dialog

    required property var manager
    property url fileUrl
    readonly property string filePath: decodeURIComponent(String(fileUrl).replace(/^file:\/\//, ""))
    property string kind: ""            // "camera", "audio", "bar" or "recovery"
    // A bar in its DFU bootloader to recover (a map of the manager's bootloaderList), set before
    // opening; null for the selected device.
    property var recoveryTarget: null
    // An audio update and a recovery report through the same signals.
    readonly property bool audioKind: kind === "audio" || kind === "recovery"
    property string deviceId
    // The device's name when the dialog opened: it stays while the device restarts.
    property string deviceName
    // The transfer phase's percentage, -1 before it starts.
    property int transferPercent: -1
    property string status
    property string error
    property int totalSeconds: -1
    property bool started: false
    readonly property bool running: manager ? (manager.isRunning || manager.isBarUpdateRunning
                                               || manager.isCameraUpdateRunning) : false

    title: "Upgrade Firmware"
    width: Math.min(600, parent ? parent.width - 2 * Theme.margin : 600)
    closePolicy: running ? Popup.NoAutoClose : Popup.CloseOnEscape

    function kindOf(caps) {
        var has = w => caps && caps.indexOf(w) >= 0
        if (has("uac") && has("uvc"))
            return "bar"
        if (has("uvc"))
            return "camera"
        if (has("uac"))
            return "audio"
        return ""
    }

    function resetPhases() {
        phases.clear()
        var names = kind === "camera" ? ["Extracting firmware", "Transferring to device", "Installing firmware",
                                         "Device rebooting"]
                                      : ["Entering update mode", "Transferring firmware", "Applying firmware",
                                         "Waiting for reconnect"]
        if (kind === "bar")
            phases.append({ group: "camera", number: 0, name: "Camera", status: "Waiting", percent: -1, time: "" })
        var group = kind === "camera" ? "camera" : "audio"
        for (var i = 0; i < names.length; ++i)
            phases.append({ group: group, number: i + 1, name: names[i], status: "Waiting", percent: -1, time: "" })
    }

    function phaseRow(group, number) {
        for (var i = 0; i < phases.count; ++i) {
            var p = phases.get(i)
            if (p.group === group && p.number === number)
                return i
        }
        return -1
    }

    // A phase reported complete stays so: progress reports queued behind the completion
    // must not turn it back.
    function setPhase(group, number, status, percent) {
        var row = phaseRow(group, number)
        if (row < 0 || phases.get(row).status === "Complete")
            return
        phases.setProperty(row, "status", status)
        if (status === "Complete")
            percent = -1
        if (percent !== undefined)
            phases.setProperty(row, "percent", percent)
        if (number === 2 && percent !== undefined && percent >= 0)
            transferPercent = percent
    }

    // The update ended well: every phase is done, whichever ones the device skipped.
    function completeAll() {
        for (var i = 0; i < phases.count; ++i) {
            phases.setProperty(i, "status", "Complete")
            phases.setProperty(i, "percent", -1)
        }
    }

    // The update failed: the phase under way shows it.
    function failCurrent() {
        for (var i = phases.count - 1; i >= 0; --i) {
            var status = phases.get(i).status
            if (status !== "Waiting" && status !== "Complete") {
                phases.setProperty(i, "status", "Failed")
                phases.setProperty(i, "percent", -1)
                return
            }
        }
    }

    function setTime(group, number, actual, expected) {
        var row = phaseRow(group, number)
        if (row >= 0)
            phases.setProperty(row, "time", expected > 0 ? actual + " s of ~" + expected + " s" : actual + " s")
    }

    function begin() {
        error = ""
        status = ""
        totalSeconds = -1
        transferPercent = -1
        log.clear()
        resetPhases()
        var path = filePath
        started = true
        if (kind === "recovery")
            manager.startRecovery(path, deviceId)
        else if (kind === "bar")
            manager.startBarUpdate(path, deviceId)
        else if (kind === "camera")
            manager.startCameraUpdate(path, deviceId)
        else
            manager.startUpdate(path, deviceId)
    }

    function finished(seconds) {
        if (!started)
            return
        totalSeconds = seconds
        completeAll()
    }

    function failed(message) {
        if (!started)
            return
        error = message
        failCurrent()
    }

    onOpened: {
        if (recoveryTarget) {
            deviceId = recoveryTarget.id
            deviceName = "Sonra bar in its bootloader" + (recoveryTarget.serial ? " (" + recoveryTarget.serial + ")" : "")
            kind = "recovery"
        } else {
            deviceId = DeviceViewModel.id
            deviceName = DeviceViewModel.friendlyName
            kind = kindOf(DeviceViewModel.caps)
        }
        transferPercent = -1
        started = false
        error = ""
        status = ""
        totalSeconds = -1
        log.clear()
        resetPhases()
    }

    onClosed: recoveryTarget = null

    ListModel {
        id: phases
    }
    ListModel {
        id: log
    }

    Connections {
        target: dialog.manager
        ignoreUnknownSignals: true
        function onLogMessageReceived(timestamp, level, message) {
            if (!dialog.started)
                return
            log.append({ line: "[" + timestamp + "] " + level + ": " + message })
            if (log.count > 300)
                log.remove(0)
            logView.positionViewAtEnd()
        }
        // audio-only device, and the audio half of a bar
        function onPhaseStatusChanged(number, status) {
            if (dialog.audioKind) dialog.setPhase("audio", number, status)
        }
        function onPhaseTimeUpdated(number, actual, expected) {
            if (dialog.audioKind) dialog.setTime("audio", number, actual, expected)
        }
        function onStatusMessageChanged() {
            if (dialog.audioKind && dialog.started) dialog.status = dialog.manager.statusMessage
        }
        // The updater's overall progress holds the transfer between 25 and 75: only that share
        // is the transfer's own percentage.
        function onProgressChanged() {
            var p = dialog.manager.progress
            if (dialog.audioKind && p >= 25 && p < 75)
                dialog.setPhase("audio", 2, "Transferring firmware", (p - 25) * 2)
        }
        function onUpdateCompleted(totalSeconds) {
            if (dialog.audioKind) dialog.finished(totalSeconds)
        }
        function onUpdateErrorOccurred(message) {
            if (dialog.audioKind) dialog.failed(message)
        }
        // camera
        function onCameraPhaseStatusChanged(number, status, percent) {
            // Only the transfer has a measured progress; the other phases show their text.
            if (dialog.kind === "camera") dialog.setPhase("camera", number, status, number === 2 ? percent : -1)
        }
        function onCameraProgressChanged(percent) {
            if (dialog.kind === "camera") dialog.setPhase("camera", 2, "Transferring to device", percent)
        }
        function onCameraUpdateStatusChanged(status) {
            if (dialog.kind === "camera") dialog.status = status
        }
        function onCameraUpdateCompleted(totalSeconds) {
            if (dialog.kind === "camera") dialog.finished(totalSeconds)
        }
        function onCameraUpdateErrorOccurred(message) {
            if (dialog.kind === "camera") dialog.failed(message)
        }
        // whole bar
        function onBarCameraStatusChanged(status) {
            if (dialog.kind === "bar") dialog.setPhase("camera", 0, status)
        }
        function onBarCameraPhaseStatusChanged(number, status, percent) {
            if (dialog.kind === "bar") dialog.setPhase("camera", 0, status, percent)
        }
        function onBarCameraTimeUpdated(duration) {
            if (dialog.kind === "bar") dialog.setTime("camera", 0, duration, 0)
        }
        function onBarPhaseStatusChanged(number, status) {
            if (dialog.kind === "bar") dialog.setPhase("audio", number, status)
        }
        function onBarPhaseTimeUpdated(number, actual, expected) {
            if (dialog.kind === "bar") dialog.setTime("audio", number, actual, expected)
        }
        function onBarAudioProgressChanged(percent) {
            if (dialog.kind === "bar") dialog.setPhase("audio", 2, "Transferring firmware", percent)
        }
        function onBarUpdateStatusChanged(status) {
            if (dialog.kind === "bar") dialog.status = status
        }
        function onBarUpdateCompleted(totalSeconds) {
            if (dialog.kind === "bar") dialog.finished(totalSeconds)
        }
        function onBarUpdateErrorOccurred(message) {
            if (dialog.kind === "bar") dialog.failed(message)
        }
    }

    FileChooser {
        id: fileDialog
        // A camera takes its image alone; the bars take a bundle.
        title: dialog.kind === "camera" ? "Choose a firmware file" : "Choose a firmware bundle"
        host: dialog.parent
        currentFolder: DeviceViewModel.downloadPath
        nameFilters: Logic.firmwareNameFilters(dialog.kind)
        onChosen: file => dialog.fileUrl = file
    }

    footer: ButtonRow {
        ActionButton {
            objectName: "diagnosticStart"
            text: "Start"
            highlighted: true
            // A recovered bar has left its bootloader: there is nothing left to recover.
            enabled: !dialog.running && dialog.kind !== "" && dialog.filePath !== ""
                     && !(dialog.kind === "recovery" && dialog.totalSeconds >= 0)
            Accessible.name: "Start the firmware update"
            onClicked: dialog.begin()
        }
        ActionButton {
            text: "Stop"
            visible: dialog.audioKind
            // From the DFU command until the bar is back, stopping would leave it in its bootloader.
            enabled: dialog.manager !== null && dialog.manager.isRunning && dialog.manager.canStop
            Accessible.name: enabled ? "Stop the audio firmware update"
                                     : "Stop is unavailable while the bar is in its bootloader"
            onClicked: dialog.manager.stopUpdate()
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
        spacing: Theme.spacing

        Label {
            Layout.fillWidth: true
            text: dialog.deviceName + (dialog.kind === "bar" ? " (camera, then audio)"
                                                  : dialog.kind === "" ? " cannot be updated here" : "")
            font.bold: true
            elide: Text.ElideRight
        }
        Label {
            Layout.fillWidth: true
            visible: dialog.kind === "recovery"
            text: "A firmware update did not finish and left this bar in its bootloader. Choose the bar's firmware "
                  + "bundle (.pfa) to write its firmware again; the bar comes back once it is written."
            wrapMode: Text.WordWrap
        }
        RowLayout {
            Layout.fillWidth: true
            ActionButton {
                text: "Choose File…"
                enabled: !dialog.running
                Accessible.name: "Choose firmware bundle"
                onClicked: fileDialog.open()
            }
            Label {
                Layout.fillWidth: true
                text: dialog.filePath !== "" ? dialog.filePath.replace(/^.*\//, "") : "No file chosen"
                elide: Text.ElideMiddle
            }
        }
        Repeater {
            model: phases
            delegate: RowLayout {
                id: phase
                required property string name
                required property string status
                required property int percent
                required property string time
                Layout.fillWidth: true
                Label {
                    Layout.preferredWidth: 170
                    text: phase.name
                    elide: Text.ElideRight
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 0
                    Label {
                        Layout.fillWidth: true
                        text: phase.status + (phase.percent >= 0 ? " · " + phase.percent + "%" : "")
                              + (phase.time !== "" ? " · " + phase.time : "")
                        font.pointSize: Theme.fontSmall
                        color: Theme.textMuted
                        elide: Text.ElideRight
                    }
                    ProgressBar {
                        Layout.fillWidth: true
                        visible: phase.percent >= 0
                        from: 0
                        to: 100
                        value: phase.percent
                        Accessible.name: phase.name + " " + phase.percent + "%"
                    }
                }
            }
        }
        Label {
            Layout.fillWidth: true
            Layout.topMargin: 4
            // An error is said once, by the line below.
            visible: text !== "" && dialog.error === ""
            // The current step, set apart from the phase rows above so it does not read as one more.
            font.italic: dialog.totalSeconds < 0
            text: dialog.totalSeconds >= 0 ? "Update completed in " + dialog.totalSeconds + " s" : dialog.status
            wrapMode: Text.WordWrap
        }
        Label {
            objectName: "upgradeError"
            Layout.fillWidth: true
            visible: dialog.error !== ""
            text: dialog.error
            color: Theme.zorviRed
            wrapMode: Text.WordWrap
        }
        ListView {
            id: logView
            Layout.fillWidth: true
            // Whole lines only: the view follows the end, so a height between lines cut the top one.
            Layout.preferredHeight: 6 * logLineHeight
            readonly property int logLineHeight: 15
            clip: true
            visible: log.count > 0
            model: log
            delegate: Label {
                required property string line
                width: ListView.view.width
                height: logView.logLineHeight
                text: line
                font.pointSize: Theme.fontSmall
                elide: Text.ElideRight
            }
        }
    }
}
