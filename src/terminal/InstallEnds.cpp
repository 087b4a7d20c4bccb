/*
 * Keeps the terminal's install state, and the install ends the back office has still to hear, as
 * one JSON record in the database, taken over from an earlier version's two parameters where those
 * are found. The constructor reads the record, then the older parameters when there is no record
 * or they sit beside it, and writes back whenever the normalised text differs from what was
 * stored. append and setInstalls change the state and store it at once. tell hands each unreported
 * end to the caller's Teller, and the Deferred it returns removes that end through settle once it
 * is resolved. The shared m_self lets those later callbacks find out whether this object still
 * exists.
 */
#include "terminal/InstallEnds.h"

#include "app/JsonRead.h"
#include "app/LogQuote.h"
#include "backend/Database.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <limits>

namespace {

const char LogTag[] = "[Terminal] ";
const QString RecordParam = QStringLiteral("updateInstalls");
// Earlier versions' parameters: the ends untaken, and 101 while anything ran (else the last end).
const QString OlderEndsParam = QStringLiteral("updateEndsUntaken");
const QString OlderProgressParam = QStringLiteral("updateProgress");

const QString DownloadWord = QStringLiteral("download");
const QString InstallWord = QStringLiteral("install");

using Running = manager::Update::Installs::Running;

// Gives the word stored under "running"; None gives an empty string, which readRecord, like any
// word it does not know, reads back as None.
QString runningText(Running running)
{
    switch (running) {
    case Running::Download:
        return DownloadWord;
    case Running::Install:
        return InstallWord;
    case Running::None:
        break;
    }
    return QString();
}

} // namespace

InstallEnds::InstallEnds(Backend::Database &database)
    : m_store(database)
    , m_self(std::make_shared<InstallEnds *>(this))
{
    // A parameter counts as stored only when it is both valid and non-null.
    const auto storedParam = [this](const QString &key) {
        const QVariant value = m_store.param(key);
        return value.isValid() && !value.isNull();
    };
    const QVariant stored = m_store.param(RecordParam);
    const bool recorded = storedParam(RecordParam);
    // Beside the record, an earlier version's parameters were written after it: the program was
    // taken back to that version and forward again. Theirs is the newer word.
    const bool olderSince = recorded && (storedParam(OlderEndsParam) || storedParam(OlderProgressParam));
    // The record's ends come first, so ends read from the older parameters are appended after them
    // and numbered on from them.
    if (recorded)
        readRecord(stored.toString());
    if (olderSince) {
        qWarning().noquote().nospace() << LogTag
                                       << "WARN: Install record stored before an earlier version ran : its ends added, its last word taken";
        // Only the install state is reset: the record's ends stay, and the older progress code
        // alone decides what was running and the last end.
        m_installs = Installs();
    }
    if (!recorded || olderSince)
        readOlderForm();
    // While this is true, the next successful store removes both older parameters.
    m_olderLeft = !recorded || olderSince;
    // Writes back whenever reading normalised anything (dropped unknown codes, renumbered ends, a
    // taken-over older form) or nothing was stored yet; an unchanged record costs no write.
    if (text() != stored.toString())
        store();
}

void InstallEnds::readRecord(const QString &stored)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(stored.toUtf8(), &error);
    // An unreadable record yields an empty object, so every field below falls back to no ends,
    // None, 0 or an empty text.
    if (!document.isObject())
        qWarning().noquote().nospace() << LogTag << "WARN: Install record not readable, started afresh : "
                                       << LogQuote::quote(stored);
    const QJsonObject record = document.object();
    QStringList items;
    for (const QJsonValue &item : record.value(QStringLiteral("ends")).toArray())
        items << item.toString();
    readEnds(items);
    const QString running = JsonRead::text(record.value(QStringLiteral("running")));
    m_installs.running = running == InstallWord    ? Running::Install
                         : running == DownloadWord ? Running::Download
                                                   : Running::None;
    const int lastEnd = JsonRead::integer(record.value(QStringLiteral("lastEnd")));
    // A code without a known status is kept as 0 rather than carried into the record.
    m_installs.lastEnd = manager::Update::codeStatus(lastEnd).isEmpty() ? 0 : lastEnd;
    m_installs.state = JsonRead::text(record.value(QStringLiteral("state")));
    m_installs.version = JsonRead::text(record.value(QStringLiteral("version")));
    m_installs.pending = JsonRead::text(record.value(QStringLiteral("pending")));
}

