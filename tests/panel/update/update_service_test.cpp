// The update service's exchanges against the scripted peer.
#include "update_service.h"

#include "scripted_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using peer::Answer;
using peer::Script;
using peer::ScriptedPeer;
using Clock = std::chrono::steady_clock;

// The per-receive timeout and overall deadline for every call here, far below the production
// values checked at the end.
constexpr std::int32_t kTimeoutMs = 400;
constexpr std::int32_t kDeadlineMs = 2000;

// Its fields match Offer(), and FileSize 11 is the length of "image bytes", the image the peer
// serves.
const char kFirmwareOffer[] =
    R"({"Code":1,"Firmware":{"Major":1,"Minor":5,"FileUrl":"/fw/P000E_V105.bin","FileMD5":)"
    R"("0123456789abcdef0123456789abcdef","Version":"105","PID":"000E","HID":"k24p2","FileSize":11}})";

// Builds the same offer as kFirmwareOffer without parsing; `fileSize` lets a test announce another
// size.
FirmwareCheckAnswer Offer(std::int32_t fileSize = 11) {
    FirmwareCheckAnswer offer;
    offer.code = 1;
    offer.major = 1;
    offer.minor = 5;
    offer.fileUrl = "/fw/P000E_V105.bin";
    offer.fileMd5 = "0123456789abcdef0123456789abcdef";
    offer.version = "105";
    offer.pid = "000E";
    offer.fileSize = fileSize;
    return offer;
}

TEST(UpdateServiceTest, ChecksAndDownloadSendExactlyTheirRequests) {
    ScriptedPeer server;
    // Each route answers one exchange, and each of the three calls below opens its own connection.
    server.route("/api/checkfirmware", Script().send(Answer(kFirmwareOffer)));
    server.route("/api/CheckSoftWare", Script().send(Answer(R"({"Code":1,"Software":{"ReleaseDate":20260701}})")));
    server.route("/fw/P000E_V105.bin", Script().send(Answer("image bytes")));
    server.start();
    // The Host header and the absolute-form request line both carry this host:port.
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    const UpdateIdentity& identity = BuiltInUpdateIdentity();

    const FirmwareCheckAnswer firmware = RequestFirmwareCheck(server.baseUrl(), identity, kTimeoutMs, kDeadlineMs);
    EXPECT_EQ(firmware.code, 1);
    const SoftwareCheckAnswer software =
        RequestSoftwareCheck(server.baseUrl(), identity.pid, identity.rdate, kTimeoutMs, kDeadlineMs);
    EXPECT_EQ(software.code, 1);
    EXPECT_EQ(software.releaseDate, 20260701);
    // The download uses the FileUrl of the parsed offer, so it reaches the image route.
    const FirmwareImage image = DownloadFirmwareImage(server.baseUrl(), firmware, kTimeoutMs, kDeadlineMs);
    EXPECT_EQ(image.body, "image bytes");
    EXPECT_EQ(image.contentLength, 11u);

    // Stopping first lets the serving thread finish recording before the requests are compared.
    server.stop();
    const std::string ua = std::string("User-Agent: ") + kUpdateUserAgent + "\r\n";
    // The expected raw requests pin the whole wire form: an absolute-form URL, headers in
    // alphabetical order, Connection: close, and form bodies of 18 bytes ("pid=000E&hid=k24p2")
    // and 23 bytes ("pid=000E&rdate=20260629"). The GET carries no body, no Content-Length and no
    // Cache-Control.
    const std::vector<std::string> expected = {
        "POST http://" + host + "/api/checkfirmware HTTP/1.1\r\nCache-Control: no-cache\r\nConnection: close\r\n"
            "Content-Length: 18\r\nContent-Type: application/x-www-form-urlencoded\r\nHost: " + host + "\r\n" + ua +
            "\r\npid=000E&hid=k24p2",
        "POST http://" + host + "/api/CheckSoftWare HTTP/1.1\r\nCache-Control: no-cache\r\nConnection: close\r\n"
            "Content-Length: 23\r\nContent-Type: application/x-www-form-urlencoded\r\nHost: " + host + "\r\n" + ua +
            "\r\npid=000E&rdate=20260629",
        "GET http://" + host + "/fw/P000E_V105.bin HTTP/1.1\r\nConnection: close\r\nHost: " + host + "\r\n" + ua +
            "\r\n",
    };
    EXPECT_EQ(server.requests(), expected);
    // One connection per exchange.
    EXPECT_EQ(server.connections(), 3);
}

