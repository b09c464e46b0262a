#pragma once

// The shell on the stand-in for the video screens' tests (UiSession), plus: the media host
// pointed at the stand-in, the app's cache directory emptied, and pushing a screen of
// src/qml/screens on the root StackView with properties.
#include "ui_session.h"

#include "services/media_url.h"

#include <QCoroTask>

#include <QDir>
#include <QJsonDocument>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QSignalSpy>
#include <QStandardPaths>

namespace zv::test {

class VideoSession : public UiSession
{
public:
    explicit VideoSession(DevServer *server) : UiSession(server)
    {
        QStandardPaths::setTestModeEnabled(true);
        clearCacheDir();
        setMediaBaseUrl(server->baseUrl());
    }
    ~VideoSession() { setMediaBaseUrl({}); }

    static QString cacheDir() { return QStandardPaths::writableLocation(QStandardPaths::CacheLocation); }
    static void clearCacheDir()
    {
        QDir(cacheDir()).removeRecursively();
        QDir().mkpath(cacheDir());
    }

    // Evaluates JavaScript in the root window's scope (ids such as `navigator` are visible).
    QVariant eval(const QString &js)
    {
        QObject *root = shell().engine()->rootObjects().constFirst();
        QQmlExpression expr(qmlContext(root), root, js);
        const QVariant result = expr.evaluate();
        if (expr.hasError())
            qWarning("eval failed: %s", qPrintable(expr.error().toString()));
        return result;
    }

    // Returns once the screen has been drawn (laid out and tappable).
    QQuickItem *push(const QString &screen, const QVariantMap &props = {})
    {
        QSignalSpy drawn(window(), &QQuickWindow::frameSwapped);
        const QString json = QString::fromUtf8(QJsonDocument::fromVariant(props).toJson(QJsonDocument::Compact));
        auto *item = qvariant_cast<QQuickItem *>(
            eval(QStringLiteral("navigator.push('%1', %2, StackView.Immediate)")
                 .arg(qmlModule::url(QStringLiteral("screens/%1.qml").arg(screen)).toString(), json)));
        drawn.wait(2000);
        return item;
    }
    void pop() { eval(QStringLiteral("navigator.pop(StackView.Immediate)")); }
    int depth() { return eval(QStringLiteral("navigator.depth")).toInt(); }
    void popToHome()
    {
        while (depth() > 1)
            pop();
    }
};

} // namespace zv::test
