/*
 * Checks the terminal's hardware, builds test reports and runs card self-tests on the card issuer.
 * Periodic checks read USB port directories under a sysfs-style root and an SD card path.
 * setVerdict stores each verdict text and emits its change signal only when the text differs.
 * report() and qrText() combine those verdicts with the terminal's identity into a saved text
 * report or a semicolon-separated QR payload. An accepted card run goes through performTest,
 * firstStep and one per-mode step, then stepPassed or stepFailed; cardBoundary joins the step's
 * end with the disposal report, scheduleNext pauses and repeats the step, and finishRun ends the
 * run, while m_running, m_runSerial and the waiting flags let late answers from a finished or
 * earlier run be dropped.
 */
#include "ui/Diagnostics.h"

#include "app/LogQuote.h"
#include "card/RFID.h"
#include "devices/Ethernet.h"
#include "devices/MIOBoard.h"
#include "devices/Network.h"
#include "terminal/Session.h"
#include "terminal/Terminal.h"
#include "ui/QrCodeGenerator.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>

namespace {

const char *const LogTag = "[Diagnostics] ";
// The verdict texts the checks here return; they appear verbatim in the report rows, the QR
// payload and the verdict properties.
const QString Ok = QStringLiteral("OK");
const QString Failed = QStringLiteral("ERROR");
const QString Missing = QStringLiteral("MISSING");

// Test mode names as a request must spell them; comparisons are exact and case-sensitive, so
// "Dispense" is an unknown mode.
const QString Dispense = QStringLiteral("dispense");
const QString AcceptEject = QStringLiteral("acceptEject");
const QString AcceptDiscard = QStringLiteral("acceptDiscard");
const QString AcceptDispose = QStringLiteral("acceptDispose");

// Separator row of the report: 53 dashes, as wide as an 18-character label plus the 35-character
// value column.
const QString Rule = QString(53, QLatin1Char('-'));

// A report line: the label, then the value right-aligned in 35 characters.
QString line(const char *label, const QString &value)
{
    // QString::arg with a positive field width pads on the left: " RTC              " plus "OK"
    // puts 33 spaces before OK, so values line up on the right edge; a value longer than 35
    // characters is kept whole and runs past the rule.
    return QLatin1String(label) + QStringLiteral("%1").arg(value, 35);
}

} // namespace

// Each entry holds a display name, the expected "vendor:product" text and the port directory name
// under the USB root; "*" accepts whatever device sits at the port. check() reads these by index 0
// to 5, so reordering the list changes which verdict each port feeds.
const QList<Diagnostics::UsbDevice> Diagnostics::m_usbDevices = {
    {QStringLiteral("USB Hub #1"), QStringLiteral("0451:2077"), QStringLiteral("1-1")},
    {QStringLiteral("mPCIE #1"), QStringLiteral("*"), QStringLiteral("1-1.2")},
    {QStringLiteral("RFID"), QStringLiteral("0ab1:0007"), QStringLiteral("1-1.3")},
    {QStringLiteral("USB Host"), QStringLiteral("*"), QStringLiteral("1-1.4")},
    {QStringLiteral("FTDI"), QStringLiteral("0403:6015"), QStringLiteral("1-1.5")},
    {QStringLiteral("Touch"), QStringLiteral("222a:0001"), QStringLiteral("1-1.7")},
};

// Default locations: one directory per USB port under the first, and the mere existence of the
// second decides the SD card verdict.
const QString Diagnostics::DefaultUsbRoot = QStringLiteral("/sys/bus/usb/devices");
const QString Diagnostics::DefaultSdCardPath = QStringLiteral("/dev/mmcblk1p1");

