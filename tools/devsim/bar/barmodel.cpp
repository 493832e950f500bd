/*
 * Simulates a USB bar device that has HID nodes and an audio node, answering host writes the way
 * the device would. create validates a JSON configuration entry, fills in device identity defaults
 * and builds a factory settings document, which becomes the live settings. hidWrite maps each
 * report ID to one of three pages and dispatches it to onCommand, onProfile or onJson. Every
 * answer is posted through the queued send. JSON requests are answered either in one frame or,
 * under schema 1.1.0, as numbered packets that the host acknowledges one by one. Armed faults, the
 * boot window and restart requests change how replies go out, and the counters record what
 * happened for state().
 */
#include "barmodel.h"

#include <QDateTime>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QMetaMethod>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>

#include <climits>
#include <cmath>

// All debug, info and warning output of the simulated bar goes to this category, so it can be
// switched on or off as one group.
Q_LOGGING_CATEGORY(lcDevsimBar, "devsim.bar")

using barsim::Packet;

namespace {

// The two JSON schema versions the bar can speak; requests naming any other version are NACKed.
const QString kV100 = QStringLiteral("1.0.0");
const QString kV110 = QStringLiteral("1.1.0");

// Converts a Latin-1 C string to a QString; it is used for every JSON key and fixed string below.
QString key(const char *text) { return QString::fromLatin1(text); }

// One row per supported model: its entry name, USB product ID, product string, SKU, serial prefix,
// default firmware, machine type and whether it is a T3-class bar.
struct ModelInfo {
    const char *name;
    const char *pid;
    const char *product;
    const char *sku;
    const char *serialPrefix;
    const char *fw;
    int mach;
    // The t3 flag gates the an_in_m audio member, the audio_advanced section and the default of
    // dot1x.
    bool t3;
};

// create looks up the entry's "model" string in this table by name; a name not found here fails
// creation.
const ModelInfo kModels[] = {
    {"sonra-t1", "4060", "Zorvi Sonra T1", "T1-A100", "ST1A", "1.6.4", 1, false},
    {"sonra-t2-audio", "4062", "Zorvi Sonra T2 Audio", "T2-V200", "ST2A", "1.9.2", 2, false},
    {"sonra-t3-audio", "4074", "Zorvi Sonra T3 Audio", "T3-V300", "ST3A", "1.9.2", 3, true},
};

// Members of the schema resource and their JSON types.
enum class Kind { Str, Bool, Int, Num, Mic };
// Only members listed in kSchema are type-checked on SET; members it does not name, such as eng_fw
// or audio.als_m, are merged with whatever type the host sends.
struct Member {
    const char *section;  // "device.info" style path of the containing object
    const char *name;
    Kind kind;
};

// Mic members must be an array of exactly 27 numbers, which is nine points of x, y and z, matching
// the default layout.
const Member kSchema[] = {
    {"device.info", "sku", Kind::Str},  {"device.info", "ser", Kind::Str},
    {"device.info", "fw", Kind::Str},   {"device.info", "sha", Kind::Str},
    {"device.info", "hw", Kind::Str},   {"device.info", "bom", Kind::Str},
    {"device.info", "dc", Kind::Str},   {"device.info", "zada", Kind::Str},
    {"device.info", "mach", Kind::Int},
    {"device.settings", "rbt", Kind::Bool},        {"device.settings", "fact_rst", Kind::Bool},
    {"device.settings", "update", Kind::Bool},     {"device.settings", "win_update", Kind::Bool},
    {"device.settings", "debug", Kind::Bool},      {"device.settings", "wu", Kind::Bool},
    {"device.settings", "uc", Kind::Int},
    {"network", "enabled", Kind::Bool}, {"network", "carrier", Kind::Bool},
    {"network", "dhcp", Kind::Bool},    {"network", "dns", Kind::Bool},
    {"network", "ssh", Kind::Bool},     {"network", "telnet", Kind::Bool},
    {"network", "mac", Kind::Str},      {"network", "hostname", Kind::Str},
    {"network", "speed", Kind::Str},    {"network", "ip", Kind::Str},
    {"network", "nm", Kind::Str},       {"network", "gw", Kind::Str},
    {"network", "pri_dns", Kind::Str},  {"network", "sec_dns", Kind::Str},
    {"control", "enabled", Kind::Bool}, {"control", "password", Kind::Str},
    {"audio", "an_in_r", Kind::Int},    {"audio", "an_in_g", Kind::Num},
    {"time", "ntp", Kind::Bool},        {"time", "dhcp", Kind::Bool},
    {"time", "svr", Kind::Str},         {"time", "dt", Kind::Str},
    {"time", "tz", Kind::Str},
    {"sensor", "pir", Kind::Bool},      {"sensor", "amb", Kind::Int},
    {"mic", "mic", Kind::Mic},
};

// Members the host may send but the bar owns (identity, link state, clock).
const char *const kReadOnly[][2] = {
    {"network", "mac"}, {"network", "carrier"}, {"network", "speed"}, {"network", "auth_status"},
    {"time", "dt"},     {"time", "synced"},
};

// 802.1X members, which came with schema 1.1.0.
const char *const kDot1xMembers[] = {"auth_mode", "auth_status", "auth_identity", "auth_password",
                                     "auth_root_cert"};

// Accepts only finite JSON numbers with no fractional part: 3.0 passes, while 3.5, NaN, infinity
// and the string "3" fail.
bool isIntegral(const QJsonValue &v)
{
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    return std::isfinite(d) && d == std::trunc(d);
}

// Reports whether a JSON value has the type a schema member demands; Num accepts any number,
// integral or not.
bool hasKind(const QJsonValue &v, Kind kind)
{
    switch (kind) {
    case Kind::Str: return v.isString();
    case Kind::Bool: return v.isBool();
    case Kind::Int: return isIntegral(v);
    case Kind::Num: return v.isDouble();
    case Kind::Mic: {
        // The array is refused at once when its size is not 27, before any element is looked at.
        if (!v.isArray() || v.toArray().size() != 27)
            return false;
        for (const QJsonValue &e : v.toArray()) {
            if (!e.isDouble())
                return false;
        }
        return true;
    }
    }
    // Reached only for a Kind value outside the enum.
    return false;
}

// Deep-merges over into base. Nested objects are merged key by key, while any other value, arrays
// included, replaces the old one whole; for example {"a":{"x":1,"y":2}} merged with {"a":{"y":5}}
// gives {"a":{"x":1,"y":5}}.
QJsonObject mergeObjects(QJsonObject base, const QJsonObject &over)
{
    for (auto it = over.begin(); it != over.end(); ++it) {
        const QJsonValue old = base.value(it.key());
        if (old.isObject() && it.value().isObject())
            base.insert(it.key(), mergeObjects(old.toObject(), it.value().toObject()));
        else
            base.insert(it.key(), it.value());
    }
    return base;
}

// Object at a dotted path ("device.info"); empty when absent.
QJsonObject objectAt(const QJsonObject &root, const QString &path)
{
    // Each path step reads a member as an object, so a missing or non-object step yields an empty
    // object for the rest of the walk instead of failing.
    QJsonObject o = root;
    for (const QString &part : path.split(QLatin1Char('.'))) {
        o = o.value(part).toObject();
    }
    return o;
}

// Rebuilds root with value placed at the given path. Missing or non-object steps along the path
// become fresh objects, and sibling members stay as they were.
QJsonObject withObjectAt(QJsonObject root, const QStringList &path, const QJsonObject &value)
{
    if (path.isEmpty())
        return value;
    const QString head = path.first();
    root.insert(head, withObjectAt(root.value(head).toObject(), path.mid(1), value));
    return root;
}

// Builds the factory settings document for a model. Identity fields come from the model row,
// serial, firmware and sha, and the mac is derived from the serial, so the same serial always
// gives the same address.
QJsonObject defaultSettings(const ModelInfo &info, const QString &serial, const QString &fw,
                            const QString &sha, int uc, int wu, bool dot1x)
{
    // Only the low three bytes of the serial's CRC-32 are used; for example, a hash of 0x12345678
    // gives a mac ending in 34:56:78.
    const quint32 h = barsim::crc32(serial.toUtf8());
    const QString mac = QStringLiteral("00:1b:8f:%1:%2:%3")
                            .arg((h >> 16) & 0xFF, 2, 16, QLatin1Char('0'))
                            .arg((h >> 8) & 0xFF, 2, 16, QLatin1Char('0'))
                            .arg(h & 0xFF, 2, 16, QLatin1Char('0'));
    // The family is the first two SKU characters, lowercased; for example, "T1-A100" gives "t1",
    // which is used in the hostname together with the lowercased serial.
    const QString family = QString::fromLatin1(info.sku).left(2).toLower();

    QJsonObject deviceInfo{{key("sku"), key(info.sku)}, {key("ser"), serial},
                           {key("fw"), fw},             {key("sha"), sha},
                           {key("hw"), key("2.1")},     {key("bom"), key("B03")},
                           {key("dc"), key("2541")},    {key("zada"), key("4.2.0")},
                           {key("mach"), info.mach},    {key("eng_fw"), fw + key("-b0417")}};
    QJsonObject deviceSettings{{key("rbt"), false},    {key("fact_rst"), false},
                               {key("update"), false}, {key("win_update"), false},
                               {key("debug"), false},  {key("wu"), wu != 0},
                               {key("uc"), uc}};
    QJsonObject network{{key("enabled"), true},
                        {key("carrier"), true},
                        {key("dhcp"), true},
                        {key("dns"), true},
                        {key("ssh"), false},
                        {key("telnet"), false},
                        {key("mac"), mac},
                        {key("hostname"), QStringLiteral("sonra-%1-%2").arg(family, serial.toLower())},
                        {key("speed"), key("1000Mb/s")},
                        {key("ip"), key("192.168.10.57")},
                        {key("nm"), key("255.255.255.0")},
                        {key("gw"), key("192.168.10.1")},
                        {key("pri_dns"), key("192.168.10.1")},
                        {key("sec_dns"), key("-.-.-.-")}};
    // 802.1X members exist only when dot1x is on; settingsView and applySettings strip them again
    // for 1.0.0 readers and for bars without dot1x.
    if (dot1x) {
        network.insert(key("auth_mode"), key("none"));
        network.insert(key("auth_status"), key("Disabled"));
        network.insert(key("auth_identity"), QString());
        network.insert(key("auth_password"), QString());
        network.insert(key("auth_root_cert"), QString());
    }
    QJsonObject control{{key("enabled"), false}, {key("username"), key("admin")},
                        {key("password"), QString()}};
    QJsonObject audio{{key("an_in_r"), 0}, {key("an_in_g"), 1.5}, {key("als_m"), 0}};
    // T3-class bars carry one more audio member, an_in_m.
    if (info.t3)
        audio.insert(key("an_in_m"), 0);
    QJsonObject time{{key("ntp"), true},
                     {key("dhcp"), false},
                     {key("svr"), key("pool.ntp.org")},
                     {key("dt"), QString()},
                     {key("tz"), key("Europe/Berlin")},
                     {key("synced"), true}};
    QJsonObject sensor{{key("pir"), true}, {key("amb"), 212}};
    // Nine microphones, x/y/z in millimetres around the array centre.
    const int layout[27] = {0,   0,   0, 40,  0,  0, 28, 28, 0, 0,  40,  0, -28, 28,
                            0, -40,   0, 0, -28, -28, 0, 0, -40, 0, 28, -28, 0};
    QJsonArray mic;
    for (int v : layout)
        mic.append(v);

    QJsonObject doc{{key("device"), QJsonObject{{key("info"), deviceInfo},
                                                 {key("settings"), deviceSettings}}},
                    {key("network"), network},
                    {key("control"), control},
                    {key("audio"), audio},
                    {key("time"), time},
                    {key("sensor"), sensor},
                    {key("mic"), QJsonObject{{key("mic"), mic}}}};
    // Enhanced audio processing came with firmware 1.9.0 of the T3.
    static const QRegularExpression re(QStringLiteral("^(\\d+)\\.(\\d+)\\.(\\d+)$"));
    const auto m = re.match(fw);
    // If fw does not match, both captures are empty and read as 0, so no advanced section is
    // added; create has already validated fw, though.
    const int major = m.captured(1).toInt(), minor = m.captured(2).toInt();
    // For example, "1.9.2" gives major 1 and minor 9 and qualifies, "2.0.0" qualifies, and "1.8.5"
    // does not; non-T3 models never get the section.
    if (info.t3 && (major > 1 || (major == 1 && minor >= 9))) {
        doc.insert(key("audio_advanced"), QJsonObject{{key("enabled"), false},
                                                      {key("nlpLevel"), 1},
                                                      {key("nrdMode"), 1},
                                                      {key("deverbStrength"), 1}});
    }
    return doc;
}

// Report ID and one value byte (QByteArray{a, b} would mean size a filled with b).
QByteArray twoBytes(int id, int value)
{
    QByteArray r;
    r.append(char(id));
    r.append(char(value));
    return r;
}

// Formats the low byte of v as two lowercase hex digits, for example 5 as "05", for the error
// texts of hidWrite.
QString hex2(int v) { return QStringLiteral("%1").arg(v & 0xFF, 2, 16, QLatin1Char('0')); }

} // namespace

