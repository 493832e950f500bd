#pragma once
// The audio half of a bar. This build covers what creation and pairing need (the usage-type
// table and the start-up delay); the settings protocol and the bar's own commands come with
// the bar settings work and answer "not available" until then.

#include "compositedevice.h"

#include <QElapsedTimer>
#include <QJsonObject>

class BarDevice : public CompositeDevice {
    Q_OBJECT
public:
    BarDevice(const QString &id, usb::hid::Controller *hid, int startDelayMs, QObject *parent = nullptr);
    ~BarDevice() override;

    int startDelayMs() const { return m_startDelayMs; }
    QJsonObject hidSettings() const { return m_hidSettings; }

    void get_hidSettings();
    void set_hidSettings(const QJsonObject &settings);
    QJsonObject getHidSettingsObject() const { return m_hidSettings; }
    QString getRawHidSettingsJson() const;

public slots:
    void startFwUpgrade(const QString &path) override;
    void sendFwUpgrade() override;
    bool ucProfileChangeNeedsRestart(int profile) override;
    bool isSupportedDevice() override { return true; }
    QString getFirmwareVersion() const override { return {}; }
    CameraFencing *getCameraFencing() const override;

signals:
    void hidSettingsChanged(QJsonObject hidSettings);

protected:
    QVariantMap get_fwInfo_() override { return {}; }
    int get_ucProfile_() override;
    bool set_ucProfile_(const int &value) override;
    int get_fwAutoUpdate_() override;
    bool set_fwAutoUpdate_(const int &value) override;

private:
    QJsonObject m_hidSettings;
    int m_startDelayMs;
    QElapsedTimer m_age;
};
