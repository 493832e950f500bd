import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ZORVI 1.0
import "logic.js" as Logic

// Version and licences.
AppDialog {
    id: dialog

    signal licenseRequested(string name)

    title: "About"
    standardButtons: Dialog.Close

    ColumnLayout {
        width: dialog.availableWidth
        spacing: Theme.margin

        RowLayout {
            spacing: Theme.margin * 2
            Image {
                source: "qrc:/resources/zorvi.png"
                sourceSize.width: 64
                sourceSize.height: 64
                Accessible.ignored: true
            }
            ColumnLayout {
                Label {
                    text: Logic.textOf(MainApplication.appInfo, "name")
                    font.pointSize: Theme.fontLarge
                    font.bold: true
                }
                Label {
                    objectName: "versionText"
                    text: MainApplication.getFullVersionString()
                    font.pointSize: Theme.fontNormal
                }
                Label {
                    text: "© " + new Date().getFullYear() + " Zorvi"
                    font.pointSize: Theme.fontSmall
                    color: Theme.textMuted
                }
            }
        }

        Label {
            text: "Licenses"
            font.pointSize: Theme.fontMedium
            font.bold: true
        }
        Flow {
            Layout.fillWidth: true
            spacing: Theme.spacing
            Repeater {
                model: MainApplication.licenses
                delegate: ActionButton {
                    required property string modelData
                    text: modelData.replace(/_/g, " ")
                    Accessible.name: "Show license " + text
                    onClicked: dialog.licenseRequested(modelData)
                }
            }
        }
    }
}
