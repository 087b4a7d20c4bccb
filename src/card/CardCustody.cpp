#include "card/CardCustody.h"

#include "card/Dispenser.h"

namespace manager {

namespace {

using Owner = CardCustody::Owner;
using Operation = CardCustody::Operation;
using Rule = CardCustody::Rule;
using Holds = CardCustody::Holds;
using Word = CardCustody::Word;
using Place = CardCustody::Place;

constexpr int OwnerCount = 5;
constexpr int OperationCount = 6;

// Rows by owner, columns by operation: Prepare, Dispose, RetractAsBlank, WriteFor, SelfTest, HandBack.
// A driver's card is never binned, served as a blank, written for another driver or touched by
// a self-test: it goes back to the mouth for its driver.
constexpr Rule Rules[OwnerCount][OperationCount] = {
    /* Nobody   */ {Rule::Allowed, Rule::Allowed, Rule::Allowed, Rule::Allowed, Rule::Allowed, Rule::Allowed},
    /* Blank    */ {Rule::Allowed, Rule::Allowed, Rule::Allowed, Rule::Allowed, Rule::Allowed, Rule::Allowed},
    /* Driver   */ {Rule::HandBackFirst, Rule::Refused, Rule::Refused, Rule::Refused, Rule::Refused, Rule::Allowed},
    /* Owed     */ {Rule::HandBackFirst, Rule::Refused, Rule::Refused, Rule::Refused, Rule::Refused, Rule::Allowed},
    /* SelfTest */ {Rule::Allowed, Rule::Allowed, Rule::Allowed, Rule::Allowed, Rule::Allowed, Rule::Allowed},
};

Place empty(Word by)
{
    return Place{Holds::Nothing, QString(), Owner::Nobody, by, 0};
}

} // namespace

bool CardCustody::Place::hasCard() const
{
    // A card only a report says is there waits for a status to show it; one the lane moved or
    // read itself is there.
    return holds == Holds::Card || (holds == Holds::Unknown && (word == Word::Answer || word == Word::Command));
}

CardCustody::Rule CardCustody::rule(Owner owner, Operation operation)
{
    return Rules[int(owner)][int(operation)];
}

CardCustody::CardCustody(const Dispenser &dispenser)
    : m_dispenser(dispenser)
{
}

CardCustody::Owed CardCustody::owed() const
{
    // What the store said is owed stands until the first status of the running service says
    // where the card is: nothing heard is no news of it.
    if (m_owedAtStart != Owed::Nothing)
        return m_owedAtStart;
    if (returnOwed())
        return Owed::AtReader;
    return ownCardInMouth() ? Owed::InMouth : Owed::Nothing;
}

bool CardCustody::readAsIs() const
{
    return m_reader.insertion != 0 && m_reader.word == Word::Answer && !m_reader.uid.isEmpty();
}

bool CardCustody::preparedAtReader() const
{
    return m_reader.owner == Owner::Blank && (!m_reader.uid.isEmpty() || atReader());
}

void CardCustody::showStatus(Place &place, bool shows, bool kept, Owner found)
{
    if (shows) {
        // The card the place is held to hold: confirmed, and the word stays with whoever said
        // more of it (its insertion, its read, the lane's own command).
        if (place.holds == Holds::Card || (place.holds == Holds::Unknown && place.word != Word::Status)) {
            place.holds = Holds::Card;
            return;
        }
        // Said gone by a report or an answer that no status has followed: the kept copy is older.
        if (kept && place.holds == Holds::Nothing && place.word != Word::Status)
            return;
        // Where the place was empty, or nothing was heard: a card no word of ours put there.
        place = Place{Holds::Card, QString(), found, Word::Status, 0};
        return;
    }
    // The broker's kept copy may be from before a card only a report or the lane itself has put
    // there since: it says nothing of that card. Of a place nothing was heard of, it says only
    // that it was empty when it was published. One the status showed has gone.
    if (kept && place.holds == Holds::Unknown)
        return;
    place = empty(Word::Status);
}

void CardCustody::statusRead(bool kept, bool first)
{
    const Place reader = m_reader;
    const bool mouthHeld = m_mouth.held();
    showStatus(m_reader, m_dispenser.cardInRfid(), kept, foundAtReaderFor(m_reader.holds == Holds::Nothing));
    showStatus(m_mouth, m_dispenser.cardInMouth(), kept, Owner::Nobody);
    // A driver's card shown gone from the reader as a card appears in the mouth was ejected, its
    // answer not heard yet or never: it is their own card handed back, not a card found there.
    if (drivers(reader.heldBy()) && !m_reader.held() && !mouthHeld && m_mouth.hasCard()) {
        m_mouth.owner = Owner::Owed;
        m_mouth.uid = reader.uid;
        m_mouth.insertion = reader.insertion;
    }
    // The broker's kept copy may be from before the stack ran empty.
    if (m_dispenser.cartridge() == QLatin1String("empty"))
        m_stack = Place{Holds::Nothing, QString(), Owner::Blank, Word::Status, 0};
    else if (!kept || m_stack.word != Word::Answer)
        m_stack = Place{Holds::Card, QString(), Owner::Blank, Word::Status, 0};
    if (first) {
        const Owed owed = m_owedAtStart;
        m_owedAtStart = Owed::Nothing;
        if (owed == Owed::AtReader && m_reader.holds == Holds::Card)
            m_reader.owner = Owner::Owed;
        // Handed back as the program ended: the eject was carried out and its answer never heard.
        const bool handedBack = owed == Owed::AtReader && m_reader.holds != Holds::Card;
        if ((owed == Owed::InMouth || handedBack) && m_mouth.holds == Holds::Card)
            m_mouth.owner = Owner::Owed;
    }
}

int CardCustody::acceptAsked(bool on, bool selfTest)
{
    const int asked = ++m_acceptance.asked;
    if (!on)
        m_acceptance.offAsked = asked;
    else if (selfTest)
        m_acceptance.testOn = asked;
    else
        m_acceptance.laneOn = asked;
    return asked;
}

void CardCustody::acceptAnswered(int asked, bool on, bool selfTest)
{
    if (!on)
        m_acceptance.offDone = qMax(m_acceptance.offDone, asked);
    else if (selfTest && asked == m_acceptance.testOn)
        m_acceptance.testOnDone = asked;
}

CardCustody::Owner CardCustody::takenInFor() const
{
    const Acceptance &a = m_acceptance;
    // The lane's acceptance on (or its off not answered), or any off asked since the test's on.
    const bool laneMayTake = a.laneOn > a.offDone;
    const bool testTakes = a.testOnDone != 0 && a.testOnDone > a.offAsked;
    return testTakes && !laneMayTake ? Owner::SelfTest : Owner::Driver;
}

CardCustody::Owner CardCustody::foundAtReaderFor(bool knownEmpty) const
{
    const Acceptance &a = m_acceptance;
    // A self-test's only where the reader was known empty: shown by a status of the running
    // service, or emptied by the lane's own word, and not merely by the kept copy read at start.
    if (knownEmpty && takenInFor() == Owner::SelfTest)
        return Owner::SelfTest;
    return qMax(a.laneOn, a.testOn) > a.offDone ? Owner::Driver : Owner::Nobody;
}

void CardCustody::inserted()
{
    // A card is on its way to the reader: nothing there is the lane's to write. The report follows
    // the status that shows the card there, or comes before it (a status late or frozen).
    m_reader = Place{m_dispenser.cardInRfid() ? Holds::Card : Holds::Unknown, QString(), takenInFor(), Word::Report,
                     ++m_insertions};
}

void CardCustody::insertedRead(const QString &uid)
{
    m_reader.uid = uid;
    m_reader.word = Word::Answer;
}

void CardCustody::writing()
{
    if (m_reader.held())
        m_reader.word = Word::Command;
}

void CardCustody::written()
{
    if (m_reader.word == Word::Command)
        m_reader.word = Word::Answer;
}

void CardCustody::dispensed()
{
    m_reader = Place{m_reader.holds == Holds::Card ? Holds::Card : Holds::Unknown, QString(), Owner::Nobody,
                     Word::Answer, 0};
}

void CardCustody::movedToReader(Owner owner)
{
    // Answered as done with a card already there (the dispenser's "already present"): a driver's
    // card that came in meanwhile is still the driver's.
    if (driversCardAtReader())
        return;
    m_reader.owner = owner;
    m_reader.uid.clear();
    m_reader.insertion = 0;
}

void CardCustody::placedAtReader()
{
    if (m_reader.holds != Holds::Card)
        m_reader.holds = Holds::Unknown;
    m_reader.word = Word::Answer;
}

void CardCustody::readerRead(const QString &uid)
{
    m_reader.uid = uid;
}

void CardCustody::ejectAnswered()
{
    // A status or a report has already told where the card went (the service published the move
    // before it answered, and the card may be taken since): the answer says nothing newer.
    if (!m_reader.held())
        return;
    // In the mouth now, until a status or its removal report says otherwise: the status that shows
    // it may be late or frozen. It is still whose it was at the reader until the eject is confirmed.
    Place moved = m_reader;
    moved.holds = m_mouth.holds == Holds::Card ? Holds::Card : Holds::Unknown;
    moved.word = Word::Answer;
    m_mouth = moved;
    m_reader = empty(Word::Answer);
}

void CardCustody::ejected(Owner taker, bool inMouth)
{
    // A driver's card stays the driver's, whoever asked for it to be moved; and it is their own
    // card handed back, not one given out to them.
    m_mouth.owner = !inMouth ? Owner::Nobody : drivers(m_mouth.owner) ? Owner::Owed : taker;
}

void CardCustody::retractAnswered()
{
    m_mouth = empty(Word::Answer);
    // Pulled in, the card is nobody's at the reader, whatever a late status still shows.
    m_reader = Place{m_reader.holds == Holds::Card ? Holds::Card : Holds::Unknown, QString(), Owner::Nobody,
                     Word::Answer, 0};
}

void CardCustody::disposed(Word by)
{
    m_reader = empty(by);
}

void CardCustody::removed()
{
    // Taken: whatever is in the mouth from now on was given to nobody.
    m_mouth = empty(Word::Report);
}

void CardCustody::handBackAsked()
{
    // A preparation's blank stays the cartridge's, and a self-test's card the test's: given out,
    // either is nobody's in the mouth.
    if (m_reader.held() && m_reader.owner == Owner::Nobody)
        m_reader.owner = Owner::Driver;
}

void CardCustody::oweReturn(bool owed)
{
    if (owed && drivers(m_reader.owner))
        m_reader.owner = Owner::Owed;
    else if (!owed && m_reader.owner == Owner::Owed)
        m_reader.owner = Owner::Driver;
}

void CardCustody::releaseMouth()
{
    // Nobody waits for it any more: no card to serve waits for it either.
    if (drivers(m_mouth.owner) && m_mouth.word == Word::Command)
        m_mouth.word = m_mouth.holds == Holds::Card ? Word::Status : Word::Answer;
    m_mouth.owner = Owner::Nobody;
}

void CardCustody::forgetReaderCard()
{
    if (m_reader.owner != Owner::Blank)
        return;
    m_reader.owner = Owner::Nobody;
    m_reader.uid.clear();
    m_reader.insertion = 0;
}

void CardCustody::stackEmptyAnswered()
{
    m_stack = Place{Holds::Nothing, QString(), Owner::Blank, Word::Answer, 0};
}

} // namespace manager
