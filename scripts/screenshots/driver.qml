import QtQuick
import ZORVI 1.0

// Drives the running program through the named states of the screenshots script and saves a
// picture of each. Loaded by the program when ZVX_UI_DRIVER names this file; `driver` is the
// program's hook (window, grab, log, finish).
QtObject {
    id: run

    readonly property var window: driver.window
    property int step: 0
    property real stepStarted: Date.now()
    property var dialog: null
    property int failures: 0
    property var missed: []
    property bool restartSeen: false

    function elapsed() {
        return Date.now() - stepStarted
    }
    function rowNamed(part) {
        var selector = window.deviceSelector
        for (var i = 0; i < selector.count; ++i)
            if (selector.nameAt(i).indexOf(part) >= 0)
                return i
        return -1
    }
    function select(part) {
        var row = rowNamed(part)
        if (row < 0) {
            driver.log("no device named " + part)
            return false
        }
        window.deviceSelector.select(row)
        return true
    }
    function closeDialog() {
        if (dialog && dialog.close)
            dialog.close()
        dialog = null
    }
    function shoot(name) {
        if (!driver.grab(name))
            failures++
    }

    // Each step: act once, then wait until ready() (or its time is up) and take the picture.
    readonly property var steps: [
        // Hot-plug follows once the window has been active, as on a desktop.
        { name: "no-device", wait: 3000, act: () => window.requestActivate(),
          ready: () => window.active && window.deviceSelector.count === 0 },
        { name: "", wait: 20000, act: () => {}, ready: () => window.deviceSelector.count >= 3 },
        { name: "camera-selected", wait: 8000, act: () => select("Lumo"),
          ready: () => DeviceViewModel.cameraState === CameraState.Rendering },
        { name: "bar-selected", wait: 12000, act: () => select("T3"),
          ready: () => DeviceViewModel.hidSettingsInitialized },
        { name: "settings-camera", wait: 4000, act: () => { select("Lumo"); window.selectTab(1) },
          ready: () => DeviceViewModel.ucProfile >= 0 && DeviceViewModel.cameraState === CameraState.Rendering },
        { name: "settings-bar", wait: 6000, act: () => { select("T3"); window.selectTab(1) },
          ready: () => DeviceViewModel.hidSettingsInitialized },
        // The T3's camera has its fence on and three people at the table, two inside the fence.
        { name: "fencing-dialog", wait: 8000,
          act: () => { DeviceViewModel.showPeopleCountOverlay = true; dialog = window.openDialog("fencing") },
          ready: () => dialog && dialog.visible && DeviceViewModel.detectedFaces.length > 0
                       && DeviceViewModel.peopleCount >= 0 },
        // A real update of the Lumo K4 from the image the script wrote, pictured while the
        // transfer runs; the next states wait until the camera is back.
        { name: "", wait: 8000,
          act: () => { closeDialog(); DeviceViewModel.showPeopleCountOverlay = false; window.selectTab(0); select("Lumo") },
          ready: () => DeviceViewModel.cameraState === CameraState.Rendering },
        { name: "", wait: 3000, act: () => { dialog = window.openDialog("diagnosticUpgrade") },
          ready: () => dialog !== null && dialog.visible && run.elapsed() >= 500 },
        { name: "firmware-update", wait: 30000, settle: 0,
          state: () => "running " + dialog.running + ", transfer " + dialog.transferPercent + "%",
          act: () => {
              dialog.fileUrl = "file://" + driver.environment("ZVX_SCREENSHOT_FIRMWARE")
              dialog.begin()
          },
          ready: () => dialog.running && dialog.transferPercent >= 30 && dialog.transferPercent < 100 },
        { name: "", wait: 90000, act: () => { run.restartSeen = false },
          ready: () => {
              // The camera restarts into its new firmware: the picture goes, then comes back.
              if (DeviceViewModel.cameraState !== CameraState.Rendering)
                  run.restartSeen = true
              return !dialog.running && dialog.totalSeconds >= 0 && run.restartSeen
                     && DeviceViewModel.cameraState === CameraState.Rendering && DeviceViewModel.friendlyName !== ""
          } },
        { name: "usb-diagnostics", wait: 3000, act: () => { closeDialog(); dialog = window.openDialog("usbDiagnostics") },
          ready: () => dialog !== null && dialog.visible },
        { name: "about", wait: 1000, act: () => { closeDialog(); dialog = window.openDialog("about") },
          ready: () => dialog !== null && dialog.visible }
    ]

    property Timer ticker: Timer {
        interval: 100
        repeat: true
        running: true
        property bool acted: false
        onTriggered: {
            if (run.step >= run.steps.length) {
                running = false
                if (run.missed.length > 0)
                    driver.log("states not reached: " + run.missed.join(", "))
                driver.finish(run.failures > 0 || run.missed.length > 0 ? 1 : 0)
                return
            }
            var s = run.steps[run.step]
            if (!acted) {
                acted = true
                run.stepStarted = Date.now()
                s.act()
                return
            }
            // Pictures wait (by default a second) so that transitions have finished.
            var settle = s.settle !== undefined ? s.settle : 1000
            var ready = s.ready() && (s.name === "" || run.elapsed() >= settle)
            if (!ready && run.elapsed() < s.wait)
                return
            if (!ready) {
                driver.log((s.name !== "" ? s.name : "waiting step") + ": not reached within " + s.wait + " ms"
                           + (s.state ? " (" + s.state() + ")" : ""))
                if (!s.optional)
                    run.missed.push(s.name !== "" ? s.name : "devices")
            }
            if (s.name !== "")
                run.shoot(s.name)
            acted = false
            run.step++
        }
    }
}
