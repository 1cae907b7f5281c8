/*
 * Translates interface texts by looking the English text up in one table, and only while the
 * current language is Russian. The Qt translator hook and the static Translate overloads share
 * that lookup. The language is an atomic int that SetLanguage writes and every lookup reads. The
 * system language comes from the locale name setlocale reports.
 */
#include "common/Language.h"

#include "common/CloudUtils.h"
#include "common/Logger.h"
#include "translations/TranslationTable.h"

#include <QLocale>

#include <atomic>
#include <cctype>
#include <clocale>
#include <cstring>

namespace {

// Read from any thread, also while the process ends through exit() with worker threads running: an
// atomic has nothing to destroy, where a mutex would be destroyed under them.
std::atomic<int> g_language{English};

}  // namespace

Language::Language(QObject* parent) : QTranslator(parent) {}

Language::~Language() = default;

QString Language::translate(const char* /*context*/, const char* sourceText, const char* /*disambiguation*/,
                            int /*n*/) const {
    if (sourceText == nullptr) return QString();
    // Key names in shortcuts read as the keyboard prints them, in every language.
    if (std::strcmp(sourceText, "Print") == 0) return QStringLiteral("PrtScn");
    if (std::strcmp(sourceText, "Meta") == 0) return QStringLiteral("WIN");
    // Goes through the wide-string Translate, so Qt texts follow the same language switch and
    // table as direct calls.
    return WideToQString(Translate(Utf8ToWide(sourceText)));
}

// Reports the table itself, so the translator counts as non-empty even while the language is
// English.
bool Language::isEmpty() const { return GetTranslationTable().empty(); }

bool Language::IsRussianLocaleName(const std::string& name) {
    std::string upper = name;
    // Upper-casing lets one prefix list match both naming styles: "ru_RU.UTF-8" becomes
    // "RU_RU.UTF-8" and matches "RU_", while "C" matches nothing and gives false.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* prefix : {"RU_", "RUSSIAN_", "RUS_"}) {
        if (upper.compare(0, std::strlen(prefix), prefix) == 0) return true;
    }
    return false;
}

int Language::GetSystemLanguage() {
    LOG_INFO << "Get system language";
    std::setlocale(LC_ALL, "");
    // The nullptr query only reports the name just set. A null answer is treated as an empty name,
    // which is English.
    const char* name = std::setlocale(LC_ALL, nullptr);
    const bool russian = IsRussianLocaleName(name ? name : "");
    LOG_INFO << "System language is: " << (russian ? 1 : 0);
    return russian ? Russian : English;
}

void Language::SetLanguage(int language) {
    // Any value other than Russian sets an English Qt locale, although the int itself is stored
    // unchanged.
    QLocale::setDefault(QLocale(language == Russian ? QLocale::Russian : QLocale::English, QLocale::AnyCountry));
    g_language = language;
    LOG_INFO << "Set language:" << language;
}

int Language::GetLanguage() { return g_language; }

QString Language::GetImagePrefix() { return GetLanguage() == English ? QStringLiteral("eng_") : QString(); }

std::wstring Language::Translate(const std::wstring& text) {
    // Every index other than Russian returns the text as given, without touching the table.
    if (GetLanguage() != Russian) return text;
    const auto& table = GetTranslationTable();
    const auto it = table.find(text);
    // A text missing from the table falls back to its English form.
    return it == table.end() ? text : it->second;
}

std::string Language::Translate(const char* text) {
    if (text == nullptr) return std::string();
    return WideToUtf8(Translate(Utf8ToWide(text)));
}
