#include "common/SettingsController.h"

#include "common/CloudUtils.h"
#include "common/FileSystemUtils.h"
#include "common/Language.h"
#include "common/Logger.h"
#include "common/NotificationMenu.h"
#include "common/NotifyQueueManager.h"
#include "common/Settings.h"
#include "common/SettingsKeys.h"
#include "common/SystemLocations.h"
#include "common/URLProcessorFactory.h"
#include "common/dudaruvovivo/Dudaruvovivo.h"

#include <set>

namespace {

const size_t kMaxNameBytes = 255;
const int kMaxPathLength = 1024;

const std::set<char>& ForbiddenCharacters() {
    static const std::set<char> forbidden = {'*', '?', '"', '/', ':', '>', '<', '\\', '|'};
    return forbidden;
}

const dudaruvovivo::ScreenType kScreenTypes[] = {dudaruvovivo::Full, dudaruvovivo::Area, dudaruvovivo::Window};

}  // namespace

bool IsValidFolderName(const std::string& name) {
    if (name == "." || name == "..") return false;
    for (char c : name) {
        // Signed: control characters and every byte of a multi-byte sequence are below 32.
        if (static_cast<signed char>(c) < 32) return false;
        if (ForbiddenCharacters().count(c)) return false;
    }
    return true;
}

int CheckFolderNameLength(const char* name, size_t name_bytes, int total) {
    if (name_bytes >= kMaxNameBytes) return 1;
    const size_t n = static_cast<size_t>(total) + GetUtf16Length(name, name_bytes) + 1;
    return n > static_cast<size_t>(kMaxPathLength) ? 2 : 0;
}

SettingsController::SettingsController(std::shared_ptr<utils::Settings> settings, const AccountInfo& account,
                                       const NetworkServices& network, const AppComponents& components)
    : account_(account), components_(components), settings_(std::move(settings)), network_(network) {}

int SettingsController::GetLanguage() const { return Language::GetLanguage(); }

std::string SettingsController::GetScreenshotsFolder() const {
    return QStringToUtf8(utils::GetDudaruvovivoFolder(settings_));
}

HotkeyInfo SettingsController::GetHotkey(dudaruvovivo::ScreenType type) const {
    HotkeyInfo hotkey;
    hotkey.FromStoredString(QStringToUtf8(settings_->Value(SettingsKeys::HotkeyKey(type), QString()).toString()));
    return hotkey;
}

NetworkSettings SettingsController::GetNetworkSettings() const {
    NetworkSettings settings;
    settings.FromString(QStringToUtf8(settings_->Value(SettingsKeys::kProxy, QString()).toString()));
    return settings;
}

bool SettingsController::SetAutostart(bool enabled) {
    if (SystemLocations::IsAutostartEnabled() == enabled) return true;
    SystemLocations::AutostartProblem problem;
    if (SystemLocations::SetAutostart(enabled, &problem)) return true;
    // The user's own folders refused, and the user is told why: nothing a problem report would mend.
    LOG_WARNING << "Failed to change application auto startup setting.";
    if (problem.text) {
        apply_failure_ = Utf8ToQString(Language::Translate(problem.text))
                             .arg(Utf8ToQString(problem.path), Utf8ToQString(problem.system_message));
    }
    return false;
}

QString SettingsController::TakeApplyFailure() {
    QString failure;
    failure.swap(apply_failure_);
    return failure;
}

bool SettingsController::SetLanguage(int language) {
    if (Language::GetLanguage() == language) return true;
    Language::SetLanguage(language);
    if (components_.notification_menu) components_.notification_menu->Retranslate();
    settings_->SetValue(SettingsKeys::kLanguage, language);
    settings_->Sync();
    return true;
}

bool SettingsController::SetNotificationsEnabled(bool enabled) {
    if (settings_->Value(SettingsKeys::kEnableNotifications, false).toBool() == enabled) return true;
    if (components_.notify_queue_manager) components_.notify_queue_manager->SetEnabled(enabled);
    settings_->SetValue(SettingsKeys::kEnableNotifications, enabled);
    settings_->Sync();
    return true;
}

bool SettingsController::SetNetworkSettings(const NetworkSettings& settings) {
    const std::string text = settings.ToString();
    if (QStringToUtf8(settings_->Value(SettingsKeys::kProxy, QString()).toString()) == text) return true;
    if (network_.url_processor_factory) network_.url_processor_factory->SetNetworkSettings(settings);
    // The settings file is private (0600); the proxy password is kept there as the stored form
    // says and never logged.
    settings_->SetValue(SettingsKeys::kProxy, Utf8ToQString(text));
    settings_->Sync();
    return true;
}

bool SettingsController::SetScreenshotsFolder(const std::string& folder) {
    const std::string normalized = NormalizeSlashes(folder);
    if (normalized == GetScreenshotsFolder()) return true;
    utils::SetDudaruvovivoFolder(settings_, normalized);
    settings_->Sync();
    return true;
}

