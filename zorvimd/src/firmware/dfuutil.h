#pragma once
// The dfu-util contract shared by the bar's DFU update and the audio updater: which program
// runs, its listing lines, its progress output and how a transfer is pinned to one device.
//
// On real machines the program is "3rdparty/dfu-util/dfu-util" beside the application, else
// "dfu-util" on the search path. On the virtual USB bus it is the stand-in "zvx-dfu-util"
// (beside the application, else in /usr/libexec/zvx), which reaches the bus named by ZVX_VBUS.

#include <QByteArray>
#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace zmd::fw {

inline constexpr auto kDfuBootloaderVid = "3f5b";
inline constexpr auto kDfuBootloaderPid = "4061";

// One line of "dfu-util -l".
struct DfuListEntry {
    QString vid;
    QString pid;
    QString path;   // dfu-util's port path ("2-3.2"; the port chain on the virtual bus)
    QString alt;    // alternate setting name
    QString serial;

    bool operator==(const DfuListEntry &) const = default;
};

// How a transfer names the one device it may touch: its serial, else its port path.
struct DfuPin {
    QString serial;
    QString path;

    bool isEmpty() const { return serial.isEmpty() && path.isEmpty(); }
    bool matches(const DfuListEntry &e) const
    {
        return !serial.isEmpty() ? e.serial == serial : (!path.isEmpty() && e.path == path);
    }
    // "-S serial" or "-p path".
    QStringList arguments() const;
    QString describe() const;
};

class DfuUtil {
public:
    // The virtual bus in use (empty: real devices). Set by the application when it runs on the
    // bus; ZVX_VBUS is the fallback.
    static void setVirtualBus(const QString &socketPath);
    static QString virtualBus();
    // Tests point this at a program of their choice; empty restores the search.
    static void setProgramOverride(const QString &path);

    // The program to run, empty when none is found.
    static QString program();
    static QProcessEnvironment environment();

    static QList<DfuListEntry> parseListing(const QString &text);
    // Listing entries of the bootloader (3f5b:4061).
    static QList<DfuListEntry> bootloaders(const QList<DfuListEntry> &entries);

    // Complete lines taken off the front of buffer; dfu-util ends progress lines with "\r"
    // alone, so both "\r" and "\n" end a line. Empty lines are dropped.
    static QStringList takeLines(QByteArray &buffer);
    // The first percentage of a text, integer part, clamped to 0..100 (dfu-util counts whole
    // blocks and can pass 100); -1 when there is none.
    static int progressPercent(const QString &text);
};

} // namespace zmd::fw
