import QtQuick
import QtQuick.Controls
import ZORVI 1.0
import "logic.js" as Logic

// A choice bound to a device value. It shows "Select…" while the value matches no choice,
// sends nothing when the current choice is picked again, and can ask for a confirmation
// before the change is sent (the confirmation calls accept() or reject()).
ComboBox {
    id: combo

    // [{ text, value }]
    property var choices: []
    property var value
    property bool allowed: true
    property bool needsConfirmation: false
    // Optional function(value) -> bool deciding per change whether to confirm first.
    property var confirmationRule: null
    // Whether the change being sent went through the confirmation.
    property bool confirmed: false
    // Text shown for a value outside the choices (e.g. "Custom"); "Select…" by default.
    property string otherText: "Select…"
    property var pendingValue
    signal edited(var value)
    signal confirmationRequested(var requester)

    readonly property int valueIndex: Logic.indexOfValue(choices, value)

    width: parent ? parent.width : implicitWidth
    model: choices
    textRole: "text"
    enabled: allowed && choices.length > 0
    currentIndex: valueIndex
    displayText: currentIndex >= 0 && currentIndex < choices.length ? choices[currentIndex].text : otherText
    font.pointSize: Theme.fontNormal
    // Named by its row's title (the label a user sees), its value as the description.
    Accessible.name: Logic.textOf(parent, "title") || displayText
    Accessible.description: displayText

    onActivated: index => {
        if (!enabled || index === valueIndex) {
            currentIndex = Qt.binding(() => combo.valueIndex)
            return
        }
        pendingValue = choices[index].value
        confirmed = needsConfirmation || (confirmationRule !== null && confirmationRule(pendingValue))
        if (confirmed)
            confirmationRequested(combo)
        else
            accept()
    }

    function accept() {
        if (enabled)
            edited(pendingValue)
        currentIndex = Qt.binding(() => combo.valueIndex)
    }

    function reject() {
        currentIndex = Qt.binding(() => combo.valueIndex)
    }
}
