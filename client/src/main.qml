import QtQuick
import QtQuick.Window

Window {
    id: root
    width: 1024
    height: 680
    visible: true
    title: Qt.application.name
}