// The elapsed timer starts here; inBootWindow measures all of its time from this clock.
BarModel::BarModel(QObject *parent) : DeviceModel(parent)
{
    m_clock.start();
}

// Validates the entry step by step and returns nullptr with a reason at the first bad field, so a
// bar is built only from a fully accepted entry. When error is null, the reason is simply dropped.
BarModel *BarModel::create(const QJsonObject &entry, QObject *parent, QString *error)
{
    auto fail = [error](const QString &reason) -> BarModel * {
        if (error)
            *error = reason;
        return nullptr;
    };
    const QString model = entry.value(key("model")).toString();
    const ModelInfo *info = nullptr;
    // The scan runs over the whole table, so if two rows shared a name, the last one would win.
    for (const ModelInfo &m : kModels) {
        if (model == QLatin1String(m.name))
            info = &m;
    }
    if (!info)
        return fail(QStringLiteral("unknown bar model \"%1\"").arg(model));

    // Both schemas are offered by default. A given "schemas" list replaces this default, keeps its
    // order and drops duplicates. The last entry is the version replyType uses when a request
    // carries no string "ver".
    QStringList schemas{kV100, kV110};
    if (entry.contains(key("schemas"))) {
        schemas.clear();
        for (const QJsonValue &v : entry.value(key("schemas")).toArray()) {
            // A non-string entry reads as an empty string, so it fails here as an unknown schema.
            if (v.toString() != kV100 && v.toString() != kV110)
                return fail(QStringLiteral("unknown schema %1").arg(v.toString()));
            if (!schemas.contains(v.toString()))
                schemas.append(v.toString());
        }
        if (schemas.isEmpty())
            return fail(QStringLiteral("\"schemas\" must name 1.0.0 and/or 1.1.0"));
    }

    // toString with a default also falls back to the model's firmware when fw_version is present
    // but not a string.
    const QString fw = entry.value(key("fw_version")).toString(key(info->fw));
    static const QRegularExpression fwRe(QStringLiteral("^(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})$"));
    const auto fwMatch = fwRe.match(fw);
    // The pattern allows up to three digits per part, so values above 255 are refused separately;
    // for example, "1.256.0" fails, because each part is later sent as one byte by GET_FW_VERSION.
    if (!fwMatch.hasMatch() || fwMatch.captured(1).toInt() > 255
        || fwMatch.captured(2).toInt() > 255 || fwMatch.captured(3).toInt() > 255)
        return fail(QStringLiteral("bad fw_version \"%1\"").arg(fw));

    // The sha is lowercased before checking, so uppercase hex is accepted; it must be exactly 8
    // hex digits, because GET_GIT_SHA sends it as 4 raw bytes.
    const QString sha = entry.value(key("git_sha")).toString(key("3fa91c07")).toLower();
    static const QRegularExpression shaRe(QStringLiteral("^[0-9a-f]{8}$"));
    if (!shaRe.match(sha).hasMatch())
        return fail(QStringLiteral("bad git_sha \"%1\"").arg(sha));

    const QString layout = entry.value(key("hid_layout")).toString(key("split"));
    if (layout != QLatin1String("split") && layout != QLatin1String("single"))
        return fail(QStringLiteral("bad hid_layout \"%1\"").arg(layout));

    // uc_profile must be 0 to 3 and auto_update 0 or 1; a non-integer value falls back to the
    // toInt default before this range check.
    const int uc = entry.value(key("uc_profile")).toInt(0);
    const int wu = entry.value(key("auto_update")).toInt(1);
    if (uc < 0 || uc > 3 || (wu != 0 && wu != 1))
        return fail(QStringLiteral("bad uc_profile or auto_update"));
    if (entry.contains(key("settings")) && !entry.value(key("settings")).isObject())
        return fail(QStringLiteral("\"settings\" must be an object"));

    // The bar is allocated before update_version is checked, so that failure path has to delete
    // it.
    auto *bar = new BarModel(parent);
    bar->m_model = model;
    bar->m_schemas = schemas;
    bar->m_fwVersion = fw;
    bar->m_updateVersion = entry.value(key("update_version")).toString();
    if (!bar->m_updateVersion.isEmpty() && !fwRe.match(bar->m_updateVersion).hasMatch()) {
        delete bar;
        return fail(QStringLiteral("bad update_version \"%1\"").arg(entry.value(key("update_version")).toString()));
    }
    bar->m_gitSha = sha;
    bar->m_singleNode = layout == QLatin1String("single");
    // Negative times are clamped to 0 before scaling; a boot window of 0 turns off the 1.1.0 boot
    // NACKs, because inBootWindow requires m_bootNackMs above 0.
    bar->m_bootNackMs = barsim::scaledMs(qMax(0, entry.value(key("boot_nack_ms")).toInt(15000)));
    bar->m_restartMs = barsim::scaledMs(qMax(0, entry.value(key("restart_ms")).toInt(6000)));
    // Unless the entry says otherwise, 802.1X is on only for T3-class models that also offer
    // schema 1.1.0.
    bar->m_dot1x = entry.value(key("dot1x")).toBool(info->t3 && schemas.contains(kV110));

    const char *const deviceKeys[] = {"id",         "vid", "pid",           "product", "serial",
                                      "controller", "port_chain", "hub", "companion_hub", "speed"};
    // Only these identity keys are copied from the entry; hub and companion_hub have no defaults
    // below and stay absent when not given.
    for (const char *k : deviceKeys) {
        if (entry.contains(key(k)))
            bar->m_device.insert(key(k), entry.value(key(k)));
    }
    auto setDefault = [bar](const char *k, const QJsonValue &v) {
        if (!bar->m_device.contains(key(k)))
            bar->m_device.insert(key(k), v);
    };
    setDefault("id", QString::fromLatin1(info->name));
    setDefault("vid", key("3f5b"));
    setDefault("pid", key(info->pid));
    setDefault("product", key(info->product));
    setDefault("serial", key(info->serialPrefix) + key("00017"));
    setDefault("controller", key("pci-0000:00:14.0"));
    setDefault("port_chain", key("3"));
    setDefault("speed", 480);

    // The serial is read after the defaults are applied, so the mac and hostname derive from the
    // serial actually in use; with no serial given, that is the model prefix followed by "00017".
    const QString serial = bar->m_device.value(key("serial")).toString();
    bar->m_ucProfile = uc;
    bar->m_autoUpdate = wu;
    // Entry settings are deep-merged over the defaults. The result is kept as m_factory, which a
    // factory reset in runPendingActions restores, and it also starts out as the live settings.
    bar->m_factory = mergeObjects(defaultSettings(*info, serial, fw, sha, uc, wu, bar->m_dot1x),
                                  entry.value(key("settings")).toObject());
    bar->m_settings = bar->m_factory;
    qCDebug(lcDevsimBar) << "bar" << bar->m_device.value(key("id")).toString() << model
                         << "schemas" << schemas << "fw" << fw;
    return bar;
}

