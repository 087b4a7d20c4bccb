#pragma once

#include <QString>

namespace manager {

class Dispenser;

// Where the cards of the lane are and whose each is: the stack, the reader position and the mouth.
// Each place is one value: what is there, the uid once read, whose it is, who last said so, and
// the insertion that brought it. The dispenser's status says what is there; its reports and
// answers and the lane's own commands say it sooner (a status may be late, frozen, or the
// broker's kept copy from before them), and they say whose a card is, which no status does.
// The record also keeps the mouth's acceptance as asked and answered, which decides whose a card
// taken in is. Every event that moves a card changes the record in one place; the card operations
// ask it, and the rules below, before they touch a card.
class CardCustody
{
public:
    enum class Owner {
        Nobody,   // not known to be anyone's (put there by hand, found, given up by its driver)
        Blank,    // the cartridge's, brought to the reader for the next driver
        Driver,   // a driver's in the lane's hands: inserted and read for their session, given out to them
        Owed,     // a driver's the lane owes them: at the reader to be handed back; in the mouth their
                  // own card handed back, waiting for them until they take it
        SelfTest, // moved by a self-test
    };
    // What a place holds as far as anything says.
    enum class Holds {
        Nothing,
        Card,    // a status has shown it there, and nothing has said it left since
        Unknown, // not shown by a status: nothing heard yet, only the broker's kept copy (of no known
                 // age) shows the place empty, or only a report, an answer or the lane's own command
                 // since the last status says a card is there
    };
    // Who last said what the place holds. A status that shows the card a place is held to hold
    // only confirms it: the word stays with whoever said more of it.
    enum class Word {
        Status,  // a status document
        Report,  // a report of the dispenser: an insertion, a disposal, a removal
        Answer,  // an answer to a command: a move carried out, the card read or written
        Command, // the lane's own command, not carried out as asked: a write in flight or failed,
                 // a pull-in refused, a card to serve waiting for the card in the mouth to be taken
    };
    struct Place
    {
        Holds holds = Holds::Unknown;
        QString uid; // empty: not read
        Owner owner = Owner::Nobody;
        Word word = Word::Status;
        int insertion = 0; // 0: not brought by an insertion

        // A card is there: a status shows it, or the lane's own move or read put it there since.
        bool hasCard() const;
        // Only its insertion report says a card is there: no status has shown it since.
        bool reported() const { return holds == Holds::Unknown && word == Word::Report; }
        // A card is there as far as anything says.
        bool held() const { return hasCard() || reported(); }
        // Whose the card there is; nobody's where none is.
        Owner heldBy() const { return held() ? owner : Owner::Nobody; }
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
    static bool drivers(Owner owner) { return owner == Owner::Driver || owner == Owner::Owed; }

    explicit CardCustody(const Dispenser &dispenser);

    const Place &reader() const { return m_reader; }
    const Place &mouth() const { return m_mouth; }

    bool atReader() const { return m_reader.hasCard(); }
    bool atMouth() const { return m_mouth.hasCard(); }
    // A driver's inserted card is at the reader, also while only its insertion report and its
    // read say so (no status has come since: one late or frozen).
    bool insertedAtReader() const { return atReader(); }
    Owner readerOwner() const { return m_reader.heldBy(); }
    // Whose the card in the mouth is, by a status or the lane's own eject: a taking only its
    // report tells of frees the mouth at once.
    Owner mouthOwner() const { return atMouth() ? m_mouth.owner : Owner::Nobody; }
    // The uid read from the card at the reader (empty: not read).
    QString readerUid() const { return m_reader.uid; }
    // The insertion whose card is at the reader (0: none). A read begun for an insertion whose
    // card has left since (binned, given out, shown gone) would find the next card in the field,
    // not its own.
    int readerInsertion() const { return m_reader.insertion; }
    // A driver's card in the mouth, given out to them or held for them.
    bool driversCardInMouth() const { return drivers(mouthOwner()); }
    // The card in the mouth is the driver's own (inserted by them) and was handed back: it waits
    // for them until taken, with no time limit, unlike a card given out for the collect time.
    bool ownCardInMouth() const { return mouthOwner() == Owner::Owed; }
    Owed owed() const;
    // A driver's card is at the reader as far as anything says (its status, its insertion report).
    bool driversCardAtReader() const { return drivers(readerOwner()); }
    // Only the insertion report says a card is at the reader: no status has come since.
    bool readerReported() const { return m_reader.reported(); }
    // A driver's card at the reader that no session reads or writes: to be handed back.
    bool returnOwed() const { return readerOwner() == Owner::Owed; }
    // A driver's inserted card was read, and nothing has been written on it since.
    bool readAsIs() const;
    // The card in the mouth could not be pulled in: the lane cannot serve until the mouth is empty.
    bool mouthStuck() const { return atMouth() && m_mouth.word == Word::Command && !drivers(m_mouth.owner); }
    // A card is in the mouth: nothing is ejected into it, and an eject the dispenser refuses now
    // is that card's doing (one a driver pushed in, say), not the dispenser's fault. Once the mouth
    // is empty again, an eject decides again whether the dispenser works.
    bool mouthOccupied() const { return atMouth(); }
    // The card in the mouth keeps the lane from serving until it is taken: a driver's that a card
    // to serve met, or any card while the next driver's blank waits at the reader (the blank could
    // not be presented, nor the card in the mouth be taken in past it).
    bool mouthBlocks() const
    {
        return mouthOccupied()
               && ((m_mouth.word == Word::Command && drivers(m_mouth.owner)) || readerOwner() == Owner::Blank);
    }
    // The card at the reader is the blank a preparation brought there.
    bool preparedAtReader() const;
    // The stack holds no card: the status says the cartridge is empty, or the dispenser answered
    // a dispense so since the last status (one late or frozen still shows cards).
    bool stackEmpty() const { return m_stack.holds == Holds::Nothing; }

