// Keyring reads, writes and removals complete even when deferred deletions are flushed ahead of
// other posted events (QTest's waits do it, so can other event pumps). A forced log-out once hung
// here: the removal of the configuration never resumed. Needs the keyring (scripts/with-session).
#include "test_prefs.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

using namespace zv;

namespace {
// Pumps events the hostile way until the task ends; false when it is still running after 5 s.
template <typename T>
bool completes(QCoro::Task<T> task)
{
    bool done = false;
    auto run = [&]() -> QCoro::Task<> {
        co_await std::move(task);
        done = true;
    };
    auto running = run();
    QElapsedTimer clock;
    clock.start();
    while (!done && clock.elapsed() < 5000) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return done;
}
} // namespace

class TestKeyringEventFlush : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everyOperationCompletes()
    {
        test::TestPrefs prefs;
        for (int i = 0; i < 3; ++i) {
            QVERIFY(completes(prefs->setString(QStringLiteral("vpn_config"), QStringLiteral("[Interface]"))));
            // A fresh store reads from the keyring, not from its memory.
            PreferenceStore *reopened = prefs.reopen();
            QVERIFY(completes(reopened->getString(QStringLiteral("vpn_config"))));
            QVERIFY(completes(reopened->remove(QStringLiteral("vpn_config"))));
        }
    }
};

QTEST_GUILESS_MAIN(TestKeyringEventFlush)
#include "tst_keyring_event_flush.moc"