// Factory-style wrapper that logs the reason for a refused entry and returns nullptr in that case.
DeviceModel *createBarModel(const QJsonObject &entry, QObject *parent)
{
    QString error;
    BarModel *bar = BarModel::create(entry, parent, &error);
    if (!bar)
        qCWarning(lcDevsimBar) << "cannot create bar:" << error;
    return bar;
}

// Returns the device identity plus its interfaces: one HID node carrying all three pages in the
// single layout, or three nodes, one per page, in the split layout, followed by one audio node.
QJsonObject BarModel::describe() const
{
    QJsonObject d = m_device;
    QJsonArray interfaces;
    auto hid = [](const char *node, std::initializer_list<int> pages) {
        QJsonArray usagePages;
        for (int p : pages)
            usagePages.append(p);
        return QJsonObject{{key("node"), key(node)}, {key("kind"), key("hid")},
                           {key("usage_pages"), usagePages}};
    };
    if (m_singleNode) {
        interfaces.append(hid("hid0", {PageCommand, PageProfile, PageJson}));
    } else {
        interfaces.append(hid("hid0", {PageCommand}));
        interfaces.append(hid("hid1", {PageProfile}));
        interfaces.append(hid("hid2", {PageJson}));
    }
    QString name = m_device.value(key("product")).toString();
    // The audio interface name is the product string with its fixed leading word and space
    // removed.
    name.remove(QStringLiteral("Zorvi "));
    interfaces.append(QJsonObject{{key("node"), key("audio0")}, {key("kind"), key("uac")},
                                  {key("name"), name}});
    d.insert(key("interfaces"), interfaces);
    return d;
}

