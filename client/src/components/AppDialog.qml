import QtQuick
import QtQuick.Controls
import ZORVI 1.0

// Base of the window's dialogs: modal, centred, closed by Escape, keyboard focus inside.
Dialog {
    id: dialog

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    width: Math.min(520, parent ? parent.width - 2 * Theme.margin : 520)
    font.pointSize: Theme.fontNormal

    // Standard buttons that Enter and Return press as well as Space.
    footer: DialogButtonBox {
        visible: count > 0
        delegate: ActionButton {
            flat: true
        }
    }
}
