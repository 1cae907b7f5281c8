#pragma once

// The user interface speaks English or Russian. Texts are English in the code and reach the
// screen either through Language::Translate or through Qt's own translation calls (tr, designer
// forms), which the installed Language answers. The current language is one process-wide index
// under its own lock.

#include <QString>
#include <QTranslator>

#include <string>

// The values of the "language" setting.
enum UiLanguage : int { English = 0, Russian = 1 };

class Language : public QTranslator {
public:
    explicit Language(QObject* parent);
    ~Language() override;

    // Context, disambiguation and count are ignored: one table serves every context.
    QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                      int n = -1) const override;
    bool isEmpty() const override;

    // The UiLanguage of the environment's locale (Russian or English). Sets the process locale
    // from the environment on the way.
    static int GetSystemLanguage();
    // Sets the index every later lookup uses and Qt's default locale. Any int is kept as it is;
    // only 1 gives Russian.
    static void SetLanguage(int language);
    static int GetLanguage();
    // Prefix of the localised button images: "eng_" for English, "" otherwise.
    static QString GetImagePrefix();

    static std::string Translate(const char* text);
    static std::wstring Translate(const std::wstring& text);

    // Whether a locale name, as setlocale reports it, names a Russian locale.
    static bool IsRussianLocaleName(const std::string& name);
};
