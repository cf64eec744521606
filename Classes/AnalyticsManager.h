#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QRectF>
#include <QString>
#include <QVariantMap>

#include <chrono>

class QTimer;

// Records which application the remote user keeps in front: while sampling it asks
// once a second for the front application and window (FrontApplication), counts
// how many consecutive samples each stays in front (a usage run), and posts the
// finished runs as a JSON report to the analytics endpoint when sampling stops or
// after 86400 samples, but only with the user's consent (shouldTrackAnalytics).
// Runs wait in memory until a report may go; a report that fails is not repeated.
//
// Main thread only. One instance, created on first use, never destroyed.
class AnalyticsManager : public QObject {
    Q_OBJECT

public:
    static AnalyticsManager* sharedAnalyticsManager();

    // Keys of a usage run.
    static const QString processNameKey;   // "kAnalyticsManagerProcessNameKey"
    static const QString windowNameKey;    // "kAnalyticsManagerWindowNameKey" (never sent)
    static const QString currentCountKey;  // "kAnalyticsManagerCurrentCountKey"

    // Begins a sampling period unless one runs.
    void start();
    // Ends the running sampling period, stores its open run and reports.
    void stop();
    // One sample (the timer's work).
    void poll();
    // Appends the open run, if any, to the store.
    void storeProcessInfo();
    // Builds the report, empties the store and sends it, when there is something to
    // send and the user allows it.
    void sendAndFlushProcessInfo();

    // The analytics endpoint: the build's CORVANE_ANALYTICS_URL, which the environment
    // variable of the same name overrides; reports go to its path "/poll".
    static QString analyticsEndpoint();
    // The test seam: the sampling interval of periods started later (zero restores 1 s).
    static void setPollIntervalForTesting(std::chrono::milliseconds interval);

    bool isSampling() const { return _pollingTimer != nullptr; }
    QList<QVariantMap> processStoreArray() const { return _processStoreArray; }
    int totalPollCount() const { return _totalPollCount; }
    QDateTime startTime() const { return _startTime; }
    QString currentProcessName() const { return _currentProcessName; }
    QString currentWindowName() const { return _currentWindowName; }
    int currentCount() const { return _currentCount; }

    AnalyticsManager(const AnalyticsManager&) = delete;
    AnalyticsManager& operator=(const AnalyticsManager&) = delete;

private:
    friend class AnalyticsManagerTestPeer;  // tests make fresh instances

    AnalyticsManager();
    ~AnalyticsManager() override;

    // The report's text (user, start time and runs, JSON-escaped).
    static QByteArray reportText(const QString& user, const QDateTime& startTime, const QList<QVariantMap>& runs);
    void send(const QByteArray& report);
    void debug(const QString& message);

    QTimer* _pollingTimer = nullptr;
    QString _currentProcessName;  // null: no open run
    QString _currentWindowName;
    int _currentCount = 0;
    QList<QVariantMap> _processStoreArray;
    int _totalPollCount = 0;
    QDateTime _startTime;
    QRectF _currentWindowBounds;
};
