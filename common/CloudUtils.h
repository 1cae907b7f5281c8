#pragma once

// Stateless text helpers shared by every component. Problems are logged as error lines and
// answered with empty text or false; nothing here throws.

#include <QImage>
#include <QPixmap>
#include <QRectF>
#include <QSize>
#include <QString>

#include <boost/format.hpp>
#include <boost/function.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class QObject;
namespace boost {
class thread;
}

std::string QStringToUtf8(const QString& text);
QString Utf8ToQString(const std::string& text);
std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);
std::wstring QStringToWide(const QString& text);
QString WideToQString(const std::wstring& text);
bool NormalizeNfc(const std::string& in, std::string* out);
inline bool NormalizeNfc(const std::string& in, std::string& out) { return NormalizeNfc(in, &out); }
size_t GetUtf16Length(const char* data, size_t length);
FILE* OpenFile(const std::wstring& path, bool write);

// Percent-encoding: A-Z a-z 0-9 - . _ ~ stay, every other byte becomes "%" and two upper-case hex
// digits. Appends to *out.
void UrlEncode(const char* data, size_t length, std::string* out);
void UrlEncode(const std::string& in, std::string* out);
inline void UrlEncode(const char* data, size_t length, std::string& out) { UrlEncode(data, length, &out); }

// Standard Base64 with padding, no line breaks.
std::string Base64Encode(const std::string& bytes);

// The trimmed value of the first header line that starts with `key` (upper case with its colon,
// such as "LOCATION:"), compared without case; empty when no line matches. An expectedSize of at
// least 1 that the value does not have is logged, the value is still returned.
std::string getValueFromHeader(const std::string& headers, const std::string& key, int expectedSize);

// "16.08.0035" reads as 1608: the first "." goes, the rest is read like strtol in base 10.
long VersionToInt(std::string version);

std::string IntToString(int value);

// A boost::format that never throws on too many or too few arguments.
boost::format MakeFormat(const std::string& format);

// Log-safe forms of texts that may carry secrets. RedactQuery replaces by "***" the value after
// every "name=" whose name is in `names` (compared without case), wherever it stands: in the
// query of a URL, in its path, after a second "?", in a bare "a=1&b=2" body or in free text. A
// value ends at "&", "#", ";", a blank or a quote. RedactCookies keeps the cookie
// names of a Cookie or Set-Cookie header value (or a "Cookie:" header line) and replaces each
// value by "***"; attributes of Set-Cookie such as Path or Expires stay.
std::string RedactQuery(const std::string& text, const std::vector<std::string>& names);
std::string RedactCookies(const std::string& text);

// Bytes from outside (a server's answer) in a form that keeps one log line one line and short:
// at most max_bytes, bytes outside printable ASCII written as \xNN, and a note of what was cut.
std::string LoggableBytes(const char* data, size_t size, size_t max_bytes = 256);

// ---- JSON, flags and waiting ----

namespace utils {
namespace json {
// Reads JSON text into *out (replacing it) under one process-wide lock. A malformed text is logged
// with the whole input and answered with false; *out is then left as it was.
bool Parse(const std::string& text, boost::property_tree::ptree* out);
// The same for texts that may hold secrets (token answers): a failure is logged with the reason and
// the input's length, never the input.
bool ParseSecret(const std::string& text, boost::property_tree::ptree* out);
}  // namespace json
}  // namespace utils

// A run or stop flag shared between threads: one int, loaded and stored whole.
class AtomicBool {
public:
    AtomicBool(bool value = false) : value_(value ? 1 : 0) {}
    AtomicBool(const AtomicBool& other) : value_(other.value_.load()) {}
    AtomicBool& operator=(bool value) {
        value_.store(value ? 1 : 0);
        return *this;
    }
    AtomicBool& operator=(const AtomicBool& other) {
        value_.store(other.value_.load());
        return *this;
    }
    operator bool() const { return value_.load() != 0; }
    bool operator==(bool value) const { return static_cast<bool>(*this) == value; }
    bool operator!=(bool value) const { return static_cast<bool>(*this) != value; }

private:
    std::atomic<int32_t> value_;
};

// Sleeps in 50 ms steps until `milliseconds` are used up, `keepRunning` (when given) turns false, or
// the wall clock is set back. Answers false when the flag ended the wait, true otherwise.
bool SleepInterruptible(int milliseconds, const AtomicBool* keepRunning);
bool SleepSecondsInterruptible(int seconds, const AtomicBool* keepRunning);

// Blocks an object's signals for the life of the scope; signals that were blocked before stay blocked.
class SignalBlocker {
public:
    explicit SignalBlocker(QObject* object);
    ~SignalBlocker();
    SignalBlocker(const SignalBlocker&) = delete;
    SignalBlocker& operator=(const SignalBlocker&) = delete;

private:
    QObject* object_;
    bool wasBlocked_;
};

// A 64-bit value that announces every assignment: the action (when set) is called with the new
// value before it is stored, also when the value does not change.
class ObservableValue {
public:
    using Action = boost::function<void(int64_t)>;

    explicit ObservableValue(int64_t value = 0) : value_(value) {}
    // A copy takes the value only; the action belongs to the original.
    ObservableValue(const ObservableValue& other) : value_(other.value_) {}

    ObservableValue& operator=(int64_t value) { return Set(value); }
    ObservableValue& operator=(const ObservableValue& other) { return Set(other.value_); }
    ObservableValue& operator+=(int64_t value) { return Set(value_ + value); }
    ObservableValue& operator-=(int64_t value) { return Set(value_ - value); }
    ObservableValue& operator+=(const ObservableValue& other) { return Set(value_ + other.value_); }
    ObservableValue& operator-=(const ObservableValue& other) { return Set(value_ - other.value_); }

    void SetOnChange(const Action& action) { onChange_ = action; }
    int64_t Get() const { return value_; }
    operator int64_t() const { return value_; }

private:
    ObservableValue& Set(int64_t value) {
        if (!onChange_.empty()) onChange_(value);
        value_ = value;
        return *this;
    }

    int64_t value_;
    Action onChange_;
};

// The callback for components that ask a yes/no question nobody restricts.
bool AlwaysTrue();
// Names a worker thread as the system shows it (at most 15 bytes of the name are kept).
void SetThreadName(boost::thread& thread, const std::string& name);
int GetErrno();

// ---- Desktop, clipboard and process environment ----

enum class DesktopEnvironment : int { Gnome = 0, Kde = 1, Mate = 2, Unity = 3, Other = 4 };

// From XDG_CURRENT_DESKTOP, read afresh at each call.
DesktopEnvironment GetDesktopEnvironment();
// HOME, or "" when unset.
std::string GetHomePath();
// TMPDIR whenever it is set (also when empty), else "/tmp".
std::string GetTempPath();
// The clipboard's text (not the selection) as UTF-8; "" without an application clipboard.
std::string GetClipboardText();
// The marker text every run of the program keeps in memory.
std::string MakeUniqueMarker();
QString GetDownloadPageUrl();
// The inode of a folder or of a file with exactly one link; 0 (logged) otherwise.
uint64_t GetInode(const std::string& path);
QString GetFileName(const QString& path);
int GetFileNo(FILE* file);
QImage LoadImage(const QString& path);
QPixmap LoadPixmap(const QString& path);
// The size is not used: pictures load at their own size.
QPixmap LoadPixmap(const QString& path, const QSize& size);
// The rectangle, given in logical coordinates, copied out of the image in device pixels.
QImage CopyImageRect(const QImage& image, const QRectF& rect);
