// What the logs show of texts that may carry credentials.

#include "tavrin/net/SecretMasking.h"

#include <gtest/gtest.h>

TEST(SecretMasking, MasksCredentialsAndKeepsTheRest)
{
    const std::pair<const char*, const char*> cases[] = {
        {"> Authorization: Bearer abc.def\r\n> Host: x\r\n", "> Authorization: <removed>\r\n> Host: x\r\n"},
        {"< set-cookie: sid=42; Path=/\r\n", "< set-cookie: <removed>\r\n"},
        {"> Cookie: a=1; b=2\n", "> Cookie: <removed>\n"},
        {"https://h/p?access_token=abc&page=2", "https://h/p?access_token=<removed>&page=2"},
        {"GET /p?x=1&Password=pw&APIKEY=k HTTP/1.1", "GET /p?x=1&Password=<removed>&APIKEY=k HTTP/1.1"},
        {"https://user:pass@host/path", "https://<removed>@host/path"},
        {"https://host/path?author=me", "https://host/path?author=<removed>"},
        {"nothing secret here: a=b", "nothing secret here: a=b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, QVR::maskSecrets(c.first)) << c.first;
}

TEST(SecretMasking, SecretFieldNames)
{
    for (const char* name : {"password", "newPassword", "token", "refresh_token", "clientSecret", "Authorization",
                             "cookie"})
        EXPECT_TRUE(QVR::isSecretFieldName(name)) << name;
    for (const char* name : {"user", "email", "page", "pass"})
        EXPECT_FALSE(QVR::isSecretFieldName(name)) << name;
}
