#pragma once

#include "async/Deferred.h"
#include "devices/Update.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace Backend {
class Database;
} // namespace Backend

// What the terminal knows of installs and the ends the back office has still to hear, oldest
// first, kept in the store as one record as soon as either changes (parameter "updateInstalls",
// a JSON object): the ends ("ends", "number:code" texts), what was under way ("running":
// "download", "install" or none), the last end's code ("lastEnd") and the update service's last
// status as it spoke ("state", "version", "pending"). The two parameters earlier versions kept
// ("updateEndsUntaken", bare codes or "number:code" entries, and "updateProgress", 101 while
// anything ran) are read when there is no record yet, or beside it (that version ran since:
// its ends follow the record's, its word on what ran is taken), and removed once it is stored. Each end has
// a number of its own, so two installs ending alike stay two; each is told by a report of its
// own, in order, and leaves the record once the link has settled that report for good. One whose
// report the link is to tell again stays, and is told at the next telling.
class InstallEnds
{
public:
    struct Report
    {
        QString operation;
        int percent = 0;
        bool operator==(const Report &other) const
        {
            return operation == other.operation && percent == other.percent;
        }
        bool operator!=(const Report &other) const { return !(*this == other); }
    };
    // Sends one report; resolved once the link settled it for good, rejected to be told again.
    using Teller = std::function<Deferred<>(const Report &report)>;

    // More than a few mean a back office away for long: the oldest give way.
    static constexpr int MaxEnds = 16;

    using Installs = manager::Update::Installs;

    explicit InstallEnds(Backend::Database &database);
    ~InstallEnds();

    // The report that tells an end with this progress code.
    static Report endReport(int code);

    // What is known of installs: as the last run left it, until the update client says more.
    Installs installs() const { return m_installs; }
    // What the update client knows now; stored when it changed.
    void setInstalls(const Installs &installs);
    // An end, stored in one write with what is known with it (the end as the last one).
    void append(int code, const Installs &installs);
    // Tells, in order, every end that has no report on its way: those listed by an earlier run,
    // those appended while nothing told them, those whose report is to be told again. Returns
    // the last report told when any of them was told before (or by an earlier run): the back
    // office has heard something newer since, and is to be told the current state again.
    std::optional<Report> tell(const Teller &teller);
    QList<int> codes() const;
    bool isEmpty() const { return m_ends.isEmpty(); }
    // Whether the store holds the record as it is now; one it refused is stored by keep().
    bool kept() const { return m_kept; }
    void keep();

private:
    struct End
    {
        int number = 0;
        int code = 0;
        // Its last report in this run; none yet when not valid.
        std::optional<Deferred<>> report;
        // Told before, in this run or an earlier one.
        bool toldBefore = false;
    };

    void readRecord(const QString &stored);
    // The ends listed by a record, or by an earlier version's parameter, after those read before.
    void readEnds(const QStringList &items);
    void readOlderForm();
    QString text() const;
    void store();
    void settle(int number);
    int indexOf(int number) const;

    Backend::Database &m_store;
    QList<End> m_ends;
    Installs m_installs;
    int m_nextNumber = 1;
    bool m_kept = true;
    // An earlier version's parameters are still in the store beside the record.
    bool m_olderLeft = false;
    // Settled reports look here to find whether their record is still there.
    std::shared_ptr<InstallEnds *> m_self;
};