// The node a page lives on follows the same single or split layout that describe reports, so
// hidWrite's node check agrees with the advertised usage pages.
QString BarModel::nodeFor(Page page) const
{
    if (m_singleNode)
        return key("hid0");
    switch (page) {
    case PageCommand: return key("hid0");
    case PageProfile: return key("hid1");
    case PageJson: return key("hid2");
    }
    // Reached only for a Page value outside the enum.
    return {};
}

bool BarModel::nodeCarries(const QString &node, Page page) const
{
    return node == nodeFor(page);
}

// Every answer goes through here, so reply order equals the order of send calls.
void BarModel::send(Page page, const QByteArray &report)
{
    const QString node = nodeFor(page);
    // Queued: an answer must never overtake the reply to the host's write.
    QMetaObject::invokeMethod(
        this, [this, node, report] { emit hidInput(node, report); }, Qt::QueuedConnection);
}

// The whole reset is posted, not run now. Because send also posts, any reply sent before this call
// is emitted before the transfers are dropped and the restart signal fires.
void BarModel::restartLater(int delayMs)
{
    QMetaObject::invokeMethod(
        this,
        [this, delayMs] {
            m_get = {};
            m_set = {};
            m_setDone = false;
            // The boot window starts after the delay: elapsed minus m_bootAt stays negative until
            // then. For example, with delayMs 6000 and a 15000 ms window, 1.1.0 requests are
            // NACKed for about 21000 ms.
            m_bootAt = m_clock.elapsed() + delayMs;
            ++m_counters[key("restarts")];
            qCDebug(lcDevsimBar) << m_device.value(key("id")).toString() << "restarts for"
                                 << delayMs << "ms";
            emit restartRequested(delayMs);
        },
        Qt::QueuedConnection);
}

bool BarModel::inBootWindow() const
{
    // True while less than m_bootNackMs has passed since m_bootAt, including the span before
    // m_bootAt when a restart is still pending.
    return m_bootNackMs > 0 && m_clock.elapsed() - m_bootAt < m_bootNackMs;
}

// Closing the JSON node abandons any GET or SET packet transfer in progress; m_setDone is kept, so
// a resent final packet of an already applied set is still acknowledged.
void BarModel::hidClosed(const QString &node)
{
    if (nodeCarries(node, PageJson)) {
        m_get = {};
        m_set = {};
    }
}

