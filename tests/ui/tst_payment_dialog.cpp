/*
 * Drives the payment dialog of a real UI session through PaymentController and reads the result
 * back by object name with the QuickDriver. One session is started in initTestCase and shared by
 * every slot. The cleanup slot closes whatever is open and restores the 400x760 window, so each
 * slot starts from the same state. The slots run in declaration order, and createdOnFirstRequest
 * must come first because it checks that the loader has built nothing yet. UrlSink takes the place
 * of the platform's URL handler, so the support link can be checked without anything being opened.
 */
#include "controllers/payment_controller.h"
#include "ui_session.h"

#include <QDesktopServices>
#include <QFile>
#include <QQmlComponent>
#include <QQmlApplicationEngine>
#include <QTest>

using namespace zv;
using namespace zv::test;

// Receives the URLs the dialog asks the platform to open.
class UrlSink : public QObject
{
    Q_OBJECT
public:
    // Every URL passed to open, in arrival order; supportLinkOpensDefaultHandler expects exactly
    // one entry.
    QList<QUrl> urls;
public Q_SLOTS:
    // Qt looks this slot up by the name "open" given to QDesktopServices::setUrlHandler, so
    // renaming it stops the URLs from arriving.
    void open(const QUrl &url) { urls << url; }
};

class TestPaymentDialog : public QObject
{
    Q_OBJECT

private:
    // Created in initTestCase and deleted in cleanupTestCase; every helper dereferences it without
    // a check.
    UiSession *_session = nullptr;
    QuickDriver &d() { return _session->driver(); }
    PaymentController *payments() { return PaymentController::instance(); }

    // Calls close until the controller reports closed, then waits for the item to leave the scene,
    // so the next slot sees no dialog.
    void closeAll()
    {
        while (payments()->isOpen())
            payments()->close();
        QVERIFY(d().waitGone(QStringLiteral("paymentDialog")));
    }

private Q_SLOTS:
    void initTestCase()
    {
        _session = new UiSession();
        QVERIFY(_session->start(400, 760));
    }
    void cleanupTestCase() { delete _session; }
    // Qt Test runs this after every slot, failed ones included, so a dialog left open or the
    // resize done by layout does not carry over.
    void cleanup()
    {
        closeAll();
        d().resize(400, 760);
    }

    // Nothing of the dialog exists before the first request (runs first).
    void createdOnFirstRequest()
    {
        QQuickItem *loader = d().find(QStringLiteral("paymentLoader"), false);
        QVERIFY(loader);
        // A null item means the Loader has not instantiated the dialog yet.
        QVERIFY(!loader->property("item").value<QObject *>());
        QVERIFY(!d().find(QStringLiteral("paymentDialog"), false));
        // An empty std::function requests the VPN variant with nothing to run on close.
        payments()->showVpnPayment(std::function<void()>());
        QVERIFY(d().waitFor(QStringLiteral("paymentDialog")));
        QVERIFY(loader->property("item").value<QObject *>());
    }

    void videoAsset_data()
    {
        QTest::addColumn<double>("price");
        QTest::addColumn<QString>("asset");
        QTest::addColumn<bool>("imageShipped");
        // The asset name is the price with one decimal, so 12 becomes "assets/12.0.png"; the 0.0
        // row has no shipped image.
        QTest::newRow("9.9") << 9.9 << "assets/9.9.png" << true;
        QTest::newRow("12") << 12.0 << "assets/12.0.png" << true;
        QTest::newRow("missing price") << 0.0 << "assets/0.0.png" << false;
    }
    void videoAsset()
    {
        QFETCH(double, price);
        QFETCH(QString, asset);
        QFETCH(bool, imageShipped);
        payments()->showVideoPayment(QStringLiteral("a@example.com"), 7, price);
        QVERIFY(d().waitFor(QStringLiteral("paymentDialog")));
        // The price names the image (one decimal); the fixture ships it or not.
        QCOMPARE(QFile::exists(QStringLiteral(":/") + asset), imageShipped);
        QQuickItem *image = d().find(QStringLiteral("paymentQrImage"), false);
        QVERIFY(image);
        QCOMPARE(image->property("source").toUrl(), imageShipped ? QUrl(QStringLiteral("qrc:/") + asset) : QUrl());
        QCOMPARE(d().exists(QStringLiteral("paymentQrImage")), imageShipped);
        // A missing image is replaced by the grey QR icon; the rest of the dialog is unchanged.
        QCOMPARE(d().exists(QStringLiteral("paymentQrMissingIcon")), !imageShipped);
        QCOMPARE(d().text(QStringLiteral("paymentHeading")), QStringLiteral("支付宝扫码支付"));
        QCOMPARE(d().text(QStringLiteral("paymentNoteRowTitle")), QStringLiteral("支付时必须备注邮箱和视频ID"));
        QCOMPARE(d().text(QStringLiteral("paymentTimeRowText")),
                 QStringLiteral("最好在北京时间 8:00 - 23:00 进行支付，小助理会即时处理。"));
    }

