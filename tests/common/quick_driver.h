#pragma once

#include <QPointF>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <functional>

namespace zv::test {

// Drives a QML window as a user would: finds items by objectName, clicks their centre, reads
// their text. Pair with QT_QPA_PLATFORM=offscreen (set by CTest).
class QuickDriver
{
public:
    explicit QuickDriver(QQuickWindow *window) : _window(window) {}

    QQuickWindow *window() const { return _window; }
    // The first visible item with this objectName (searching the whole item tree, popups too).
    QQuickItem *find(const QString &objectName, bool visibleOnly = true) const;
    QList<QQuickItem *> findAll(const QString &objectName, bool visibleOnly = true) const;
    bool exists(const QString &objectName) const { return find(objectName) != nullptr; }
    // Waits (spinning the event loop) until the item exists and is visible.
    QQuickItem *waitFor(const QString &objectName, int timeoutMs = 5000) const;
    bool waitGone(const QString &objectName, int timeoutMs = 5000) const;

    // Clicks the centre of the item (fails the current test if it does not exist).
    bool click(const QString &objectName, int timeoutMs = 5000) const;
    bool clickItem(QQuickItem *item) const;
    // The "text" property of the item, or the texts of its visible descendants joined by "\n".
    QString text(const QString &objectName) const;
    static QString textOf(const QQuickItem *item);
    // Every visible text in the window, for "the user can read X" assertions.
    QString allText() const;
    bool waitForText(const QString &needle, int timeoutMs = 5000) const;
    // Types into a TextField/TextInput identified by objectName (replacing its contents).
    bool type(const QString &objectName, const QString &text) const;

    void resize(int w, int h) const;
    QImage grab() const;

private:
    QQuickWindow *_window;
};

} // namespace zv::test