void InstallEnds::readOlderForm()
{
    // Entries are comma-separated, either bare codes or "number:code".
    readEnds(m_store.param(OlderEndsParam).toString().split(QLatin1Char(','), Qt::SkipEmptyParts));
    bool ok = false;
    const int code = m_store.param(OlderProgressParam).toInt(&ok);
    if (!ok)
        return;
    // Earlier versions said 101 for anything under way; a program updated in place finds the
    // install that put it there.
    if (manager::Update::runs(code))
        m_installs.running = Running::Install;
    else if (!manager::Update::codeStatus(code).isEmpty())
        m_installs.lastEnd = code;
}

void InstallEnds::readEnds(const QStringList &items)
{
    QList<End> listed;
    for (const QString &item : items) {
        const QString text = item.trimmed();
        bool ok = true;
        int number = 0;
        // With no colon, colon is -1, so mid(0) takes the whole text as a bare code and number
        // stays 0.
        const int colon = text.indexOf(QLatin1Char(':'));
        if (colon >= 0)
            number = text.left(colon).toInt(&ok);
        bool isCode = false;
        const int code = text.mid(colon + 1).toInt(&isCode);
        if (!ok || !isCode || manager::Update::codeStatus(code).isEmpty())
            continue;
        // A number no run of ours could have given (the file edited by hand) is taken as none:
        // counting on from it would overflow.
        if (number < 0 || number > std::numeric_limits<int>::max() / 2)
            number = 0;
        listed.append(End{number, code, std::nullopt, true});
    }
    const int all = m_ends.size() + listed.size();
    if (all > MaxEnds) {
        qWarning().noquote().nospace() << LogTag << "WARN: Install ends not reported : " << all
                                       << " listed, the oldest " << all - MaxEnds << " are dropped";
        // The oldest: those read before first.
        const int dropped = all - MaxEnds;
        // Example: 10 held and 10 listed gives 20, so 4 are dropped, all of them held ones; 2 held
        // and 20 listed drops those 2 and the first 4 listed.
        const int before = qMin(int(m_ends.size()), dropped);
        m_ends.erase(m_ends.begin(), m_ends.begin() + before);
        listed.erase(listed.begin(), listed.begin() + (dropped - before));
    }
    // m_nextNumber is raised past every listed number before any renumbering, so fresh numbers
    // never collide with a listed one.
    for (const End &end : listed)
        m_nextNumber = qMax(m_nextNumber, end.number + 1);
    // Bare codes (or numbers listed twice, or met among those read before) take numbers of their
    // own, in their order.
    QList<int> seen;
    for (const End &end : qAsConst(m_ends))
        seen << end.number;
    for (End &end : listed) {
        // Example: "3:c", "3:d", "e" sets next to 4; the first keeps 3, the duplicate becomes 4,
        // the bare one 5, and next ends at 6.
        if (end.number <= 0 || seen.contains(end.number))
            end.number = m_nextNumber++;
        seen << end.number;
    }
    m_ends += listed;
}

InstallEnds::~InstallEnds()
{
    *m_self = nullptr;
}

InstallEnds::Report InstallEnds::endReport(int code)
{
    const QString status = manager::Update::codeStatus(code);
    // Every end, successful or not, is reported at 100 percent; only success is renamed.
    if (status == QLatin1String("Installation success"))
        return Report{QStringLiteral("Updated"), 100};
    return Report{status, 100};
}

