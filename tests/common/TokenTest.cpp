/*
 * Exercises Token, which holds a string in memory and saves it to or loads it from a
 * utils::Settings store under one key, scrambled with a key made from the client id its callback
 * returns. The StoredToken fixture points user-scope settings at a temporary home, so each test
 * starts from an empty file. RoundTrip saves through one store, syncs, and loads through a newly
 * opened one, so the value really passes through the file. StoredText reads that file directly to
 * check the stored form. The tests cover its layout, stable output, plain or tampered values,
 * removal on empty, short client ids and a missing store.
 */
#include "common/Settings.h"
#include "common/SettingsKeys.h"
#include "common/Token.h"
#include "tests/support/TestSupport.h"

#include <QSettings>

#include <gtest/gtest.h>

namespace {

using testsupport::LogCapture;
using testsupport::TempHome;

// Long enough for key generation; ShortClientIdStoresPlainWithTheErrorLines shows that "abc" and
// "ab" are not.
const char kClientId[] = "5f3a9c01";
const std::string kRealistic = "rt.8c1f0e5d2b7a4c9e8f1d3b6a0c5e7f9a2b4d6c8e";

// Every printable character at every position of the six-character key, so the scrambled bytes
// take every value the key can give, "-" and NUL included.
std::string AllPrintablesAtEveryKeyPosition() {
    std::string token;
    // There are 95 printable characters, and six copies of each give 570 characters, so each
    // character meets each of the six key positions once.
    for (char c = 0x20; c < 0x7F; ++c) token.append(6, c);
    return token;
}

class StoredToken : public ::testing::Test {
protected:
    void SetUp() override {
        // Must run before Open(), so the store and FilePath() both name a file under the temporary
        // home and not the user's real settings.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(home_.ConfigDir()));
        settings_ = Open();
    }
    static std::shared_ptr<utils::Settings> Open() {
        return std::make_shared<utils::Settings>(QSettings::UserScope, QStringLiteral("Talvex"),
                                                 QStringLiteral("Talvex_Dudaruvovivo"), nullptr);
    }
    Token Make(const std::shared_ptr<utils::Settings>& settings, const std::string& client_id = kClientId,
               const QString& key = SettingsKeys::kRefreshToken) {
        // The lambda captures client_id by value, so the Token can still call it after Make
        // returns.
        return Token(settings, key, [client_id] { return client_id; });
    }
    // Built from the organisation and application names that Open() passes; the two must stay in
    // step.
    std::string FilePath() const { return home_.ConfigDir() + "/Talvex/Talvex_Dudaruvovivo.conf"; }
    // The value as the file holds it, read past the store.
    std::string StoredText(const QString& key = SettingsKeys::kRefreshToken) const {
        // Reads the file as INI, which is QSettings' native format on Unix, bypassing
        // utils::Settings.
        QSettings raw(QString::fromStdString(FilePath()), QSettings::IniFormat);
        return raw.value(key).toString().toStdString();
    }
    // Saves, syncs, and loads into a fresh Token over a freshly opened store.
    std::string RoundTrip(const std::string& text, const std::string& client_id = kClientId) {
        Token token = Make(settings_, client_id);
        token.Set(text);
        token.Save();
        // Flushes the write so the store opened next reads the value from the file.
        settings_->Sync();
        auto reopened = Open();
        Token loaded = Make(reopened, client_id);
        loaded.Load();
        return loaded.Get();
    }

