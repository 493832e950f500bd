import QtQuick
import QtQuick.Controls
import ZORVI 1.0
import "logic.js" as Logic

// A switch on an integer device feature (negative = not available, 1 = on). It writes only
// on a user toggle, and follows the device again once the device answers or gives up.
Switch {
    id: control

    // The device's value; the switch is usable only while it is valid.
    property int value: -1
    // Extra condition for the switch to be usable.
    property bool allowed: true
    signal edited(bool on)

    enabled: allowed && Logic.isValuePropertyValid(value)
    checked: Logic.isBoolPropertyTrue(value)
    font.pointSize: Theme.fontNormal
    // Named by its text, or else by its settings row's title (the label a user sees).
    Accessible.name: text !== "" ? text : Logic.textOf(parent, "title")

    onValueChanged: {
        settle.stop()
        checked = Logic.isBoolPropertyTrue(value)
    }
    onToggled: {
        if (!enabled)
            return
        edited(checked)
        settle.restart()
    }

    // A device that does not answer keeps its old value; show it again.
    Timer {
        id: settle
        interval: 3000
        onTriggered: control.checked = Logic.isBoolPropertyTrue(control.value)
    }
}
