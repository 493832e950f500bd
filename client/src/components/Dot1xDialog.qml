import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ZORVI 1.0
import "logic.js" as Logic

// 802.1X credentials and root certificate, sent as one change on "Apply". A certificate is
// checked (size, readable, parsable) before it can be sent.
AppDialog {
    id: dialog

    property url certificateUrl
    property string certificateData
    property string certificateInfo
    property string certificateProblem
    readonly property bool canApply: identity.text.length > 0 && certificateProblem === ""

    title: "802.1x Configuration"
    standardButtons: Dialog.Apply | Dialog.Cancel

    CertificateHelper {
        id: certificates
    }

    function chooseCertificate(url) {
        certificateUrl = url
        certificateData = ""
        certificateInfo = ""
        if (!certificates.checkCertificateSize(url)) {
            certificateProblem = "The certificate file is missing, empty or larger than "
                    + Math.round(certificates.maxCertificateSize / 1024) + " KB."
            return
        }
        var data = certificates.readAndEncodeCertificate(url)
        if (data === "") {
            certificateProblem = "The certificate file cannot be read."
            return
        }
        certificateProblem = ""
        certificateData = data
        certificateInfo = certificates.getCertificateInfo(url)
    }

    onOpened: {
        identity.text = Logic.textOf(DeviceViewModel.hidSettings, "network__auth_identity")
        password.text = ""
        certificateUrl = ""
        certificateData = ""
        certificateInfo = ""
        certificateProblem = ""
        var apply = standardButton(Dialog.Apply)
        if (apply)
            apply.enabled = Qt.binding(() => dialog.canApply)
    }
    onApplied: {
        var values = { "network__auth_identity": identity.text }
        if (password.text !== "")
            values["network__auth_password"] = password.text
        if (certificateData !== "")
            values["network__auth_root_cert"] = certificateData
        DeviceViewModel.setHidSettingsValues(values)
        close()
    }

    FileChooser {
        id: fileDialog
        title: "Choose a root certificate"
        host: dialog.parent
        nameFilters: ["Certificates (*.pem *.crt *.cer *.der)", "All files (*)"]
        onChosen: file => dialog.chooseCertificate(file)
    }

    GridLayout {
        width: dialog.availableWidth
        columns: 2
        columnSpacing: Theme.margin

        Label { text: "Status" }
        Label {
            Layout.fillWidth: true
            text: Logic.textOf(DeviceViewModel.hidSettings, "network__auth_status") || "Unknown"
            wrapMode: Text.WordWrap
        }
        Label { text: "Identity" }
        TextField {
            id: identity
            Layout.fillWidth: true
            Accessible.name: "Identity"
        }
        Label { text: "Password" }
        TextField {
            id: password
            Layout.fillWidth: true
            echoMode: TextInput.Password
            placeholderText: "unchanged"
            Accessible.name: "Password"
        }
        Label { text: "Root certificate" }
        ActionButton {
            text: "Choose File…"
            Accessible.name: "Choose root certificate file"
            onClicked: fileDialog.open()
        }
        Label {
            Layout.columnSpan: 2
            Layout.fillWidth: true
            visible: text !== ""
            text: dialog.certificateProblem !== "" ? dialog.certificateProblem : dialog.certificateInfo
            color: dialog.certificateProblem !== "" ? Theme.zorviRed : Theme.textMuted
            wrapMode: Text.WordWrap
            font.pointSize: Theme.fontSmall
        }
    }
}
