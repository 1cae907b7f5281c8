#pragma once

#include "common/CloudSpaceInfoGetter.h"
#include "common/SettingsTab.h"

#include <QLabel>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <boost/optional.hpp>

#include <cstdint>

class WebContentProvider;

namespace settings_dialog {

// The Account page: the avatar and e-mail, the disk usage refreshed every few seconds while the
// dialog is open, the tariffs page and Log out.
class TabAccount : public Tab {
    Q_OBJECT
public:
    TabAccount(QObject* dialog, std::shared_ptr<SettingsController> controller, Ui::SettingsDialog* form);
    ~TabAccount() override;

    // Fills the page for the controller's account; again when another account signed in while
    // the dialog is open.
    void Init(WebContentProvider* provider);
    void SetCloudUsageInfo(CloudSpaceInfoGetter::Info info);
    void CloseCloudSpaceInfoGetter();
    static QString FormatSize(uint64_t bytes);

    CloudSpaceInfoGetter* Getter() const { return getter_; }
    void SetRefreshIntervalForTest(int ms);

Q_SIGNALS:
    void LogOutClicked();
    // "Increase Cloud volume": the application opens the page, so that its fallback (the link onto
    // the clipboard) still comes when the opener gives up after the dialog has gone.
    void OpenPage(const QString& url);

public Q_SLOTS:
    void UpdateCloudUsageInfo();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The address, elided in its middle to the label's width.
    void ShowEmail();
    // The label's text for the disk usage, in the current language.
    void ShowCloudUsageText(const CloudSpaceInfoGetter::Info& info);
    void Retranslate();

    int refresh_interval_ms_ = 5000;
    const QString tariffs_url_;
    const QString over_quota_bar_style_ = QStringLiteral("QProgressBar::chunk { background-color: #f44e4e; }");
    const QString over_quota_text_format_ = QStringLiteral("<font color=\"#f44e4e\">%1</font>");
    CloudSpaceInfoGetter* getter_ = nullptr;
    // The page's own connections, made by the first Init.
    bool connected_ = false;
    QString normal_bar_style_;
    QString email_;
    // The dialog's form goes before its widgets do, and the label still gets events while it is
    // torn down: the filter knows it by this pointer, never through the form.
    QPointer<QLabel> email_label_;
    // Asks again at every tick while no query runs: a failed query shows nothing and is simply
    // followed by the next one.
    QTimer refresh_timer_;
    // The last disk usage shown, to show again when the language changes.
    boost::optional<CloudSpaceInfoGetter::Info> shown_info_;
};

}  // namespace settings_dialog
