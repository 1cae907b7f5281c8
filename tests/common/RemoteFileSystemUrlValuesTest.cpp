#include "common/RemoteFileSystem.h"
#include "tests/support/RemoteStorageFixture.h"
#include "tests/support/StandIn.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>

using testsupport::LogCapture;
using testsupport::Pattern;

namespace {

// A name such as a second capture of the same second gets ("... (1).png"), with "&", "#", "%",
// "+" and non-ASCII letters besides, and an access token with the same kind of characters.
const std::string kName = "img-2026-12-14 (1) a&b#c%d+e \xD0\x81\xD0\xBB\xD0\xBA\xD0\xB0.png";
const std::string kToken = "at a&b#c%d+e=f/g";

class RemoteFileSystemUrlValuesTest : public testsupport::RemoteStorageFixture {
protected:
    void SetUp() override {
        RemoteStorageFixture::SetUp();
        // The token is the service's own text; a short link with a blank and "~" is the publisher's.
        ASSERT_TRUE(standin_.Control(R"({"add_access_token": {"email": "demo@talvex.test", "token": ")" + kToken +
                                     R"("}, "set": {"link_id_style": "special"}})"));
        remote_.SetToken(kToken);
    }

    std::vector<std::string> StoredPaths() const {
        std::string answer;
        testsupport::RawHttp(standin_.Port(), "GET", "/_control/files?email=demo%40talvex.test", "", &answer);
        std::vector<std::string> out;
        for (const auto& item :
             QJsonDocument::fromJson(QByteArray::fromStdString(answer)).object().value("files").toArray())
            if (item.toObject().value("type").toString() == "file")
                out.push_back(item.toObject().value("path").toString().toStdString());
        return out;
    }
};

// Every value put into a url reaches the service as it was: the token in the query of every
// storage request, the path of a download, the published name and the public link.
TEST_F(RemoteFileSystemUrlValuesTest, ValuesInUrlsReachTheServiceAsTheyWere) {
    const std::string content = Pattern(3000, 7);
    FileSystem::FileInfo info;
    LogCapture log;
    ASSERT_EQ(UploadThroughCopier(kName, content, false, &info), FileSystem::Succeeded) << log.Text();
    EXPECT_EQ(StoredPaths(), std::vector<std::string>{kName});

    ASSERT_EQ(remote_.OpenFile(kName, 0, content.size()), FileSystem::Succeeded);
    std::string downloaded;
    char chunk[4096];
    uint64_t count = 0;
    while (downloaded.size() < content.size() &&
           remote_.Read(StreamBuffer{chunk, sizeof chunk}, &count) == FileSystem::Succeeded)
        downloaded.append(chunk, count);
    EXPECT_EQ(remote_.CloseFile(nullptr, nullptr, nullptr), FileSystem::Succeeded);
    EXPECT_TRUE(downloaded == content);
    const auto downloads = standin_.RequestsTo("/download/");
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].value("file").toString().toStdString(), kName);

    std::string link;
    ASSERT_EQ(remote_.PublishLink(kName, &link, RemoteFileSystem::kShortLink), FileSystem::Succeeded);
    const std::string root = standin_.HttpRoot();
    ASSERT_EQ(link.compare(0, root.size(), root), 0) << link;
    std::string served;
    EXPECT_EQ(testsupport::RawHttp(standin_.Port(), "GET", link.substr(root.size()), "", &served), 200) << link;
    EXPECT_TRUE(served == content);

    // Every storage request was the demo account's: the token arrived whole.
    size_t authorised = 0;
    for (const char* prefix : {"/storage/", "/upload/", "/download/", "/publish/"}) {
        for (const auto& request : standin_.RequestsTo(prefix)) {
            if (!request.contains("method")) continue;
            ++authorised;
            EXPECT_EQ(request.value("account").toString(), "demo@talvex.test")
                << request.value("path").toString().toStdString() << " " << request.value("auth").toString().toStdString();
        }
    }
    EXPECT_GE(authorised, 4u);
    EXPECT_EQ(log.Text().find(kToken), std::string::npos);
}

}  // namespace