// Returns false with an error for an empty report, an unknown report ID, or an ID sent to a node
// that does not carry its page; for example, 0x30 written to hid0 in the split layout is refused.
// Accepted reports return true even if their handler ignores them.
bool BarModel::hidWrite(const QString &node, const QByteArray &report, QString *error)
{
    if (report.isEmpty()) {
        *error = QStringLiteral("empty report");
        return false;
    }
    const quint8 id = quint8(report.at(0));
    Page page;
    switch (id) {
    case 0x03: page = PageCommand; break;
    // All four profile report IDs share one page, and onProfile tells them apart by ID.
    case 0x20: case 0x21: case 0x23: case 0x24: page = PageProfile; break;
    case 0x30: page = PageJson; break;
    default:
        *error = QStringLiteral("report ID 0x%1 is not an output report of this device").arg(hex2(id));
        return false;
    }
    if (!nodeCarries(node, page)) {
        *error = QStringLiteral("report ID 0x%1 does not belong to %2").arg(hex2(id), node);
        return false;
    }
    switch (page) {
    case PageCommand: onCommand(report); break;
    case PageProfile: onProfile(report); break;
    case PageJson: onJson(report); break;
    }
    return true;
}

// ---- byte commands ----------------------------------------------------------------------

void BarModel::onCommand(const QByteArray &report)
{
    // Reports without a command byte are ignored and not counted.
    if (report.size() < 2)
        return;
    ++m_counters[key("byte_commands")];
    switch (quint8(report.at(1))) {
    case 0x04: { // GET_FW_VERSION
        // The answer is ID 0x04 followed by one byte per version part; for example, "1.6.4" gives
        // 04 01 06 04.
        QByteArray r(1, char(0x04));
        for (const QString &part : m_fwVersion.split(QLatin1Char('.')))
            r.append(char(part.toInt()));
        send(PageCommand, r);
        break;
    }
    case 0x08: // GET_GIT_SHA
        // The 8 hex digits become 4 raw bytes after the answer ID 0x05.
        send(PageCommand, QByteArray(1, char(0x05)) + QByteArray::fromHex(m_gitSha.toLatin1()));
        break;
    case 0x10: { // GET_MACHINE_TYPE
        // The machine type is read from the live settings, so a "mach" override in the entry's
        // settings is reported here.
        const int mach = objectAt(m_settings, key("device.info")).value(key("mach")).toInt();
        send(PageCommand, twoBytes(0x06, mach));
        break;
    }
    case 0x01: // START_DFU_MODE: no answer, the bar leaves the bus
        ++m_counters[key("dfu_requests")];
        // When a listener is connected, it owns the DFU flow and later calls dfuApplied; with
        // none, the bar only simulates a restart.
        if (isSignalConnected(QMetaMethod::fromSignal(&BarModel::dfuRequested)))
            QMetaObject::invokeMethod(this, [this] { emit dfuRequested(); }, Qt::QueuedConnection);
        else
            restartLater(m_restartMs);
        break;
    // Unknown command bytes are counted as byte commands but get no answer.
    default:
        break;
    }
}

void BarModel::onProfile(const QByteArray &report)
{
    // Every profile report needs its value byte, even the GET ones that do not use it.
    if (report.size() < 2)
        return;
    ++m_counters[key("byte_commands")];
    const quint8 id = quint8(report.at(0));
    const int value = quint8(report.at(1));
    switch (id) {
    case 0x20: // GET_UC_PROFILE
        send(PageProfile, twoBytes(0x22, m_ucProfile));
        break;
    case 0x23: // GET_WU_STATUS
        send(PageProfile, twoBytes(0x25, m_autoUpdate));
        break;
    case 0x21: { // SET_UC_PROFILE
        const int old = m_ucProfile;
        // A requested profile above 3 is ignored, but the current profile is still reported back,
        // and no restart follows because nothing changed.
        if (value <= 3)
            setUcProfile(value);
        send(PageProfile, twoBytes(0x22, m_ucProfile));
        // The same rule the host uses to expect the restart.
        const int now = m_ucProfile;
        // For example, 1 to 2 with auto-update on does not restart; 1 to 2 with auto-update off
        // does; 0 to 1 does, because the zero-ness changes; any move to or from 3 does.
        const bool restart = now != old
                             && (now == 3 || old == 3 || ((now == 0) != (old == 0))
                                 || (now == 2 && m_autoUpdate < 1));
        if (restart)
            restartLater(m_restartMs);
        break;
    }
    case 0x24: // SET_WU_STATUS: applied on the next boot
        // Any nonzero value means on. The bar restarts even when the value did not change.
        setAutoUpdate(value != 0 ? 1 : 0);
        send(PageProfile, twoBytes(0x25, m_autoUpdate));
        restartLater(m_restartMs);
        break;
    default:
        break;
    }
}

// Keeps the integer profile and the settings document in step. objectAt returns a copy, so the
// changed object has to be written back with withObjectAt.
void BarModel::setUcProfile(int value)
{
    m_ucProfile = value;
    QJsonObject s = objectAt(m_settings, key("device.settings"));
    s.insert(key("uc"), value);
    m_settings = withObjectAt(m_settings, {key("device"), key("settings")}, s);
}

// The settings document stores auto-update as a bool, while m_autoUpdate stays 0 or 1 for the
// profile reports.
void BarModel::setAutoUpdate(int value)
{
    m_autoUpdate = value;
    QJsonObject s = objectAt(m_settings, key("device.settings"));
    s.insert(key("wu"), value != 0);
    m_settings = withObjectAt(m_settings, {key("device"), key("settings")}, s);
}

// ---- JSON protocol ----------------------------------------------------------------------

void BarModel::reply(const QJsonObject &message)
{
    // An empty frame means the message could not be encoded into one frame; it is logged and
    // nothing is sent, and no drop fault is used up.
    const QByteArray frame = barsim::encodeFrame(barsim::kReplyReportId, message);
    if (frame.isEmpty()) {
        qCWarning(lcDevsimBar) << "reply does not fit a frame:" << message.value(key("type"));
        return;
    }
    // Each armed drop_reply swallows one reply of any kind, GET packets included, after it has
    // been encoded.
    if (m_dropReplies > 0) {
        --m_dropReplies;
        ++m_counters[key("replies_dropped")];
        return;
    }
    // NACKs are counted only when they are actually sent, not when a drop fault swallows them.
    if (message.value(key("type")).toString() == QLatin1String("nack"))
        ++m_counters[key("nacks_sent")];
    send(PageJson, frame);
}

