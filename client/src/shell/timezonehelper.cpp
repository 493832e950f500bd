/*
 * Builds the list of every time-zone id Qt knows once, at construction, with each underscore
 * replaced by a space.
 */
#include "shell/timezonehelper.h"

#include <QTimeZone>

namespace utils {

TimezoneHelper::TimezoneHelper(QObject *parent) : QObject(parent)
{
    const QList<QByteArray> ids = QTimeZone::availableTimeZoneIds();
    m_timezoneIds.reserve(ids.size());
    for (const QByteArray &id : ids)
        m_timezoneIds.append(QString::fromUtf8(id).replace(QLatin1Char('_'), QLatin1Char(' ')));
}

} // namespace utils
