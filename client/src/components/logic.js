.pragma library
// Pure rules of the window, kept out of the views so that tests can check them as tables.

// CameraState and CameraError values of the device view model.
var CameraInitializing = 0
var CameraNoDevice = 1
var CameraNoFocus = 2
var CameraActive = 3
var CameraRendering = 4
var CameraAccessDenied = 5
var CameraError = 6
var ErrorGeneric = 0
var ErrorResourceBusy = 1

var audioOnlyBarPids = ["4060"]
var firstGenBarPids = ["4061", "4062", "4063", "4064", "4065", "406d", "406e"]
var secondGenBarPids = ["4074", "4075", "4076", "4077", "4079", "407a"]

// Device properties arrive as signed integers; a negative value is "not available".
function isValuePropertyValid(p) {
    return typeof p === "number" && p >= 0
}

function isBoolPropertyTrue(p) {
    return p === 1
}

// "3f5b:4068-abc_2" -> "4068": the text between the first ":" and the next "-".
function productIdOf(usbDeviceId) {
    var s = String(usbDeviceId || "")
    var colon = s.indexOf(":")
    if (colon < 0)
        return ""
    var rest = s.substring(colon + 1)
    var dash = rest.indexOf("-")
    return (dash < 0 ? rest : rest.substring(0, dash)).toLowerCase()
}

// Text over the video area when there is no picture; the first rule that matches wins.
// s: { deviceSelected, fwUpgradeModeActive, isRecovery, isRestarting, isPairing, isIncomplete,
//      friendlyName, cameraState, usbDeviceId }
function statusText(s) {
    if (!s.deviceSelected)
        return "No device available\n\nConnect your Zorvi device to continue…"
    if (s.fwUpgradeModeActive)
        return "Maintenance in progress\n\nPlease wait…"
    if (s.isRecovery)
        return s.friendlyName + " is in recovery mode\n\nUpdate its firmware to restore it"
    if (s.isRestarting)
        return "Restarting " + s.friendlyName + "…"
    if (s.isPairing)
        return "Starting device…"
    if (s.isIncomplete)
        return s.friendlyName
    switch (s.cameraState) {
    case CameraInitializing:
        return "Connecting to device…"
    case CameraNoFocus:
        return "No preview available\n\nClick this window to continue"
    case CameraActive:
        return "Starting video stream…"
    case CameraAccessDenied:
        return "This application needs\npermission to access the Camera"
    case CameraNoDevice:
        return productIdOf(s.usbDeviceId) === "4060" ? "This device does not support video" : ""
    }
    return ""
}

function errorTitle(cameraError) {
    return cameraError === ErrorResourceBusy ? "Close other apps" : "Something went wrong"
}

function errorDetail(cameraError) {
    return cameraError === ErrorResourceBusy ? "It looks like another app is using the camera."
                                             : "Try restarting your device."
}

var ucProfileNames = ["Generic UC", "Google Meet", "Microsoft Teams", "Zoom"]

function ucProfileText(value) {
    if (value >= 0 && value < ucProfileNames.length)
        return ucProfileNames[value]
    return value === 4 ? "Custom" : "Select…"
}

// "Max Zoom" choices: 2x up to the camera's limit, or up to 5x while the limit is unknown.
function maxZoomChoices(maxMaxZoom) {
    var top = isValuePropertyValid(maxMaxZoom) ? maxMaxZoom : 5
    var list = []
    for (var z = 2; z <= top; ++z)
        list.push({ text: z + "x", value: z })
    return list
}

// "Lens" choices from the lens-options bit mask, with the lens position each one writes.
function lensChoices(lensOptions) {
    var list = []
    if (!isValuePropertyValid(lensOptions))
        return list
    if (lensOptions & 1)
        list.push({ text: "Automatic", value: 0x00 })
    if (lensOptions & 2)
        list.push({ text: "8MP", value: 0x04 })
    if (lensOptions & 4)
        list.push({ text: "50MP", value: 0x05 })
    return list
}

// Index of value in a choice list, -1 when absent (the control then shows "Select…").
function indexOfValue(choices, value) {
    for (var i = 0; i < choices.length; ++i)
        if (choices[i].value === value)
            return i
    return -1
}

function usbStandardText(v) {
    if (v === 0)
        return "USB 3.0"
    if (v === 1 || v === 2)
        return "USB 2.0"
    return "Unknown"
}

// Product id of a bar from its camera path (last four hex digits), else "".
function productIdFromPath(path) {
    var m = String(path || "").match(/([0-9a-fA-F]{4})[^0-9a-fA-F]*$/)
    return m ? m[1].toLowerCase() : ""
}

