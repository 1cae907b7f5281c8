/*
 * A NotificationMenu owns a TrayMenuQt whose QActions report clicks through a callback into
 * OnItemTriggered, which looks the id up in a handler table built in the constructor; each handler
 * emits one MenuSignalsBase signal. TrayMenuInterface keeps the id-to-action map and the width
 * settings, and TrayMenuQt fills that map as items are added and measures text and menu widths
 * with the menu's font. Text and visibility setters reach an item through Action(id), which is
 * null for an id never added; the setters dereference it, so every item they touch must have been
 * added with AddItem first. FormatInfoLine shortens information lines to the width limit with the
 * same font measurement.
 */
#pragma once

// The tray menu, in three layers: the toolkit layer (a QMenu with one QAction per item id), the
// generic menu logic (handlers, texts, visibility, shortcuts, information lines), and, in the
// program's own folder, the screenshot tool's menu with its items and account states.

#include "common/CloudUtils.h"
#include "common/Language.h"
#include "common/Logger.h"
#include "common/dudaruvovivo/DudaruvovivoTypes.h"

#include <QAction>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QKeySequence>
#include <QMenu>
#include <QObject>
#include <QThread>
#include <QUrl>

#include <boost/function.hpp>
#include <boost/unordered_map.hpp>
#include <boost/unordered_set.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>

// The tray menu's item ids; 3 to 6 are not used.
enum DudaruvovivoMenuItems : int {
    kMenuStateLine = 0,
    kMenuInfoLine1 = 1,
    kMenuInfoLine2 = 2,
    kMenuOpenSite = 7,
    kMenuAgreement = 8,
    kMenuReport = 9,
    kMenuLogOut = 10,
    kMenuSettings = 11,
    kMenuScreenshotFull = 12,
    kMenuScreenshotArea = 13,
    kMenuScreenshotWindow = 14,
    kMenuQuit = 15,
};
// Registers the enum with Qt's metatype system so it can be held in a QVariant.
Q_DECLARE_METATYPE(DudaruvovivoMenuItems)

// What choosing a command of the tray menu emits; the application connects to these.
class MenuSignalsBase : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void Quit();
    void LogOut();
    void OpenSite();
    // A public page of the service; the application opens it, with its fallback.
    void OpenPage(const QString& url);
    void ScreenshotFull();
    void ScreenshotArea();
    void ScreenshotWindow();
    void SendReport();
    void Settings();
};

// The toolkit layer of the tray menu.
template <class Menu, class Action, class Items>
class TrayMenuInterface : public QObject {
public:
    // The callback receives the id of each triggered item; the menu is shared, so another holder
    // may keep it alive after this object.
    TrayMenuInterface(std::function<void(Items)> callback, std::shared_ptr<Menu> menu)
        : callback_(std::move(callback)), menu_(std::move(menu)) {}

    virtual int TextWidth(const std::string& text) = 0;
    virtual bool IsItemVisible(Items id) = 0;
    virtual QString ItemText(Items id) = 0;
    virtual void SetItemText(Items id, const QString& text) = 0;
    // With force set, the shortcut column is measured again even when a width is already known.
    virtual void FixMenuWidth(bool force) = 0;

    Menu* GetMenu() const { return menu_.get(); }
    // Null for an id that was never added.
    Action* Item(Items id) const {
        const auto it = items_.find(id);
        return it == items_.end() ? nullptr : it->second;
    }

protected:
    std::function<void(Items)> callback_;
    int reserved_width_ = -1;
    int info_line_width_limit_ = -1;  // -1: no limit
    std::shared_ptr<Menu> menu_;
    boost::unordered_map<Items, Action*> items_;
};

template <class Items>
class TrayMenuQt : public TrayMenuInterface<QMenu, QAction, Items> {
    using Base = TrayMenuInterface<QMenu, QAction, Items>;

public:
    TrayMenuQt(std::function<void(Items)> callback, std::shared_ptr<QMenu> menu) : Base(std::move(callback), menu) {}

    // addAction appends, so items appear in the order they are added.
    QAction* AddItem(Items id, const QString& text) {
        QAction* action = this->menu_->addAction(text);
        // A second AddItem with the same id replaces the mapping, but the earlier action stays in
        // the menu and, no longer mapped, triggers nothing.
        this->items_[id] = action;
        // The lambda captures the action so the slot can map it back to its id; with this as
        // context the connection ends when this object is destroyed.
        QObject::connect(action, &QAction::triggered, this, [this, action] { OnActionTriggered(action); });
        return action;
    }

