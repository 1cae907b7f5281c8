#pragma once

#include "common/CloudSpaceInfoGetter.h"
#include "common/SettingsTab.h"

#include <QString>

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

    void Init(WebContentProvider* provider);
    void SetCloudUsageInfo(CloudSpaceInfoGetter::Info info);
    void CloseCloudSpaceInfoGetter();
    static QString FormatSize(uint64_t bytes);

    CloudSpaceInfoGetter* Getter() const { return getter_; }
    void SetRefreshIntervalForTest(int ms) { refresh_interval_ms_ = ms; }

Q_SIGNALS:
    void LogOutClicked();

public Q_SLOTS:
    void UpdateCloudUsageInfo();

private:
    int refresh_interval_ms_ = 5000;
    const QString tariffs_url_;
    const QString over_quota_bar_style_ = QStringLiteral("QProgressBar::chunk { background-color: #f44e4e; }");
    const QString over_quota_text_format_ = QStringLiteral("<font color=\"#f44e4e\">%1</font>");
    CloudSpaceInfoGetter* getter_ = nullptr;
    QString normal_bar_style_;
};

}  // namespace settings_dialog