// `fails` expects an exception; otherwise the four values are the fields expected in the parsed
// answer.
struct FirmwareRow {
    const char* name;
    Script script;
    bool fails;
    std::int32_t code;
    std::int32_t major;
    std::string version;
    std::int32_t fileSize;
};

TEST(UpdateServiceTest, FirmwareAnswersReadOrFailAsAWhole) {
    // A 404 or 500 status is not a failure in itself, and the body is read. The number 105 reads
    // as the version "105" and true as Major 1. A body cut by the close and nesting deeper than
    // the reader goes both give an empty answer. A non-object root, Code as text, Major as an
    // object, a FileSize of 2^31 (past int32), a body shorter than its Content-Length and a body
    // over 64 KiB all throw.
    const FirmwareRow rows[] = {
        {"offer", Script().send(Answer(kFirmwareOffer)), false, 1, 1, "105", 11},
        {"Code 0", Script().send(Answer(R"({"Code":0,"Firmware":{"Major":3}})")), false, 0, 0, "", 0},
        {"Code 2", Script().send(Answer(R"({"Code":2})")), false, 2, 0, "", 0},
        {"no Code", Script().send(Answer("{}")), false, 0, 0, "", 0},
        {"empty body", Script().send(Answer("")), false, 0, 0, "", 0},
        {"HTML 404", Script().send(Answer("<html><body>Not Found</body></html>", "404 Not Found")), false, 0, 0, "", 0},
        {"status 500, JSON body", Script().send(Answer(kFirmwareOffer, "500 Internal Server Error")), false, 1, 1, "105",
         11},
        {"Code 1 without Firmware", Script().send(Answer(R"({"Code":1})")), false, 1, 0, "", 0},
        {"numbers read as text", Script().send(Answer(R"({"Code":1,"Firmware":{"Version":105,"Major":true}})")),
         false, 1, 1, "105", 0},
        // No partly read answer is acted on: a body cut short by the close
        // reads as no answer at all.
        {"JSON cut by the close",
         Script().send("HTTP/1.1 200 OK\r\n\r\n" R"({"Code":1,"Firmware":{"Major":9,"Version":"9")"), false, 0, 0, "",
         0},
        // Nested deeper than the JSON reader's stack: no answer, like any
        // body that cannot be read.
        {"nested deeper than the reader reads",
         Script().send(Answer(R"({"Code":1,"Firmware":)" + std::string(1500, '['))), false, 0, 0, "", 0},
        {"array root", Script().send(Answer("[1]")), true, 0, 0, "", 0},
        {"string root", Script().send(Answer(R"("x")")), true, 0, 0, "", 0},
        {"Code as text", Script().send(Answer(R"({"Code":"1"})")), true, 0, 0, "", 0},
        {"Major as object", Script().send(Answer(R"({"Code":1,"Firmware":{"Major":{}}})")), true, 0, 0, "", 0},
        {"FileSize of 2 GiB", Script().send(Answer(R"({"Code":1,"Firmware":{"FileSize":2147483648}})")), true, 0, 0,
         "", 0},
        {"body shorter than its length",
         Script().send("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" R"({"Code":1,"Firmware":{"Major":9)"), true, 0,
         0, "", 0},
        {"answer above 64 KiB",
         Script().send(Answer(R"({"Code":0,"Pad":")" + std::string(64 * 1024, 'p') + R"("})")), true, 0, 0, "", 0},
    };
    for (const FirmwareRow& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPeer server;
        server.route("/api/checkfirmware", row.script);
        server.start();
        std::optional<FirmwareCheckAnswer> answer;
        // Any exception counts as failure, leaving the optional empty, which is what the row's
        // `fails` is checked against.
        try {
            answer = RequestFirmwareCheck(server.baseUrl(), BuiltInUpdateIdentity(), kTimeoutMs, kDeadlineMs);
        } catch (const std::exception&) {
        }
        ASSERT_EQ(!answer.has_value(), row.fails);
        // A failed row has nothing else to check.
        if (!answer) continue;
        EXPECT_EQ(answer->code, row.code);
        EXPECT_EQ(answer->major, row.major);
        EXPECT_EQ(answer->version, row.version);
        EXPECT_EQ(answer->fileSize, row.fileSize);
    }
}

