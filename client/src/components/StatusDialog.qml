import QtQuick
import QtQuick.Controls
import ZORVI 1.0

// A message with a title and an OK button.
AppDialog {
    id: dialog

    property string message

    standardButtons: Dialog.Ok

    Label {
        width: dialog.availableWidth
        text: dialog.message
        wrapMode: Text.WordWrap
    }
}
