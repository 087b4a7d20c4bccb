#include "card/CardCustody.h"

#include "card/Dispenser.h"

namespace manager {

namespace {

using Owner = CardCustody::Owner;
using Operation = CardCustody::Operation;
using Rule = CardCustody::Rule;

constexpr int OwnerCount = 4;
constexpr int OperationCount = 6;

// Rows by owner, columns by operation: Prepare, Dispose, RetractAsBlank, WriteFor, SelfTest, HandBack.
// A driver's card is never binned, served as a blank, written for another driver or touched by
// a self-test: it goes back to the mouth for its driver.
constexpr Rule Rules[OwnerCount][OperationCount] = {
    /* Nobody   */ {Rule::Allowed, Rule::Allowed, Rule::Allowed, Rule::Allowed, Rule::Allowed, Rule::Allowed},
    /* Blank    */ {Rule::Allowed, Rule::Allowed, Rule::Allowed, Rule::Allowed, Rule::Allowed, Rule::Allowed},
    /* Driver   */ {Rule::HandBackFirst, Rule::Refused, Rule::Refused, Rule::Refused, Rule::Refused, Rule::Allowed},
    /* SelfTest */ {Rule::Allowed, Rule::Allowed, Rule::Allowed, Rule::Allowed, Rule::Allowed, Rule::Allowed},
};

} // namespace

CardCustody::Rule CardCustody::rule(Owner owner, Operation operation)
{
    return Rules[int(owner)][int(operation)];
}

QString CardCustody::ownerName(Owner owner)
{
    switch (owner) {
    case Owner::Nobody:
        return QStringLiteral("nobody");
    case Owner::Blank:
        return QStringLiteral("blank");
    case Owner::Driver:
        return QStringLiteral("driver");
    case Owner::SelfTest:
        return QStringLiteral("self-test");
    }
    return QString();
}

CardCustody::CardCustody(const Dispenser &dispenser)
    : m_dispenser(dispenser)
{
}

bool CardCustody::atReader() const
{
    return (m_dispenser.cardInRfid() && !m_readerEmptied) || m_readerPlaced;
}

bool CardCustody::atMouth() const
{
    return (m_dispenser.cardInMouth() && !m_mouthEmptied) || m_mouthPlaced;
}

bool CardCustody::insertedAtReader() const
{
    return atReader() || (m_readerReported && !m_reader.uid.isEmpty());
}

CardCustody::Owner CardCustody::mouthOwner() const
{
    return m_dispenser.cardInMouth() || m_mouthPlaced ? m_mouthOwner : Owner::Nobody;
}

CardCustody::Owed CardCustody::owed() const
{
    if (returnOwed())
        return Owed::AtReader;
    return ownCardInMouth() ? Owed::InMouth : Owed::Nothing;
}

bool CardCustody::preparedAtReader() const
{
    return m_reader.owner == Owner::Blank && (!m_reader.uid.isEmpty() || atReader());
}

bool CardCustody::stackEmpty() const
{
    return m_dispenser.cartridge() == QLatin1String("empty") || m_stackEmptied;
}

void CardCustody::statusRead(bool kept, bool first)
{
    // The dispenser's own word on its places again.
    m_readerEmptied = false;
    m_mouthEmptied = false;
    // The broker's kept copy may be from before the stack ran empty.
    if (!kept)
        m_stackEmptied = false;
    // The broker's kept copy may be from before the insertion: only one that shows a card at the
    // reader says anything of it.
    if (!kept || m_dispenser.cardInRfid()) {
        m_readerReported = false;
        m_readerPlaced = false;
    }
    if (!kept || m_dispenser.cardInMouth())
        m_mouthPlaced = false;
    // Shown empty: whatever was there has gone (taken out by hand, say), and nothing is owed.
    if (!kept && !m_dispenser.cardInRfid())
        clearReader();
    // A kept copy from before our own eject says nothing of the card it put in the mouth.
    if (!m_dispenser.cardInMouth() && !m_mouthPlaced) {
        m_mouthOwner = Owner::Nobody;
        m_mouthStuck = false;
        m_mouthBlocks = false;
    }
    if (first) {
        const Owed owed = m_owedAtStart;
        m_owedAtStart = Owed::Nothing;
        if (owed == Owed::AtReader && m_dispenser.cardInRfid()) {
            m_reader = Place{Owner::Driver, QString()};
            m_returnOwed = true;
        }
        if (owed == Owed::InMouth && m_dispenser.cardInMouth()) {
            m_mouthOwner = Owner::Driver;
            m_mouthOwnCard = true;
        }
    }
}

void CardCustody::inserted(Owner owner)
{
    // A card is on its way to the reader: nothing there is the lane's to write.
    m_reader = Place{owner, QString(), ++m_insertions};
    m_readerReported = true;
    m_readerPlaced = false;
    m_readerEmptied = false;
    m_returnOwed = false;
    m_readAsIs = false;
}

void CardCustody::insertedRead(const QString &uid)
{
    m_reader.uid = uid;
    m_readAsIs = true;
}

void CardCustody::movedToReader(Owner owner)
{
    m_readerEmptied = false;
    // Answered as done with a card already there (the dispenser's "already present"): a driver's
    // card that came in meanwhile is still the driver's.
    if (driversCardAtReader())
        return;
    m_reader = Place{owner, QString()};
}

void CardCustody::placedAtReader()
{
    m_readerEmptied = false;
    m_readerPlaced = true;
}

void CardCustody::readerRead(const QString &uid)
{
    m_reader.uid = uid;
}

void CardCustody::ejectAnswered()
{
    m_leftReader = m_reader.owner;
    clearReader();
    m_readerEmptied = true;
    // In the mouth now, until a status or its removal report says otherwise: the status that shows
    // it may be late or frozen.
    m_mouthEmptied = false;
    m_mouthPlaced = true;
}

void CardCustody::ejected(Owner taker, bool inMouth)
{
    clearReader();
    // A driver's card stays the driver's, whoever asked for it to be moved; and it is their own
    // card handed back, not one given out to them.
    const bool drivers = m_leftReader == Owner::Driver;
    m_mouthOwner = !inMouth ? Owner::Nobody : drivers ? Owner::Driver : taker;
    m_mouthOwnCard = inMouth && drivers;
    m_leftReader = Owner::Nobody;
}

void CardCustody::retractAnswered()
{
    m_mouthPlaced = false;
    m_mouthEmptied = true;
    // Pulled in, the card is nobody's at the reader, whatever a late status still shows.
    clearReader();
    m_readerEmptied = false;
    m_readerPlaced = true;
}

void CardCustody::retracted()
{
    // Taken back on purpose (not collected in time, a self-test): no longer anyone's.
    m_mouthOwner = Owner::Nobody;
}

void CardCustody::pulledIn()
{
    m_mouthStuck = false;
}

void CardCustody::retractRefused()
{
    m_mouthStuck = true;
}

void CardCustody::disposed()
{
    clearReader();
    m_readerEmptied = true;
}

void CardCustody::removed()
{
    m_mouthEmptied = true;
    m_mouthPlaced = false;
    // Taken: whatever is in the mouth from now on was given to nobody.
    m_mouthOwner = Owner::Nobody;
    m_mouthStuck = false;
    m_mouthBlocks = false;
}

void CardCustody::handBackAsked()
{
    // A preparation's blank stays the cartridge's: given out, it is nobody's in the mouth.
    if ((atReader() || m_readerReported) && m_reader.owner != Owner::Blank)
        m_reader.owner = Owner::Driver;
}

void CardCustody::releaseMouth()
{
    m_mouthOwner = Owner::Nobody;
    m_mouthBlocks = false;
}

void CardCustody::forgetReaderCard()
{
    if (m_reader.owner == Owner::Blank)
        m_reader = Place{};
}

void CardCustody::clearReader()
{
    m_reader = Place{};
    m_readerReported = false;
    m_readerPlaced = false;
    m_returnOwed = false;
    m_readAsIs = false;
}

} // namespace manager