Diagnostics::Diagnostics(Terminal &terminal, QObject *parent)
    : QObject(parent)
    , m_terminal(terminal)
{
    // The timer runs only after start() with a non-zero interval; each timeout repeats the full
    // check.
    connect(&m_checkTimer, &QTimer::timeout, this, &Diagnostics::check);

    manager::Network *network = m_terminal.network();
    connect(network, &manager::Network::ethernetChanged, this, &Diagnostics::ethernetChanged);
    // The interface object never changes, its state does: the row follows that too.
    connect(network->ethernet(), &manager::Ethernet::stateChanged, this, &Diagnostics::ethernetChanged);

    // Cached so onRfidStateChanged can tell a real change of the verdict from a repeated state
    // signal.
    m_rfidService = rfidService();
    connect(m_terminal.rfid(), &manager::RFID::stateChanged, this, &Diagnostics::onRfidStateChanged);

    // Armed by cardBoundary when a card's step has passed but its disposal is not yet reported; if
    // it fires first, the run fails.
    m_disposalTimer.setSingleShot(true);
    m_disposalTimer.setInterval(DefaultDisposalTimeoutMs);
    connect(&m_disposalTimer, &QTimer::timeout, this, &Diagnostics::onDisposalTimeout);
    // Sets the gap between one card's end and the next step; the step run is whatever m_nextStep
    // names when the timer fires.
    m_pauseTimer.setSingleShot(true);
    connect(&m_pauseTimer, &QTimer::timeout, this, [this] {
        // A timeout left over after finishRun, or one that comes before any step was scheduled,
        // does nothing.
        if (!m_running || !m_nextStep)
            return;
        // Cancelled during the pause: no further card is started for the run.
        if (m_test.isCancelled()) {
            m_test.setFail(QStringLiteral("Cancelled"), Tag::Ptr());
            finishRun();
            return;
        }
        (this->*m_nextStep)();
    });
}

Diagnostics::~Diagnostics() = default;

// ---------------------------------------------------------------------------
// Checks and verdicts

QString Diagnostics::ethernet() const
{
    // Only the exact state text "Connected" gives OK; any other state, an empty one included,
    // reports ERROR.
    return m_terminal.network()->ethernet()->state() == QLatin1String("Connected") ? Ok : Failed;
}

QString Diagnostics::rfidService() const
{
    // Only the manager's active flag decides this verdict; the RFID USB port has its own verdict
    // in rfidUsb.
    return m_terminal.rfid()->active() ? Ok : Failed;
}

void Diagnostics::onRfidStateChanged()
{
    const QString value = rfidService();
    // Several stateChanged signals with the same active flag emit rfidServiceChanged only once.
    if (value == m_rfidService)
        return;
    m_rfidService = value;
    emit rfidServiceChanged();
}

// Shared by every stored verdict. The storage and the signal are passed in, the signal as a
// member-function pointer, so a check that returns the same text as before emits nothing.
void Diagnostics::setVerdict(QString &stored, const QString &value, void (Diagnostics::*changed)())
{
    if (stored == value)
        return;
    stored = value;
    emit(this->*changed)();
}

// The buzzer, LED, speaker, card scan, light sensor and RGB verdicts are not measured here; they
// arrive through these setters and follow the same emit-on-change rule.
void Diagnostics::setBuzzer(const QString &value)
{
    setVerdict(m_buzzer, value, &Diagnostics::buzzerChanged);
}

void Diagnostics::setLeds(const QString &value)
{
    setVerdict(m_leds, value, &Diagnostics::ledsChanged);
}

void Diagnostics::setSpeaker(const QString &value)
{
    setVerdict(m_speaker, value, &Diagnostics::speakerChanged);
}

void Diagnostics::setCardScan(const QString &value)
{
    setVerdict(m_cardScan, value, &Diagnostics::cardScanChanged);
}

void Diagnostics::setLightSensor(const QString &value)
{
    setVerdict(m_lightSensor, value, &Diagnostics::lightSensorChanged);
}

void Diagnostics::setRgbTest(const QString &value)
{
    setVerdict(m_rgbTest, value, &Diagnostics::rgbTestChanged);
}

// One check runs at once, so the verdicts are filled before the first tick. An interval of 0 means
// that single check only. Any other value is clamped to 1..86400 s, so -5 becomes a 1000 ms timer,
// and the largest, 86,400,000 ms, still fits an int.
void Diagnostics::start(int intervalSec)
{
    qInfo().noquote().nospace() << LogTag << "Starting Diagnostic check (interval=" << intervalSec << " sec)";
    check();
    if (intervalSec != 0)
        m_checkTimer.start(qBound(1, intervalSec, 86400) * 1000);
}

