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
        {"GET /p?x=1&Password=pw&APIKEY=k HTTP/1.1", "GET /p?x=1&Password=<removed>&APIKEY=<removed> HTTP/1.1"},
        {"https://user:pass@host/path", "https://<removed>@host/path"},
        {"https://host/path?author=me", "https://host/path?author=<removed>"},
        {"nothing secret here: a=b", "nothing secret here: a=b"},
        // Header lines a script adds through the curl bridge, whatever their case or spacing.
        {"> X-Api-Key: k-123\r\n> X-Auth-Token:t456\r\n> Accept: */*\r\n",
         "> X-Api-Key: <removed>\r\n> X-Auth-Token:<removed>\r\n> Accept: */*\r\n"},
        {"> x-client-secret: s\n> SESSION: 9\n> Proxy-Authorization: Basic dTpw\n> my-password: p\n",
         "> x-client-secret: <removed>\n> SESSION: <removed>\n> Proxy-Authorization: <removed>\n> my-password: <removed>\n"},
        {"GET /a;jsessionid=77?SessionId=88&lang=de#frag", "GET /a;jsessionid=<removed>&lang=de#frag"},
        {"GET /a?lang=de&x_session=1#frag", "GET /a?lang=de&x_session=<removed>#frag"},
        {"https://h/p?apiKey=1&Key=2&monkey=3&k=4", "https://h/p?apiKey=<removed>&Key=<removed>&monkey=<removed>&k=4"},
        // A host or a scheme is no header name.
        {"https://auth.example.com:8443/token/x", "https://auth.example.com:8443/token/x"},
        {"https://apikey:secret@keys.example.com/", "https://<removed>@keys.example.com/"},
        {"", ""},
        {"Authorization:", "Authorization:"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, QVR::maskSecrets(c.first)) << c.first;
}

TEST(SecretMasking, SecretFieldNames)
{
    for (const char* name : {"password", "newPassword", "token", "refresh_token", "clientSecret", "Authorization",
                             "cookie", "sessionId", "X-Api-Key"})
        EXPECT_TRUE(QVR::isSecretFieldName(name)) << name;
    for (const char* name : {"user", "email", "page", "pass"})
        EXPECT_FALSE(QVR::isSecretFieldName(name)) << name;
}

// A server may send a header of any length while tracing is on, and a URL may carry a long query:
// both are masked in one pass, without recursion that grows with the text.
TEST(SecretMasking, LongTextsAreMaskedWhole)
{
    const std::string cookie(30000, 'c');
    EXPECT_EQ("< Set-Cookie: <removed>\r\n< Server: x\r\n",
              QVR::maskSecrets("< Set-Cookie: " + cookie + "\r\n< Server: x\r\n"));

    std::string query = "https://h/p?";
    std::string expected = query;
    for (int i = 0; i < 1000; ++i)
    {
        query += "a" + std::to_string(i) + "=v&";
        expected += "a" + std::to_string(i) + "=v&";
    }
    query += "session=" + std::string(5000, 's');
    expected += "session=<removed>";
    ASSERT_GE(query.size(), 10000u);
    EXPECT_EQ(expected, QVR::maskSecrets(query));

    // Separators with no "=" after them, the shape that made a pattern match quadratic.
    const std::string separators = "https://h/p?" + std::string(10000, ';') + "token";
    EXPECT_EQ(separators, QVR::maskSecrets(separators));
    const std::string names = "?" + std::string(10000, 'x') + "authx";
    EXPECT_EQ(names, QVR::maskSecrets(names));
}
