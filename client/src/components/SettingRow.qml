import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ZORVI 1.0

// One settings item: its title on the left, its control on the right, 42 high (taller only
// when the text needs it at large font sizes). A row whose control cannot be used now says
// why in one line below it.
ColumnLayout {
    id: row

    property string title
    // Why the control is disabled ("" while it is usable or the reason is the whole panel's).
    property string reason
    default property alias content: holder.data

    Layout.fillWidth: true
    spacing: 0

    RowLayout {
        Layout.fillWidth: true
        Layout.minimumHeight: Theme.settingsItemHeight
        spacing: Theme.spacing

        Label {
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            text: row.title
            font.pointSize: Theme.fontNormal
            color: row.enabled ? Theme.text : Theme.textMuted
            wrapMode: Text.WordWrap
        }
        Item {
            id: holder
            // The row for the controls' names (they take the title a user reads).
            readonly property string title: row.title
            Layout.preferredWidth: 176
            Layout.preferredHeight: childrenRect.height
            Layout.alignment: Qt.AlignVCenter
        }
    }
    Label {
        objectName: "disabledReason"
        Layout.fillWidth: true
        Layout.bottomMargin: Theme.spacing
        visible: row.reason !== ""
        text: row.reason
        font.pointSize: Theme.fontSmall
        color: Theme.textMuted
        elide: Text.ElideRight
    }
}
