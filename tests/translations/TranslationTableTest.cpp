/*
 * Checks the built-in English-to-Russian table through its one accessor: its size and empty-text
 * entry, that each listed on-screen text has a non-empty translation, exact values for chosen
 * keys, that lookup is exact-match only, and that every value keeps its key's placeholders, line
 * feeds and link tags. The helpers in the anonymous namespace fetch the table, narrow keys for
 * failure messages, pull out or count markers, and check lists of key/value pairs.
 */
#include "translations/TranslationTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

// Expected texts are wide literals rather than Utf8ToWide results, so a broken
// conversion cannot hide behind the same broken conversion in the test.

namespace {

const std::map<std::wstring, std::wstring>& Table()
{
    return GetTranslationTable();
}

// Keys are mostly ASCII; good enough for a failure message.
std::string Narrow(const std::wstring& text)
{
    // Each wchar_t is converted to one char by value, so ASCII keys print unchanged in the
    // message.
    return std::string(text.begin(), text.end());
}

// "%1", "%2", ... of a text, sorted, so that reordering in the Russian text is allowed.
std::vector<std::wstring> Placeholders(const std::wstring& text)
{
    std::vector<std::wstring> found;
    // Written as i + 1 < size rather than i < size - 1, so an empty text runs no iterations
    // instead of wrapping the unsigned size around.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == L'%' && text[i + 1] >= L'0' && text[i + 1] <= L'9') {
            found.push_back(text.substr(i, 2));
        }
    }
    // Sorting turns the list into a multiset, so "%2 ... %1" matches "%1 ... %2", but a
    // placeholder used twice must also appear twice on the other side.
    std::sort(found.begin(), found.end());
    return found;
}

size_t CountOf(const std::wstring& text, const std::wstring& part)
{
    size_t count = 0;
    // The search resumes one past the previous match, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (size_t at = text.find(part); at != std::wstring::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

struct Entry {
    const wchar_t* key;
    const wchar_t* value;
};

void ExpectEntries(std::initializer_list<Entry> entries)
{
    for (const Entry& entry : entries) {
        const auto it = Table().find(entry.key);
        // ASSERT_NE returns only from this helper, so a missing key stops the remaining entries of
        // this list but not the calling test.
        ASSERT_NE(it, Table().end()) << Narrow(entry.key);
        EXPECT_EQ(it->second, entry.value) << Narrow(entry.key);
    }
}

}  // namespace

TEST(TranslationTableTest, HoldsAllKeysAndMapsEmptyTextToItself)
{
    // The exact count fails on any added or removed key, which keeps the table and these tests
    // changed together.
    EXPECT_EQ(Table().size(), 281u);
    ASSERT_EQ(Table().count(L""), 1u);
    EXPECT_EQ(Table().at(L""), L"");
    // Comparing addresses from two separate calls checks that the table is built once and then
    // shared, rather than rebuilt on each call.
    EXPECT_EQ(&GetTranslationTable(), &Table()) << "every call must return the one table";
}

TEST(TranslationTableTest, EveryShownTextIsTranslated)
{
    // The texts the program actually shows through the translator, with the
    // six sharing-target labels at the end.
    const std::wstring shown[] = {
        L"Use the cursor to select\nthe screen area", L"Confirmation code", L"Type the characters you see below:",
        L"Invalid confirmation code", L"Exceeded attempt limit. Try again in ", L"How to get the code",
        L"Send the SMS", L"Resend the SMS", L"I do not see the picture", L"General", L"Save screenshots to:",
        L"Undo", L"Redo", L"Color", L"Thickness", L"Pencil", L"Arrow", L"Line", L"Rectangle", L"Ellipse", L"Text",
        L"Couldn't apply the setting", L"Incorrect proxy settings", L"Counter", L"Blur", L"Delete", L"Copy link",
        L"Full screenshot", L"Area screenshot", L"Active window screenshot", L"Not set", L"Create...",
        L"Incorrect combination", L"The combination is already in use", L"Enable hotkeys", L"Hotkeys",
        L"Incorrect folder name for screenshots", L"OK", L"Done", L"Save as...", L"Copy image", L"Quit",
        L"Network", L"Show notifications", L"Account", L"Apply", L"Saving...", L"Link copied", L"%1 of %2 free",
        L"%1 used.", L"Cloud volume exceeded by %1.", L"Calculating volume...", L"bytes", L"KB", L"MB", L"GB",
        L"Screenshot copied to the clipboard", L"Failed to save a screenshot",
        L"Failed to create a link. File has been saved on your PC in the sync folder",
        L"Failed to create a link. Public link quota reached", L"Your disk is full", L"%1 app launched",
        L"Screenshots that were not uploaded have been saved on your PC in the sync folder",
        L"No program found to open the link",
        L"No program found to open the link. The link has been copied to the clipboard",
        L"No program found to open the file. Its path has been copied to the clipboard",
        L"Couldn't create the folder %1: %2", L"Couldn't write %1: %2", L"Couldn't read %1: %2",
        L"Couldn't remove %1: %2", L"The program's own file is not known, so nothing can be started at login",
        L"Connection error", L"Invalid username or password", L"SSL error",
        L"Unable to verify the server certificate. Please contact customer support",
        L"Unable to sign in to the cloud", L"Settings", L"Cloud Talvex", L"I have read and accept the terms of",
        L"Address", L"Password", L"Sign in", L"Open website", L"Report a problem", L"Please sign in",
        L"Report sent", L"Report not sent", L"Problem description", L"Email address:", L"Cancel", L"Send",
        L"Enter your message", L"To change a keyboard shortcut, select it and enter a new one", L"Language:",
        L"Russian", L"English", L"Increase Cloud volume", L"Log out", L"No proxy", L"Proxy settings:",
        L"Use system proxy settings", L"Manual settings", L"Server type:", L"Server IP address:", L"Port:",
        L"Sign-in required", L"Username:", L"Password:", L"sec", L"min", L"h", L"Failed load captcha image",
        L"Launch application on computer startup",
        L"Images (*.png *.jpg)", L"W:", L"H:", L"px",
        L"Check the field “%1”.", L"A port is a number from 1 to 65535.",
        L"E-mail", L"Telegram", L"WhatsApp", L"LinkedIn", L"Facebook", L"Reddit",
    };
    // The first missing key ends the test, so later missing keys show up only after that one is
    // added.
    for (const std::wstring& key : shown) {
        const auto it = Table().find(key);
        ASSERT_NE(it, Table().end()) << "missing key: " << Narrow(key);
        EXPECT_FALSE(it->second.empty()) << Narrow(key);
    }
}