    void remarkWithEmptyEmail()
    {
        // An empty e-mail leaves the blank before "，" in the remark, and the id 42 appears as
        // "#42".
        payments()->showVideoPayment(QString(), 42, 9.9);
        QVERIFY(d().waitFor(QStringLiteral("paymentDialog")));
        QCOMPARE(d().text(QStringLiteral("paymentNoteRowText")),
                 QStringLiteral("请在支付备注中注明：邮箱 ，视频ID #42。重要！重要！重要！"));
        // The video variant has nothing to run on close.
        QVERIFY(d().click(QStringLiteral("paymentCloseButton")));
        QVERIFY(d().waitGone(QStringLiteral("paymentDialog")));
    }

    void vpnVariantRunsOnCloseOnce()
    {
        int calls = 0;
        payments()->showVpnPayment([&calls] { ++calls; });
        QVERIFY(d().waitFor(QStringLiteral("paymentDialog")));
        QCOMPARE(d().text(QStringLiteral("paymentNoteRowTitle")), QStringLiteral("支付时必须备注邮箱"));
        QCOMPARE(d().text(QStringLiteral("paymentNoteRowText")),
                 QStringLiteral("请在支付中一定要注明：你在 App 里注册的邮箱地址。重要！重要！重要！"));
        QCOMPARE(d().find(QStringLiteral("paymentQrImage"))->property("source").toUrl(),
                 QUrl(QStringLiteral("qrc:/assets/zhifu.jpg")));

        // A tap outside the card, and Escape, leave it open.
        QTest::mouseClick(_session->window(), Qt::LeftButton, Qt::NoModifier, QPoint(3, 3));
        QTest::keyClick(_session->window(), Qt::Key_Escape);
        QTest::qWait(50);
        QVERIFY(d().exists(QStringLiteral("paymentDialog")));
        QCOMPARE(calls, 0);

        QVERIFY(d().click(QStringLiteral("paymentCloseButton")));
        QVERIFY(d().waitGone(QStringLiteral("paymentDialog")));
        QCOMPARE(calls, 1);
        // A second close after the dialog is gone must not call the callback again, so calls stays
        // at 1.
        payments()->close();
        QCOMPARE(calls, 1);
    }

    // A second request while one is shown opens no second dialog; the shown one stays as it is
    // and every caller's close callback runs once, on the one close.
    void oneDialogAtATime()
    {
        int first = 0;
        int second = 0;
        payments()->showVideoPayment(QStringLiteral("a@example.com"), 7, 9.9);
        payments()->showVpnPayment([&first] { ++first; });
        payments()->showVpnPayment([&second] { ++second; });
        QVERIFY(d().waitFor(QStringLiteral("paymentDialog")));
        // findAll counts every item with this name, which shows the queued requests did not create
        // a second dialog.
        QCOMPARE(d().findAll(QStringLiteral("paymentDialog")).size(), 1);
        QCOMPARE(d().text(QStringLiteral("paymentNoteRowTitle")), QStringLiteral("支付时必须备注邮箱和视频ID"));
        QVERIFY(d().click(QStringLiteral("paymentCloseButton")));
        QVERIFY(d().waitGone(QStringLiteral("paymentDialog")));
        QVERIFY(!payments()->isOpen());
        // Both VPN callbacks run even though the dialog on screen is the video variant from the
        // first request.
        QCOMPARE(first, 1);
        QCOMPARE(second, 1);
        QTest::qWait(50);
        QVERIFY(!d().exists(QStringLiteral("paymentDialog")));
    }

