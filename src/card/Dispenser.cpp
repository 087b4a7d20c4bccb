/*
 * Drives the card dispenser service over MQTT. The constructor routes the info, status and
 * card-event topics to handlers and subscribes to them. onStatus copies each sensor flag into its
 * property and then emits statusRead. Each mechanical command goes through command(), which turns
 * the service's reply into a Dispenser::Result and emits commandAnswered before that result
 * settles, so a listener can count answered and unanswered commands before the caller acts.
 * m_readingStatus and m_statusKept are set before any flag of a status document is stored, so a
 * handler woken by one flag's signal can tell that a document is still being read.
 */
#include "card/Dispenser.h"

#include "app/JsonRead.h"
#include "app/LogQuote.h"
#include "app/PropertySetter.h"

#include <QDebug>
#include <QJsonDocument>
#include <QPointer>

namespace manager {

namespace {
// Prefix of every log line, also handed to MqttDevice as the device's tag.
const QString Tag_ = QStringLiteral("[Dispenser] ");

// Spells a flag as true or false for the change logs.
QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}
} // namespace

Dispenser::Dispenser(MqttClient &mqtt, const QString &base, QObject *parent)
    : MqttDevice(mqtt, base, Tag_, parent)
{
    Parsing parsing;
    parsing.decodeText = true;
    setParsing(parsing);
    route(QStringLiteral("/info"), [this](const QJsonObject &doc) { onInfo(doc); });
    // The second callback only clears active: no other flag is stored and statusRead is not
    // emitted on that path, so a listener that weighs whole documents is not woken by it.
    routeStatus(QStringLiteral("/status"), [this](const QJsonObject &doc) { onStatus(doc); },
                [this] { setActive(false); });
    routeEvent(QStringLiteral("/card/inserted"), [this](const QJsonObject &) { emit cardInserted(); });
    routeEvent(QStringLiteral("/card/removed"), [this](const QJsonObject &) { emit cardRemoved(); });
    routeEvent(QStringLiteral("/card/disposed"), [this](const QJsonObject &) { emit cardDisposed(); });
    for (const char *suffix : {"/info", "/status", "/card/inserted", "/card/removed", "/card/disposed"})
        subscribeTo(QString::fromLatin1(suffix));
}

Dispenser::~Dispenser() = default;

Deferred<Dispenser::Result> Dispenser::accept() { return command(QStringLiteral("/accept")); }
Deferred<Dispenser::Result> Dispenser::issue() { return command(QStringLiteral("/issue")); }
Deferred<Dispenser::Result> Dispenser::dispose() { return command(QStringLiteral("/dispose")); }
Deferred<Dispenser::Result> Dispenser::eject() { return command(QStringLiteral("/eject")); }
Deferred<Dispenser::Result> Dispenser::collect() { return command(QStringLiteral("/collect")); }
Deferred<Dispenser::Result> Dispenser::enableAccept() { return command(QStringLiteral("/accept/enable")); }
Deferred<Dispenser::Result> Dispenser::disableAccept() { return command(QStringLiteral("/accept/disable")); }

Deferred<Dispenser::Result> Dispenser::command(const QString &suffix)
{
    Deferred<Result> result;
    QPointer<Dispenser> self(this);
    // Each command sends an empty JSON object and waits at most m_commandTimeoutMs, which is
    // CommandTimeoutMs unless setCommandTimeout changed it.
    call(suffix, QJsonObject{}, m_commandTimeoutMs)
        .done([self, result](QJsonValue reply) {
            // The QPointer skips the signal if the dispenser was destroyed meanwhile; the result
            // is still settled. The signal comes before resolve or reject, so listeners see the
            // answer before the caller's handlers run.
            if (self)
                emit self->commandAnswered(true);
            const QJsonObject object = reply.toObject();
            // Only a reply whose completed is true succeeds, with code 0. Any other reply is
            // rejected with the code and description JsonRead takes from its error object, even
            // when that object is absent.
            if (JsonRead::isTrue(object.value(QStringLiteral("completed")))) {
                result.resolve(Result{0, QString()});
                return;
            }
            const QJsonObject error = JsonRead::object(object.value(QStringLiteral("error")));
            result.reject(Result{JsonRead::integer(error.value(QStringLiteral("code"))),
                                 JsonRead::text(error.value(QStringLiteral("description")))});
        })
        .fail([self, result](QJsonValue error) {
            const QString text = error.toString();
            // Only these two failure texts say something of the dispenser: Timeout counts as
            // unanswered, Invalid response as answered. Any other text, such as a failed send,
            // emits nothing. Every failure rejects with code -1 and the transport's text.
            if (self && (text == QLatin1String("Timeout") || text == QLatin1String("Invalid response")))
                emit self->commandAnswered(text != QLatin1String("Timeout"));
            result.reject(Result{-1, text});
        });
    return result;
}

Deferred<Dispenser::Result> Dispenser::waitCollect(int sec)
{
    // Negative seconds are clamped before the conversion to milliseconds: sec = -5 waits 0 ms, and
    // sec = 10 waits 10000 ms. The wait resolves on any message on the topic.
    Deferred<Result> result;
    // Any message on the topic: the card is gone even when the service's note of it
    // does not parse.
    nextMessage(QStringLiteral("/card/removed"), qMax(0, sec) * 1000)
        .done([result](QString) { result.resolve(Result{0, QString()}); })
        .fail([result](QString error) { result.reject(Result{-1, error}); });
    return result;
}

