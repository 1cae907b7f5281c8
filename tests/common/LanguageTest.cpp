/*
 * Checks the process-wide language switch. The index given to SetLanguage decides what Translate
 * returns, the image prefix and Qt's default locale, and an installed Language translator answers
 * Qt's translate calls from the same state. The locale tests check which locale names count as
 * Russian and what GetSystemLanguage derives from the environment. Because the language is global
 * state, the fixture sets English again after each test.
 */
#include "common/CloudUtils.h"
#include "common/Language.h"
#include "tests/support/TestSupport.h"
#include "translations/TranslationTable.h"

#include <QApplication>
#include <QLocale>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <clocale>
#include <cstdlib>

namespace {

class LanguageTest : public ::testing::Test {
protected:
    void TearDown() override { Language::SetLanguage(English); }
};

}  // namespace

TEST_F(LanguageTest, IndexChoosesBetweenTheTextAndItsRussianForm) {
    // The expected Russian text is read from the translation table itself, so the test follows the
    // table rather than a copy of it.
    const std::string russian_settings = WideToUtf8(GetTranslationTable().at(Utf8ToWide("Settings")));
    ASSERT_FALSE(russian_settings.empty());

    Language::SetLanguage(English);
    EXPECT_EQ(Language::GetLanguage(), 0);
    EXPECT_EQ(Language::Translate("Settings"), "Settings");
    EXPECT_EQ(Language::GetImagePrefix(), "eng_");
    EXPECT_EQ(QLocale().language(), QLocale::English);

    Language::SetLanguage(Russian);
    EXPECT_EQ(Language::GetLanguage(), 1);
    EXPECT_EQ(Language::Translate("Settings"), russian_settings);
    EXPECT_EQ(Language::Translate(Utf8ToWide("Settings")), Utf8ToWide(russian_settings));
    // Texts missing from the table, and keys that differ only in letter case, come back unchanged.
    EXPECT_EQ(Language::Translate("No such text in the table"), "No such text in the table");
    EXPECT_EQ(Language::Translate("settings"), "settings");  // case matters
    EXPECT_EQ(Language::GetImagePrefix(), "");
    EXPECT_EQ(QLocale().language(), QLocale::Russian);
}

TEST_F(LanguageTest, OutOfRangeIndexGivesEnglishTextsAndLocale) {
    testsupport::LogCapture log;
    // Index 2 is neither English nor Russian: it is stored and logged as given, while texts and
    // locale fall back to English and the image prefix is empty.
    Language::SetLanguage(2);
    EXPECT_EQ(Language::GetLanguage(), 2);
    EXPECT_EQ(Language::Translate("Settings"), "Settings");
    EXPECT_EQ(QLocale().language(), QLocale::English);
    EXPECT_EQ(Language::GetImagePrefix(), "");
    EXPECT_TRUE(log.Contains("Set language:2")) << log.Text();
}

TEST_F(LanguageTest, InstalledTranslatorAnswersQtCalls) {
    testsupport::EnsureQtApp();
    Language* translator = new Language(qApp);
    ASSERT_TRUE(QCoreApplication::installTranslator(translator));
    EXPECT_FALSE(translator->isEmpty());
    for (int index : {English, Russian}) {
        SCOPED_TRACE(index);
        Language::SetLanguage(index);
        // The two QShortcut key names get the same replacements in both languages.
        EXPECT_EQ(QCoreApplication::translate("QShortcut", "Print"), "PrtScn");
        EXPECT_EQ(QCoreApplication::translate("QShortcut", "Meta"), "WIN");
        EXPECT_EQ(QCoreApplication::translate("any", "Print screen"), "Print screen");
        EXPECT_EQ(QCoreApplication::translate("any", "Settings").toStdString(), Language::Translate("Settings"));
    }
    // The loop left Russian set, so Qt's translation of Settings differs from its key.
    EXPECT_NE(QCoreApplication::translate("any", "Settings"), "Settings");
    QCoreApplication::removeTranslator(translator);
    delete translator;
}

TEST(LanguageLocale, RussianOnlyWhenTheWholeNameBeginsWithARussianPrefix) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"ru_RU.UTF-8", true},
        {"russian_russia.1251", true},
        {"rus_rus", true},
        {"RU_ua", true},
        {"C", false},
        {"en_US.UTF-8", false},
        {"ru", false},
        {"LC_CTYPE=ru_RU.UTF-8;LC_NUMERIC=C", false},
        {"", false},
    };
    // Judging by the cases, the whole name must begin with a Russian prefix followed by more text,
    // and uppercase RU_ is accepted; a bare "ru" and a composite LC_ string are not.
    for (const auto& c : cases) EXPECT_EQ(Language::IsRussianLocaleName(c.first), c.second) << c.first;
}

TEST(LanguageLocale, SystemLanguageOfTheCLocaleIsEnglish) {
    setenv("LC_ALL", "C", 1);
    testsupport::LogCapture log;
    EXPECT_EQ(Language::GetSystemLanguage(), English);
    EXPECT_TRUE(log.Contains("Get system language"));
    EXPECT_TRUE(log.Contains("System language is: 0"));
}

TEST(LanguageLocale, SystemLanguageOfARussianEnvironmentIsRussian) {
    // A private copy of the Russian locale, so the test does not depend on what the machine has built.
    testsupport::TempHome home;
    const std::string locales = home.Root() + "/locale";
    ::mkdir(locales.c_str(), 0700);
    // localedef compiles the ru_RU UTF-8 locale into the temporary folder, and LOCPATH makes the C
    // library look there.
    ASSERT_EQ(testsupport::RunCommand({"localedef", "-i", "ru_RU", "-f", "UTF-8", locales + "/ru_RU.UTF-8"}), 0)
        << "localedef needs the locale sources of the 'locales' package";
    setenv("LOCPATH", locales.c_str(), 1);
    // LC_ALL would override LANG, so it is removed to let LANG decide.
    unsetenv("LC_ALL");
    setenv("LANG", "ru_RU.UTF-8", 1);
    testsupport::LogCapture log;
    EXPECT_EQ(Language::GetSystemLanguage(), Russian);
    EXPECT_TRUE(log.Contains("System language is: 1"));
    // The process locale goes back to C so that later tests do not run in Russian.
    std::setlocale(LC_ALL, "C");
}
