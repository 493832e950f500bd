#pragma once
// The built-in device catalog ":/deviceinfo.json" and the naming and typing rules built on it.

#include "zorvimd/common.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

struct DeviceCatalog {
    QStringList supportedVids;
    QStringList supportedPids;          // empty = every PID
    QMap<QString, QString> recoveryPids; // PID -> name
    QMap<QString, QString> displayNames; // "vid:pid" -> name
    QStringList pairingPids;
    QStringList cameraOnlyPids;
    QStringList ignoreUacPids;

    // Parses catalog JSON, logging in "ctrl" as the controller does at start-up. On a fatal
    // condition returns nullopt and puts the fatal message in *fatalMessage.
    static std::optional<DeviceCatalog> parse(const QByteArray &json, QString *fatalMessage);
    // Loads ":/deviceinfo.json"; a fatal condition ends the process with qFatal.
    static DeviceCatalog loadBuiltIn();

    // Name to show for an interface: catalog entry, else the USB product name cleaned up.
    QString displayName(const QString &vid, const QString &pid, const QString &productName) const;
};

// Device type of a logical device from its primary device's PID, its merged details and
// whether it has a second composite device.
zmd::DeviceType deviceTypeFor(const DeviceCatalog &catalog, const QString &primaryPid,
                              const QVariantMap &details, bool hasSecondDevice);
