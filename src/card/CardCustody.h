#pragma once

#include <QString>

namespace manager {

class Dispenser;

// Where the cards of the lane are and whose each is: the reader position and the mouth. The
// dispenser's status says what is there; its reports and the issuer's own commands say it
// sooner (a status may be late or frozen), and they say whose a card is, which no status does.
// Every event that moves a card changes the record in one place; the card operations ask it,
// and the rules below, before they touch a card.
class CardCustody
{
public:
    enum class Owner {
        Nobody,   // not known to be anyone's (put there by hand, found, given up by its driver)
        Blank,    // the cartridge's, brought to the reader for the next driver
        Driver,   // inserted by a driver, or given out to one
        SelfTest, // moved by a self-test
    };
    enum class Operation {
        Prepare,        // brought to the reader and issued to the next driver as a blank
        Dispose,        // binned
        RetractAsBlank, // pulled in from the mouth to be served as a blank
        WriteFor,       // written for another driver
        SelfTest,       // any move or read of a self-test
        HandBack,       // given out to the mouth
    };
    // What the lane owes a driver: their card at the reader to be handed back, or their own card
    // handed back and waiting in the mouth until they take it.
    enum class Owed {
        Nothing,
        AtReader,
        InMouth,
    };
    enum class Rule {
        Allowed,
        Refused,       // the operation is refused with a reason
        HandBackFirst, // the card goes back to its driver before the operation may start
    };
    // The one table of what may be done to a card by whose it is.
    static Rule rule(Owner owner, Operation operation);
    static QString ownerName(Owner owner);

    explicit CardCustody(const Dispenser &dispenser);

    // A card is at the reader: the status shows it and no report has taken it away since, or the
    // issuer's own command put it there and no status has spoken since.
    bool atReader() const;
    // The same for the mouth.
    bool atMouth() const;
    // A driver's inserted card is at the reader, also while only its insertion report and its
    // read say so (no status has come since: one late or frozen).
    bool insertedAtReader() const;
    Owner readerOwner() const { return atReader() || m_readerReported ? m_reader.owner : Owner::Nobody; }
    // Whose the card in the mouth is, by the dispenser's flag or the issuer's own eject: a taking
    // only its report tells of frees the mouth for the rules at once, not for the whose.
    Owner mouthOwner() const;
    // The uid read from the card at the reader (empty: not read).
    QString readerUid() const { return m_reader.uid; }
    // The insertion whose card is at the reader (0: none). A read begun for an insertion whose
    // card has left since (binned, given out, shown gone) would find the next card in the field,
    // not its own.
    int readerInsertion() const { return m_reader.insertion; }
    // A driver's card in the mouth, given out to them or held for them.
    bool driversCardInMouth() const { return mouthOwner() == Owner::Driver; }
    // The card in the mouth is the driver's own (inserted by them) and was handed back: it waits
    // for them until taken, with no time limit, unlike a card given out for the collect time.
    bool ownCardInMouth() const { return m_mouthOwnCard && driversCardInMouth(); }
    Owed owed() const;
    // A driver's card is at the reader as far as anything says (its status, its insertion report).
    bool driversCardAtReader() const { return m_reader.owner == Owner::Driver && (atReader() || m_readerReported); }
    // Only the insertion report says a card is at the reader: no status has come since.
    bool readerReported() const { return m_readerReported; }
    // A driver's card at the reader that no session reads or writes: to be handed back.
    bool returnOwed() const { return m_returnOwed && driversCardAtReader(); }
    // A driver's card was read and announced, and nothing has been written on it since.
    bool readAsIs() const { return m_readAsIs; }
    // The card in the mouth could not be pulled in: the lane cannot serve until the mouth is empty.
    bool mouthStuck() const { return m_mouthStuck && atMouth(); }
    // A preparation met a driver's card in the mouth: nothing is served until it is taken.
    bool mouthBlocks() const { return m_mouthBlocks && atMouth(); }

    // A status document read whole; `kept` when it is the broker's copy from an earlier session,
    // `first` when it is the first of a running service since the program started.
    void statusRead(bool kept, bool first);
    // Reports and answers of the dispenser, and the issuer's own commands.
    // A card came in through the mouth: a driver's, or the one a self-test waits for.
    void inserted(Owner owner);
    void insertedRead(const QString &uid);
    void setReadAsIs(bool readAsIs) { m_readAsIs = readAsIs; }
    // A card was brought to the reader (a dispense, a card pulled in), for `owner`.
    void movedToReader(Owner owner);
    // The card brought there is at the reader, whatever a status said before, until a status
    // speaks again: a late or frozen status does not show the card the issuer moved itself.
    void placedAtReader();
    void readerRead(const QString &uid);
    // The dispenser answered an eject: the card has left the reader for the mouth.
    void ejectAnswered();
    // Whose the ejected card is in the mouth: `taker`'s, or its driver's when it was theirs. Not
    // in the mouth any more (taken while no status showed it): nobody's.
    void ejected(Owner taker, bool inMouth);
    void retracted();
    // The dispenser answered a pull-in as done: the card has left the mouth for the reader.
    void retractAnswered();
    void retractRefused();
    // A card in the mouth was pulled in after all.
    void pulledIn();
    void disposed();
    void removed();
    void blockMouth() { m_mouthBlocks = true; }
    // The card at the reader goes back to the mouth for a driver (a stray card handed back is
    // taken to be the driver's who left it; a preparation's blank stays the cartridge's).
    void handBackAsked();
    // A driver's card at the reader becomes owed to them (a return asked for or refused), or is
    // no longer (handed back, gone).
    void oweReturn(bool owed) { m_returnOwed = owed; }
    // What was owed to a driver when the program last ended: the first status of the running
    // service says whether the card is still there, and if so it is still theirs.
    void owedAtStart(Owed owed) { m_owedAtStart = owed; }
    // The driver's card held in the mouth is given up (not taken in time).
    void releaseMouth();
    // A card found in the mouth is held as a driver's for the time given to take a card.
    void holdMouthForDriver()
    {
        m_mouthOwner = Owner::Driver;
        m_mouthOwnCard = false;
    }
    // Whatever is at the reader is nobody's to write (a driver's card is on its way there).
    void forgetReaderCard();
    // The card at the reader is the blank a preparation brought there.
    bool preparedAtReader() const;
    // The stack holds no card: the status says the cartridge is empty, or the dispenser answered
    // a dispense so since the last status (one late or frozen still shows cards).
    bool stackEmpty() const;
    void stackEmptyAnswered() { m_stackEmptied = true; }

private:
    struct Place
    {
        Owner owner = Owner::Nobody;
        QString uid;
        int insertion = 0;
    };
    void clearReader();

    const Dispenser &m_dispenser;
    Place m_reader;
    Owner m_mouthOwner = Owner::Nobody;
    // Whose the card was that an answered eject took from the reader, until the mouth shows it.
    Owner m_leftReader = Owner::Nobody;
    bool m_mouthOwnCard = false;
    // Reports since the last status: a place emptied, a card put at the reader.
    bool m_readerEmptied = false;
    bool m_mouthEmptied = false;
    bool m_readerReported = false;
    bool m_readerPlaced = false;
    bool m_mouthPlaced = false;
    bool m_stackEmptied = false;
    bool m_returnOwed = false;
    bool m_readAsIs = false;
    bool m_mouthStuck = false;
    bool m_mouthBlocks = false;
    Owed m_owedAtStart = Owed::Nothing;
    int m_insertions = 0;
};

} // namespace manager