void BarModel::replyType(const QJsonObject &request, const QString &type)
{
    // The reply echoes the request's ver, seq, idx and seq_set so the host can match it. A missing
    // string ver falls back to the last configured schema, and a missing seq becomes 0.
    QJsonObject r{{key("ver"), request.value(key("ver")).isString()
                                   ? request.value(key("ver"))
                                   : QJsonValue(m_schemas.last())},
                  {key("seq"), request.contains(key("seq")) ? request.value(key("seq"))
                                                            : QJsonValue(0)},
                  {key("type"), type}};
    if (request.contains(key("idx")))
        r.insert(key("idx"), request.value(key("idx")));
    if (request.contains(key("seq_set")))
        r.insert(key("seq_set"), request.value(key("seq_set")));
    reply(r);
}

void BarModel::onJson(const QByteArray &report)
{
    QJsonObject request;
    QString error;
    // Even an undecodable frame is answered: an empty request makes the NACK carry the last schema
    // and seq 0.
    if (!barsim::decodeFrame(report, barsim::kRequestReportId, &request, &error)) {
        qCDebug(lcDevsimBar) << "undecodable JSON frame:" << error;
        replyType({}, key("nack"));
        return;
    }
    const QString type = request.value(key("type")).toString();
    const QString ver = request.value(key("ver")).toString();

    // Host acks take part only in GET packet transfers, so they skip the schema, boot and
    // injected-NACK checks below.
    if (type == QLatin1String("ack")) {
        onHostAck(request);
        return;
    }
    if (type != QLatin1String("get") && type != QLatin1String("set")) {
        replyType(request, key("nack"));
        return;
    }
    if (!m_schemas.contains(ver)) {
        replyType(request, key("nack"));
        return;
    }
    // Only 1.1.0 requests wait for the boot window; 1.0.0 requests are served during it.
    if (ver == kV110 && inBootWindow()) {
        // The 1.1.0 service is not up yet.
        ++m_counters[key("boot_nacks")];
        replyType(request, key("nack"));
        return;
    }
    // An injected NACK is used up only by a get or set that passed every earlier check.
    if (m_nacks > 0) {
        --m_nacks;
        replyType(request, key("nack"));
        return;
    }
    // A set carrying idx is one packet of a multi-packet set; without idx, the whole document is
    // in msg.
    if (type == QLatin1String("get"))
        onGet(request, ver);
    else if (request.contains(key("idx")))
        onSetPacket(request, ver);
    else
        onSet(request, ver);
}

