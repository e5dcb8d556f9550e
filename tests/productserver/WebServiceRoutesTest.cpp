// The product server's web-service routes without a socket: the bound of the shared texts.

#include "WebServiceRoutes.h"

#include <gtest/gtest.h>

#include <string>

using QVR::ProductServer::cWebServiceRoutes;

TEST(WebServiceRoutes, EmptySavesFillTheStoreToo)
{
    cWebServiceRoutes routes([](const std::string&) {});
    // Each save keeps at least its two long names: empty texts must reach the bound as well.
    const std::string longName(190, 'n');
    const size_t kBound = 16 * 1024 * 1024;
    size_t accepted = 0;
    for (size_t i = 0; i < 100000; ++i)
    {
        const std::string domain = std::to_string(i) + longName;
        const std::string file = std::to_string(i) + longName;
        const auto reply = routes.answer("POST", "/sw-web-test2/index.php",
                                         "product=p&domain=" + domain + "&filename=" + file + "&data=");
        ASSERT_TRUE(reply);
        if (reply->fStatus == 413)
            break;
        ASSERT_EQ(reply->fStatus, 200) << reply->fBody;
        ++accepted;
    }
    EXPECT_LE(accepted * (2 * longName.size()), kBound) << accepted << " empty saves kept";
    EXPECT_GT(accepted, 1000u);

    // Full: another such text is refused, and so is an upload.
    auto reply = routes.answer("POST", "/sw-web-test2/index.php",
                               "product=p&domain=zzzzzzzz" + longName + "&filename=zzzzzzzz" + longName + "&data=x");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->fStatus, 413);
    reply = routes.answer("POST", "/sw-web-test/index.php", "resourcetype=p&data=" + std::string(2000, 'd'));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->fStatus, 413);
}

TEST(WebServiceRoutes, UploadsTakeTheFirstFreeNumber)
{
    cWebServiceRoutes routes([](const std::string&) {});
    // "Preset 2.csv" is saved as a shared text first: the uploads skip it.
    ASSERT_EQ(routes.answer("POST", "/sw-web-test2/index.php",
                            "product=kit&domain=Shared+Presets&filename=Preset+2.csv&data=saved")
                  ->fStatus,
              200);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(routes.answer("POST", "/sw-web-test/index.php", "resourcetype=kit&data=up")->fStatus, 200);
    const auto list = routes.answer("POST", "/sw-web-test2/index.php", "product=kit&domain=Shared+Presets");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->fBody, "2,Preset 1.csv\n1,Preset 2.csv\n3,Preset 3.csv\n4,Preset 4.csv\n");
    EXPECT_EQ(routes.answer("POST", "/sw-web-test2/kit/Shared%20Presets/Preset%202.csv", "")->fBody, "saved");
}

TEST(WebServiceRoutes, ErrorAnswersOfTextsThatAreNotUtf8)
{
    EXPECT_NO_THROW(QVR::ProductServer::errorBody("no such thing: /\xff"));
    EXPECT_EQ(QVR::ProductServer::errorBody("bad \xff"), "{\"error\":\"bad \xEF\xBF\xBD\"}");
}