// Only the periodic timer stops; the verdicts keep their last values and a card run is not
// touched.
void Diagnostics::stop()
{
    qInfo().noquote().nospace() << LogTag << "Stopping Diagnostic check";
    m_checkTimer.stop();
}

// Indexes follow the order of m_usbDevices; each verdict is recomputed and signalled only if it
// changed since the last check.
void Diagnostics::check()
{
    setVerdict(m_usbHub, testUsb(m_usbDevices.at(0), m_usbRoot), &Diagnostics::usbHubChanged);
    setVerdict(m_mPCIe1, testUsb(m_usbDevices.at(1), m_usbRoot), &Diagnostics::mPCIe1Changed);
    setVerdict(m_rfidUsb, testUsb(m_usbDevices.at(2), m_usbRoot), &Diagnostics::rfidUsbChanged);
    setVerdict(m_usbHost, testUsb(m_usbDevices.at(3), m_usbRoot), &Diagnostics::usbHostChanged);
    setVerdict(m_ftdi, testUsb(m_usbDevices.at(4), m_usbRoot), &Diagnostics::ftdiChanged);
    setVerdict(m_touch, testUsb(m_usbDevices.at(5), m_usbRoot), &Diagnostics::touchChanged);
    setVerdict(m_sdCard, testSdCard(m_sdCardPath), &Diagnostics::sdCardChanged);
}

QString Diagnostics::testUsb(const UsbDevice &device, const QString &root)
{
    // The port's directory: root "/sys/bus/usb/devices" with port "1-1.3" gives
    // "/sys/bus/usb/devices/1-1.3". No directory means no device there, reported as MISSING.
    const QString dir = QStringLiteral("%1/%2").arg(root, device.port);
    if (!QFileInfo(dir).isDir())
        return Missing;
    const QString vendor = readFile(dir + QStringLiteral("/idVendor"));
    const QString product = readFile(dir + QStringLiteral("/idProduct"));
    const QString name = readFile(dir + QStringLiteral("/product"));
    // Joined as "vendor:product"; an unreadable file adds an empty text, so two failed reads give
    // ":".
    const QString deviceId = QStringLiteral("%1:%2").arg(vendor, product);
    qDebug().noquote().nospace() << LogTag << "name=" << device.name << " deviceId=" << LogQuote::quote(deviceId)
                                 << " expected=" << device.vidPid << " product=" << LogQuote::quote(name);
    // A wildcard entry is satisfied by the directory alone, before the ids are compared.
    if (device.vidPid == QLatin1String("any") || device.vidPid == QLatin1String("*"))
        return Ok;
    // A substring test: the table's "0ab1:0007" matches when the files hold "0ab1" and "0007".
    // Anything else, unreadable ids included, gives ERROR.
    return deviceId.contains(device.vidPid) ? Ok : Failed;
}

QString Diagnostics::testSdCard(const QString &path)
{
    // Only the existence of the path counts; nothing is opened or read.
    return QFileInfo::exists(path) ? Ok : Missing;
}

QString Diagnostics::readFile(const QString &path)
{
    QFile file(path);
    // On an open failure the path is logged and an empty text is returned.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qCritical().noquote().nospace() << LogTag << "ERROR: Failed to open fle : " << LogQuote::quote(path);
        return QString();
    }
    // sysfs identifiers are a few bytes; more would be no identifier.
    QByteArray bytes = file.read(4096);
    // Cut at the first NUL byte, then decoded as UTF-8 and trimmed, so a sysfs "0403\n" comes back
    // as "0403".
    const int zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    return QString::fromUtf8(bytes).trimmed();
}

// ---------------------------------------------------------------------------
// Report and QR code

