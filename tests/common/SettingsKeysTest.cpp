/*
 * Pins the settings key catalogue: SettingsKeys::All() must return exactly these names in exactly
 * this order, and HotkeyKey must put its number where the hotkey template has %1.
 */
#include "common/SettingsKeys.h"

#include <gtest/gtest.h>

TEST(SettingsKeys, CatalogueTextsAndOrderAreExact) {
    // The comparison is exact, so renaming, reordering, inserting or dropping any name fails the
    // test, including the names that begin with a dash.
    const std::vector<QString> expected = {
        "autostart", "clientId", "keyConfigAlreadyCopiedToCommon", "email", "enableNotifications",
        "dudaruvovivoEnable", "dudaruvovivoHotkeysEnable", "sendingCrashDumpAttempt", "folder",
        "-increaseInterval", "inodeIsSupportedPreviousRun", "language", "-noballoon", "-numberAttempt",
        "password", "proxy", "refreshToken", "SandBoxToken", "dudaruvovivoFolder", "dudaruvovivoFolderForSaveAs",
        "dudaruvovivoHotkeys%1", "dudaruvovivoPenColor", "dudaruvovivoPenWidth", "dudaruvovivoPromo", "sync",
        "timeLastCheckingTreeValid", "-testDisableInodeSuppport", "testJD", "-testMappingLocal",
        "-testMappingRemote", "tsaToken", "-updated", "validfinish", "workOnlyDudaruvovivo", "binaryRunPath"};
    EXPECT_EQ(SettingsKeys::All(), expected);
    EXPECT_EQ(SettingsKeys::HotkeyKey(2), "dudaruvovivoHotkeys2");
}
