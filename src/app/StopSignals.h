#pragma once

#include <QObject>

class QSocketNotifier;

// SIGTERM (a system shutdown, the service manager) and SIGINT (Ctrl-C) as a request to stop,
// told on the event loop: the program then ends as the operator's Exit ends it, its teardown
// included. The handler only writes the signal's number into a socket pair, which is all it may
// safely do; the notifier reads it on the GUI thread. Each handler is taken back as it fires, so
// a second signal during a teardown that hangs ends the process at once, as it would have.
// One instance at a time.
class StopSignals : public QObject
{
    Q_OBJECT

public:
    explicit StopSignals(QObject *parent = nullptr);
    ~StopSignals() override;

    // False when the socket pair or a handler could not be set up (the signals then end the
    // process as they always did).
    bool isValid() const { return m_valid; }
    // The name a signal is logged with ("SIGTERM").
    static QString name(int signal);

signals:
    void stopRequested(int signal);

private:
    void onReadable();

    QSocketNotifier *m_notifier = nullptr;
    bool m_valid = false;
};
