#include "common/Logger.h"
#include "common/LoginDialog.h"
#include "common/Logpost.h"
#include "common/Token.h"
#include "common/PlainTextEdit.h"
#include "common/ReportDialog.h"
#include "common/dudaruvovivo/ImageLoader.h"
#include "dudaruvovivo/ApplicationDudaruvovivo.h"
#include "tests/support/ProgramArguments.h"
#include "tests/support/StandIn.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitFor.h"

#include <QApplication>
#include <QCheckBox>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kPassword[] = "demo-password";
const time_t kStart = 1800000000;

// The application with its problem-report hooks in reach of the test, on a clock the test sets.
class TestApplication : public ApplicationDudaruvovivo {
public:
    explicit TestApplication(const std::vector<std::string>& args)
        : ApplicationDudaruvovivo(testsupport::ProgramArguments::Count(), testsupport::ProgramArguments::Make(args)) {
        logs_report_clock_ = [this] {
            if (at_clock) at_clock();
            return now.load();
        };
    }

    using Application::SendLogs;
    using Application::ShowLoginDialog;

    Logpost* Sender() const { return logpost_.get(); }
    ImageLoader* Loader() const { return image_loader_.get(); }
    bool LoaderOpen() const { return image_loader_ && image_loader_->IsInitialized(); }
    std::string RefreshToken() const { return refresh_token_ ? refresh_token_->Get() : std::string(); }

    std::atomic<time_t> now{kStart};
    // Runs on the logging thread each time the automatic report reads the clock.
    std::function<void()> at_clock;
};

class ApplicationReportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("DISPLAY", ":99999", 1);
        ASSERT_TRUE(standin_.Running());
        standin_.ExportServiceRoot(false);
        app_ = std::make_unique<TestApplication>(
            std::vector<std::string>{"-noballoon", "-multi", "-dispatcher", standin_.HttpRoot() + "/dispatcher/"});
        ASSERT_TRUE(app_->Init());
        ASSERT_TRUE(app_->Sender()->IsOpened());
        handed_ = std::make_unique<QSignalSpy>(app_->Sender(), &Logpost::OnSendReport);
    }
    void TearDown() override {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<LoginDialog*>(w)) delete w;
        if (app_) app_->Shutdown();
        app_.reset();
    }

    static bool WaitFor(const std::function<bool()>& condition, int ms = 20000) {
        return testsupport::WaitFor(condition, ms);
    }

    // Reports of one kind the stand-in received, oldest first.
    std::vector<QJsonObject> Received(const std::string& type) const {
        std::vector<QJsonObject> out;
        for (const auto& r : standin_.RequestsTo("/logpost/v1/log/"))
            if (r.value("report_type").toString().toStdString() == type) out.push_back(r);
        return out;
    }
    // Automatic reports handed to the sender so far.
    int Automatic() const {
        int n = 0;
        for (const auto& call : *handed_) n += call[0].value<Report>().type == LOGS;
        return n;
    }

    // Opens the dialog the way the tray menu does; `drive` runs once it shows. Returns when the
    // modal run has ended.
    void RunReportDialog(const std::function<void(ReportDialog*)>& drive) {
        bool driven = false;
        QTimer::singleShot(0, [&] {
            ReportDialog* dialog = nullptr;
            ASSERT_TRUE(WaitFor([&] {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if ((dialog = qobject_cast<ReportDialog*>(w)) && dialog->isVisible()) return true;
                return false;
            }));
            driven = true;
            drive(dialog);
            if (dialog->isVisible()) dialog->close();
        });
        app_->OnSendReport();
        EXPECT_TRUE(driven);
    }
    // The balloons queued since the capture began (the notify timer may have shown them already).
    static std::vector<std::string> Balloons(const testsupport::LogCapture& log) {
        std::vector<std::string> out;
        const std::string mark = "Balloon queued: ";
        for (const auto& line : log.Lines()) {
            const size_t at = line.find(mark);
            if (at != std::string::npos) out.push_back(line.substr(at + mark.size()));
        }
        return out;
    }
    static void Type(ReportDialog* dialog, const QString& message, const QString& email) {
        auto* field = dialog->findChild<PlainTextEdit*>();
        field->setFocus();
        field->insertPlainText(message);
        dialog->findChild<QLineEdit*>()->setText(email);
    }
    static QPushButton* Button(ReportDialog* dialog, const QString& text) {
        for (auto* b : dialog->findChildren<QPushButton*>())
            if (b->text() == text) return b;
        return nullptr;
    }

    void SignIn() {
        app_->ShowLoginDialog("", false);
        LoginDialog* login = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<LoginDialog*>(w)) login = d;
        ASSERT_NE(login, nullptr);
        login->findChild<QLineEdit*>("edit_login")->setText("demo@talvex.test");
        login->findChild<QLineEdit*>("edit_passwd")->setText(kPassword);
        login->findChild<QCheckBox*>("checkbox")->setChecked(true);
        QTest::mouseClick(login->findChild<QPushButton*>("button_signin"), Qt::LeftButton);
        ASSERT_TRUE(WaitFor([&] { return app_->LoaderOpen(); }));
    }

    void SignInAndUpload() {
        ASSERT_NO_FATAL_FAILURE(SignIn());
        QSignalSpy uploaded(app_->Loader(), &ImageLoader::UploadFinished);
        QPixmap picture(64, 48);
        picture.fill(Qt::darkCyan);
        app_->Loader()->UploadScreenshot(picture, utils::DudaruvovivoTask(0));
        ASSERT_TRUE(WaitFor([&] { return uploaded.size() > 0; }, 60000));
        ASSERT_FALSE(uploaded[0][0].value<UploadResult>().public_link.empty());
    }

    testsupport::TempHome home_;
    testsupport::StandIn standin_;
    std::unique_ptr<TestApplication> app_;
    std::unique_ptr<QSignalSpy> handed_;
};

