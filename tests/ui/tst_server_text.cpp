// Text from the server is shown as the characters it is: tags in a pending message, a failure
// detail, a video's title, author and description are neither rendered nor followed (no image
// fetched from an address the server chose). Real shell against the stand-in, offscreen.
#include "video_session.h"

#include "controllers/payment_controller.h"
#include "providers/pending_message_provider.h"
#include "controllers/video_page_controller.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlComponent>
#include <QQuickItem>
#include <QTest>

using namespace zv;
using namespace zv::test;

namespace {
const QString kEmail = QStringLiteral("reader@zelvory.test");

// Each QQuickText in the item tree (popups included), visible or not.
void collectTexts(QQuickItem *item, QList<QQuickItem *> &out)
{
    if (!item)
        return;
    if (item->inherits("QQuickText"))
        out << item;
    for (QQuickItem *child : item->childItems())
        collectTexts(child, out);
}
} // namespace

class TestServerText : public QObject
{
    Q_OBJECT

    DevServer _server;
    std::unique_ptr<VideoSession> _session;

    QuickDriver &ui() { return _session->driver(); }

    // A text that would bold, show an image from the stand-in and make a link if rendered.
    QString hostile(const QString &word, const QString &pixel = QStringLiteral("__pixel.png")) const
    {
        const QString base = _server.baseUrl().toString(QUrl::StripTrailingSlash);
        return QStringLiteral("<b>%1</b><img src=\"%2/media/%3\"><a href=\"%2/media/__link\">链接</a>")
            .arg(word, base, pixel);
    }

    // Requests of the stand-in's record whose path contains `part`.
    int requestsFor(const QString &part)
    {
        int n = 0;
        for (const QJsonValue &r : _server.requests())
            if (r[QStringLiteral("path")].toString().contains(part))
                ++n;
        return n;
    }

    // Every text item in the window shows plain text; only the payment dialog's own link
    // sentence is styled.
    void verifyAllPlain()
    {
        QList<QQuickItem *> texts;
        QQuickItem *content = _session->window()->contentItem();
        collectTexts(content->parentItem() ? content->parentItem() : content, texts);
        QVERIFY(texts.size() > 10);
        for (QQuickItem *t : std::as_const(texts)) {
            // Controls draw their own fixed captions ("确定", "重试") through an icon label.
            if (t->objectName() == QStringLiteral("paymentSupportRowText")
                || (t->parentItem() && t->parentItem()->inherits("QQuickIconLabel")))
                continue;
            QVERIFY2(t->property("textFormat").toInt() == 0 /* Text.PlainText */,
                     qPrintable(QStringLiteral("%1 \"%2\"").arg(t->objectName(), t->property("text").toString())));
        }
    }