QString Diagnostics::report(const QDateTime &now) const
{
    // The rows come in a fixed order, and the bundle and image versions are fixed "<null>" texts.
    // The rows and their order are not those of qrText, so a change to one does not reach the
    // other.
    const QStringList lines = {
        Rule,
        QStringLiteral(" DEVICE TEST REPORT"),
        Rule,
        line(" Device UID       ", m_terminal.serialNum()),
        line(" Date             ", now.toString(QStringLiteral("yyyy-MM-dd hh:mm"))),
        line(" MIOBoard Firmware   ", m_terminal.board()->firmware()),
        line(" App Version      ", QCoreApplication::applicationVersion()),
        line(" Bundle Version   ", QStringLiteral("<null>")),
        line(" Image Version    ", QStringLiteral("<null>")),
        Rule,
        line(" RTC              ", rtc()),
        line(" Ethernet         ", ethernet()),
        line(" USB Hub          ", usbHub()),
        line(" USB Host         ", usbHost()),
        line(" FTDI             ", ftdi()),
        line(" mPCIe #1         ", mPCIe1()),
        line(" Touch            ", touch()),
        line(" SD Card          ", sdCard()),
        line(" RFID             ", rfidUsb()),
        line(" Buzzer           ", buzzer()),
        line(" Front LEDs       ", leds()),
        line(" Card Scan        ", cardScan()),
        line(" RFID Manager     ", rfidService()),
        line(" MIOBoard Manager    ", boardService()),
        line(" Light Sensor     ", lightSensor()),
        line(" Display RGB Test ", rgbTest()),
        Rule,
    };
    // Rows are joined with newlines; the text ends on the last rule with no trailing newline.
    return lines.join(QLatin1Char('\n'));
}

QString Diagnostics::reportFileName(const QDateTime &now)
{
    // With the seconds: a second report in the same minute is kept beside the first.
    return QStringLiteral("./%1_%2.txt").arg(QStringLiteral("TestReport"), now.toString(QStringLiteral("yyyyMMdd_hhmmss")));
}

void Diagnostics::saveReport()
{
    // One timestamp feeds both the Date row and the file name, so they name the same moment.
    const QDateTime now = QDateTime::currentDateTime();
    const QString text = report(now);
    QString fileName = reportFileName(now);
    // A report of the same second is kept: this one gets a number of its own.
    for (int copy = 2; QFileInfo::exists(fileName); ++copy)
        fileName = reportFileName(now).chopped(4) + QStringLiteral("_%1.txt").arg(copy);
    qInfo().noquote().nospace() << LogTag << "\n" << text;
    qInfo().noquote().nospace() << LogTag << "Saving Diagnostics report to : " << fileName;

    // Written beside and renamed over: a report is whole or not there, and a
    // full disk shows as a failed write rather than a cut-off file.
    QSaveFile file(fileName);
    const QByteArray bytes = text.toUtf8();
    // Stays empty on success; each failing stage below fills it, and the later stages are skipped.
    QString error;
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        error = file.errorString();
    } else if (file.write(bytes) != bytes.size() || !file.flush()) {
        // Flushed here: commit() renames a file whose last write failed as if it were whole.
        const int cause = errno;
        error = file.error() != QFileDevice::NoError && file.errorString() != QLatin1String("Unknown error")
                    ? file.errorString()
                    : qt_error_string(cause);
    } else if (!file.commit()) {
        error = file.errorString();
    }
    if (error.isEmpty()) {
        // The message is meant for display; the success text carries the chosen file name.
        emit saveReportFinished(true, QStringLiteral("Test report saved successfully:\n") + fileName);
        return;
    }
    // Discards the temporary file, so a failed save leaves nothing under fileName.
    file.cancelWriting();
    qCritical().noquote().nospace() << LogTag << "ERROR: Could not save file : " << error;
    emit saveReportFinished(false, QStringLiteral("Could not save Test Report\nERROR: ") + error);
}

