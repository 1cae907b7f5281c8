#include "dudaruvovivo/SettingsDialogNative.h"

#include "common/DispatcherClientImpl.h"
#include "common/Language.h"
#include "common/NotifyQueueManager.h"
#include "common/Settings.h"
#include "common/SettingsController.h"
#include "common/SettingsKeys.h"
#include "common/URLProcessorFactoryImpl.h"
#include "common/dudaruvovivo/Dudaruvovivo.h"
#include "dudaruvovivo/NotificationMenuDudaruvovivo.h"
#include "tests/support/StandIn.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

class RecordingHotkeys : public Hotkeys {
public:
    RecordingHotkeys() : Hotkeys(boost::function<void(dudaruvovivo::ScreenType)>()) {}
    void SetEnabled(bool enabled) override { calls.push_back(enabled ? "enable" : "disable"); }
    bool Register(dudaruvovivo::ScreenType type, const HotkeyInfo& hotkey) override {
        calls.push_back("register " + std::to_string(type) + " " + hotkey.ToStoredString());
        return register_result;
    }
    bool Unregister(dudaruvovivo::ScreenType type) override {
        calls.push_back("unregister " + std::to_string(type));
        return unregister_result;
    }
    std::vector<std::string> calls;
    bool register_result = true;
    bool unregister_result = true;
};

class Provider : public WebContentProvider {
public:
    AsyncWebDownloader* GetAsyncWebDownloader() override { return nullptr; }
    AvatarCache* GetAvatarCache() override { return &cache; }
    AvatarCache cache;
};

const HotkeyInfo kCtrlShift5(Qt::Key_5, Qt::ControlModifier | Qt::ShiftModifier);
const HotkeyInfo kCtrlShift6(Qt::Key_6, Qt::ControlModifier | Qt::ShiftModifier);
const HotkeyInfo kCtrlShift7(Qt::Key_7, Qt::ControlModifier | Qt::ShiftModifier);

class SettingsDialogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testsupport::EnsureQtApp();
        static Language* language = new Language(qApp);
        QCoreApplication::installTranslator(language);
    }

    void SetUp() override {
        Language::SetLanguage(English);
        settings_ = std::make_shared<utils::Settings>(QSettings::UserScope, QStringLiteral("Talvex"),
                                                      QStringLiteral("Talvex_Dudaruvovivo"), nullptr);
        settings_->SetValue(SettingsKeys::HotkeyKey(1), QString::fromStdString(kCtrlShift5.ToStoredString()));
        settings_->SetValue(SettingsKeys::HotkeyKey(2), QString::fromStdString(kCtrlShift6.ToStoredString()));
        settings_->SetValue(SettingsKeys::HotkeyKey(3), QString::fromStdString(kCtrlShift7.ToStoredString()));
        dispatcher_->Init(factory_, "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/dispatcher/");
    }

    void TearDown() override {
        if (dialog_) delete dialog_.data();
        dispatcher_->Close();
        Language::SetLanguage(English);
    }

    SettingsDialogNative* Open(bool signed_in = true) {
        AccountInfo account;
        account.email = "demo@talvex.test";
        account.logged_in = signed_in;
        account.refresh_token = signed_in ? "refresh" : "";
        controller_ = std::make_shared<SettingsController>(
            settings_, account, SettingsController::NetworkServices{dispatcher_, factory_},
            SettingsController::AppComponents{hotkeys_, nullptr, menu_, queue_, capture_});
        dialog_ = new SettingsDialogNative(nullptr, controller_, &provider_);
        dialog_->show();
        QCoreApplication::processEvents();
        return dialog_.data();
    }

    template <class W = QWidget>
    W* Find(const char* name) {
        W* w = dialog_->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QTabWidget* Tabs() { return Find<QTabWidget>("tabWidget"); }
    settings_dialog::TabAccount* Account() { return static_cast<settings_dialog::TabAccount*>(dialog_->GetTabAccount()); }
    std::string Stored(const QString& key) { return settings_->Value(key).toString().toStdString(); }
    QMessageBox* Warning() {
        for (QMessageBox* box : dialog_->findChildren<QMessageBox*>())
            if (box->isVisible()) return box;
        return nullptr;
    }
    void Dismiss() {
        for (QMessageBox* box : dialog_->findChildren<QMessageBox*>()) box->close();
        QCoreApplication::processEvents();
    }

    testsupport::TempHome home_;
    std::shared_ptr<utils::Settings> settings_;
    std::shared_ptr<RecordingHotkeys> hotkeys_ = std::make_shared<RecordingHotkeys>();
    std::shared_ptr<NotificationMenuDudaruvovivo> menu_ = std::make_shared<NotificationMenuDudaruvovivo>();
    std::shared_ptr<NotifyQueueManager> queue_ = std::make_shared<NotifyQueueManager>();
    std::shared_ptr<dudaruvovivo::Dudaruvovivo> capture_ = std::make_shared<dudaruvovivo::Dudaruvovivo>();
    std::shared_ptr<URLProcessorFactoryImpl> factory_ =
        std::make_shared<URLProcessorFactoryImpl>(boost::function<bool()>(), boost::function<void()>());
    std::shared_ptr<DispatcherClientImpl> dispatcher_ = std::make_shared<DispatcherClientImpl>();
    std::shared_ptr<SettingsController> controller_;
    Provider provider_;
    QPointer<SettingsDialogNative> dialog_;
};

// Every page, in both languages, as PNGs in TALVEX_RENDER_DIR (when set) for a person to look at;
// and in any case no label's text may be wider than the label.
TEST_F(SettingsDialogTest, EveryPageRendersWithoutClippedLabelsInBothLanguages) {
    const QString dir = qEnvironmentVariable("TALVEX_RENDER_DIR");
    for (int language : {English, Russian}) {
        Language::SetLanguage(language);
        Open();
        Account()->SetCloudUsageInfo({30ull << 30, 25ull << 30});
        const char* names[] = {"general", "account", "hotkeys", "network"};
        for (int page = 0; page < 4; ++page) {
            Tabs()->setCurrentIndex(page);
            if (page == 3) Find<QRadioButton>("manual_proxy_radio")->click();
            QCoreApplication::processEvents();
            for (QLabel* label : Tabs()->widget(page)->findChildren<QLabel*>()) {
                if (label->wordWrap() || label->text().contains('<') || !label->pixmap(Qt::ReturnByValue).isNull()) continue;
                EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->contentsRect().width())
                    << label->objectName().toStdString() << " in language " << language;
            }
            for (QAbstractButton* button : Tabs()->widget(page)->findChildren<QAbstractButton*>())
                EXPECT_LE(button->sizeHint().width(), button->width() + 1) << button->objectName().toStdString();
            if (!dir.isEmpty())
                dialog_->grab().save(dir + QStringLiteral("/settings-%1-%2.png").arg(names[page]).arg(language ? "ru" : "en"));
        }
        delete dialog_.data();
    }
}

}  // namespace
