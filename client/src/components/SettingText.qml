import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ZORVI 1.0
import "logic.js" as Logic

// A text setting sent once when the edit is committed (Enter or leaving the field), never per
// keystroke. An address field refuses what is not an IPv4 address and says why.
ColumnLayout {
    id: field

    property string value
    property bool allowed: true
    property bool ipv4: false
    property bool secret: false
    property string name
    readonly property string problem: ipv4 ? Logic.ipv4Problem(input.text) : ""
    readonly property alias input: input
    signal edited(string value)

    width: parent ? parent.width : implicitWidth
    spacing: 0

    function commit() {
        if (!input.enabled || input.text === value || problem !== "")
            return
        edited(input.text)
    }

    onValueChanged: if (!input.activeFocus) input.text = value

    TextField {
        id: input
        Layout.fillWidth: true
        enabled: field.allowed
        text: field.value
        echoMode: field.secret ? TextInput.Password : TextInput.Normal
        font.pointSize: Theme.fontNormal
        selectByMouse: true
        Accessible.name: field.name
        Accessible.description: field.problem
        onEditingFinished: field.commit()
        Keys.onEscapePressed: event => {
            if (text !== field.value) {
                text = field.value
                event.accepted = true
            } else {
                event.accepted = false
            }
        }
        onActiveFocusChanged: if (!activeFocus && field.problem !== "") text = field.value
    }
    Label {
        objectName: "problem"
        Layout.fillWidth: true
        visible: field.problem !== "" && input.activeFocus
        text: field.problem
        color: Theme.zorviRed
        font.pointSize: Theme.fontSmall
        wrapMode: Text.WordWrap
    }
}
