/*
 * Counts faults of one kind against a device and takes it out of service once the count reaches
 * m_limit. fault() adds one unless the device is already out or the card was already counted in
 * this row. At the limit it logs the back-off, lengthening it first when the fault ended a trial.
 * BackOff::over and outside callers reach trial(), and worked() or reset() clear the row.
 */
#include "card/FaultRow.h"

#include "app/LogQuote.h"

#include <QDebug>

namespace manager {

namespace {

// Part of the issuer's log: its lines read as the issuer's.
void logInfo(const QString &text) { qInfo().noquote() << QStringLiteral("[CardIssuer] ") + text; }
void logWarn(const QString &text) { qWarning().noquote() << QStringLiteral("[CardIssuer] ") + text; }

} // namespace

FaultRow::FaultRow(int limit, const Texts &texts, QObject *parent)
    : QObject(parent)
    , m_limit(limit)
    , m_texts(texts)
    , m_backOff(new BackOff(this))
{
    connect(m_backOff, &BackOff::over, this, [this] { trial(m_texts.trial); });
}

void FaultRow::fault(const QString &card)
{
    if (outOfService())
        return;
    if (!card.isEmpty()) {
        if (m_cards.contains(card)) {
            logInfo(m_texts.again + LogQuote::quote(card));
            return;
        }
        m_cards.insert(card);
    }
    ++m_count;
    logInfo(m_texts.counted + QString::number(m_count));
    if (outOfService()) {
        if (m_onTrial)
            m_backOff->longer();
        m_onTrial = false;
        if (!m_texts.out.isEmpty())
            logWarn(m_texts.out);
        logInfo(m_texts.backOff.arg(m_backOff->wait()));
    }
    emit changed();
}

void FaultRow::worked()
{
    clear(m_texts.worked);
}

void FaultRow::reset()
{
    clear(m_texts.reset);
}

bool FaultRow::trial(const QString &why)
{
    if (!outOfService())
        return false;
    m_backOff->cancel();
    m_onTrial = true;
    // One below the limit: with a limit of 4 the count becomes 3, so the next fault reaches 4 and,
    // because m_onTrial is set, lengthens the back-off.
    m_count = m_limit - 1;
    logInfo(why);
    emit changed();
    return true;
}

void FaultRow::clear(const QString &why)
{
    m_backOff->reset();
    m_onTrial = false;
    m_cards.clear();
    if (m_count == 0)
        return;
    m_count = 0;
    logInfo(why);
    emit changed();
}

} // namespace manager
