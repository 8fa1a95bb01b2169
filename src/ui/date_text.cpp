#include "ui/date_text.h"

#include <QDateTime>

namespace quorax {
namespace {

const char* const kWeekdays[] = {"Sonntag",    "Montag",  "Dienstag", "Mittwoch",
                                 "Donnerstag", "Freitag", "Samstag"};
const char* const kMonths[] = {"Januar", "Februar", "März",      "April",   "Mai",      "Juni",
                               "Juli",   "August",  "September", "Oktober", "November", "Dezember"};

QDateTime local(MessageTime t)
{
    return QDateTime::fromMSecsSinceEpoch(t.time_since_epoch().count());
}

} // namespace

QString germanDate(MessageTime t)
{
    const QDate d = local(t).date();
    return QStringLiteral("%1, %2. %3 %4")
        .arg(QString::fromUtf8(kWeekdays[d.dayOfWeek() % 7]))
        .arg(d.day())
        .arg(QString::fromUtf8(kMonths[d.month() - 1]))
        .arg(d.year(), 4, 10, QLatin1Char('0'));
}

QString clockTime(MessageTime t)
{
    return local(t).toString(QStringLiteral("HH:mm"));
}

} // namespace quorax
