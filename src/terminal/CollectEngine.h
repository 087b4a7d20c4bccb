#pragma once

#include "card/Card.h"
#include "terminal/Engine.h"

class QTimer;

// The sessions of a card-collection terminal: the driver inserts the card,
// which is read, checked against the terminal's customs office, written back
// and returned.
class CollectEngine : public Engine
{
    Q_OBJECT

public:
    // A return the dispenser refused with no fault to show for it (its status late or frozen,
    // a refusal it did not explain) is tried again after this long.
    static constexpr int ReturnRetryMs = Timing().returnRetryMs;

    explicit CollectEngine(Terminal *terminal, QObject *parent = nullptr);
    ~CollectEngine() override;

    void start() override;
    void stop() override;
    void simLoopPresent() override;
    void simButtonPressed() override;

protected:
    QString tag() const override;
    void onIdle() override;
    void collectData() override;
    void onCardProcess() override;
    void connectSources() override;
    void onVehicleLeaving() override;
    void onIssuerRecovered() override;
    void onIssuerUnable() override;

private:
    void onCardInserted(Card::Ptr card);
    void enableAccept();
    void disableAccept();
    // Gives back a card found at the reader while the session holds none; while the card
    // issuer is busy, once it has settled.
    void returnStrayCard();
    void onIssuerSettled();
    // A refused return is tried again at once when a status of the dispenser shows a change.
    void onDispenserStatusRead();
    void processCard();
    // Ejects the driver's card to the mouth when it is still at the reader.
    void returnCardToDriver(const QString &why);
    // A return the dispenser refused is owed until it is done or the card is found gone.
    void oweReturn();
    void settleOwedReturn();
    // The session takes a driver's card now.
    bool waitsForCard() const;

    // An eject of returnCardToDriver() is pending.
    bool m_returning = false;
    // A card at the reader is to be looked at once the card issuer has settled.
    bool m_strayCheckDue = false;
    bool m_returnOwed = false;
    QTimer *m_returnRetry;
    // A flag of the dispenser changed since the last refused return.
    bool m_dispenserNews = false;
};