    // Linear search of the map for the id that owns the action; only the first match runs the
    // callback.
    void OnActionTriggered(QAction* action) {
        for (const auto& item : this->items_) {
            if (item.second == action) {
                this->callback_(item.first);
                return;
            }
        }
    }

    int TextWidth(const std::string& text) override {
        return QFontMetrics(this->menu_->font()).horizontalAdvance(Utf8ToQString(text));
    }
    // These three dereference Item(id) directly, so the id must have been added.
    bool IsItemVisible(Items id) override { return this->Item(id)->isVisible(); }
    QString ItemText(Items id) override { return this->Item(id)->text(); }
    void SetItemText(Items id, const QString& text) override { this->Item(id)->setText(text); }

    // The shortcut column is sized from the shortcut text with the most characters, measured in
    // pixels only on the first call, when forced, or while the measured width is still zero (no
    // shortcuts at all), so a changed shortcut needs a forced call.
    void FixMenuWidth(bool force) override {
        if (force || shortcut_width_ == 0) {
            QString longest;
            for (const auto& item : this->items_) {
                // PortableText gives one spelling on every platform, so lengths compare alike.
                const QString text = item.second->shortcut().toString(QKeySequence::PortableText);
                if (text.size() > longest.size()) longest = text;
            }
            shortcut_width_ = TextWidth(QStringToUtf8(longest));
        }
        // The base is taken once from the first size hint, minus the reserved part and the
        // shortcut column, so later calls keep it even after the width is fixed. For example, size
        // hint 300, reserved 40 and shortcut 60 give a base of 200; with a limit of 250 the menu
        // becomes 200 + 250 + 60 + 2 = 512 pixels.
        if (base_width_ == -1)
            base_width_ = this->menu_->sizeHint().width() - this->reserved_width_ - shortcut_width_;
        this->menu_->setFixedWidth(base_width_ + this->info_line_width_limit_ + shortcut_width_ + 2);
    }

    int InfoLineWidthLimit() const { return this->info_line_width_limit_; }
    void SetInfoLineWidthLimitForTest(int limit) { this->info_line_width_limit_ = limit; }

private:
    // -1 means the base width has not been measured yet.
    int base_width_ = -1;
    int shortcut_width_ = 0;
};

// NotificationIconQt::SetMenu takes the QMenu through GetMenu and sets it as the tray icon's
// context menu.
class NotificationMenuInterface : public QObject {
public:
    virtual std::string FormatInfoLine(const std::string& text, const std::string& name, unsigned percent) = 0;
    virtual void DisableSettings() = 0;
    virtual void EnableSettings() = 0;
    virtual void OnSyncStarted() = 0;
    virtual void OnSyncFinished() = 0;
    virtual void Retranslate() = 0;
    virtual void SetScreenshotItemsVisible(bool visible) = 0;
    virtual void SetHotkey(dudaruvovivo::ScreenType type, const QString& text) = 0;
    virtual void SetInfoLine2(const std::string& text) = 0;
    virtual void SetInfoLine1(const std::string& text) = 0;
    virtual void ShowConnectionError() = 0;
    virtual void SetStateLine(const QString& text) = 0;
    virtual QMenu* GetMenu() = 0;
};

// The address of the service's user-agreement page.
QUrl AgreementPageUrl();

template <class Items>
class NotificationMenu : public NotificationMenuInterface {
public:
    // Every click routes through the tray menu's callback into OnItemTriggered; the lambda
    // captures this, and tray_menu_ is a member, so it never outlives it.
    NotificationMenu()
        : default_info_text_(QStringLiteral("0")),
          tray_menu_([this](Items id) { OnItemTriggered(id); }, std::make_shared<QMenu>()) {
        // Only the full and area items are shown or hidden by SetScreenshotItemsVisible; the
        // window item keeps its visibility.
        screenshot_items_ = {kMenuScreenshotFull, kMenuScreenshotArea};
        // The handlers capture a pointer to the member signals_, valid as long as this menu lives.
        MenuSignalsBase* s = &signals_;
        handlers_[Items(kMenuOpenSite)] = [s] { Q_EMIT s->OpenSite(); };
        // The address is built each time the item is chosen, from whatever
        // ServiceEndpoints::Website() returns then.
        handlers_[Items(kMenuAgreement)] = [s] { Q_EMIT s->OpenPage(AgreementPageUrl().toString(QUrl::FullyEncoded)); };
        handlers_[Items(kMenuReport)] = [s] { Q_EMIT s->SendReport(); };
        handlers_[Items(kMenuLogOut)] = [s] { Q_EMIT s->LogOut(); };
        handlers_[Items(kMenuSettings)] = [s] { Q_EMIT s->Settings(); };
        // Choosing the first information line opens settings, the same as the Settings item.
        handlers_[Items(kMenuInfoLine1)] = [s] { Q_EMIT s->Settings(); };
        handlers_[Items(kMenuScreenshotFull)] = [s] { Q_EMIT s->ScreenshotFull(); };
        handlers_[Items(kMenuScreenshotArea)] = [s] { Q_EMIT s->ScreenshotArea(); };
        handlers_[Items(kMenuScreenshotWindow)] = [s] { Q_EMIT s->ScreenshotWindow(); };
        handlers_[Items(kMenuQuit)] = [s] { Q_EMIT s->Quit(); };
    }