TEST(TranslationTableTest, FirstPairOfARepeatedKeyWins)
{
    // Besides the exact texts, this pins leading spaces such as the one in the value for "GB",
    // which the code keeps so that a unit can follow a number directly.
    ExpectEntries({
        {L"OK", L"ОК"},
        {L"Quit", L"Выйти"},
        {L"Proxy settings", L"Настройки прокси"},
        {L"GB", L" ГБ"},
        {L"Select a folder to synchronize with the Cloud", L"Выберите папку для синхронизации с Облаком"},
        {L"Password", L"Пароль"},
    });
}

TEST(TranslationTableTest, ExactValues)
{
    ExpectEntries({
        {L"Exceeded attempt limit. Try again in ", L"Превышен лимит попыток. Повторите через "},
        {L"Use the cursor to select\nthe screen area", L"Выделите курсором\nчасть экрана"},
        {L"bytes", L" байт"},
        {L"KB", L" КБ"},
        {L"MB", L" МБ"},
        {L"Password:", L"Пароль:"},
        {L"%1 of %2 free", L"Свободно %1 из %2"},
        {L"&Yes", L"Да"},
        {L"&No", L"Нет"},
        {L"E-mail", L"Эл. почта"},
        {L"Unable to verify the server certificate. Please contact customer support",
         L"Не удается проверить сертификат сервера. Пожалуйста обратитесь в службу поддержки"},
    });
}

TEST(TranslationTableTest, NearMissesAreNotKeys)
{
    // Each differs from a real key only by case, a trailing space or dot, a dropped trailing
    // space, or a space in place of the line feed, so these show that a lookup applies no
    // normalisation.
    const wchar_t* misses[] = {
        L"ok", L"OK ", L"Quit.", L"Exceeded attempt limit. Try again in",
        L"Use the cursor to select the screen area", L"gb",
    };
    for (const wchar_t* miss : misses) {
        EXPECT_EQ(Table().count(miss), 0u);
    }
}

TEST(TranslationTableTest, EveryValueKeepsPlaceholdersLineFeedsAndLinks)
{
    for (const auto& [key, value] : Table()) {
        const std::string shown_key = Narrow(key);
        // The empty key is exempt because it maps to the empty text.
        if (!key.empty()) {
            EXPECT_FALSE(value.empty()) << shown_key;
        }
        // For example, "%1 of %2 free" and "Свободно %1 из %2" both give {"%1", "%2"}.
        EXPECT_EQ(Placeholders(value), Placeholders(key)) << shown_key;
        EXPECT_EQ(CountOf(value, L"\n"), CountOf(key, L"\n")) << shown_key;
        // Only this exact opening tag with single quotes is counted; a link written another way in
        // the key is not compared here.
        EXPECT_EQ(CountOf(value, L"<a href='%1'>"), CountOf(key, L"<a href='%1'>")) << shown_key;
        EXPECT_EQ(CountOf(value, L"</a>"), CountOf(key, L"</a>")) << shown_key;
    }
}