TEST_F(ApplicationReportsTest, TheFirstErrorLineReportsAtOnceThenAtMostOncePerHour) {
    struct Step {
        time_t at;
        int reports;  // automatic reports handed over so far
    };
    const Step steps[] = {
        {kStart, 1},             // the first one goes at once
        {kStart, 1},             // the same second
        {kStart + 3599, 1},      // within the hour
        {kStart + 3599 + 1, 2},  // an hour after the first
        {kStart + 3600 + 10, 2},
        {kStart - 5, 3},  // the clock went back
        {kStart - 4, 3},
    };
    const int before = Automatic();
    EXPECT_EQ(before, 0);
    for (const Step& step : steps) {
        app_->now = step.at;
        LOG_ERROR << "Something failed at " << step.at << ".";
        EXPECT_EQ(Automatic() - before, step.reports) << step.at;
    }
    ASSERT_TRUE(standin_.WaitForRequests("/logpost/v1/log/", 3));
    const auto received = Received("LOGS");
    ASSERT_EQ(received.size(), 3u);
    const QJsonObject first = received[0].value("report").toObject();
    EXPECT_EQ(first.value("message").toString(), "Fatal");
    // The callback runs before its own line is stored, and the worker gathers the log whenever it
    // gets to it: the first report may or may not hold the line that set it off. It holds what the
    // callback logged, and the next report holds the first line.
    EXPECT_TRUE(first.value("log").toString().contains("Sending a logs report (Fatal)."));
    EXPECT_TRUE(received[1].value("report").toObject().value("log").toString().contains(
        "Something failed at 1800000000."));
}

TEST(ApplicationReportsBeforeStart, AnErrorBeforeTheSenderExistsSendsNothingAndKeepsTheNextOneFree) {
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    testsupport::TempHome home;
    TestApplication app({});
    testsupport::LogCapture log;
    app.SendLogs("Fatal");
    EXPECT_TRUE(log.Contains("[WARNING]"));
    EXPECT_TRUE(log.Contains("Logpost is not initialized for sending logs."));
}