void InstallEnds::setInstalls(const Installs &installs)
{
    // Equal state means no store write.
    if (installs == m_installs)
        return;
    m_installs = installs;
    store();
}

void InstallEnds::append(int code, const Installs &installs)
{
    m_installs = installs;
    // Keeps at most MaxEnds by dropping the oldest before appending.
    if (m_ends.size() >= MaxEnds) {
        qWarning().noquote().nospace() << LogTag << "WARN: Install end not reported : " << m_ends.size()
                                       << " ends wait already, the oldest (" << m_ends.first().code << ") is dropped";
        m_ends.removeFirst();
    }
    m_ends.append(End{m_nextNumber++, code, std::nullopt, false});
    store();
}

std::optional<InstallEnds::Report> InstallEnds::tell(const Teller &teller)
{
    std::optional<Report> last;
    bool again = false;
    // Numbers, not places: a report settled at once removes its end while this goes on.
    QList<int> due;
    for (const End &end : m_ends) {
        if (!end.report || end.report->state() == DeferredDataBase::Rejected)
            due << end.number;
    }
    for (int number : due) {
        const int index = indexOf(number);
        if (index < 0)
            continue;
        End &end = m_ends[index];
        // An end counts as told again when an earlier run told it or it carries a rejected report
        // from this run.
        again = again || end.toldBefore || end.report.has_value();
        end.toldBefore = true;
        const Report report = endReport(end.code);
        last = report;
        const Deferred<> sent = teller(report);
        // Looked up again because the teller's call can change the list before the end is touched.
        const int at = indexOf(number);
        if (at < 0)
            continue;
        m_ends[at].report = sent;
        std::weak_ptr<InstallEnds *> self = m_self;
        // The callback holds only a weak reference: after destruction the pointer is null, and
        // settling is skipped.
        sent.done([self, number] {
            const std::shared_ptr<InstallEnds *> alive = self.lock();
            if (alive && *alive)
                (*alive)->settle(number);
        });
    }
    // Without any repeat telling, no current-state report is needed.
    if (!again)
        return std::nullopt;
    return last;
}

QList<int> InstallEnds::codes() const
{
    QList<int> codes;
    for (const End &end : m_ends)
        codes << end.code;
    return codes;
}

QString InstallEnds::text() const
{
    QJsonArray ends;
    for (const End &end : m_ends)
        ends.append(QStringLiteral("%1:%2").arg(end.number).arg(end.code));
    const QJsonObject record{
        {QStringLiteral("ends"), ends},
        {QStringLiteral("running"), runningText(m_installs.running)},
        {QStringLiteral("lastEnd"), m_installs.lastEnd},
        {QStringLiteral("state"), m_installs.state},
        {QStringLiteral("version"), m_installs.version},
        {QStringLiteral("pending"), m_installs.pending},
    };
    return QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact));
}

void InstallEnds::store()
{
    // m_kept records whether the last write was accepted; keep() retries when it was not.
    m_kept = m_store.setParam(RecordParam, text());
    // Once the record holds them, the older parameters would only be a second, stale word.
    if (m_kept && m_olderLeft) {
        const bool ends = m_store.removeParam(OlderEndsParam);
        const bool progress = m_store.removeParam(OlderProgressParam);
        // If either removal fails, both are tried again at the next store.
        m_olderLeft = !(ends && progress);
    }
}

void InstallEnds::keep()
{
    if (!m_kept || m_olderLeft)
        store();
}


void InstallEnds::settle(int number)
{
    const int index = indexOf(number);
    if (index < 0)
        return;
    // A number already gone is ignored, so a late or repeated settle does nothing.
    m_ends.removeAt(index);
    store();
}

int InstallEnds::indexOf(int number) const
{
    for (int i = 0; i < m_ends.size(); ++i) {
        if (m_ends.at(i).number == number)
            return i;
    }
    return -1;
}