    void qmlCallbackRunsOnce()
    {
        QQmlComponent component(_session->shell().engine());
        // Built in the shell's engine, which provides the Zelvory import; checks that a JavaScript
        // function handed over from QML is called exactly once on close.
        component.setData("import QtQuick\nimport Zelvory\nQtObject {\n id: caller\n property int calls: 0\n"
                          " function open() { PaymentController.showVpnPayment(function() { caller.calls++ }) }\n}",
                          QUrl());
        std::unique_ptr<QObject> caller(component.create());
        QVERIFY2(caller, qPrintable(component.errorString()));
        QMetaObject::invokeMethod(caller.get(), "open");
        QVERIFY(d().waitFor(QStringLiteral("paymentDialog")));
        QVERIFY(d().click(QStringLiteral("paymentCloseButton")));
        QVERIFY(d().waitGone(QStringLiteral("paymentDialog")));
        QCOMPARE(caller->property("calls").toInt(), 1);
    }

    void layout_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<double>("qrSide");
        QTest::addColumn<bool>("compact");
        // The rows fit a QR side of 0.42 of the width, held between 140 and 200: 390 gives 163.8,
        // 320 gives 134.4 raised to 140, and 800 gives 336 lowered to 200.
        QTest::newRow("narrow phone: clamped up, compact") << 320 << 640 << 140.0 << true;
        QTest::newRow("reference phone") << 390 << 844 << 163.8 << false;
        QTest::newRow("desktop: clamped down") << 800 << 900 << 200.0 << false;
    }
    void layout()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(double, qrSide);
        QFETCH(bool, compact);
        d().resize(width, height);
        payments()->showVpnPayment(std::function<void()>());
        QQuickItem *dialog = d().waitFor(QStringLiteral("paymentDialog"));
        QVERIFY(dialog);
        // QCOMPARE on doubles is a fuzzy comparison, so 163.8 matches despite floating-point
        // rounding.
        QCOMPARE(d().find(QStringLiteral("paymentQrBox"))->width(), qrSide);
        QCOMPARE(dialog->property("compact").toBool(), compact);
        QCOMPARE(d().find(QStringLiteral("paymentHeading"))->property("font").value<QFont>().pixelSize(),
                 compact ? 16 : 18);
        // The card keeps 5% of the window free on each side.
        QVERIFY(dialog->width() <= width * 0.9 + 0.5);
        QVERIFY(dialog->mapToScene(QPointF(0, 0)).x() >= width * 0.05 - 0.5);
        // The width is taken once, when the dialog opens.
        d().resize(width + 200, height);
        QCOMPARE(d().find(QStringLiteral("paymentQrBox"))->width(), qrSide);
    }

    void supportLinkOpensDefaultHandler()
    {
        UrlSink sink;
        const QUrl link(payments()->supportLink());
        // Registers the sink for the link's scheme, so QDesktopServices::openUrl hands the click
        // to UrlSink::open.
        QDesktopServices::setUrlHandler(link.scheme(), &sink, "open");
        payments()->showVpnPayment(std::function<void()>());
        QVERIFY(d().waitFor(QStringLiteral("paymentDialog")));
        QVERIFY(d().text(QStringLiteral("paymentSupportRowText")).contains(link.toString()));
        QVERIFY(d().click(QStringLiteral("paymentSupportRowLink")));
        QTRY_COMPARE(sink.urls, QList<QUrl>{link});
        // Opening the link must not close the dialog.
        QVERIFY(d().exists(QStringLiteral("paymentDialog")));
        QDesktopServices::unsetUrlHandler(link.scheme());
    }
};

QTEST_MAIN(TestPaymentDialog)
#include "tst_payment_dialog.moc"
