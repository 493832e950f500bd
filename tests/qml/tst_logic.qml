import QtQuick
import QtTest
import ZORVI 1.0
import "qrc:/src/components/logic.js" as Logic

// The window's pure rules, as tables.
TestCase {
    name: "Logic"

    function test_cameraStateNumbers() {
        // The rules use the view model's numbers; they must match its enumeration.
        compare(Logic.CameraInitializing, CameraState.Initializing)
        compare(Logic.CameraNoDevice, CameraState.NoDevice)
        compare(Logic.CameraNoFocus, CameraState.NoFocus)
        compare(Logic.CameraActive, CameraState.Active)
        compare(Logic.CameraRendering, CameraState.Rendering)
        compare(Logic.CameraAccessDenied, CameraState.AccessDenied)
        compare(Logic.CameraError, CameraState.Error)
        compare(Logic.ErrorResourceBusy, CameraError.ResourceBusy)
    }

    function test_statusText_data() {
        var base = { deviceSelected: true, fwUpgradeModeActive: false, isRecovery: false, isRestarting: false,
                     isPairing: false, isIncomplete: false,
                     friendlyName: "Lumo K4", cameraState: CameraState.Rendering, usbDeviceId: "3f5b:4068-ab_2" }
        function variant(changes) {
            var s = Object.assign({}, base)
            return Object.assign(s, changes)
        }
        return [
            { tag: "no device beats everything", s: variant({ deviceSelected: false, fwUpgradeModeActive: true, isPairing: true }),
              text: "No device available\n\nConnect your Zorvi device to continue…" },
            { tag: "maintenance beats pairing", s: variant({ fwUpgradeModeActive: true, isPairing: true, cameraState: CameraState.Initializing }),
              text: "Maintenance in progress\n\nPlease wait…" },
            { tag: "recovery is said, not a blank picture", s: variant({ isRecovery: true, isRestarting: true, cameraState: CameraState.NoDevice }),
              text: "Lumo K4 is in recovery mode\n\nUpdate its firmware to restore it" },
            { tag: "restarting keeps the name", s: variant({ isRestarting: true, isPairing: true, cameraState: CameraState.Initializing }),
              text: "Restarting Lumo K4…" },
            { tag: "pairing beats incomplete", s: variant({ isPairing: true, isIncomplete: true }), text: "Starting device…" },
            { tag: "incomplete shows the name", s: variant({ isIncomplete: true, cameraState: CameraState.Initializing }), text: "Lumo K4" },
            { tag: "initializing", s: variant({ cameraState: CameraState.Initializing }), text: "Connecting to device…" },
            { tag: "no focus", s: variant({ cameraState: CameraState.NoFocus }), text: "No preview available\n\nClick this window to continue" },
            { tag: "active", s: variant({ cameraState: CameraState.Active }), text: "Starting video stream…" },
            { tag: "access denied", s: variant({ cameraState: CameraState.AccessDenied }),
              text: "This application needs\npermission to access the Camera" },
            { tag: "audio-only bar", s: variant({ cameraState: CameraState.NoDevice, usbDeviceId: "3f5b:4060-ab_4" }),
              text: "This device does not support video" },
            { tag: "other device without camera", s: variant({ cameraState: CameraState.NoDevice, usbDeviceId: "3f5b:4074-ab_3" }), text: "" },
            { tag: "rendering", s: variant({}), text: "" }
        ]
    }
    function test_firmwareRowText_data() {
        return [
            { tag: "video bar", bar: true, main: "1.9.2", second: "1.3.0", text: "Audio 1.9.2 · Camera 1.3.0" },
            { tag: "bar without its camera", bar: true, main: "1.9.2", second: "", text: "Audio 1.9.2" },
            { tag: "camera", bar: false, main: "1.1.4", second: "", text: "1.1.4" }
        ]
    }
    function test_firmwareRowText(data) {
        compare(Logic.firmwareRowText(data.bar, data.main, data.second), data.text)
    }

    function test_statusText(data) {
        compare(Logic.statusText(data.s), data.text)
    }

    function test_errorTexts() {
        compare(Logic.errorTitle(CameraError.ResourceBusy), "Close other apps")
        compare(Logic.errorDetail(CameraError.ResourceBusy), "It looks like another app is using the camera.")
        compare(Logic.errorTitle(CameraError.Generic), "Something went wrong")
        compare(Logic.errorDetail(CameraError.Generic), "Try restarting your device.")
    }

    function test_productId() {
        compare(Logic.productIdOf("3f5b:4060-1a2b3c4d_4"), "4060")
        compare(Logic.productIdOf("3f5b:406D"), "406d")
        compare(Logic.productIdOf(""), "")
        compare(Logic.productIdOf("no-colon"), "")
    }

    function test_maxZoomChoices_data() {
        return [
            { tag: "invalid offers 2x to 5x", max: -1, texts: ["2x", "3x", "4x", "5x"] },
            { tag: "unknown (INT_MIN) offers 2x to 5x", max: -2147483648, texts: ["2x", "3x", "4x", "5x"] },
            { tag: "K5 goes to 8x", max: 8, texts: ["2x", "3x", "4x", "5x", "6x", "7x", "8x"] },
            { tag: "limit 2 offers 2x only", max: 2, texts: ["2x"] }
        ]
    }
    function test_maxZoomChoices(data) {
        var choices = Logic.maxZoomChoices(data.max)
        compare(choices.map(c => c.text), data.texts)
        compare(choices[0].value, 2)
    }

    function test_lensChoices() {
        compare(Logic.lensChoices(-1), [])
        compare(Logic.lensChoices(7).map(c => [c.text, c.value]), [["Automatic", 0], ["8MP", 4], ["50MP", 5]])
        compare(Logic.lensChoices(6).map(c => c.text), ["8MP", "50MP"])
    }

    function test_valueRules() {
        verify(!Logic.isValuePropertyValid(-1))
        verify(!Logic.isValuePropertyValid(-2147483648))
        verify(Logic.isValuePropertyValid(0))
        verify(Logic.isBoolPropertyTrue(1))
        verify(!Logic.isBoolPropertyTrue(2))
        verify(!Logic.isBoolPropertyTrue(-1))
        compare(Logic.ucProfileText(4), "Custom")
        compare(Logic.ucProfileText(-1), "Select…")
        compare(Logic.usbStandardText(0), "USB 3.0")
        compare(Logic.usbStandardText(2), "USB 2.0")
        compare(Logic.usbStandardText(-2147483648), "Unknown")
    }

    function test_ipv4_data() {
        return [
            { tag: "valid", text: "192.168.1.10", ok: true },
            { tag: "zeros", text: "0.0.0.0", ok: true },
            { tag: "top", text: "255.255.255.255", ok: true },
            { tag: "part above 255", text: "192.168.1.256", ok: false },
            { tag: "three parts", text: "10.0.1", ok: false },
            { tag: "leading zero", text: "10.01.1.1", ok: false },
            { tag: "letters", text: "10.a.1.1", ok: false },
            { tag: "blank part", text: "10..1.1", ok: false },
            { tag: "sign", text: "-1.2.3.4", ok: false },
            { tag: "empty", text: "", ok: false }
        ]
    }
    function test_ipv4(data) {
        compare(Logic.ipv4Problem(data.text) === "", data.ok)
    }

    function test_audioSourceLock() {
        verify(Logic.audioSourceLocked("/dev/video-3f5b-4061", ""))
        verify(Logic.audioSourceLocked("", "Sonra T1"))
        verify(!Logic.audioSourceLocked("vbus:t3cam/video0-407a", "Sonra T1"))
        verify(!Logic.audioSourceLocked("", "Sonra T3"))
    }

    function test_fenceLabels() {
        compare(Logic.fenceLabel(299.6, 600, false), "300cm")
        compare(Logic.fenceLabel(300, 600, true), "50%")
        compare(Logic.fenceLabel(100, 300, true), "33%")
    }

    function test_stepWithin() {
        compare(Logic.stepWithin(0, -10, 10, 4, 1), 4)
        compare(Logic.stepWithin(8, -10, 10, 4, 1), 10)
        compare(Logic.stepWithin(-8, -10, 10, 4, -1), -10)
        verify(isNaN(Logic.stepWithin(0, 0, 10, 0, 1)))
    }

    // Text at least 4.5:1 against what it is drawn on, the focus ring at least 3:1.
    function test_contrast_data() {
        return [
            { tag: "text on white", fg: Theme.text, bg: Theme.background, min: 4.5 },
            { tag: "text on panels", fg: Theme.text, bg: Theme.panel, min: 4.5 },
            { tag: "muted text on white", fg: Theme.textMuted, bg: Theme.background, min: 4.5 },
            { tag: "muted text on panels", fg: Theme.textMuted, bg: Theme.panel, min: 4.5 },
            { tag: "text on the picture", fg: Theme.videoText, bg: Theme.videoBackground, min: 4.5 },
            { tag: "white on a highlighted button", fg: "#ffffff", bg: Theme.zorviRed, min: 4.5 },
            { tag: "ring on white", fg: Theme.focusRing, bg: Theme.background, min: 3 },
            { tag: "ring on panels", fg: Theme.focusRing, bg: Theme.panel, min: 3 },
            { tag: "ring edge on the picture", fg: Theme.focusRingHalo, bg: Theme.videoBackground, min: 3 },
            { tag: "ring edge to ring", fg: Theme.focusRingHalo, bg: Theme.focusRing, min: 3 }
        ]
    }
    function test_contrast(data) {
        var ratio = Logic.contrastRatio(Qt.color(data.fg), Qt.color(data.bg))
        verify(ratio >= data.min, data.tag + ": " + ratio.toFixed(2) + ":1")
    }
    function test_contrastRatioBounds() {
        compare(Logic.contrastRatio(Qt.color("black"), Qt.color("white")).toFixed(2), "21.00")
        compare(Logic.contrastRatio(Qt.color("#777777"), Qt.color("#777777")), 1)
    }

    // USB details: labels a person reads, in reading order, nothing empty, interfaces listed.
    function test_usbDetailLines() {
        var d = { productName: "Lumo K4", manufacturer: "", vendorId: "3f5b", productId: "4068",
                  serialNumber: null, deviceClass: "Miscellaneous", deviceClassCode: "ef", bcdDevice: "1.00",
                  speed: "High Speed", maxPower: 0, portNumber: 2, locationId: "1-2", parentHubId: "",
                  instancePath: "/sys/bus/usb/devices/1-2", registryEntryId: "", deviceId: "3f5b:4068-1-2",
                  isZorviDevice: true, isHub: false, depth: 1, indentLevel: 1, displayName: "x",
                  interfaces: [{ type: "HID" }],
                  interfaceDetails: [{ type: "HID", name: "Lumo K4 HID", path: "/dev/hidraw3" },
                                     { type: "UVC", name: "", path: "/dev/video0" }] }
        compare(Logic.usbDetailLines(d, ""), [
            "Product: Lumo K4", "Vendor ID: 3f5b", "Product ID: 4068", "Device release: 1.00",
            "Device class: Miscellaneous (ef)", "Speed: High Speed", "Location: 1-2", "Port: 2",
            "System path: /sys/bus/usb/devices/1-2", "Device ID: 3f5b:4068-1-2",
            "Interfaces:", "  HID · Lumo K4 HID · /dev/hidraw3", "  UVC · /dev/video0",
            "Paired device: none"])
        var hub = { productName: "Hub", maxPower: 100, isHub: true, interfaces: [{ type: "HID" }], interfaceDetails: [] }
        compare(Logic.usbDetailLines(hub, "1-4"), ["Product: Hub", "Maximum power: 100 mA", "Interfaces: HID", "Hub: yes"])
        compare(Logic.usbDetailLines({}, ""), [])
    }

    function test_wholeSteps() {
        compare(Logic.wholeSteps(250, 120), { steps: 2, rest: 10 })
        compare(Logic.wholeSteps(-250, 120), { steps: -2, rest: -10 })
        compare(Logic.wholeSteps(119, 120), { steps: 0, rest: 119 })
    }

    // Noon UTC is the same day in every zone from -11 to +11 hours.
    function test_dateTimeText_data() {
        return [
            { tag: "German", text: "2026-12-13T12:00:00Z", locale: "de_DE", has: "13.12." },
            { tag: "American", text: "2026-12-13T12:00:00Z", locale: "en_US", has: "12/13/" },
            { tag: "not a date stays", text: "Not set", locale: "en_US", has: "Not set" },
            { tag: "a broken date stays", text: "2026-13-45T99:00", locale: "en_US", has: "2026-13-45T99:00" }
        ]
    }
    function test_dateTimeText(data) {
        var shown = Logic.dateTimeText(data.text, Qt.locale(data.locale), Locale.ShortFormat)
        verify(shown.indexOf(data.has) >= 0, shown)
        if (data.text.indexOf("T12:00") > 0)
            verify(shown.indexOf("T12") < 0, "no ISO text left: " + shown)
    }

    function test_filterChoices() {
        var zones = Logic.timeZoneChoices(["America/New_York", "Europe/Berlin", "America/Argentina/Buenos_Aires", "Asia/Tokyo"])
        compare(Logic.filterChoices(zones, "new york").map(m => m.index), [0])
        compare(Logic.filterChoices(zones, "BERL").map(m => m.text), ["Europe/Berlin"])
        compare(Logic.filterChoices(zones, "america").map(m => m.index), [0, 2])
        compare(Logic.filterChoices(zones, "buenos_aires").map(m => m.index), [2])
        compare(Logic.filterChoices(zones, "").length, 4)
        compare(Logic.filterChoices(zones, "atlantis"), [])
    }
}
