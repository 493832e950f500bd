import QtQuick
import QtQml.Models
import ZORVI 1.0
import "logic.js" as Logic

// The device selector: one entry per row of the device list. It follows list changes and
// hands every change of the selected device to the view model.
Item {
    id: selector

    required property WindowState ui
    readonly property alias entries: rows
    readonly property int count: rows.count

    function hardwareIdAt(row) {
        return Logic.textOf(rows.objectAt(row), "hardwareId")
    }

    function nameAt(row) {
        return Logic.textOf(rows.objectAt(row), "friendlyName")
    }

    function rowOf(hardwareId) {
        for (var i = 0; i < rows.count; ++i)
            if (hardwareIdAt(i) === hardwareId)
                return i
        return -1
    }

    function select(row) {
        ui.selectorIndex = row
        sync()
    }

    // Hands the selected row's device to the view model when it is not the one shown.
    property string requestedId: ""
    function sync() {
        var id = ui.selectorIndex >= 0 ? hardwareIdAt(ui.selectorIndex) : ""
        if (id === requestedId && id === DeviceViewModel.id)
            return
        requestedId = id
        DeviceViewModel.deviceSelected(id, false)
    }

    // After a change of the list the selection stays on the same device when it is still
    // listed; otherwise the index is kept inside the list (first row, last row, or none).
    function listChanged() {
        var n = rows.count
        var kept = requestedId !== "" ? rowOf(requestedId) : -1
        if (n === 0)
            ui.selectorIndex = -1
        else if (kept >= 0)
            ui.selectorIndex = kept
        else if (ui.selectorIndex < 0)
            ui.selectorIndex = 0
        else if (ui.selectorIndex >= n)
            ui.selectorIndex = n - 1
        sync()
    }

    Instantiator {
        id: rows
        model: DeviceListModel
        delegate: QtObject {
            required property var model
            readonly property string hardwareId: model.HardwareId || ""
            readonly property string friendlyName: model.FriendlyName || ""
        }
        onObjectAdded: relist.restart()
        onObjectRemoved: relist.restart()
    }

    // One decision per burst of list changes, after the rows have settled.
    Timer {
        id: relist
        interval: 0
        onTriggered: selector.listChanged()
    }
}