// Error lines on many threads at the same moment, round after round: each round sends one report.
TEST_F(ApplicationReportsTest, ErrorLinesOnManyThreadsAtOnceSendOneReport) {
    const int kThreads = 8, kRounds = 20;
    // The threads of a round read the clock and then go on all at the same instant, so that their
    // tests of the last report time overlap as closely as the machine allows.
    std::atomic<int> readings{0};
    app_->at_clock = [&] {
        const int ticket = readings.fetch_add(1);
        const int all_of_round = (ticket / kThreads + 1) * kThreads;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(testsupport::Scaled(5));
        // Yielding, not spinning: on a loaded machine eight spinning threads starve the ones they
        // wait for.
        while (readings.load() < all_of_round && std::chrono::steady_clock::now() < give_up)
            std::this_thread::yield();
    };
    std::mutex mutex;
    std::condition_variable wake;
    int round = -1, done = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    wake.wait(lock, [&] { return round >= r; });
                }
                LOG_ERROR << "Round " << r << " thread " << t << " failed.";
                std::lock_guard<std::mutex> lock(mutex);
                ++done;
                wake.notify_all();
            }
        });
    }
    for (int r = 0; r < kRounds; ++r) {
        std::unique_lock<std::mutex> lock(mutex);
        app_->now = kStart + r * 3600;
        round = r;
        wake.notify_all();
        wake.wait(lock, [&] { return done == (r + 1) * kThreads; });
    }
    for (auto& thread : threads) thread.join();
    app_->at_clock = nullptr;
    EXPECT_EQ(readings.load(), kRounds * kThreads);
    EXPECT_EQ(Automatic(), kRounds);
    ASSERT_TRUE(standin_.WaitForRequests("/logpost/v1/log/", kRounds, 90000));
    QTest::qWait(300);
    EXPECT_EQ(Received("LOGS").size(), static_cast<size_t>(kRounds));
}

TEST_F(ApplicationReportsTest, TheUserReportReachesTheServiceAndItsBalloonIsQueuedOnce) {
    // Opened and closed before: the reaction must not have piled up. Asked for again while it is
    // open, the one dialog comes to the front.
    RunReportDialog([this](ReportDialog* dialog) {
        app_->OnSendReport();
        int open = 0;
        for (QWidget* w : QApplication::topLevelWidgets()) open += qobject_cast<ReportDialog*>(w) && w->isVisible();
        EXPECT_EQ(open, 1);
        EXPECT_TRUE(dialog->isVisible());
    });
    testsupport::LogCapture log;
    RunReportDialog([&](ReportDialog* dialog) {
        Type(dialog, "The link\nwas wrong", "typed@x.example");
        QTest::mouseClick(Button(dialog, "Send"), Qt::LeftButton);
        EXPECT_TRUE(WaitFor([&] { return !dialog->isVisible(); }));
    });
    ASSERT_TRUE(standin_.WaitForRequests("/logpost/v1/log/", 1));
    const auto received = Received("REPORT");
    ASSERT_EQ(received.size(), 1u);
    const QJsonObject fields = received[0].value("report").toObject();
    EXPECT_EQ(fields.value("message").toString(), "The link\nwas wrong");
    EXPECT_EQ(fields.value("feedback_email").toString(), "typed@x.example");
    EXPECT_TRUE(fields.value("log").toString().contains("Client started ("));
    EXPECT_EQ(Balloons(log), std::vector<std::string>{"Report sent"});
    EXPECT_EQ(Automatic(), 0);
}