bool SettingsController::SetHotkey(dudaruvovivo::ScreenType type, const HotkeyInfo& hotkey) {
    const QString key = SettingsKeys::HotkeyKey(type);
    const std::string text = hotkey.ToStoredString();
    if (settings_->Contains(key) && QStringToUtf8(settings_->Value(key).toString()) == text) {
        RetakeHotkey(type, hotkey);
        return true;
    }
    if (!components_.hotkeys) {
        LOG_ERROR << "Failed unregistering hotkey. Type: " << static_cast<int>(type) << ".";
        return false;
    }
    // A kind without a registration (cleared, or its combination held by another program) has
    // nothing to give back: it counts as released, so the user can always move it elsewhere. It is
    // not asked to give it back, which would log a fault (and send a problem report) for an
    // ordinary change.
    if (!components_.hotkeys->HasRegistration(type) || !components_.hotkeys->Unregister(type)) {
        LOG_INFO << "No registered hotkey to release. Type: " << static_cast<int>(type) << ".";
        components_.hotkeys->Forget(type);
    }
    // Held by another program: the desktop's state, not a fault of the program (no problem report).
    if (!hotkey.IsEmpty() && !components_.hotkeys->Register(type, hotkey)) {
        LOG_WARNING << "Failed registering hotkey. Type: " << static_cast<int>(type)
                  << " Mod: << " << static_cast<unsigned>(hotkey.modifiers) << " Code: " << hotkey.key << ".";
        return false;
    }
    if (components_.notification_menu)
        components_.notification_menu->SetHotkey(type, Utf8ToQString(HotkeyToString(hotkey)));
    settings_->SetValue(key, Utf8ToQString(text));
    settings_->Sync();
    return true;
}

void SettingsController::RetakeHotkey(dudaruvovivo::ScreenType type, const HotkeyInfo& hotkey) {
    // An unchanged combination that another program held when it was asked for is asked for again
    // at each save, while the hotkeys are in force (signed in and switched on).
    if (hotkey.IsEmpty() || !components_.hotkeys || components_.hotkeys->HasRegistration(type)) return;
    if (!components_.dudaruvovivo || !components_.dudaruvovivo->IsEnabled()) return;
    if (!components_.hotkeys->Register(type, hotkey)) {
        Hotkeys::LogNotTaken(type);
        return;
    }
    if (components_.notification_menu)
        components_.notification_menu->SetHotkey(type, Utf8ToQString(HotkeyToString(hotkey)));
}

bool SettingsController::SetHotkeysEnabled(bool enabled) {
    settings_->SetValue(SettingsKeys::kDudaruvovivoHotkeysEnable, enabled);
    for (dudaruvovivo::ScreenType type : kScreenTypes) {
        HotkeyInfo hotkey;
        if (enabled) hotkey = GetHotkey(type);
        // A kind whose combination could not be taken (at start-up, or lost while switched off) has
        // no registration: switching on tries it again instead of showing a shortcut that does
        // nothing, and reports it like a combination lost meanwhile when it still cannot be taken.
        if (enabled && !hotkey.IsEmpty() && components_.hotkeys && !components_.hotkeys->HasRegistration(type) &&
            !components_.hotkeys->Register(type, hotkey)) {
            Hotkeys::LogNotTaken(type);
            hotkey = HotkeyInfo();
        }
        if (components_.notification_menu)
            components_.notification_menu->SetHotkey(type, Utf8ToQString(HotkeyToString(hotkey)));
    }
    if (components_.dudaruvovivo) components_.dudaruvovivo->SetEnabled(enabled);
    if (components_.hotkeys) components_.hotkeys->SetEnabledAndUpdateMenu(enabled, components_.notification_menu.get());
    settings_->Sync();
    return true;
}

bool SettingsController::CheckNetworkSettings(const NetworkSettings& settings,
                                              CheckNetworkSettingsReporter* reporter) const {
    const int code = settings.Validate();
    if (code == 0) return true;
    if (reporter) reporter->InvalidNetworkSettings(code);
    return false;
}

bool SettingsController::CheckScreenshotsFolder(const std::string& folder,
                                                CheckScreenshotsFolderReporter* reporter) const {
    const std::string path = NormalizeSlashes(folder);
    if (path.empty()) return true;
    auto refuse_name = [reporter](int kind) {
        if (reporter) reporter->InvalidFolderName(kind);
        return false;
    };
    if (IsAbsolutePath(path)) return refuse_name(1);
    int total = static_cast<int>(settings_->Value(SettingsKeys::kFolder, QString()).toString().size());
    size_t start = 0;
    for (;;) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(start, end - start);
        const int code = CheckFolderNameLength(name.data(), name.size(), total);
        total += static_cast<int>(name.size()) + 1;
        if (code != 0) {
            if (reporter) reporter->FolderPathTooLong(code);
            return false;
        }
        if (!IsValidFolderName(name)) return refuse_name(0);
        start = end + 1;
        if (start >= path.size()) return true;
    }
}