    // The line reads text "name" with an optional percent, such as Uploading "shot.png", 42%; only
    // the name part is shortened when a width limit is set and the full line exceeds it.
    std::string FormatInfoLine(const std::string& text, const std::string& name, unsigned percent) override {
        QString percent_part;
        // The unsigned value of -1 means no percent; larger values are capped, so 130 shows as
        // 100%.
        if (percent != static_cast<unsigned>(-1))
            percent_part = QStringLiteral(", ") + QString::number(std::min(percent, 100u)) + QStringLiteral("%");
        const QString prefix = Utf8ToQString(text) + QStringLiteral(" \"");
        const QString suffix = QStringLiteral("\"") + percent_part;
        const QString qname = Utf8ToQString(name);
        const QString full = prefix + qname + suffix;
        auto width = [this](const QString& line) {
            return static_cast<unsigned>(tray_menu_.TextWidth(QStringToUtf8(line)));
        };
        // With the limit at -1 this cast gives the largest unsigned value, but the -1 test below
        // returns first.
        const unsigned limit = static_cast<unsigned>(tray_menu_.InfoLineWidthLimit());
        const unsigned full_width = width(full);
        if (tray_menu_.InfoLineWidthLimit() == -1 || full_width <= limit) return QStringToUtf8(full);
        const QString dots = QStringLiteral("...");
        // The method depends on how far over the line is: under twice the limit, say limit 200 and
        // full width 300, the name is cut down from its full length; at twice or more, say full
        // width 450, a middle is grown from one character.
        if (2u * limit > full_width) {
            // Shorten the name in the middle until the line fits.
            for (int u = 1; qname.size() - 3 - u >= 0; ++u) {
                const int n = qname.size() - 3 - u;
                const QString line = prefix + qname.left(n / 2) + dots + qname.right(n - n / 2) + suffix;
                if (width(line) <= limit) return QStringToUtf8(line);
            }
            // Reached when no shortened line fits, or at once for names of three characters or
            // fewer.
            return QStringToUtf8(prefix + dots + suffix);
        }
        // Far too wide: grow a short middle until the line reaches the limit.
        QString middle;
        // Each pass takes one more character from the name's ends, left first, and stops at the
        // first line at least as wide as the limit; if none gets there, the whole name is split by
        // dots, e.g. "ab" becomes "a...b", and an empty name leaves the middle empty.
        for (int v = 1; v <= qname.size(); ++v) {
            middle = qname.left(v - v / 2) + dots + qname.right(v / 2);
            if (width(prefix + middle + suffix) >= limit) break;
        }
        return QStringToUtf8(prefix + middle + suffix);
    }

    void DisableSettings() override { Action(kMenuSettings)->setEnabled(false); }
    void EnableSettings() override { Action(kMenuSettings)->setEnabled(true); }
    // Sync start and finish change nothing in this menu.
    void OnSyncStarted() override {}
    void OnSyncFinished() override {}

    // These texts use the empty translation context; the screenshot items take theirs from
    // Language::Translate through ScreenshotItemText, the window item included.
    void Retranslate() override {
        Action(kMenuOpenSite)->setText(QCoreApplication::translate("", "Open website"));
        Action(kMenuReport)->setText(QCoreApplication::translate("", "Report a problem"));
        Action(kMenuSettings)->setText(QCoreApplication::translate("", "Settings"));
        for (int id : {kMenuScreenshotFull, kMenuScreenshotArea, kMenuScreenshotWindow})
            Action(id)->setText(ScreenshotItemText(Items(id)));
        Action(kMenuQuit)->setText(QCoreApplication::translate("", "Quit"));
    }

