import QtQuick
import QtQuick.Controls

// A push button that Enter and Return press as well as Space.
Button {
    id: button

    Keys.onReturnPressed: event => press(event)
    Keys.onEnterPressed: event => press(event)

    function press(event) {
        if (enabled)
            clicked()
        event.accepted = true
    }
}