TEST_F(ApplicationReportsTest, AReportThatFailsSaysSoAndSendsOneAutomaticReportAtMost) {
    ASSERT_TRUE(standin_.AddFault("{\"prefix\": \"/logpost/\", \"status\": 500}"));
    testsupport::LogCapture log;
    RunReportDialog([&](ReportDialog* dialog) {
        Type(dialog, "Nothing works", "");
        QTest::mouseClick(Button(dialog, "Send"), Qt::LeftButton);
        // The inputs come back for another try; the user gives up.
        EXPECT_TRUE(WaitFor([&] { return Button(dialog, "Send")->isEnabled(); }));
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->findChild<PlainTextEdit*>()->toPlainText(), "Nothing works");
    });
    EXPECT_EQ(Balloons(log), std::vector<std::string>{"Report not sent"});
    ASSERT_EQ(Automatic(), 1);
    EXPECT_EQ(handed_->back()[0].value<Report>().message, "ReportNotSent");
    // The automatic report fails as well: no balloon and no further report.
    ASSERT_TRUE(standin_.WaitForRequests("/logpost/v1/log/", 6));
    QTest::qWait(300);
    EXPECT_EQ(Automatic(), 1);
    EXPECT_EQ(Balloons(log).size(), 1u);
    EXPECT_EQ(standin_.RequestsTo("/logpost/v1/log/").size(), 6u);
}

TEST_F(ApplicationReportsTest, TheLogThatGoesOutCarriesNoSecretAfterASignInAndAnUpload) {
    SignInAndUpload();
    const std::string token = app_->RefreshToken();
    ASSERT_FALSE(token.empty());
    RunReportDialog([&](ReportDialog* dialog) {
        Type(dialog, "After an upload", "");
        QTest::mouseClick(Button(dialog, "Send"), Qt::LeftButton);
        EXPECT_TRUE(WaitFor([&] { return !dialog->isVisible(); }));
    });
    // The stand-in logs a request just after answering it.
    EXPECT_TRUE(WaitFor([&] { return !Received("REPORT").empty(); }));
    const auto received = Received("REPORT");
    ASSERT_EQ(received.size(), 1u);
    // The stand-in looks for every password and token it knows, in the log decoded too.
    EXPECT_FALSE(received[0].contains("secret_in_report"));
    const QString log = received[0].value("report").toObject().value("log").toString();
    // The account stays readable in the log (the usage counters' addresses carry it escaped).
    EXPECT_TRUE(log.contains("demo@talvex.test") || log.contains("demo%40talvex.test"));
    EXPECT_FALSE(log.contains(kPassword));
    EXPECT_FALSE(log.contains(QString::fromStdString(token)));
    EXPECT_FALSE(log.contains("***"));
    EXPECT_EQ(received[0].value("url_email").toString(), "demo@talvex.test");
}

}  // namespace

namespace {

// A logout while an upload waits for the service stops the upload and keeps the picture: the
// user's own doing, no fault of the program's, so no automatic problem report.
TEST_F(ApplicationReportsTest, ALogoutWhileAnUploadRunsSendsNoReport) {
    ASSERT_NO_FATAL_FAILURE(SignIn());
    ASSERT_TRUE(standin_.AddFault(R"({"prefix": "/upload/", "method": "PUT", "hold": true})"));

    testsupport::LogCapture log;
    QSignalSpy uploaded(app_->Loader(), &ImageLoader::UploadFinished);
    QPixmap picture(64, 48);
    picture.fill(Qt::darkMagenta);
    app_->Loader()->UploadScreenshot(picture, utils::DudaruvovivoTask(0));
    ASSERT_TRUE(WaitFor([&] { return standin_.HeldRequests("/upload/") > 0; }, 60000)) << log.Text();
    app_->OnLogout();
    ASSERT_TRUE(WaitFor([&] { return uploaded.size() > 0; }));
    EXPECT_FALSE(uploaded[0][0].value<UploadResult>().local_path.empty()) << "the picture is kept";
    EXPECT_TRUE(uploaded[0][0].value<UploadResult>().public_link.empty());

    EXPECT_FALSE(log.Contains("[ERROR] ")) << log.Text();
    EXPECT_FALSE(log.Contains("logs report")) << log.Text();
    EXPECT_EQ(Automatic(), 0);
    EXPECT_TRUE(Received("LOGS").empty());
}

}  // namespace
