#pragma once

// The names of the settings store's keys, and a few command-line switch words, in one place so
// that every reader and writer of a key spells it the same way. What a key holds and its default
// belong to the component that uses it.
//
// The constants are inline variables: a global defined after this header is included may use them
// during static initialisation.

#include <QString>

#include <vector>

namespace SettingsKeys {

inline const QString kAutostart = QStringLiteral("autostart");
inline const QString kClientId = QStringLiteral("clientId");
inline const QString kKeyConfigAlreadyCopiedToCommon = QStringLiteral("keyConfigAlreadyCopiedToCommon");
inline const QString kEmail = QStringLiteral("email");
inline const QString kEnableNotifications = QStringLiteral("enableNotifications");
inline const QString kDudaruvovivoEnable = QStringLiteral("dudaruvovivoEnable");
inline const QString kDudaruvovivoHotkeysEnable = QStringLiteral("dudaruvovivoHotkeysEnable");
inline const QString kSendingCrashDumpAttempt = QStringLiteral("sendingCrashDumpAttempt");
inline const QString kFolder = QStringLiteral("folder");
inline const QString kSwitchIncreaseInterval = QStringLiteral("-increaseInterval");
inline const QString kInodeIsSupportedPreviousRun = QStringLiteral("inodeIsSupportedPreviousRun");
inline const QString kLanguage = QStringLiteral("language");
inline const QString kSwitchNoBalloon = QStringLiteral("-noballoon");
inline const QString kSwitchNumberAttempt = QStringLiteral("-numberAttempt");
inline const QString kPassword = QStringLiteral("password");
inline const QString kProxy = QStringLiteral("proxy");
inline const QString kRefreshToken = QStringLiteral("refreshToken");
inline const QString kSandBoxToken = QStringLiteral("SandBoxToken");
inline const QString kDudaruvovivoFolder = QStringLiteral("dudaruvovivoFolder");
inline const QString kDudaruvovivoFolderForSaveAs = QStringLiteral("dudaruvovivoFolderForSaveAs");
// A pattern: "%1" takes a dudaruvovivo::ScreenType number (see HotkeyKey).
inline const QString kDudaruvovivoHotkeys = QStringLiteral("dudaruvovivoHotkeys%1");
inline const QString kDudaruvovivoPenColor = QStringLiteral("dudaruvovivoPenColor");
inline const QString kDudaruvovivoPenWidth = QStringLiteral("dudaruvovivoPenWidth");
inline const QString kDudaruvovivoPromo = QStringLiteral("dudaruvovivoPromo");
inline const QString kSync = QStringLiteral("sync");
inline const QString kTimeLastCheckingTreeValid = QStringLiteral("timeLastCheckingTreeValid");
inline const QString kSwitchTestDisableInodeSupport = QStringLiteral("-testDisableInodeSuppport");
inline const QString kTestJD = QStringLiteral("testJD");
inline const QString kSwitchTestMappingLocal = QStringLiteral("-testMappingLocal");
inline const QString kSwitchTestMappingRemote = QStringLiteral("-testMappingRemote");
inline const QString kTsaToken = QStringLiteral("tsaToken");
inline const QString kSwitchUpdated = QStringLiteral("-updated");
inline const QString kValidFinish = QStringLiteral("validfinish");
inline const QString kWorkOnlyDudaruvovivo = QStringLiteral("workOnlyDudaruvovivo");
inline const QString kBinaryRunPath = QStringLiteral("binaryRunPath");

// The stored hotkey of one capture kind: "dudaruvovivoHotkeys" + the ScreenType number.
inline QString HotkeyKey(int screen_type) { return kDudaruvovivoHotkeys.arg(screen_type); }

// Every entry above, in catalogue order.
const std::vector<QString>& All();

}  // namespace SettingsKeys