// Builds the document a reader sees: the clock member dt is refreshed to the current UTC time on
// each read, and 1.0.0 readers get the network section without the 802.1X members.
QJsonObject BarModel::settingsView(const QString &schema) const
{
    QJsonObject doc = m_settings;
    QJsonObject time = doc.value(key("time")).toObject();
    // The time member is rewritten only if the section exists, so a settings document without one
    // gets no time section added.
    if (doc.contains(key("time"))) {
        time.insert(key("dt"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
        doc.insert(key("time"), time);
    }
    if (schema == kV100 && doc.value(key("network")).isObject()) {
        QJsonObject network = doc.value(key("network")).toObject();
        for (const char *m : kDot1xMembers)
            network.remove(key(m));
        doc.insert(key("network"), network);
    }
    return doc;
}

void BarModel::onGet(const QJsonObject &request, const QString &ver)
{
    ++m_counters[key("get")];
    // A new GET abandons any unfinished GET transfer, so acks for its packets then count as stale.
    m_get = {};
    const QJsonObject doc = settingsView(ver);
    const QJsonObject single{{key("ver"), ver},
                             {key("seq"), request.value(key("seq"))},
                             {key("type"), key("resp")},
                             {key("msg"), doc}};
    // The single reply is used when its packed form is at most one byte less than kFrameSize.
    if (barsim::mp::packJson(single).size() <= barsim::kFrameSize - 1) {
        reply(single);
        return;
    }
    if (ver != kV110) {
        // A 1.0.0 reply has no packets: the document must fit one frame.
        qCWarning(lcDevsimBar) << "settings document too large for a 1.0.0 reply";
        replyType(request, key("nack"));
        return;
    }
    // The packet transfer state: the ver and seq are kept so every packet echoes the original
    // request, and a random 32-bit value is passed to splitPayload with the packed document.
    m_get.active = true;
    m_get.ver = ver;
    m_get.seq = request.value(key("seq"));
    m_get.packets = barsim::splitPayload(barsim::mp::packJson(doc),
                                         QRandomGenerator::global()->generate());
    // A corrupt_crc fault is used up only by GETs that need packets. The "crc" field corrupts one
    // packet, the second, or the first when there is only one; otherwise the set CRC of every
    // packet is corrupted.
    if (m_corruptCrc > 0) {
        --m_corruptCrc;
        if (m_corruptField == QLatin1String("crc")) {
            Packet &p = m_get.packets[qMin(1, m_get.packets.size() - 1)];
            p.crc = ~p.crc;
        } else {
            for (Packet &p : m_get.packets)
                p.crcSet = ~p.crcSet;
        }
    }
    // Only the first packet goes out now; each further packet is sent only after the host acks the
    // one before it.
    sendGetPacket(1);
}

void BarModel::sendGetPacket(int idx)
{
    // Packet indexes are 1-based, and onHostAck keeps idx within 1..size before calling this.
    const Packet &p = m_get.packets.at(idx - 1);
    ++m_counters[key("get_packets_sent")];
    reply(barsim::packetToJson(p, key("resp"), m_get.ver, m_get.seq));
}

// Drives the GET packet transfer: an ack for packet k sends packet k+1. For example, with 3
// packets, acks for 1 and 2 send packets 2 and 3, and the ack for 3 ends the transfer.
void BarModel::onHostAck(const QJsonObject &request)
{
    ++m_counters[key("host_acks")];
    // A dropped ack leaves the transfer where it was, with no further packet sent.
    if (m_dropAcks > 0) {
        --m_dropAcks;
        ++m_counters[key("acks_dropped")];
        return;
    }
    // Missing or non-numeric seq_set or idx read as -1, so such an ack is always counted as stale.
    const qint64 seqSet = request.value(key("seq_set")).toInteger(-1);
    const qint64 idx = request.value(key("idx")).toInteger(-1);
    if (!m_get.active || m_get.packets.isEmpty() || seqSet != qint64(m_get.packets.first().seqSet)
        || idx < 1 || idx > m_get.packets.size()) {
        ++m_counters[key("stale_acks")];
        return;
    }
    if (idx == m_get.packets.size()) {
        m_get = {}; // the final acknowledgement closes the transfer
        return;
    }
    sendGetPacket(int(idx) + 1);
}

void BarModel::onSet(const QJsonObject &request, const QString &ver)
{
    // Single-frame sets are applied the same way for both schemas.
    Q_UNUSED(ver);
    ++m_counters[key("set")];
    if (!request.value(key("msg")).isObject()) {
        replyType(request, key("nack"));
        return;
    }
    QString reason;
    if (!applySettings(request.value(key("msg")).toObject(), &reason)) {
        qCDebug(lcDevsimBar) << "SET refused:" << reason;
        replyType(request, key("nack"));
        return;
    }
    // The ack is posted before runPendingActions can post a restart, so the host gets its ack
    // before the bar resets.
    replyType(request, key("ack"));
    runPendingActions();
}

// Collects the packets of a 1.1.0 multi-packet set, acks each one, and applies the set once all
// parts are in and the set CRC matches.
void BarModel::onSetPacket(const QJsonObject &request, const QString &ver)
{
    ++m_counters[key("set_packets")];
    Packet p;
    QString error;
    // Packets are refused under 1.0.0, when they do not parse, or when a packet's own CRC does not
    // match its data.
    if (ver != kV110 || !barsim::packetFromJson(request, &p, &error)
        || barsim::crc32(p.data) != p.crc) {
        qCDebug(lcDevsimBar) << "SET packet refused:" << (error.isEmpty() ? key("CRC or schema") : error);
        replyType(request, key("nack"));
        return;
    }
    // Captures request by reference; it is only called before this function returns.
    auto ack = [this, &request] {
        if (m_dropAcks > 0) {
            --m_dropAcks;
            ++m_counters[key("acks_dropped")];
            return;
        }
        replyType(request, key("ack"));
    };
    // m_setDone lets a resent packet of the last applied set be acked again without applying it a
    // second time.
    if (m_setDone && p.seqSet == m_setDoneSeqSet) {
        ack(); // our acknowledgement of an applied set was lost
        return;
    }
    // A packet with a new set ID discards any partial set and starts collecting afresh; it also
    // ends the duplicate-ack window of the previous set.
    if (!m_set.active || m_set.seqSet != p.seqSet) {
        m_set = {};
        m_set.active = true;
        m_set.seqSet = p.seqSet;
        m_set.total = p.total;
        m_set.crcSet = p.crcSet;
        m_setDone = false;
    }
    // A packet whose total or set CRC disagrees with the set in progress is NACKed, and the parts
    // already received are kept.
    if (p.total != m_set.total || p.crcSet != m_set.crcSet) {
        replyType(request, key("nack"));
        return;
    }
    m_set.parts.insert(p.idx, p.data);
    if (m_set.parts.size() < m_set.total) {
        ack();
        return;
    }
    // Complete: every index 1..total is present since idx is range-checked.
    QByteArray payload;
    for (const QByteArray &part : std::as_const(m_set.parts))
        payload.append(part);
    QJsonValue doc;
    QString reason;
    // The joined parts must match the set CRC and unpack to a map before applySettings sees them;
    // applySettings reports a refusal through reason, which is why its return value is not used
    // here.
    if (barsim::crc32(payload) != m_set.crcSet) {
        reason = key("payload CRC mismatch");
    } else if (!barsim::mp::unpack(payload, 0, &doc, nullptr, &reason)) {
        reason = key("payload: ") + reason;
    } else if (!doc.isObject()) {
        reason = key("payload is not a map");
    } else {
        applySettings(doc.toObject(), &reason);
    }
    if (!reason.isEmpty()) {
        // The set stays as received: a resent packet is refused again.
        qCDebug(lcDevsimBar) << "multi-packet SET refused:" << reason;
        replyType(request, key("nack"));
        return;
    }
    // The set ID is remembered so a lost final ack can be answered, and the collected parts are
    // then freed.
    m_setDone = true;
    m_setDoneSeqSet = m_set.seqSet;
    m_set = {};
    ++m_counters[key("set")];
    ack();
    runPendingActions();
}

// Runs the actions that a successful SET asked for, after its ack. A factory reset restores
// m_factory and takes the profile and auto-update values from it; either action restarts the bar
// once. Both flags are then cleared.
void BarModel::runPendingActions()
{
    if (m_resetAfterReply) {
        const QJsonObject s = objectAt(m_factory, key("device.settings"));
        m_settings = m_factory;
        m_ucProfile = s.value(key("uc")).toInt();
        m_autoUpdate = s.value(key("wu")).toBool() ? 1 : 0;
    }
    if (m_resetAfterReply || m_restartAfterReply)
        restartLater(m_restartMs);
    m_resetAfterReply = m_restartAfterReply = false;
}

// Applies a host SET in two phases: everything is validated first, then bar-owned members and
// action flags are stripped and the rest is deep-merged into the live settings. On refusal it
// returns false with a reason and leaves the settings and action flags untouched.
bool BarModel::applySettings(const QJsonObject &doc, QString *reason)
{
    reason->clear();
    // Validate everything first: a refused SET changes nothing.
    for (const QString &section : {key("device"), key("network"), key("control"), key("audio"),
                                   key("time"), key("sensor"), key("mic")}) {
        if (doc.contains(section) && !doc.value(section).isObject()) {
            *reason = section + key(" is not an object");
            return false;
        }
    }
    const QJsonObject device = doc.value(key("device")).toObject();
    for (const QString &sub : {key("info"), key("settings")}) {
        if (device.contains(sub) && !device.value(sub).isObject()) {
            *reason = key("device.") + sub + key(" is not an object");
            return false;
        }
    }
    // Types are checked only for members present in the SET, so a partial document is fine.
    for (const Member &m : kSchema) {
        const QJsonObject section = objectAt(doc, key(m.section));
        if (section.contains(key(m.name)) && !hasKind(section.value(key(m.name)), m.kind)) {
            *reason = QStringLiteral("%1.%2 has the wrong type").arg(key(m.section), key(m.name));
            return false;
        }
    }
    const QJsonObject settingsIn = objectAt(doc, key("device.settings"));
    // uc is already known to be integral here, so only its range of 0 to 3 is checked.
    if (settingsIn.contains(key("uc"))) {
        const int uc = settingsIn.value(key("uc")).toInt(-1);
        if (uc < 0 || uc > 3) {
            *reason = key("device.settings.uc out of range");
            return false;
        }
    }

    QJsonObject in = doc;
    // Identity and link state belong to the bar.
    if (in.contains(key("device"))) {
        // device.info is dropped as a whole, so no identity field can be changed by a SET.
        QJsonObject d = device;
        d.remove(key("info"));
        in.insert(key("device"), d);
    }
    // Read-only members are removed only from sections that are objects; auth_status is removed
    // whether or not 802.1X is on.
    for (const auto &ro : kReadOnly) {
        if (in.value(key(ro[0])).isObject()) {
            QJsonObject s = in.value(key(ro[0])).toObject();
            s.remove(key(ro[1]));
            in.insert(key(ro[0]), s);
        }
    }
    // Without 802.1X, its members sent by the host are dropped instead of being added to the
    // settings.
    if (!m_dot1x && in.value(key("network")).isObject()) {
        QJsonObject s = in.value(key("network")).toObject();
        for (const char *m : kDot1xMembers)
            s.remove(key(m));
        in.insert(key("network"), s);
    }
    // Actions, not settings: they never stay set.
    if (settingsIn.value(key("rbt")).toBool())
        m_restartAfterReply = true;
    if (settingsIn.value(key("fact_rst")).toBool())
        m_resetAfterReply = true;
    if (in.value(key("device")).isObject()) {
        QJsonObject d = in.value(key("device")).toObject();
        QJsonObject s = d.value(key("settings")).toObject();
        s.remove(key("rbt"));
        s.remove(key("fact_rst"));
        d.insert(key("settings"), s);
        in.insert(key("device"), d);
    }

    // After the merge, the profile and auto-update integers are brought into line with the
    // incoming values; uc is written again with the same value.
    m_settings = mergeObjects(m_settings, in);
    if (settingsIn.contains(key("uc")))
        setUcProfile(settingsIn.value(key("uc")).toInt());
    if (settingsIn.contains(key("wu")))
        setAutoUpdate(settingsIn.value(key("wu")).toBool() ? 1 : 0);
    return true;
}

// ---- faults and state -------------------------------------------------------------------

bool BarModel::armFault(const QString &kind, const QJsonObject &options, QString *error)
{
    // The count defaults to 1, and 0 disarms the fault. Arming again replaces the remaining count
    // instead of adding to it.
    const int count = options.value(key("count")).toInt(1);
    if (count < 0) {
        *error = QStringLiteral("count must not be negative");
        return false;
    }
    if (kind == QLatin1String("drop_ack")) {
        m_dropAcks = count;
    } else if (kind == QLatin1String("drop_reply")) {
        m_dropReplies = count;
    } else if (kind == QLatin1String("nack")) {
        m_nacks = count;
    } else if (kind == QLatin1String("corrupt_crc")) {
        // "crc_set" corrupts the set CRC of every GET packet, while "crc" corrupts a single
        // packet's own CRC; see onGet.
        const QString field = options.value(key("field")).toString(key("crc_set"));
        if (field != QLatin1String("crc_set") && field != QLatin1String("crc")) {
            *error = QStringLiteral("field must be \"crc_set\" or \"crc\"");
            return false;
        }
        m_corruptCrc = count;
        m_corruptField = field;
    } else {
        *error = QStringLiteral("unknown fault");
        return false;
    }
    return true;
}

// Called once a DFU image has been applied. The bar then runs update_version if one was
// configured; otherwise the patch part goes up by one and stops at 255, for example "1.6.4"
// becomes "1.6.5" and "1.6.255" stays the same.
void BarModel::dfuApplied(const QByteArray &image)
{
    ++m_counters[key("dfu_updates")];
    // The image size is capped at INT_MAX, because the counters hold int values.
    m_counters[key("dfu_image_bytes")] = int(qMin<qint64>(image.size(), INT_MAX));
    if (!m_updateVersion.isEmpty()) {
        m_fwVersion = m_updateVersion;
    } else {
        QStringList parts = m_fwVersion.split(QLatin1Char('.'));
        parts.last() = QString::number(qMin(255, parts.last().toInt() + 1));
        m_fwVersion = parts.join(QLatin1Char('.'));
    }
    // A rebooted bar starts over: its boot window and no half-done transfer.
    m_get = {};
    m_set = {};
    m_setDone = false;
    // Unlike restartLater, the boot window starts at once, with no added delay.
    m_bootAt = m_clock.elapsed();
    qCInfo(lcDevsimBar) << m_device.value(key("id")).toString() << "runs firmware" << m_fwVersion;
}

// Snapshot for inspection: configuration, live settings, remaining fault counts, progress of both
// packet transfers, and all counters.
QJsonObject BarModel::state() const
{
    QJsonObject counters;
    for (auto it = m_counters.begin(); it != m_counters.end(); ++it)
        counters.insert(it.key(), it.value());
    return QJsonObject{
        {key("model"), m_model},
        {key("schemas"), QJsonArray::fromStringList(m_schemas)},
        {key("fw_version"), m_fwVersion},
        {key("git_sha"), m_gitSha},
        {key("uc_profile"), m_ucProfile},
        {key("auto_update"), m_autoUpdate},
        {key("dot1x"), m_dot1x},
        {key("boot_window"), inBootWindow()},
        {key("settings"), m_settings},
        {key("faults"), QJsonObject{{key("drop_ack"), m_dropAcks},
                                    {key("drop_reply"), m_dropReplies},
                                    {key("nack"), m_nacks},
                                    {key("corrupt_crc"), m_corruptCrc}}},
        {key("get_transfer"), QJsonObject{{key("active"), m_get.active},
                                          {key("packets"), int(m_get.packets.size())}}},
        {key("set_transfer"), QJsonObject{{key("active"), m_set.active},
                                          {key("received"), int(m_set.parts.size())},
                                          {key("total"), m_set.total}}},
        {key("counters"), counters},
    };
}