// "Audio Source" is fixed on the audio-only bar and on the first-generation video bar.
function audioSourceLocked(uvcPath, name) {
    var pid = productIdFromPath(uvcPath)
    if (pid !== "")
        return audioOnlyBarPids.indexOf(pid) >= 0 || firstGenBarPids.indexOf(pid) >= 0
    var n = String(name || "").toLowerCase()
    return n.indexOf("sonra t1") >= 0 || n.indexOf("sonra t2") >= 0
}

function isBarProductId(pid) {
    return audioOnlyBarPids.indexOf(pid) >= 0 || firstGenBarPids.indexOf(pid) >= 0
            || secondGenBarPids.indexOf(pid) >= 0
}

// Dotted-quad IPv4 address, each part 0..255 without leading zeros. Returns "" when valid,
// else the reason shown beside the field.
function ipv4Problem(text) {
    var s = String(text)
    if (s.length === 0)
        return "Enter an address such as 192.168.1.10"
    var parts = s.split(".")
    if (parts.length !== 4)
        return "An address has four numbers separated by dots"
    for (var i = 0; i < 4; ++i) {
        if (!/^(0|[1-9][0-9]{0,2})$/.test(parts[i]))
            return "Each part must be a number from 0 to 255"
        if (parseInt(parts[i], 10) > 255)
            return "Each part must be a number from 0 to 255"
    }
    return ""
}

function timeZoneText(id) {
    return String(id || "").replace(/_/g, " ")
}

// Fence label: centimetres, or a percentage of the slider's maximum.
function fenceLabel(value, maximum, percent) {
    if (percent)
        return Math.round(value * 100 / maximum) + "%"
    return Math.round(value) + "cm"
}

// Pan/tilt/zoom one range step in a direction, kept inside the range; NaN when not movable.
function stepWithin(value, min, max, step, direction) {
    if (!(step > 0) || !(max > min))
        return NaN
    var v = value + direction * step
    return Math.max(min, Math.min(max, v))
}

function timeZoneChoices(ids) {
    var list = []
    for (var i = 0; i < ids.length; ++i)
        list.push({ text: timeZoneText(ids[i]), value: ids[i] })
    return list
}

// A member of a map handed over from C++, as text ("" when absent).
function textOf(map, key) {
    var v = map ? map[key] : undefined
    return v === undefined || v === null ? "" : String(v)
}

function keysOf(map) {
    return map && map.keys ? map.keys() : []
}

// The fencing object names both a property and a method "supportsFeature"; either may answer.
function supportsFencing(fencing) {
    if (fencing === null || fencing === undefined)
        return false
    var s = fencing.supportsFeature
    return typeof s === "function" ? s.call(fencing) === true : s === true
}

// File-chooser filters for a firmware file: cameras take a bare image or a bundle, bars only
// a bundle. kind: "camera", "bar" or "audio".
// What a device takes: a camera its image, a bar (and a bar in its bootloader) a bundle.
function firmwareNameFilters(kind) {
    if (kind === "camera")
        return ["Camera firmware (*.bin)", "All files (*)"]
    return ["Firmware bundles (*.pfa)", "All files (*)"]
}

// The device list's text for a bar left in its DFU bootloader (a map of bootloaderList).
function bootloaderEntryText(bootloader) {
    var serial = bootloader && bootloader.serial ? bootloader.serial : ""
    return "Sonra bar in its bootloader" + (serial !== "" ? " (" + serial + ")" : "") + " – Recover firmware…"
}

// Why the presets and pan, tilt and zoom cannot be used now, "" when they can. ui: WindowState.
function cameraControlsReason(ui) {
    if (!ui.isDeviceSelected)
        return "No device selected"
    if (!ui.hasCap("uvc"))
        return "This device has no camera"
    if (!ui.mainUIEnabled)
        return "Wait until the device is ready"
    if (!ui.hasCap("hid"))
        return "The camera's controls are not available"
    if (isBoolPropertyTrue(ui.autoFraming))
        return "Turn Autoframe off to move the camera"
    if (ui.controlsLocked)
        return "Turn Tiling off to move the camera"
    return ""
}

// The firmware row: a bar names its audio and camera halves ("Audio 1.9.2 · Camera 1.3.0").
function firmwareRowText(isBar, main, second) {
    if (!isBar)
        return second !== "" ? main + " · " + second : main
    var parts = []
    if (main !== "")
        parts.push("Audio " + main)
    if (second !== "")
        parts.push("Camera " + second)
    return parts.join(" · ")
}