    // A status document read whole; `kept` when it is the broker's copy from an earlier session,
    // `first` when it is the first of a running service since the program started.
    void statusRead(bool kept, bool first);
    // Automatic acceptance through the mouth, as asked and answered: it decides whose a card taken
    // in is. `selfTest`: the accept-on of a self-test waiting for its card; any other is the
    // lane's. Returns the request's number, for its answer.
    int acceptAsked(bool on, bool selfTest);
    void acceptAnswered(int asked, bool on, bool selfTest);
    // The self-test's wait for its card is over: a card taken in from now on is a driver's.
    void selfTestWaitEnded() { m_acceptance.testOnDone = 0; }
    // Whose a card taken in through the mouth now is: a self-test's only once its own accept-on
    // was answered and the lane's acceptance was answered off; in any doubt, a driver's.
    Owner takenInFor() const;
    // Reports and answers of the dispenser and the reader, and the issuer's own commands.
    // A card came in through the mouth: a driver's, or the one a self-test waits for (see
    // takenInFor).
    void inserted();
    void insertedRead(const QString &uid);
    // The lane writes on the card at the reader, and the reader answered it written.
    void writing();
    void written();
    // The dispenser answered a dispense as done: a card from the stack is at the reader.
    void dispensed();
    // A card was brought to the reader (a dispense, a card pulled in), for `owner`.
    void movedToReader(Owner owner);
    // The card brought there is at the reader, whatever a status said before, until a status
    // speaks again: a late or frozen status does not show the card the issuer moved itself.
    void placedAtReader();
    void readerRead(const QString &uid);
    // The dispenser answered an eject: the card has left the reader for the mouth.
    void ejectAnswered();
    // Whose the ejected card is in the mouth: `taker`'s, or its driver's own when it was a
    // driver's at the reader. Not in the mouth any more (taken while no status showed it): nobody's.
    void ejected(Owner taker, bool inMouth);
    // Taken back on purpose (not collected in time, a self-test): no longer anyone's.
    void retracted() { m_mouth.owner = Owner::Nobody; }
    // The dispenser answered a pull-in as done: the card has left the mouth for the reader.
    void retractAnswered();
    void retractRefused() { m_mouth.word = Word::Command; }
    // The card at the reader went to the bin, as a report or an answer says.
    void disposed(Word by);
    void removed();
    void blockMouth() { m_mouth.word = Word::Command; }
    // The card at the reader goes back to the mouth for a driver (a stray card handed back is
    // taken to be the driver's who left it; a preparation's blank stays the cartridge's, a
    // self-test's card the test's).
    void handBackAsked();
    // A driver's card at the reader becomes owed to them (a return asked for or refused), or is
    // no longer (its return under way again).
    void oweReturn(bool owed);
    // What was owed to a driver when the program last ended: the first status of the running
    // service says whether the card is still there, and if so it is still theirs.
    void owedAtStart(Owed owed) { m_owedAtStart = owed; }
    // The driver's card held in the mouth is given up (not taken in time).
    void releaseMouth();
    // A card found in the mouth is held as a driver's for the time given to take a card.
    void holdMouthForDriver() { m_mouth.owner = Owner::Driver; }
    // Whatever is at the reader is nobody's to write (a driver's card is on its way there).
    void forgetReaderCard();
    void stackEmptyAnswered();

private:
    // What a status shows of a place, weighed against what was said of it since. `found`: whose a
    // card is that appears there with no word of how it came.
    static void showStatus(Place &place, bool shows, bool kept, Owner found);
    // Whose a card is that appears at the reader with no word of how: while the mouth may take
    // cards in for the lane (or for a self-test not yet confirmed), it came from a driver; where
    // the reader was not known to be empty, it may have been there before the self-test's wait.
    Owner foundAtReaderFor(bool knownEmpty) const;

    // Accept commands by number, in the order asked: the lane's last accept-on, a self-test's last
    // accept-on (asked, and answered), the last accept-off asked and the last one answered done.
    struct Acceptance
    {
        int asked = 0;
        int laneOn = 0;
        int testOn = 0;
        int testOnDone = 0;
        int offAsked = 0;
        int offDone = 0;
    };

    const Dispenser &m_dispenser;
    // The stack's holds and word only: a status's cartridge text, or a dispense answered empty.
    Place m_stack;
    Place m_reader;
    Place m_mouth;
    Acceptance m_acceptance;
    Owed m_owedAtStart = Owed::Nothing;
    int m_insertions = 0;
};

} // namespace manager
