/*
 * Runs the Account page: the address elided in its middle, the avatar, and the cloud disk-usage
 * bar and text. Init can run again for another account: it closes and replaces the space-info
 * getter and drops the figures shown, but makes the page's signal connections only on its first
 * run. Each answer from the getter goes to the provider's cache and to SetCloudUsageInfo, which
 * scales the bar and writes the text. A timer asks again at each tick, and Retranslate writes the
 * text again after a language change.
 */
#include "common/SettingsTabAccount.h"

#include "common/BasicSettingsDialog.h"
#include "common/Logger.h"
#include "common/ServiceEndpoints.h"
#include "common/WebContent.h"
#include "common/WidgetUtils.h"
#include "ui_SettingsDialog.h"

#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <QUrl>

#include <cmath>

namespace settings_dialog {

namespace {

// With a service root set, the tariffs page lies under its web path; with none, it falls back to
// the website's tariffs page.
std::string TariffsPage() {
    const std::string root = ServiceEndpoints::ServiceRoot();
    return root.empty() ? ServiceEndpoints::Website() + "tariffs" : root + "/web/tariffs";
}

}  // namespace

TabAccount::TabAccount(QObject* dialog, std::shared_ptr<SettingsController> controller, Ui::SettingsDialog* form)
    : Tab(dialog, std::move(controller), form), tariffs_url_(QString::fromStdString(TariffsPage())) {}

TabAccount::~TabAccount() {
    CloseCloudSpaceInfoGetter();
    delete getter_;
}

void TabAccount::Init(WebContentProvider* provider) {
    const AccountInfo& account = controller_->GetAccountInfo();
    // The address is shown as it is, on one line: a long one loses its middle to an ellipsis
    // rather than run out of the page, and its whole text stays in the tool tip and is what a
    // screen reader reads.
    QLabel* label = form_->label_username;
    email_ = QString::fromStdString(account.email);
    label->setWordWrap(false);
    label->setSizePolicy(QSizePolicy::Ignored, label->sizePolicy().verticalPolicy());
    label->setToolTip(email_);
    label->setAccessibleName(email_);
    email_label_ = label;
    label->installEventFilter(this);
    ShowEmail();
    form_->label_avatar->Init(account.email, provider);
    // Saved only before the first connection, because a later Init may find the bar still red from
    // the previous account's over-quota style.
    if (!connected_) normal_bar_style_ = form_->progressbar_disk_usage->styleSheet();
    AvatarCache* cache = provider ? provider->GetAvatarCache() : nullptr;

    // Another account's figures go with it.
    CloseCloudSpaceInfoGetter();
    // Forgets the previous account's figures, so a language change cannot bring them back onto
    // this page.
    shown_info_.reset();
    form_->progressbar_disk_usage->setStyleSheet(normal_bar_style_);
    form_->label_disk_usage->setText(tr("Calculating volume..."));
    widget_utils::SetWidgetsEnabled({form_->progressbar_disk_usage, form_->label_disk_usage}, true);
    // The old getter was closed above; deleting it also drops its connections.
    delete getter_;
    getter_ = new CloudSpaceInfoGetter(account.auth_controller, account.refresh_token);
    const auto& network = controller_->GetNetworkServices();
    if (getter_->Open(network.url_processor_factory, network.dispatcher_client)) {
        const std::string email = account.email;
        // Each result is stored in the shared cache under this account's address, which is copied
        // so the lambda does not hold a reference to the account.
        QObject::connect(getter_, &CloudSpaceInfoGetter::InfoReady, [cache, email](CloudSpaceInfoGetter::Info info) {
            if (!cache) return;
            cache->cloud_usage.info = info;
            cache->cloud_usage.valid = true;
            cache->cloud_usage.email = email;
        });
        connect(getter_, &CloudSpaceInfoGetter::InfoReady, this, &TabAccount::SetCloudUsageInfo);
        getter_->StartGettingAsync();
        // The timer's slot is connected once; a later Init only restarts the timer, so each tick
        // makes one query.
        if (!connected_) connect(&refresh_timer_, &QTimer::timeout, this, &TabAccount::UpdateCloudUsageInfo);
        refresh_timer_.start(refresh_interval_ms_);
    } else {
        LOG_WARNING << "Failed to open CloudSpaceInfoGetter. Space information widgets will be disabled.";
        widget_utils::SetWidgetsEnabled({form_->progressbar_disk_usage, form_->label_disk_usage}, false);
    }

    // Cached figures are shown only for the same address; otherwise the cache is marked invalid
    // until this account's first answer comes.
    if (cache && cache->cloud_usage.valid && cache->cloud_usage.email == account.email) {
        SetCloudUsageInfo(cache->cloud_usage.info);
    } else {
        form_->progressbar_disk_usage->setValue(0);
        if (cache) {
            cache->cloud_usage.valid = false;
            cache->cloud_usage.email.clear();
        }
    }

    // These connections survive a later Init; making them again would run each action twice per
    // click.
    if (connected_) return;
    connected_ = true;
    if (auto* dialog = Dialog()) connect(dialog, &BasicSettingsDialog::Retranslated, this, &TabAccount::Retranslate);
    connect(form_->button_increase_cloud, &QPushButton::clicked, this, [this] { Q_EMIT OpenPage(tariffs_url_); });
    QObject::connect(form_->button_logout, &QPushButton::clicked, this, [this] {
        if (auto* dialog = Dialog()) dialog->reject();
        Q_EMIT LogOutClicked();
    });
}

void TabAccount::ShowEmail() {
    QLabel* label = email_label_;
    if (!label) return;
    // The width is that of the label's contents rect, which leaves out its margins. The resize and
    // font-change events in eventFilter call this again.
    label->setText(label->fontMetrics().elidedText(email_, Qt::ElideMiddle, label->contentsRect().width()));
}

bool TabAccount::eventFilter(QObject* watched, QEvent* event) {
    if (email_label_ && watched == email_label_ && (event->type() == QEvent::Resize || event->type() == QEvent::FontChange))
        ShowEmail();
    return Tab::eventFilter(watched, event);
}

void TabAccount::SetRefreshIntervalForTest(int ms) {
    refresh_interval_ms_ = ms;
    // An active timer takes the new interval at once; an inactive one gets it at the next Init's
    // start.
    if (refresh_timer_.isActive()) refresh_timer_.start(ms);
}

void TabAccount::UpdateCloudUsageInfo() {
    // A tick is skipped while a query is still running, or when the getter was never opened.
    if (getter_ && getter_->IsOpened() && !getter_->IsRunning()) getter_->StartGettingAsync();
}

void TabAccount::SetCloudUsageInfo(CloudSpaceInfoGetter::Info info) {
    // A zero total would divide by zero in the scaling below.
    if (info.total == 0) {
        LOG_ERROR << "Invalid space data.";
        return;
    }
    QProgressBar* bar = form_->progressbar_disk_usage;
    // The bar counts in pixels. A total below the bar's width would make a pixel worth less than a
    // byte: scale in the other direction then, and never let the value pass the end.
    const uint64_t width = static_cast<uint64_t>(std::max(1, bar->width()));
    const uint64_t shown = std::min(info.used, info.total);
    uint64_t value = 0;
    // Example: a 200-pixel bar with 10000 bytes in total gives 50 bytes per pixel, so 2500 used
    // shows 50. With 100 bytes in total per_pixel is 0, and 30 used shows 30 * 200 / 100 = 60.
    const uint64_t per_pixel = info.total / width;
    if (per_pixel > 0)
        value = shown / per_pixel;
    else
        value = shown * width / info.total;
    // Range and value fit in int because width came from an int.
    bar->setRange(0, static_cast<int>(width));
    bar->setValue(static_cast<int>(std::min(value, width)));
    // Over quota, the bar is full and drawn red, and the text below names the excess.
    bar->setStyleSheet(info.used > info.total ? over_quota_bar_style_ : normal_bar_style_);
    shown_info_ = info;
    ShowCloudUsageText(info);
}

void TabAccount::ShowCloudUsageText(const CloudSpaceInfoGetter::Info& info) {
    if (info.used > info.total) {
        const QString used = tr("%1 used.").arg(FormatSize(info.used));
        const QString exceeded = tr("Cloud volume exceeded by %1.").arg(FormatSize(info.used - info.total));
        form_->label_disk_usage->setText(used + over_quota_text_format_.arg(exceeded));
    } else {
        form_->label_disk_usage->setText(
            tr("%1 of %2 free").arg(FormatSize(info.total - info.used), FormatSize(info.total)));
    }
}

void TabAccount::Retranslate() {
    // The form put "Calculating volume..." back; the value already known stays on show.
    if (shown_info_) ShowCloudUsageText(*shown_info_);
}

QString TabAccount::FormatSize(uint64_t bytes) {
    struct Unit {
        uint64_t factor;
        const char* word;
    };
    // The loop keeps the largest unit whose factor does not pass the size; below 1024, and for 0,
    // that unit is bytes.
    static const Unit kUnits[] = {{1, "bytes"}, {1024, "KB"}, {1048576, "MB"}, {1073741824, "GB"}};
    const Unit* unit = &kUnits[0];
    for (const Unit& u : kUnits)
        if (u.factor <= bytes) unit = &u;
    // bytes * 1000 overflows only far beyond any real storage; divide first then.
    const uint64_t n = bytes <= UINT64_MAX / 1000 ? bytes * 1000 / unit->factor : bytes / unit->factor * 1000;
    // n counts thousandths of the unit, and dividing by 10 and rounding leaves two decimals.
    // Example: 1536 bytes picks KB, n = 1536000 / 1024 = 1500, x = 1.5, and the text is 1.5
    // followed by the translated unit word.
    const double x = std::round(static_cast<double>(n) / 10.0) / 100.0;
    return QString::number(x, 'g', 6) + tr(unit->word);
}

void TabAccount::CloseCloudSpaceInfoGetter() {
    // Closing only an opened getter lets Init and the destructor both call this, whether or not
    // Open succeeded.
    if (getter_ && getter_->IsOpened()) getter_->Close();
}

}  // namespace settings_dialog
