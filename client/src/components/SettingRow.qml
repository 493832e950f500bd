import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ZORVI 1.0

// One settings item: its title on the left, its control on the right, 42 high (taller only
// when the text needs it at large font sizes).
RowLayout {
    id: row

    property string title
    default property alias content: holder.data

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
        Layout.preferredWidth: 176
        Layout.preferredHeight: childrenRect.height
        Layout.alignment: Qt.AlignVCenter
    }
}