bool Dispenser::setLEDs(quint8 leds)
{
    // Only bits 0 and 1 are read: leds = 3 lights both, leds = 4 lights neither. The return value
    // is publishTo's.
    const QJsonObject doc{
        {QStringLiteral("red"), bool(leds & 0x1)},
        {QStringLiteral("green"), bool(leds & 0x2)},
    };
    return publishTo(QStringLiteral("/led/set"), QJsonDocument(doc).toJson(QJsonDocument::Indented));
}

void Dispenser::logParseError(const QString &topic, const QByteArray &payload, const QString &error) const
{
    Q_UNUSED(error)
    QByteArray text = payload;
    // The logged payload stops at the first NUL byte, so bytes a, b, NUL, c log as ab. The
    // parser's own error text is not logged.
    const int zero = text.indexOf('\0');
    if (zero >= 0)
        text.truncate(zero);
    qCritical().noquote() << Tag_ + QStringLiteral("ERROR: Failed to parse JSON message (topic=%1) :%2 )")
                                        .arg(LogQuote::quote(topic), LogQuote::quote(text));
}

void Dispenser::onInfo(const QJsonObject &doc)
{
    const QJsonObject device = readObject(doc, QStringLiteral("device"), QStringLiteral("device"));
    setFirmware(readText(device, QStringLiteral("firmware"), QStringLiteral("device.firmware")));
    setManufacturer(readText(device, QStringLiteral("manufacturer"), QStringLiteral("device.manufacturer")));
    setModel(readText(device, QStringLiteral("model"), QStringLiteral("device.model")));
    const QJsonObject service = readObject(doc, QStringLiteral("service"), QStringLiteral("service"));
    setSoftware(readText(service, QStringLiteral("version"), QStringLiteral("service.version")));
}

void Dispenser::onStatus(const QJsonObject &doc)
{
    const QJsonObject device = readObject(doc, QStringLiteral("device"), QStringLiteral("device"));
    // Both markers are set before the first flag is stored, so a handler of any flag's change
    // signal already sees readingStatus true and this document's statusKept.
    m_readingStatus = true;
    m_statusKept = handlingKept();
    setActive(readFlag(device, QStringLiteral("active"), QStringLiteral("device.active")));
    setIsJammed(readFlag(device, QStringLiteral("isJammed"), QStringLiteral("device.isJammed")));
    setIsDoorOpen(readFlag(device, QStringLiteral("isCartridgeDoorOpen"), QStringLiteral("device.isCartridgeDoorOpen")));
    setCardInMouth(readFlag(device, QStringLiteral("cardInMouth"), QStringLiteral("device.cardInMouth")));
    setCardInRfid(readFlag(device, QStringLiteral("cardInRfid"), QStringLiteral("device.cardInRfid")));
    setCartridge(readText(device, QStringLiteral("cartridge"), QStringLiteral("device.cartridge")));
    setCartridgePercent(readInt(device, QStringLiteral("cartridgePercent"), QStringLiteral("device.cartridgePercent")));
    // Cleared before statusRead, so a listener acting on the whole document sees the reading
    // finished.
    m_readingStatus = false;
    emit statusRead();
}

void Dispenser::setManufacturer(const QString &manufacturer)
{
    PropertySetter::set(this, m_manufacturer, manufacturer, &Dispenser::manufacturerChanged);
}

void Dispenser::setModel(const QString &model)
{
    PropertySetter::set(this, m_model, model, &Dispenser::modelChanged);
}

void Dispenser::setFirmware(const QString &firmware)
{
    PropertySetter::set(this, m_firmware, firmware, &Dispenser::firmwareChanged);
}

void Dispenser::setSoftware(const QString &software)
{
    PropertySetter::set(this, m_software, software, &Dispenser::softwareChanged);
}

void Dispenser::setActive(bool active)
{
    PropertySetter::set(this, m_active, active, &Dispenser::activeChanged, [&] {
        qInfo().noquote() << Tag_ + QStringLiteral("Active changed : ") + flag(active);
    });
}

void Dispenser::setIsJammed(bool isJammed)
{
    PropertySetter::set(this, m_isJammed, isJammed, &Dispenser::isJammedChanged, [&] {
        qInfo().noquote() << Tag_ + QStringLiteral("Jammed changed : ") + flag(isJammed);
    });
}

void Dispenser::setIsDoorOpen(bool isDoorOpen)
{
    PropertySetter::set(this, m_isDoorOpen, isDoorOpen, &Dispenser::isDoorOpenChanged, [&] {
        qInfo().noquote() << Tag_ + QStringLiteral("Door state changed : ")
                                 + (isDoorOpen ? QStringLiteral("Open") : QStringLiteral("Closed"));
    });
}

void Dispenser::setCardInMouth(bool cardInMouth)
{
    PropertySetter::set(this, m_cardInMouth, cardInMouth, &Dispenser::cardInMouthChanged);
}

void Dispenser::setCardInRfid(bool cardInRfid)
{
    PropertySetter::set(this, m_cardInRfid, cardInRfid, &Dispenser::cardInRfidChanged);
}

void Dispenser::setCartridge(const QString &cartridge)
{
    PropertySetter::set(this, m_cartridge, cartridge, &Dispenser::cartridgeChanged);
}

void Dispenser::setCartridgePercent(int cartridgePercent)
{
    PropertySetter::set(this, m_cartridgePercent, cartridgePercent, &Dispenser::cartridgePercentChanged);
}

} // namespace manager
