#pragma once

#include <array>
#include <cstddef>

// What the link's peers may do, written once: the update service's statuses and progress codes in
// the orders it may send them, the back office's classes of answer to each kind of request, what
// may befall the terminal's MQTT session and process, and beside them the lane and other programs
// on the store. The link simulation draws its world's moves from these rows and counts how often
// each was met.
namespace LinkContract {

enum class Peer { UpdateService, BackOffice, Session, World };

enum Row : int {
    // The update service.
    UpDownload,
    UpCodesAlone,
    UpMoreCodes,
    UpInstallingAfterDownload,
    UpInstallingUnheard,
    UpEnd204,
    UpEnd102,
    UpEnd103,
    UpEnd104,
    UpEndStatusLate,
    UpDownloadOnly,
    UpNextDownloadAtOnce,
    UpInstallTaken,
    UpInstallRefused,
    UpTriggerAtOnce,
    UpTriggerIgnored,
    UpTriggerLate,
    UpEndSessionDown,
    UpEndProgramAway,
    UpEndKeptAgain,
    UpTwoEndsAlike,
    UpServiceDown,
    UpUpdatemanDown,
    UpStatusCleared,
    UpBackUp,
    UpDownAtStart,
    UpSlowAtStart,
    UpKeepsStatus,
    UpKeepsEnds,
    // The back office: what its answers carry.
    BoNamesVersion,
    BoAnnouncesSoftware,
    BoBlacklist,
    BoLongBlacklist,
    BoValuesOverBound,
    BoReferenceData,
    BoLargeReferenceData,
    BoTrailingByte,
    BoSetting,
    // The back office: its classes of answer, to each kind of request.
    AnsNone,
    AnsPortClosed,
    Ans2xx,
    Ans2xxBroken,
    Ans3xx,
    Ans400,
    Ans401,
    Ans403,
    Ans404,
    Ans408,
    Ans422,
    Ans425,
    Ans429,
    Ans5xx,
    AnsKeptBack,
    AnsSlow,
    // The terminal's MQTT session and process.
    SeRenewed,
    SeRenewedAfterTrigger,
    SeRestart,
    SeRestartAfterTrigger,
    SeRestartByInstall,
    SeSelfTest,
    SeKeyLost,
    // The lane and the store.
    WoLaneCards,
    WoStoreHeld,
    WoStoreRefusesWrites,
    WoKilledWriter,
    WoAnswerWhileHeld,
    WoQuiet,
    RowCount
};

struct Clause
{
    Row row;
    Peer peer;
    const char *text;
};

// One line each, in the order of Row.
inline constexpr std::array<Clause, RowCount> Contract{{
    {UpDownload, Peer::UpdateService, "a download starts: status \"Downloading\", running codes (101)"},
    {UpCodesAlone, Peer::UpdateService, "running codes (101) with no status before them"},
    {UpMoreCodes, Peer::UpdateService, "more percents of the run, faster than the back office answers"},
    {UpInstallingAfterDownload, Peer::UpdateService, "status \"Installing\" after a download"},
    {UpInstallingUnheard, Peer::UpdateService, "status \"Installing\" with no download heard (the version was pending)"},
    {UpEnd204, Peer::UpdateService, "end code 204: installed, the pending version runs"},
    {UpEnd102, Peer::UpdateService, "end code 102: failed"},
    {UpEnd103, Peer::UpdateService, "end code 103: failed"},
    {UpEnd104, Peer::UpdateService, "end code 104: failed"},
    {UpEndStatusLate, Peer::UpdateService, "an end while its status still says the run goes on (state told late)"},
    {UpDownloadOnly, Peer::UpdateService, "a download ends Idle with the version pending: no install, no end code"},
    {UpNextDownloadAtOnce, Peer::UpdateService, "the next download right after an end"},
    {UpInstallTaken, Peer::UpdateService, "a technician's install taken: a running code, the end"},
    {UpInstallRefused, Peer::UpdateService, "a technician's install refused at once: an end code, no install before it"},
    {UpTriggerAtOnce, Peer::UpdateService, "a trigger taken up at once"},
    {UpTriggerIgnored, Peer::UpdateService, "a trigger ignored (busy, down, or the version is there)"},
    {UpTriggerLate, Peer::UpdateService, "a trigger taken up late (after more heartbeats, a new session, a restart)"},
    {UpEndSessionDown, Peer::UpdateService, "an end while the terminal's MQTT session is down"},
    {UpEndProgramAway, Peer::UpdateService, "an end while the program is away"},
    {UpEndKeptAgain, Peer::UpdateService, "its last end, kept, handed to a new session with no install since"},
    {UpTwoEndsAlike, Peer::UpdateService, "two installs ending alike in a row"},
    {UpServiceDown, Peer::UpdateService, "the service down (\"service\": false), commands unanswered"},
    {UpUpdatemanDown, Peer::UpdateService, "the update manager down (\"updateman\": false)"},
    {UpStatusCleared, Peer::UpdateService, "its kept status cleared (an empty status)"},
    {UpBackUp, Peer::UpdateService, "the service back up, its status said"},
    {UpDownAtStart, Peer::UpdateService, "the service down as the program starts"},
    {UpSlowAtStart, Peer::UpdateService, "the service answers the status request after the first heartbeat"},
    {UpKeepsStatus, Peer::UpdateService, "schedules whose service keeps its status (retained)"},
    {UpKeepsEnds, Peer::UpdateService, "schedules whose service keeps its progress (retained)"},
    {BoNamesVersion, Peer::BackOffice, "schedules whose every heartbeat answer names the version it wants"},
    {BoAnnouncesSoftware, Peer::BackOffice, "new software announced with the heartbeat answers"},
    {BoBlacklist, Peer::BackOffice, "a new blacklist announced"},
    {BoLongBlacklist, Peer::BackOffice, "a blacklist long enough to be rebuilt"},
    {BoValuesOverBound, Peer::BackOffice, "a blacklist over the bound on values"},
    {BoReferenceData, Peer::BackOffice, "new reference data"},
    {BoLargeReferenceData, Peer::BackOffice, "large reference data, the lane writing meanwhile"},
    {BoTrailingByte, Peer::BackOffice, "reference data with a trailing byte, for a while or for good"},
    {BoSetting, Peer::BackOffice, "a setting pushed with the heartbeat answers"},
    {AnsNone, Peer::BackOffice, "no answer: hung up on"},
    {AnsPortClosed, Peer::BackOffice, "no answer: the back office down, its port closed"},
    {Ans2xx, Peer::BackOffice, "2xx with a good body"},
    {Ans2xxBroken, Peer::BackOffice, "2xx with a broken body (empty, HTML, cut, malformed, wrong shape, over the bound)"},
    {Ans3xx, Peer::BackOffice, "3xx to another server"},
    {Ans400, Peer::BackOffice, "400"},
    {Ans401, Peer::BackOffice, "401"},
    {Ans403, Peer::BackOffice, "403"},
    {Ans404, Peer::BackOffice, "404"},
    {Ans408, Peer::BackOffice, "408"},
    {Ans422, Peer::BackOffice, "422"},
    {Ans425, Peer::BackOffice, "425"},
    {Ans429, Peer::BackOffice, "429"},
    {Ans5xx, Peer::BackOffice, "5xx"},
    {AnsKeptBack, Peer::BackOffice, "kept back, then answered or hung up on"},
    {AnsSlow, Peer::BackOffice, "slower than the link's time-out"},
    {SeRenewed, Peer::Session, "the MQTT session renewed"},
    {SeRenewedAfterTrigger, Peer::Session, "the MQTT session renewed between a trigger and the service's first word"},
    {SeRestart, Peer::Session, "the program restarted"},
    {SeRestartAfterTrigger, Peer::Session, "the program restarted between a trigger and the service's first word"},
    {SeRestartByInstall, Peer::Session, "the program restarted by the install, which ends meanwhile"},
    {SeSelfTest, Peer::Session, "a self-test stops and starts the terminal"},
    {SeKeyLost, Peer::Session, "the program restarted without its API key: it registers"},
    {WoLaneCards, Peer::World, "the lane hands the link cards' transactions"},
    {WoStoreHeld, Peer::World, "another program holds the store"},
    {WoStoreRefusesWrites, Peer::World, "the store refuses every write, for a while or for good"},
    {WoKilledWriter, Peer::World, "another program killed while writing a long list"},
    {WoAnswerWhileHeld, Peer::World, "a transaction's answer while the store is held, then a restart"},
    {WoQuiet, Peer::World, "nothing happens for a while"},
}};

constexpr bool inOrder()
{
    for (std::size_t i = 0; i < Contract.size(); ++i)
        if (Contract[i].row != Row(i))
            return false;
    return true;
}
static_assert(inOrder(), "the contract's rows in the order of Row");

// Kinds of request the link makes.
enum Kind : int { KRegister, KData, KHeartbeat, KBlacklist, KTransaction, KStatusReport, KEndReport, KindCount };
inline constexpr std::array<const char *, KindCount> KindNames{
    {"registration", "reference data", "heartbeat", "blacklist", "transaction", "status report", "end report"}};

inline const char *peerName(Peer peer)
{
    switch (peer) {
    case Peer::UpdateService:
        return "update service";
    case Peer::BackOffice:
        return "back office";
    case Peer::Session:
        return "session";
    case Peer::World:
        return "lane, store";
    }
    return "";
}

inline bool isAnswerClass(Row row) { return row >= AnsNone && row <= AnsSlow; }

} // namespace LinkContract