// A USB device's details as labelled lines, in reading order; empty values are left out.
// details: the diagnostics map of one device; paired: its other half's location ("" = none).
var usbDetailLabels = [
    ["productName", "Product"], ["manufacturer", "Manufacturer"], ["vendorId", "Vendor ID"],
    ["productId", "Product ID"], ["serialNumber", "Serial number"], ["bcdDevice", "Device release"],
    ["deviceClass", "Device class"], ["speed", "Speed"], ["maxPower", "Maximum power"],
    ["locationId", "Location"], ["portNumber", "Port"], ["parentHubId", "Parent hub"],
    ["instancePath", "System path"], ["registryEntryId", "Registry entry"], ["deviceId", "Device ID"]
]

function usbDetailLines(details, paired) {
    var lines = []
    if (!details)
        return lines
    function present(v) {
        return v !== undefined && v !== null && String(v).trim() !== ""
    }
    for (var i = 0; i < usbDetailLabels.length; ++i) {
        var key = usbDetailLabels[i][0]
        var v = details[key]
        if (!present(v))
            continue
        if (key === "maxPower" || key === "portNumber") {
            if (!(Number(v) > 0))
                continue
            if (key === "maxPower")
                v = v + " mA"
        }
        if (key === "deviceClass" && present(details.deviceClassCode) && String(details.deviceClassCode) !== String(v))
            v = v + " (" + details.deviceClassCode + ")"
        lines.push(usbDetailLabels[i][1] + ": " + v)
    }
    var interfaces = details.interfaceDetails || []
    if (interfaces.length > 0) {
        lines.push("Interfaces:")
        for (var j = 0; j < interfaces.length; ++j) {
            var itf = interfaces[j] || {}
            var parts = [itf.type, itf.name, itf.path].filter(present)
            lines.push("  " + parts.join(" · "))
        }
    } else if ((details.interfaces || []).length > 0) {
        lines.push("Interfaces: " + details.interfaces.map(t => t.type).filter(present).join(", "))
    }
    if (details.isHub === true)
        lines.push("Hub: yes")
    if (details.isZorviDevice === true)
        lines.push("Paired device: " + (present(paired) ? paired : "none"))
    return lines
}

// A camera control's value and reported range from the UVC settings map (zeros when absent).
function uvcRange(uvc, key) {
    if (!uvc)
        return { value: 0, min: 0, max: 0, step: 0 }
    return {
        value: Number(uvc[key] || 0),
        min: Number(uvc[key + "_range__min"] || 0),
        max: Number(uvc[key + "_range__max"] || 0),
        step: Number(uvc[key + "_range__step"] || 0)
    }
}

// Whole steps in a gesture that accumulates (wheel angle, drag distance), and what is left.
function wholeSteps(total, perStep) {
    var steps = total >= 0 ? Math.floor(total / perStep) : -Math.floor(-total / perStep)
    return { steps: steps, rest: total - steps * perStep }
}

// Contrast ratio of two opaque colours (objects with r, g, b from 0 to 1), from 1 to 21.
function contrastRatio(a, b) {
    function luminance(c) {
        function channel(v) {
            return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4)
        }
        return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b)
    }
    var la = luminance(a)
    var lb = luminance(b)
    return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05)
}

// A device's ISO date and time in the user's locale and time zone; other text unchanged.
function dateTimeText(text, locale, format) {
    var s = String(text === undefined || text === null ? "" : text).trim()
    if (!/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/.test(s))
        return s
    var d = new Date(s)
    return isNaN(d.getTime()) ? s : d.toLocaleString(locale, format)
}

// The choices whose text holds every word typed, in their order, with their index in choices.
function filterChoices(choices, typed) {
    var words = String(typed || "").toLowerCase().replace(/[_/]/g, " ").split(/\s+/).filter(w => w !== "")
    var out = []
    for (var i = 0; i < choices.length; ++i) {
        var t = String(choices[i].text).toLowerCase().replace(/[_/]/g, " ")
        if (words.every(w => t.indexOf(w) >= 0))
            out.push({ text: choices[i].text, index: i })
    }
    return out
}

// The devices of the USB tree model (bus, devices, their interfaces) in order, with each one's
// row in the tree as shown: [{ id, row }]. isExpanded(row) says whether a row shows its children.
function usbDeviceRows(model, deviceIdRole, isExpanded) {
    var found = []
    var bus = model.index(0, 0)
    var row = 1
    var n = bus.valid ? model.rowCount(bus) : 0
    for (var i = 0; i < n; ++i) {
        var device = model.index(i, 0, bus)
        found.push({ id: String(model.data(device, deviceIdRole)), row: row })
        row += 1 + (isExpanded(row) ? model.rowCount(device) : 0)
    }
    return found
}