    void SetScreenshotItemsVisible(bool visible) override {
        for (int id : screenshot_items_) Action(id)->setVisible(visible);
    }

    // An unknown type is logged and leaves every shortcut as it was.
    void SetHotkey(dudaruvovivo::ScreenType type, const QString& text) override {
        int id = -1;
        switch (type) {
            case dudaruvovivo::Full: id = kMenuScreenshotFull; break;
            case dudaruvovivo::Area: id = kMenuScreenshotArea; break;
            case dudaruvovivo::Window: id = kMenuScreenshotWindow; break;
        }
        if (id == -1) {
            LOG_ERROR << "Invalid screeshoter type " << type << ".";
            return;
        }
        Action(id)->setShortcut(QKeySequence(text, QKeySequence::NativeText));
    }

    void SetInfoLine1(const std::string& text) override { SetInfoLine(kMenuInfoLine1, text); }
    void SetInfoLine2(const std::string& text) override { SetInfoLine(kMenuInfoLine2, text); }

    // The second information line gets the default text but is hidden until the next SetInfoLine2,
    // which shows it again.
    void ShowConnectionError() override {
        SetInfoLine1(Language::Translate("Connection error"));
        SetInfoLine2(QStringToUtf8(default_info_text_));
        Action(kMenuInfoLine2)->setVisible(false);
    }

    void SetStateLine(const QString& text) override { Action(kMenuStateLine)->setText(text); }
    QMenu* GetMenu() override { return tray_menu_.GetMenu(); }

    MenuSignalsBase& Signals() { return signals_; }
    TrayMenuQt<Items>& TrayMenu() { return tray_menu_; }
    // Casts the plain id to Items so the enum ids index the map; null for an id never added.
    QAction* Action(int id) const { return tray_menu_.Item(Items(id)); }

    void OnItemTriggered(Items id) {
        // Polls every 50 ms for at most about two seconds: a menu that closes after 120 ms is seen
        // hidden after three sleeps, at about 150 ms; the window item does not wait.
        if (id == kMenuScreenshotFull || id == kMenuScreenshotArea) {
            // Let the menu disappear first, so that it is not in the picture. The GUI thread does
            // not process events while it waits, as the capture starts right after.
            QElapsedTimer elapsed;
            elapsed.start();
            while (elapsed.elapsed() <= kMenuHideWaitMs && tray_menu_.GetMenu()->isVisible())
                QThread::msleep(kMenuHideStepMs);
        }
        // Ids without a handler, such as the state line or the second information line, are logged
        // and ignored.
        const auto it = handlers_.find(id);
        if (it == handlers_.end()) {
            LOG_ERROR << "Invalid item index: \"" << static_cast<int>(id) << "\".";
            return;
        }
        it->second();
    }

    // Static, so it needs no menu; any id other than the three screenshot items gives an empty
    // text and a log line.
    static QString ScreenshotItemText(Items id) {
        switch (static_cast<int>(id)) {
            case kMenuScreenshotFull: return Utf8ToQString(Language::Translate("Full screenshot"));
            case kMenuScreenshotArea: return Utf8ToQString(Language::Translate("Area screenshot"));
            case kMenuScreenshotWindow: return Utf8ToQString(Language::Translate("Active window screenshot"));
            default: break;
        }
        LOG_ERROR << "Not a dudaruvovivo menu item.";
        return QString();
    }

protected:
    // Upper bound on waiting for the menu to close; the capture goes ahead afterwards even if the
    // menu still shows.
    static constexpr int kMenuHideWaitMs = 1999;
    static constexpr int kMenuHideStepMs = 50;

    void SetInfoLine(int id, const std::string& text) {
        QAction* action = Action(id);
        action->setText(Utf8ToQString(text));
        // This is what shows a line again after ShowConnectionError hid it.
        if (!action->isVisible()) action->setVisible(true);
    }

    // The text ShowConnectionError puts in the hidden second line.
    QString default_info_text_;
    // Filled once in the constructor; each handler holds only a pointer to signals_.
    std::map<Items, boost::function<void()>> handlers_;
    TrayMenuQt<Items> tray_menu_;
    MenuSignalsBase signals_;
    // Ids of the items SetScreenshotItemsVisible shows or hides.
    boost::unordered_set<int> screenshot_items_;
};