QString Diagnostics::qrText(const QDateTime &now) const
{
    // The fields are positional and joined by ';'. The two empty strings hold the places of the
    // bundle and image versions, so the order is the format a reader of the code depends on.
    // Unlike the report, the payload includes the speaker verdict.
    const QStringList values = {
        m_terminal.serialNum(),
        now.toString(QStringLiteral("yyyy-MM-dd hh:mm")),
        m_terminal.board()->firmware(),
        QCoreApplication::applicationVersion(),
        QString(),
        QString(),
        rtc(),
        ethernet(),
        usbHub(),
        mPCIe1(),
        rfidUsb(),
        ftdi(),
        usbHost(),
        touch(),
        sdCard(),
        buzzer(),
        leds(),
        speaker(),
        cardScan(),
        rfidService(),
        boardService(),
        lightSensor(),
        rgbTest(),
    };
    return values.join(QLatin1Char(';'));
}

QString Diagnostics::generateQr()
{
    const QrCodeGenerator generator;
    // Returns a data URL with the raw SVG text after the comma, usable directly as an image
    // source; the code uses qrcodegen's medium error-correction level.
    return QStringLiteral("data:image/svg,")
           + generator.generateSvgQr(qrText(QDateTime::currentDateTime()), 1, qrcodegen::QrCode::Ecc::MEDIUM);
}

// ---------------------------------------------------------------------------
// Card self-test runs

bool Diagnostics::disposesCards(const QString &mode)
{
    // Modes whose cards end in disposal, so each card's cardDisposed report is awaited;
    // acceptEject hands the card back and waits for none.
    return mode == Dispense || mode == AcceptDiscard || mode == AcceptDispose;
}

// A request that fails validation never touches the running state: a fresh Test is failed,
// reported through notifyTestFinished, and its Deferred is returned. An accepted request replaces
// m_test, bumps m_runSerial so card-wait callbacks of earlier runs are dropped, stops the terminal
// and emits testStarted, all before returning.
Deferred<Test> Diagnostics::performTest(const QString &name, int numberOfCards, const QString &id)
{
    qInfo().noquote().nospace() << LogTag << "Received perform test request : mode=" << LogQuote::quote(name)
                                << ", cards=" << numberOfCards << ", id=" << LogQuote::quote(id);
    const Session::State sessionState = m_terminal.session()->state();
    qWarning().noquote().nospace() << LogTag << "Session state is : " << Session::stateToStr(sessionState);

    QString refusal;
    // Checked in this order, and the first failure wins: mode, card count, session state, a run
    // already going, then the issuer. Example: a valid mode with numberOfCards 0 gives "Invalid
    // number of cards : 0", even during a session.
    if (name != Dispense && name != AcceptEject && name != AcceptDiscard && name != AcceptDispose)
        refusal = QStringLiteral("Unknown test mode : ") + name;
    else if (numberOfCards < 1)
        refusal = QStringLiteral("Invalid number of cards : %1").arg(numberOfCards);
    else if (sessionState != Session::Stopped && sessionState != Session::Idle)
        refusal = QStringLiteral("A session is in progress");
    else if (m_running)
        refusal = QStringLiteral("Another test is already in progress");
    else
        refusal = issuerRefusal();
    if (!refusal.isEmpty()) {
        Test refused = Test::create(name, numberOfCards, id);
        refused.setFail(refusal, Tag::Ptr());
        notifyTestFinished(refused);
        return refused.defer();
    }

    m_test = Test::create(name, numberOfCards, id);
    m_running = true;
    ++m_runSerial;
    m_waitingForCard = false;
    m_waitingForIssuer = false;
    // The terminal stops before the first step; firstStep then waits for any issuer operation the
    // terminal left running.
    m_terminal.stop();
    notifyTestStarted(m_test);
    // Taken before firstStep, which may already fail and finish the run.
    const Deferred<Test> promise = m_test.defer();
    firstStep();
    return promise;
}

