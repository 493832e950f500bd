#pragma once
// Time-zone names for the bar's time-zone setting, with "_" shown as a space.

#include <QObject>
#include <QStringList>

namespace utils {

class TimezoneHelper : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList timezoneIds READ timezoneIds CONSTANT)

public:
    explicit TimezoneHelper(QObject *parent = nullptr);

    QStringList timezoneIds() const { return m_timezoneIds; }

private:
    QStringList m_timezoneIds;
};

} // namespace utils
