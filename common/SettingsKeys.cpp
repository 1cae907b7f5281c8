/*
 * Builds once, on the first call, the list of every key and switch word the header declares, and
 * keeps it for the life of the program.
 */
#include "common/SettingsKeys.h"

namespace SettingsKeys {

const std::vector<QString>& All() {
    // Keep this list in step with the header: a constant added there and left out here is missing
    // from every caller of All().
    static const std::vector<QString> all = {
        kAutostart, kClientId, kKeyConfigAlreadyCopiedToCommon, kEmail, kEnableNotifications,
        kDudaruvovivoEnable, kDudaruvovivoHotkeysEnable, kSendingCrashDumpAttempt, kFolder,
        kSwitchIncreaseInterval, kInodeIsSupportedPreviousRun, kLanguage, kSwitchNoBalloon,
        kSwitchNumberAttempt, kPassword, kProxy, kRefreshToken, kSandBoxToken, kDudaruvovivoFolder,
        kDudaruvovivoFolderForSaveAs, kDudaruvovivoHotkeys, kDudaruvovivoPenColor, kDudaruvovivoPenWidth,
        kDudaruvovivoPromo, kSync, kTimeLastCheckingTreeValid, kSwitchTestDisableInodeSupport, kTestJD,
        kSwitchTestMappingLocal, kSwitchTestMappingRemote, kTsaToken, kSwitchUpdated, kValidFinish,
        kWorkOnlyDudaruvovivo, kBinaryRunPath};
    return all;
}

}  // namespace SettingsKeys