void Diagnostics::firstStep()
{
    // A card operation the engine started (a preparation, a write) goes on after the terminal
    // stopped: beside it, the run's step and that operation would each take the other's card.
    manager::CardIssuer *issuer = m_terminal.cardIssuer();
    // UniqueConnection keeps a single settled connection if firstStep is reached again while
    // waiting.
    if (issuer && issuer->busy()) {
        qInfo().noquote().nospace() << LogTag << "Waiting for the card operation under way to end";
        m_waitingForIssuer = true;
        connect(issuer, &manager::CardIssuer::settled, this, &Diagnostics::onIssuerSettled, Qt::UniqueConnection);
        return;
    }
    // The waited-for operation may have left the issuer unable to serve (a jam, a silent reader)
    // or a driver's card in the mouth.
    const QString refusal = issuerRefusal();
    // Cancellation is checked first, so a run cancelled while waiting reports "Cancelled" rather
    // than the issuer's refusal.
    if (m_test.isCancelled()) {
        m_test.setFail(QStringLiteral("Cancelled"), Tag::Ptr());
        finishRun();
    } else if (!refusal.isEmpty()) {
        m_test.setFail(refusal, Tag::Ptr());
        finishRun();
    } else if (m_test.name() == Dispense) {
        performDispenseTest();
    } else if (m_test.name() == AcceptEject) {
        performAcceptEjectTest();
    } else {
        // performTest admits only four modes, so this branch takes both acceptDiscard and
        // acceptDispose.
        performAcceptDisposeTest();
    }
}

// A card run at a reader that does not serve would bin the cards it turns down, or pull at a jammed
// dispenser; a driver's card waiting in the mouth is not the run's to take. The issuer says which.
QString Diagnostics::issuerRefusal() const
{
    const manager::CardIssuer *issuer = m_terminal.cardIssuer();
    // Without an issuer nothing is refused here; the step itself then fails with "No cardIssuer
    // instance".
    return issuer ? issuer->selfTestRefusal() : QString();
}

void Diagnostics::onIssuerSettled()
{
    // Disconnected first, so the wait fires once. The flag is false when cancelTest already ended
    // the wait, and m_running is false once the run has finished; in either case no step starts.
    disconnect(m_terminal.cardIssuer(), &manager::CardIssuer::settled, this, &Diagnostics::onIssuerSettled);
    if (!m_waitingForIssuer)
        return;
    m_waitingForIssuer = false;
    if (m_running)
        firstStep();
}

// Returns true whenever a run is in progress, though the run may end later. A wait for the issuer
// ends at once, and a wait for a card ends once acceptance is switched off. A step under way runs
// to its end, after which scheduleNext or the pause timer sees the cancellation.
bool Diagnostics::cancelTest()
{
    qInfo().noquote().nospace() << LogTag << "Received cancel test request";
    if (m_running && m_test.inProgress()) {
        m_test.cancel();
        if (m_waitingForIssuer) {
            // The run has started no step: nothing of its own is under way to wait for.
            m_waitingForIssuer = false;
            m_test.setFail(QStringLiteral("Cancelled"), Tag::Ptr());
            finishRun();
        } else if (m_waitingForCard) {
            // Nobody may come with a card: the wait is not sat out.
            endCardWait(Result(Tag::Ptr(), QStringLiteral("Cancelled")));
        }
        return true;
    }
    qCritical().noquote().nospace() << LogTag << "ERROR: Cancel test failed: No test in proress";
    return false;
}

void Diagnostics::performDispenseTest()
{
    manager::CardIssuer *issuer = m_terminal.cardIssuer();
    if (!issuer) {
        m_test.setFail(QStringLiteral("No cardIssuer instance"), Tag::Ptr());
        finishRun();
        return;
    }
    // A card is over only when both flags are true: the step has returned its result and, for a
    // disposing mode, the disposal has been reported.
    m_stepDone = false;
    m_disposed = false;
    m_pauseMs = 500;
    // Points the pause timer back at this step, so each card repeats it until scheduleNext ends
    // the run.
    m_nextStep = &Diagnostics::performDispenseTest;
    // Exactly one such connection, however often the step runs.
    disconnect(issuer, &manager::CardIssuer::cardDisposed, this, nullptr);
    connect(issuer, &manager::CardIssuer::cardDisposed, this, &Diagnostics::onCardDisposed);
    // Both outcomes come back asynchronously; stepPassed and stepFailed ignore them once the run
    // is over.
    issuer->testDispense()
        .done([this](Result result) { stepPassed(result); })
        .fail([this](Result result) { stepFailed(result); });
}