    QQuickItem *cardTitled(const QString &prefix)
    {
        for (QQuickItem *t : ui().findAll(QStringLiteral("videoTitle")))
            if (t->property("text").toString().startsWith(prefix))
                return t;
        return nullptr;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_server.start());
        const QString token = _server.registerUser(kEmail, QStringLiteral("secret123"), 30);
        QVERIFY(!token.isEmpty());
        _server.admin(QStringLiteral("message"), {{"email", kEmail},
                                                  {"type", "system"},
                                                  {"title", hostile(QStringLiteral("标题"))},
                                                  {"content", hostile(QStringLiteral("正文"))}});
        VideoPageController::setTimings({/*vpnCheckMs*/ 100});
        _session = std::make_unique<VideoSession>(&_server);
        _session->seedAccount(kEmail, token, true);
        _server.clearRequests();
        QVERIFY(_session->start());
    }
    void cleanupTestCase() { _session.reset(); }

    // The record sees a rendered image: without this the checks below would prove nothing.
    void recordSeesARenderedImage()
    {
        QQmlComponent component(_session->shell().engine());
        component.setData(QStringLiteral("import QtQuick\nText { textFormat: Text.RichText; text: '%1' }")
                              .arg(hostile(QStringLiteral("对照"), QStringLiteral("__control.png")))
                              .toUtf8(),
                          QUrl());
        std::unique_ptr<QObject> object(component.create());
        QVERIFY2(object, qPrintable(component.errorString()));
        auto *item = qobject_cast<QQuickItem *>(object.get());
        item->setParentItem(_session->window()->contentItem());
        QTRY_VERIFY(requestsFor(QStringLiteral("__control.png")) > 0);
    }

    void pendingMessageShownLiterally()
    {
        QVERIFY(ui().waitFor(QStringLiteral("pendingMessageDialog")));
        QCOMPARE(ui().text(QStringLiteral("pendingMessageTitle")), hostile(QStringLiteral("标题")));
        QCOMPARE(ui().text(QStringLiteral("pendingMessageContent")), hostile(QStringLiteral("正文")));
        verifyAllPlain();
        QVERIFY(ui().click(QStringLiteral("pendingMessageOkButton")));
        QVERIFY(ui().waitGone(QStringLiteral("pendingMessageDialog")));
        // The start checks (the root's and the home screen's) have both ended.
        QTRY_VERIFY(!_session->shell().pendingMessageProvider()->isShowingDialog()
                    && !_session->shell().pendingMessageProvider()->isLoading());
        QTest::qWait(300);
        QVERIFY(!ui().exists(QStringLiteral("pendingMessageDialog")));
    }

    void failureDetailShownLiterally()
    {
        _server.fault({{"method", "POST"}, {"path", "/api/device/register"}, {"status", 403},
                       {"body", QJsonObject{{"detail", hostile(QStringLiteral("拒绝"))}}}});
        QVERIFY(ui().click(QStringLiteral("vpnCircleButton")));
        QVERIFY(ui().waitFor(QStringLiteral("vpnErrorDialog")));
        QCOMPARE(ui().text(QStringLiteral("vpnErrorMessage")), hostile(QStringLiteral("拒绝")));
        verifyAllPlain();
        QVERIFY(ui().click(QStringLiteral("vpnErrorButton")));
        QVERIFY(ui().waitGone(QStringLiteral("vpnErrorDialog")));
        _server.clearFaults();
    }

    void videoTextsShownLiterally()
    {
        const QJsonObject video{{"id", 901}, {"title", hostile(QStringLiteral("片名"))},
                                {"author", hostile(QStringLiteral("作者"))},
                                {"description", hostile(QStringLiteral("简介"))}, {"price", 0},
                                {"video_url", "/media/videos/city.mp4"}, {"created_at", "2024-09-01T00:00:00Z"}};
        _server.fault({{"method", "GET"}, {"path", "/api/videos/list"}, {"status", 200}, {"count", -1},
                       {"content_type", "application/json"},
                       {"body", QString::fromUtf8(QJsonDocument(QJsonObject{{"items", QJsonArray{video}}}).toJson())}});
        QVERIFY(_session->push(QStringLiteral("VideoPage")));
        QTRY_VERIFY(cardTitled(QStringLiteral("<b>片名")));
        QCOMPARE(cardTitled(QStringLiteral("<b>片名"))->property("text").toString(), hostile(QStringLiteral("片名")));
        QCOMPARE(ui().text(QStringLiteral("videoAuthor")), hostile(QStringLiteral("作者")));
        verifyAllPlain();

        // A free video: the tap opens the player with the title and the description.
        QVERIFY(ui().clickItem(cardTitled(QStringLiteral("<b>片名"))));
        QVERIFY(ui().waitFor(QStringLiteral("videoPlayPage")));
        QCOMPARE(ui().text(QStringLiteral("playerTitle")), hostile(QStringLiteral("片名")));
        QObject *player = ui().find(QStringLiteral("videoPlayPage"))->findChild<QObject *>(QStringLiteral("videoPlayController"));
        QTRY_VERIFY_WITH_TIMEOUT(!player->property("isLoading").toBool(), 15000);
        QVERIFY(ui().find(QStringLiteral("playerDescription")));
        QCOMPARE(ui().text(QStringLiteral("playerDescription")), hostile(QStringLiteral("简介")));
        verifyAllPlain();

        // The payment dialog's link sentence is the one styled text, and it is ours.
        PaymentController::instance()->showVideoPayment(hostile(QStringLiteral("邮箱")), 901, 9.9);
        QVERIFY(ui().waitFor(QStringLiteral("paymentDialog")));
        QVERIFY(ui().text(QStringLiteral("paymentNoteRowText")).contains(hostile(QStringLiteral("邮箱"))));
        verifyAllPlain();
        PaymentController::instance()->close();
        QVERIFY(ui().waitGone(QStringLiteral("paymentDialog")));
        _session->popToHome();
        _server.clearFaults();
    }

    // After all of the above, nothing asked the stand-in for the pixel or followed the link.
    void noRequestForTheImage()
    {
        QTest::qWait(300);
        QCOMPARE(requestsFor(QStringLiteral("__pixel.png")), 0);
        QCOMPARE(requestsFor(QStringLiteral("__link")), 0);
    }
};

QTEST_MAIN(TestServerText)
#include "tst_server_text.moc"
