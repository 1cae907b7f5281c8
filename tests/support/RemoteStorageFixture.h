#pragma once

// A cloud file system signed in at a stand-in of its own, with a local folder beside it to upload
// from and download to; the usage counters are recorded.

#include "common/DispatcherClientImpl.h"
#include "common/RemoteFileSystem.h"
#include "common/SynchronizerBasic.h"
#include "common/TimeTracker.h"
#include "common/URLProcessorFactoryImpl.h"
#include "common/VadezuZozode.h"
#include "common/linux/LocalFileSystem.h"
#include "tests/support/StandIn.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <boost/filesystem.hpp>

#include <memory>
#include <mutex>
#include <string>

namespace testsupport {

// Bytes that look random and differ per seed.
inline std::string Pattern(size_t size, int seed) {
    std::string s(size, 0);
    uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}

class RemoteStorageFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { EnsureHttpInit(); }

    void SetUp() override {
        ASSERT_TRUE(standin_.Running());
        counters_ = RecordingCounterSender::Install();
        ASSERT_TRUE(dispatcher_->Init(factory_, standin_.HttpRoot() + "/dispatcher/"));
        ASSERT_TRUE(remote_.Open(factory_, dispatcher_.get(), {}, false));
        remote_.SetToken(AccessToken());

        char pattern[] = "/tmp/remotefs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        local_root_ = pattern;
        ASSERT_TRUE(local_.Open(local_root_, false, false));
        local_.SetCheckRecentChanges(false);
    }
    void TearDown() override {
        remote_.Close();
        local_.Close();
        dispatcher_->Close();
        boost::filesystem::remove_all(local_root_);
        VadezuZozode::Instance().Release();
    }

    // A token from the stand-in's token endpoint, fetched independently of the code under test.
    std::string AccessToken() const {
        std::string answer;
        const int status = RawHttp(
            standin_.Port(), "POST", "/oauth/token",
            "client_id=ktgoe-nqo&grant_type=password&username=demo%40talvex.test&password=demo-password", &answer);
        EXPECT_EQ(status, 200) << answer;
        return QJsonDocument::fromJson(QByteArray::fromStdString(answer))
            .object()
            .value("access_token")
            .toString()
            .toStdString();
    }

    // Uploads `content` as `path` through the copier, as the upload worker does (`create` false:
    // as a replacement); *info receives the local file's description.
    FileSystem::Result UploadThroughCopier(const std::string& path, const std::string& content, bool auto_rename,
                                           FileSystem::FileInfo* info, bool create = true) {
        WriteFile(local_root_ + "/shot.png", content);
        EXPECT_EQ(local_.OpenFileForHash(std::string("shot.png")), FileSystem::Succeeded);
        int progress = 0;
        while (progress != 10000) EXPECT_EQ(local_.HashStep(&progress), FileSystem::Succeeded);
        EXPECT_EQ(local_.CloseFile(nullptr, nullptr, info), FileSystem::Succeeded);
        boost::mutex lock;
        boost::mutex::scoped_lock held(lock);
        TimeTracker tracker;
        return SynchronizerBasic::CopyFile(
            lock, "shot.png", local_, *info, [] { return true; }, path, remote_, create, std::string(""),
            [] { return Revision::MarkedNone(); }, [](StringT, StringT, unsigned) {}, &tracker, 0, auto_rename);
    }

    StandIn standin_;
    std::shared_ptr<URLProcessorFactoryImpl> factory_ =
        std::make_shared<URLProcessorFactoryImpl>(boost::function<bool()>(), boost::function<void()>());
    std::shared_ptr<DispatcherClientImpl> dispatcher_ = std::make_shared<DispatcherClientImpl>();
    std::mutex revision_lock_;
    RemoteFileSystem remote_{&revision_lock_};
    LocalFileSystem local_;
    std::string local_root_;
    std::shared_ptr<RecordingCounterSender> counters_;
    FileSystem::RevisionGetter getter_ = [] { return Revision::MarkedNone(); };
};

}  // namespace testsupport