    TempHome home_;
    std::shared_ptr<utils::Settings> settings_;
};

TEST_F(StoredToken, RoundTripsThroughTheSettingsFileInTheScrambledForm) {
    for (const std::string& text : {std::string("a"), std::string("rt+a/b&c=d %e"), kRealistic,
                                     AllPrintablesAtEveryKeyPosition()}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(RoundTrip(text), text);
        const std::string stored = StoredText();
        // The stored text is a 48-character head and then one character per input character, so
        // "a" is stored as 49 characters.
        ASSERT_EQ(stored.size(), 48 + text.size());
        EXPECT_EQ(stored[47], '-');
        for (size_t i = 7; i < 47; ++i) EXPECT_TRUE(isdigit(stored[i]) || (stored[i] >= 'A' && stored[i] <= 'F'));
        // The plain text never appears in the stored form.
        EXPECT_EQ(stored.find(text), std::string::npos);
    }
    // The key's characters turned some bytes into "-" and NUL; both survived the file.
    EXPECT_NE(StoredText().find('-', 48), std::string::npos);
    // StoredText() now holds the last loop value, the all-printables token.
    EXPECT_NE(StoredText().find('\0', 48), std::string::npos);
    EXPECT_EQ(testsupport::ReadFile(FilePath()).find(kRealistic), std::string::npos);
}

TEST_F(StoredToken, SameTokenGivesTheSameStoredTextAndKeysStaySeparate) {
    Token refresh = Make(settings_);
    Token tsa = Make(settings_, kClientId, SettingsKeys::kTsaToken);
    refresh.Set(kRealistic);
    tsa.Set("tsa.77");
    refresh.Save();
    tsa.Save();
    const std::string first = StoredText();
    refresh.Save();
    settings_->Sync();
    EXPECT_EQ(StoredText(), first);
    // Both keys use one client id, and their first seven characters match although texts and keys
    // differ.
    EXPECT_EQ(StoredText(SettingsKeys::kTsaToken).substr(0, 7), first.substr(0, 7));

    Token other_install = Make(Open(), "7b00e2aa");
    other_install.Load();
    EXPECT_NE(other_install.Get(), kRealistic);  // bound to the installation's client id
}

TEST_F(StoredToken, PlainOrTamperedValuesLoadAsTheWholeText) {
    settings_->SetValue(SettingsKeys::kRefreshToken, QStringLiteral("written-by-hand"));
    Token plain = Make(settings_);
    plain.Load();
    EXPECT_EQ(plain.Get(), "written-by-hand");

    Token token = Make(settings_);
    token.Set(kRealistic);
    token.Save();
    const std::string stored = settings_->Value(SettingsKeys::kRefreshToken).toString().toStdString();
    // kRealistic has 43 characters, so the stored text has 91. Position 3 lies before the hex
    // digits, 20 among them, and 60 in the scrambled bytes.
    for (size_t position : {size_t(3), size_t(20), size_t(60)}) {
        std::string tampered = stored;
        // Flips to 'x' or 'y', so the character always changes.
        tampered[position] = tampered[position] == 'x' ? 'y' : 'x';
        settings_->SetValue(SettingsKeys::kRefreshToken, QString::fromStdString(tampered));
        LogCapture log;
        Token loaded = Make(settings_);
        loaded.Load();
        EXPECT_EQ(loaded.Get(), tampered) << position;
        // A mismatch is taken silently as a plain value.
        EXPECT_TRUE(log.Lines().empty());
    }
}

TEST_F(StoredToken, EmptyTokenRemovesTheKeyAndLoadNeverClears) {
    Token token = Make(settings_);
    token.Set(kRealistic);
    token.Save();
    EXPECT_TRUE(settings_->Contains(SettingsKeys::kRefreshToken));

    token.Clear();
    EXPECT_TRUE(token.IsEmpty());
    EXPECT_TRUE(settings_->Contains(SettingsKeys::kRefreshToken));  // Clear is memory only
    token.Save();
    settings_->Sync();
    // Saving an empty token removes the key rather than storing an empty value.
    EXPECT_FALSE(settings_->Contains(SettingsKeys::kRefreshToken));
    EXPECT_EQ(testsupport::ReadFile(FilePath()).find("refreshToken"), std::string::npos);

    Token kept = Make(settings_);
    kept.Set("in-memory");
    kept.Load();  // absent
    EXPECT_EQ(kept.Get(), "in-memory");
    settings_->SetValue(SettingsKeys::kRefreshToken, QString());
    kept.Load();  // empty
    EXPECT_EQ(kept.Get(), "in-memory");
    kept.Set("changed");  // Set is memory only
    // The store still holds the empty value written above.
    EXPECT_TRUE(settings_->Value(SettingsKeys::kRefreshToken).toString().isEmpty());
}

TEST_F(StoredToken, ShortClientIdStoresPlainWithTheErrorLines) {
    LogCapture log;
    // Saving fails to build a key and stores the text as is; loading hands back that plain value
    // unchanged.
    EXPECT_EQ(RoundTrip(kRealistic, "abc"), kRealistic);
    EXPECT_EQ(StoredText(), kRealistic);
    EXPECT_TRUE(log.Contains("Got invalid uid while trying to generate XOR key."));
    EXPECT_TRUE(log.Contains("Failed to initialize XOR key while encrypting token."));

    // A scrambled value that a key can no longer be made for is handed on unchanged.
    RoundTrip(kRealistic);
    const std::string stored = StoredText();
    LogCapture later;
    // A two-character id cannot build a key, so Load keeps the scrambled text as the token and
    // logs the decrypt error.
    Token token = Make(Open(), "ab");
    token.Load();
    EXPECT_EQ(token.Get(), stored);
    EXPECT_TRUE(later.Contains("Failed to initialize XOR key while decrypting token."));
}

TEST_F(StoredToken, NoStoreLogsAndKeepsTheText) {
    LogCapture log;
    // With no store, Load and Save only log, and the in-memory text is untouched.
    Token token(nullptr, SettingsKeys::kRefreshToken, [] { return std::string(kClientId); });
    token.Set("x");
    token.Load();
    token.Save();
    EXPECT_EQ(token.Get(), "x");
    EXPECT_TRUE(log.Contains("Config file is not initialized when trying to load token."));
    EXPECT_TRUE(log.Contains("Config file is not initialized when trying to save token."));
}

}  // namespace