TEST(UpdateServiceTest, SoftwareAnswers) {
    // Each row gives a body, the expected code and the expected release date; Code 0 leaves the
    // date at 0 even when Software carries one, and a missing Software leaves it at 0 too.
    const std::tuple<const char*, std::int32_t, std::int32_t> rows[] = {
        {R"({"Code":1,"Software":{"ReleaseDate":20260701}})", 1, 20260701},
        {R"({"Code":0,"Software":{"ReleaseDate":20260701}})", 0, 0},
        {R"({"Code":1})", 1, 0},
    };
    for (const auto& [body, code, date] : rows) {
        SCOPED_TRACE(body);
        ScriptedPeer server;
        server.route("/api/CheckSoftWare", Script().send(Answer(body)));
        server.start();
        const SoftwareCheckAnswer answer =
            RequestSoftwareCheck(server.baseUrl(), "000E", "20260629", kTimeoutMs, kDeadlineMs);
        EXPECT_EQ(answer.code, code);
        EXPECT_EQ(answer.releaseDate, date);
    }
}

TEST(UpdateServiceTest, NoServiceAddressFailsWithTheExchangeText) {
    try {
        // The default base URL names no service address, so the check throws, and the test pins
        // the exception's text to the exchange's send failure.
        RequestSoftwareCheck(kDefaultUpdateServiceBaseUrl, "000E", "20260629", kTimeoutMs, kDeadlineMs);
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "send data failed.");
    }
}

struct ImageRow {
    const char* name;
    Script script;
    bool fails;
    std::string body;
    // Left as nullopt where the length the download reports is not part of what the row tests.
    std::optional<std::uint64_t> contentLength;  // nullopt: not checked
    // Set where the download reports more than FileSize instead of failing.
    bool oversized = false;
};

TEST(UpdateServiceTest, ImageIsReadUpToItsAnnouncedSize) {
    const std::string image = "image bytes";  // FileSize 11
    // The offer announces 11 bytes. Shorter bodies and bodies cut at Content-Length are accepted
    // as sent, bytes past Content-Length are ignored, and a close ends a body without a length.
    // Anything announced or arriving beyond 11 bytes gives oversized with an empty body, including
    // Content-Length 4294967307 (11 + 2^32), which is neither taken as 11 nor waited on despite
    // the sleep, and a chunk of c (12) bytes. A 17000-byte header line and a body cut short by the
    // close throw.
    const ImageRow rows[] = {
        {"exact", Script().send(Answer(image)), false, image, 11},
        {"shorter Content-Length", Script().send(Answer("image")), false, "image", 5},
        {"bytes past Content-Length", Script().send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" + image), false,
         "image", 5},
        {"no length, shorter body, close", Script().send("HTTP/1.1 200 OK\r\n\r\nimage"), false, "image", 5},
        // More than FileSize announced or arriving: not read on, and told
        // apart from a failed exchange (the size check reports it).
        {"no length, longer body", Script().send("HTTP/1.1 200 OK\r\n\r\n" + image + "+more"), false, "",
         std::nullopt, true},
        {"longer Content-Length", Script().send("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n" + image + "+"), false,
         "", 12, true},
        {"Content-Length FileSize + 2^32",
         Script().send("HTTP/1.1 200 OK\r\nContent-Length: 4294967307\r\n\r\n" + image).sleep(3000), false, "",
         4294967307u, true},
        {"chunk beyond FileSize",
         Script().send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nc\r\nimage bytes+\r\n0\r\n\r\n"), false, "",
         std::nullopt, true},
        {"header block too long", Script().send("HTTP/1.1 200 OK\r\nX: " + std::string(17000, 'x') + "\r\n\r\n"), true,
         "", 0},
        {"short body, then close", Script().send("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nimage"), true, "", 0},
        {"chunked", Script().send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nimage\r\n6\r\n bytes\r\n0\r\n\r\n"),
         false, image, 11},
    };
    for (const ImageRow& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPeer server;
        // "*" serves every path, so the image is found whatever URL the offer gives.
        server.route("*", row.script);
        server.start();
        const auto start = Clock::now();
        std::optional<FirmwareImage> got;
        try {
            // Offer(11) announces the size that every row is measured against.
            got = DownloadFirmwareImage(server.baseUrl(), Offer(11), kTimeoutMs, kDeadlineMs);
        } catch (const std::exception&) {
        }
        // Every row, failing or not, ends within one second, so no row waits out a scripted sleep
        // or the deadline.
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 1000);
        ASSERT_EQ(!got.has_value(), row.fails);
        if (!got) continue;
        EXPECT_EQ(got->body, row.body);
        if (row.contentLength) {
            EXPECT_EQ(got->contentLength, *row.contentLength);
        }
        // Checked for every successful row, so rows that leave `oversized` at its default must
        // report false.
        EXPECT_EQ(got->oversized, row.oversized);
    }
}