void Diagnostics::performAcceptEjectTest()
{
    manager::CardIssuer *issuer = m_terminal.cardIssuer();
    if (!issuer) {
        m_test.setFail(QStringLiteral("No cardIssuer instance"), Tag::Ptr());
        finishRun();
        return;
    }
    m_stepDone = false;
    m_disposed = true; // an ejected card is not disposed of
    m_nextStep = &Diagnostics::performAcceptEjectTest;
    // With the issuer Ready, the run first waits for a card to be inserted. In any other state the
    // step starts at once, and the pause between cards is 1000 ms instead of 500.
    if (issuer->state() == manager::CardIssuer::Ready) {
        m_pauseMs = 500;
        m_waitingForCard = true;
        // Captured so that an answer to an earlier run's card wait, arriving during a later run,
        // has a different serial and is dropped.
        const int run = m_runSerial;
        issuer->acceptCard(60)
            .done([this, issuer, run](Result) {
                // m_waitingForCard is false once cancelTest or endCardWait has taken over, so a
                // late acceptance starts no step.
                if (run != m_runSerial || !m_waitingForCard)
                    return;
                m_waitingForCard = false;
                issuer->testAcceptEject()
                    .done([this](Result result) { stepPassed(result); })
                    .fail([this](Result result) { stepFailed(result); });
            })
            .fail([this, run](Result result) {
                if (run == m_runSerial && m_waitingForCard)
                    endCardWait(result);
            });
        return;
    }
    m_pauseMs = 1000;
    issuer->testAcceptEject()
        .done([this](Result result) { stepPassed(result); })
        .fail([this](Result result) { stepFailed(result); });
}

void Diagnostics::performAcceptDisposeTest()
{
    manager::CardIssuer *issuer = m_terminal.cardIssuer();
    if (!issuer) {
        m_test.setFail(QStringLiteral("No cardIssuer instance"), Tag::Ptr());
        finishRun();
        return;
    }
    m_stepDone = false;
    // Disposal is awaited for each card, as in the dispense step, with a 1000 ms pause between
    // cards.
    m_disposed = false;
    m_pauseMs = 1000;
    m_nextStep = &Diagnostics::performAcceptDisposeTest;
    disconnect(issuer, &manager::CardIssuer::cardDisposed, this, nullptr);
    connect(issuer, &manager::CardIssuer::cardDisposed, this, &Diagnostics::onCardDisposed);
    issuer->testAcceptDispose()
        .done([this](Result result) { stepPassed(result); })
        .fail([this](Result result) { stepFailed(result); });
}

void Diagnostics::stepPassed(const Result &result)
{
    // Results that arrive after finishRun are ignored.
    if (!m_running)
        return;
    // Records the card, counts it and notifies progress before the boundary check, which may
    // already finish the run.
    m_test.setCard(result.card);
    m_test.incrCardIndex();
    notifyTestProgress(m_test);
    m_stepDone = true;
    cardBoundary();
}

void Diagnostics::stepFailed(const Result &result)
{
    if (!m_running)
        return;
    // The issuer's error text and card become the test's failure.
    m_test.setFail(result.error, result.card);
    finishRun();
}

void Diagnostics::onCardDisposed(Tag::Ptr card)
{
    Q_UNUSED(card)
    if (!m_running || !disposesCards(m_test.name()) || m_disposed)
        return;
    // Only the first report per card counts: m_disposed stays true until the next step resets it,
    // and acceptEject runs start with it true.
    m_disposed = true;
    cardBoundary();
}

void Diagnostics::onDisposalTimeout()
{
    // Fires DefaultDisposalTimeoutMs after a passed step; if the report came in the meantime or
    // the run has finished, there is nothing to do.
    if (!m_running || !m_stepDone || m_disposed)
        return;
    m_test.setFail(QStringLiteral("Card disposal not reported"), m_test.card());
    finishRun();
}

