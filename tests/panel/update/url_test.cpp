// URL parsing, text trimming and the client's exception classes.
#include "url.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using wnf::NQ_URL;

struct UrlRow {
    const char* input;
    NQ_URL::UrlType type;
    const char* domain;
    const char* port;
    const char* path;
    const char* query;
    const char* ref;
    const char* user;
    const char* pass;
    const char* text;
};

TEST(UrlTest, SplitsAndRebuildsEveryForm) {
    const UrlRow rows[] = {
        {"  http://Srv/a  ", NQ_URL::kHttp, "srv", "80", "/a", "", "", "", "", "http://srv/a"},
        {"HTTPS://srv:8080/x?y=1#z", NQ_URL::kHttps, "srv", "8080", "/x", "y=1", "z", "", "", "https://srv:8080/x?y=1#z"},
        {"srv", NQ_URL::kHttp, "srv", "80", "/", "", "", "", "", "http://srv/"},
        {"srv?a=1", NQ_URL::kHttp, "srv", "80", "/", "a=1", "", "", "", "http://srv/?a=1"},
        {"http://srv/p#f", NQ_URL::kHttp, "srv", "80", "/p#f", "", "", "", "", "http://srv/p#f"},
        {"http://u:p@srv/", NQ_URL::kHttp, "srv", "80", "/", "", "", "u", "p", "http://u:p@srv/"},
        {"http://:p@srv/", NQ_URL::kHttp, "srv", "80", "/", "", "", "", "p", "http://srv/"},
        {"http://srv:80/", NQ_URL::kHttp, "srv", "80", "/", "", "", "", "", "http://srv/"},
        {"http://srv:080/", NQ_URL::kHttp, "srv", "080", "/", "", "", "", "", "http://srv:080/"},
        {"ftp://srv/f", NQ_URL::kFtp, "srv", "21", "/f", "", "", "", "", "ftp://srv/f"},
        {"srv#f", NQ_URL::kHttp, "srv", "80", "/#f", "", "", "", "", "http://srv/#f"},
        {"http://srv/a?b#c#d", NQ_URL::kHttp, "srv", "80", "/a", "b#c", "d", "", "", "http://srv/a?b#c#d"},
        {"http://srv:8080", NQ_URL::kHttp, "srv", "8080", "/", "", "", "", "", "http://srv:8080/"},
        {"http://srv:/x", NQ_URL::kHttp, "srv", "", "/x", "", "", "", "", "http://srv:/x"},
        {"http://[::1]:8080/", NQ_URL::kHttp, "[", ":1]:8080", "/", "", "", "", "", "http://[::1]:8080/"},
        {"http://127.0.0.1:8123@evil:80/x", NQ_URL::kHttp, "evil", "80", "/x", "", "", "127.0.0.1", "8123",
         "http://127.0.0.1:8123@evil/x"},
        {"gopher://Srv/X", NQ_URL::kHttp, "gopher", "", "//Srv/X", "", "", "", "", "http://gopher://Srv/X"},
        {"\thttp://srv/", NQ_URL::kHttp, "\thttp", "", "//srv/", "", "", "", "", "http://\thttp://srv/"},
    };
    for (const UrlRow& row : rows) {
        SCOPED_TRACE(row.input);
        NQ_URL url;
        url.parseURL(row.input);
        EXPECT_EQ(url.type(), row.type);
        EXPECT_EQ(url.domain(), row.domain);
        EXPECT_EQ(url.port(), row.port);
        EXPECT_EQ(url.field("path"), row.path);
        EXPECT_EQ(url.field("query"), row.query);
        EXPECT_EQ(url.field("ref"), row.ref);
        EXPECT_EQ(url.field("user"), row.user);
        EXPECT_EQ(url.field("pass"), row.pass);
        EXPECT_EQ(url.field("scheme"), url.schemeText());
        EXPECT_EQ(url.text(), row.text);
    }
}

TEST(UrlTest, BlankTextIsRefusedAndTheEarlierParseStays) {
    for (const char* text : {"", "   "}) {
        SCOPED_TRACE(std::string("[") + text + "]");
        NQ_URL url;
        url.parseURL("https://first:8443/p?q#r");
        try {
            url.parseURL(text);
            FAIL() << "no exception";
        } catch (const wnf::NQ_URL_Exception& e) {
            EXPECT_EQ(std::string(e.what()), std::string("[NQ_URL::parseURL] Url is invalid, url:") + text);
        }
        EXPECT_EQ(url.text(), "https://first:8443/p?q#r");
        EXPECT_EQ(url.type(), NQ_URL::kHttps);
        EXPECT_EQ(url.port(), "8443");
    }
}

TEST(UrlTest, ASuccessfulSecondParseKeepsNothingOfTheFirst) {
    NQ_URL url;
    url.parseURL("ftp://u:p@one:99/a?b#c");
    url.parseURL("two");
    EXPECT_EQ(url.type(), NQ_URL::kHttp);
    EXPECT_EQ(url.text(), "http://two/");
    EXPECT_EQ(url.field("user"), "");
    EXPECT_EQ(url.field("query"), "");
    EXPECT_TRUE(url.usesDefaultPort());
}

TEST(UrlTest, TrimCharsRemovesOnlyTheGivenSet) {
    EXPECT_EQ(wnf::trimChars("  a b  ", " "), "a b");
    EXPECT_EQ(wnf::trimChars("\t a \t", " "), "\t a \t");
    EXPECT_EQ(wnf::trimChars("\t a \r\n", " \t\r\n"), "a");
    EXPECT_EQ(wnf::trimChars("    ", " "), "");
    EXPECT_EQ(wnf::trimChars("", " "), "");
}

TEST(UrlTest, SocketExceptionsCarryTheSystemTextAndCatchAsTheirBases) {
    const int error = 10061;
    const std::string expected = std::string("[NQ_Socket::connect] connect error :") + std::strerror(error);
    try {
        throw wnf::NQ_SocketConnect_Exception("[NQ_Socket::connect] connect error", error);
    } catch (const wnf::NQ_Socket_Exception& e) {
        EXPECT_EQ(std::string(e.what()), expected.substr(0, 249));
        EXPECT_EQ(e.errorNumber(), error);
    }
    const auto caughtAs = [](auto probe) {
        try {
            throw wnf::NQ_SocketConnect_Exception("x", 1);
        } catch (decltype(probe)&) {
            return true;
        } catch (...) {
            return false;
        }
    };
    EXPECT_TRUE(caughtAs(wnf::NQ_Exception("")));
    EXPECT_TRUE(caughtAs(std::exception()));
    try {
        throw wnf::NQ_SocketConnect_Exception("x", 1);
    } catch (const wnf::NQ_Exception& e) {
        wnf::NQ_Exception copy = e;
        EXPECT_EQ(copy.errorNumber(), 1);
        EXPECT_STREQ(copy.what(), e.what());
    }
    // A long message is cut to 249 characters; one made from a message alone has number 0.
    const wnf::NQ_Socket_Exception longOne(std::string(300, 'm'), 5);
    EXPECT_EQ(std::strlen(longOne.what()), 249u);
    EXPECT_EQ(wnf::NQ_HttpResponse_Exception("y").errorNumber(), 0);
}

}  // namespace