// Answer fields that would become a URL or a file name are checked before
// any connection: the peer sees nothing.
TEST(UpdateServiceTest, FaultyOffersAreRefusedBeforeAnyConnection) {
    // `field` is the name FirmwareOfferFault is expected to return for the spoiled offer.
    struct Row {
        const char* field;
        void (*spoil)(FirmwareCheckAnswer&);
    };
    // Each row spoils one or two fields of a sound offer. The URLs lack a leading slash or hold CR
    // LF, a space, a backslash, an at sign, a DEL byte or a URL inside the query. The sizes are 0
    // and -1, the digests have 31 or 33 characters or a non-hex digit, the PIDs hold a path or are
    // empty, and the versions hold ':', '\', '..' or '/'.
    const Row rows[] = {
        {"FileUrl", [](FirmwareCheckAnswer& o) { o.fileUrl = "@evil:80/x"; }},
        {"FileUrl", [](FirmwareCheckAnswer& o) { o.fileUrl = "x"; }},
        {"FileUrl", [](FirmwareCheckAnswer& o) { o.fileUrl = ""; }},
        {"FileUrl", [](FirmwareCheckAnswer& o) { o.fileUrl = "/a\r\nHost: evil"; }},
        {"FileUrl", [](FirmwareCheckAnswer& o) { o.fileUrl = "/a b"; }},
        {"FileUrl", [](FirmwareCheckAnswer& o) { o.fileUrl = "/a\\b"; }},
        {"FileUrl", [](FirmwareCheckAnswer& o) { o.fileUrl = "/x?u=http://evil/"; }},
        {"FileUrl", [](FirmwareCheckAnswer& o) { o.fileUrl = "/a@b"; }},
        {"FileUrl", [](FirmwareCheckAnswer& o) { o.fileUrl = std::string("/a\x7f", 3); }},
        {"FileSize", [](FirmwareCheckAnswer& o) { o.fileSize = 0; }},
        {"FileSize", [](FirmwareCheckAnswer& o) { o.fileSize = -1; }},
        {"FileMD5", [](FirmwareCheckAnswer& o) { o.fileMd5 = o.fileMd5.substr(1); }},
        {"FileMD5", [](FirmwareCheckAnswer& o) { o.fileMd5[0] = 'g'; }},
        {"FileMD5", [](FirmwareCheckAnswer& o) { o.fileMd5 += "0"; }},
        {"PID", [](FirmwareCheckAnswer& o) { o.pid = "../x"; }},
        {"PID", [](FirmwareCheckAnswer& o) { o.pid = ""; }},
        {"Version", [](FirmwareCheckAnswer& o) { o.version = "a:b"; }},
        {"Version", [](FirmwareCheckAnswer& o) { o.version = "1\\2"; }},
        {"Version", [](FirmwareCheckAnswer& o) { o.version = "1..2"; }},
        {"Version", [](FirmwareCheckAnswer& o) { o.version = "1/2"; }},
        // Two faults: the first in the order FileUrl, FileSize, PID, Version,
        // FileMD5 is named.
        {"FileUrl", [](FirmwareCheckAnswer& o) { o.fileUrl = "x"; o.fileSize = 0; }},
        {"FileSize", [](FirmwareCheckAnswer& o) { o.fileSize = 0; o.pid = ""; }},
        {"PID", [](FirmwareCheckAnswer& o) { o.pid = ""; o.version = "1/2"; }},
        {"Version", [](FirmwareCheckAnswer& o) { o.version = "1/2"; o.fileMd5 += "0"; }},
    };
    // One peer serves all rows; a refused offer must not connect, which the count at the end
    // checks.
    ScriptedPeer server;
    server.route("*", Script().send(Answer("image bytes")));
    server.start();
    for (const Row& row : rows) {
        FirmwareCheckAnswer offer = Offer();
        row.spoil(offer);
        // The trace shows the spoiled fields, since several rows share a field name.
        SCOPED_TRACE(offer.fileUrl + " | " + offer.fileMd5 + " | " + offer.pid + " | " + offer.version);
        EXPECT_EQ(FirmwareOfferFault(offer), row.field);
        // The download makes the same check and throws invalid_argument before any connection.
        EXPECT_THROW(DownloadFirmwareImage(server.baseUrl(), offer, kTimeoutMs, kDeadlineMs), std::invalid_argument);
    }
    server.stop();
    // Zero connections confirms that every refusal came before connecting.
    EXPECT_EQ(server.connections(), 0);

    // What a sound service sends passes, an upper-case digest included (its
    // comparison with the file's digest is the flow's).
    FirmwareCheckAnswer sound = Offer();
    // Dots, a dash and an underscore in the version, mixed case in the digest, and a percent
    // escape plus a query in the URL all pass.
    sound.version = "1.0.5-rc_2";
    sound.fileMd5 = "0123456789ABCDEF0123456789abcdef";
    sound.fileUrl = "/fw/a%20b.bin?x=1&y=2";
    EXPECT_EQ(FirmwareOfferFault(sound), "");
}