void Diagnostics::cardBoundary()
{
    // The two events may come in either order. Disposal first: m_disposed is set while m_stepDone
    // is still false, so this returns, and the step's result then schedules the next card. Result
    // first: the disposal timer is armed, and the report stops it and schedules.
    if (!m_stepDone)
        return;
    if (!m_disposed) {
        m_disposalTimer.start();
        return;
    }
    m_disposalTimer.stop();
    scheduleNext(m_pauseMs, m_nextStep);
}

void Diagnostics::scheduleNext(int msec, void (Diagnostics::*member)())
{
    // Finished is checked before cancelled, so a cancel that arrives as the last card completes
    // still ends in a pass.
    if (m_test.isFinished()) {
        m_test.setPass();
        finishRun();
    } else if (m_test.isCancelled()) {
        m_test.setFail(QStringLiteral("Cancelled"), Tag::Ptr());
        finishRun();
    } else {
        m_nextStep = member;
        m_pauseTimer.start(msec);
    }
}

void Diagnostics::endCardWait(const Result &result)
{
    // Cleared first, so the card wait's own failure callback, arriving later, is ignored.
    m_waitingForCard = false;
    manager::CardIssuer *issuer = m_terminal.cardIssuer();
    const int run = m_runSerial;
    auto end = [this, run, result] {
        // Skipped when the run ended, or another run began, while acceptance was being switched
        // off.
        if (run != m_runSerial || !m_running)
            return;
        m_test.setFail(result.error, result.card);
        finishRun();
    };
    // The wait switched acceptance on; a failing switch-off leaves the run's own error.
    issuer->disableAccept().done([end](Result) { end(); }).fail([end](Result) { end(); });
}

void Diagnostics::finishRun()
{
    // Every accepted run ends here. Both timers stop and every connection from the issuer to this
    // object, cardDisposed and settled included, is dropped, so nothing of this run can move the
    // next one. The report comes last, after the state is cleared.
    m_running = false;
    m_waitingForIssuer = false;
    m_disposalTimer.stop();
    m_pauseTimer.stop();
    disconnect(m_terminal.cardIssuer(), nullptr, this, nullptr);
    notifyTestFinished(m_test);
}

void Diagnostics::notifyTestStarted(Test test)
{
    qInfo().noquote().nospace() << LogTag << "Test started : mode=" << LogQuote::quote(test.name())
                                << " cards=" << test.numberOfCards() << " id=" << LogQuote::quote(test.id());
    emit testStarted(test);
}

void Diagnostics::notifyTestProgress(Test test)
{
    qInfo().noquote().nospace() << LogTag << "Test progress : name=" << test.name() << " card=" << test.currCardIndex()
                                << '/' << test.numberOfCards() << " cardId=" << LogQuote::quote(test.cardId());
    const Deferred<Test> promise = test.defer();
    // Test is passed by value here; testProgress is emitted and the Deferred notified only while
    // the Deferred is still pending.
    if (promise.state() != DeferredDataBase::Pending) {
        qWarning().noquote().nospace() << LogTag << "WARN: Test defer has already been resolved";
        return;
    }
    emit testProgress(test);
    promise.notify(test);
}

void Diagnostics::notifyTestFinished(Test test)
{
    // Joined, not filled into a pattern: a mode holding "%2" must not take the counts' places.
    const QString summary = QStringLiteral("name=") + LogQuote::quote(test.name()) + QStringLiteral(" cards=")
                            + QString::number(test.currCardIndex()) + QLatin1Char('/')
                            + QString::number(test.numberOfCards()) + QStringLiteral(" id=") + LogQuote::quote(test.id());
    if (test.result())
        qInfo().noquote().nospace() << LogTag << "Test success : " << summary;
    else
        qCritical().noquote().nospace() << LogTag << "Test failed : " << summary << " error="
                                        << LogQuote::quote(test.error());
    const Deferred<Test> promise = test.defer();
    // Once the Deferred is no longer pending, only a warning is logged; neither testFinished nor
    // resolve happens again.
    if (promise.state() != DeferredDataBase::Pending) {
        qWarning().noquote().nospace() << LogTag << "WARN: Test defer has already been resolved";
        return;
    }
    emit testFinished(test);
    promise.resolve(test);
}