TEST(UpdateServiceTest, ProductionTimingAndIdentity) {
    EXPECT_EQ(kCheckTimeoutMs, 10000);
    EXPECT_EQ(kStartupCheckTimeoutMs, 3000);
    EXPECT_EQ(kImageTimeoutMs, 10000);
    EXPECT_EQ(kCheckDeadlineMs, 10000);
    EXPECT_EQ(kCheckAnswerLimitBytes, 65536u);
    // The image's deadline leaves a 16 KB/s download room to finish.
    EXPECT_EQ(ImageDeadlineMs(0), 10000);
    // ImageDeadlineMs(n) is 10000 + n / 16, so 1 MiB gives 10000 + 65536 = 75536, and the largest
    // FileSize 0x7fffffff gives 134217727 + 10000 = 134227727, which still fits in int32.
    EXPECT_EQ(ImageDeadlineMs(1 << 20), 10000 + (1 << 20) / 16);
    EXPECT_EQ(ImageDeadlineMs(0x7fffffff), 0x7fffffff / 16 + 10000);
    const UpdateIdentity& identity = BuiltInUpdateIdentity();
    // The built-in identity matches the pid, hid and rdate seen in the first test's request
    // bodies.
    EXPECT_EQ(identity.pid, "000E");
    EXPECT_EQ(identity.hid, "k24p2");
    EXPECT_EQ(identity.rdate, "20260629");
    EXPECT_STREQ(kDefaultUpdateServiceBaseUrl, "");
}

}  // namespace
