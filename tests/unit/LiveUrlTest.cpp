#include "muxer/LiveUrl.h"
#include "common/CodecPreset.h"
#include "common/CodecTable.h"

#include <gtest/gtest.h>

namespace {

CodecModel::Streaming streaming(const QString& url)
{
    CodecModel::Streaming s;
    s.enabled = true;
    s.url = url;
    s.streamKey = QStringLiteral("k3y");
    return s;
}

} // namespace

TEST(LiveUrl, BuildsTheUrlEachSchemeOpens)
{
    CodecModel::Streaming rtmp = streaming(QStringLiteral("rtmp://example.com/live/"));
    EXPECT_EQ(LiveUrl::build(rtmp), QStringLiteral("rtmp://example.com/live/k3y"));

    // Credentials are added with the default port; rtmps keeps its scheme.
    rtmp.authEnabled = true;
    rtmp.userName = QStringLiteral("ann");
    rtmp.password = QStringLiteral("p@ss");
    EXPECT_EQ(LiveUrl::build(rtmp), QStringLiteral("rtmp://ann:p%40ss@example.com:1935/live/k3y"));
    rtmp.url = QStringLiteral("rtmps://example.com:8443/app");
    EXPECT_EQ(LiveUrl::build(rtmp), QStringLiteral("rtmps://ann:p%40ss@example.com:8443/app/k3y"));
    EXPECT_EQ(LiveUrl::masked(rtmp), QStringLiteral("rtmps://***@example.com:8443/app/***"));

    CodecModel::Streaming srt = streaming(QStringLiteral("srt://10.0.0.2"));
    srt.srtPort = 9000;
    srt.srtLatency = 0;
    srt.srtPassphrase = QStringLiteral("0123456789");
    srt.srtKeyLength = 16;
    srt.srtStreamId = QStringLiteral("cam1");
    EXPECT_EQ(LiveUrl::build(srt),
              QStringLiteral("srt://10.0.0.2:9000?mode=caller&transtype=live&latency=1000"
                             "&rcvlatency=1000&peerlatency=1000&passphrase=0123456789"
                             "&pbkeylen=16&streamid=cam1"));
    srt.srtMode = QStringLiteral("listener");
    srt.srtLatency = 120;
    EXPECT_FALSE(LiveUrl::build(srt).contains(QLatin1String("streamid")));
    EXPECT_TRUE(LiveUrl::build(srt).contains(QLatin1String("&latency=120000&")));
    EXPECT_FALSE(LiveUrl::masked(srt).contains(QLatin1String("0123456789")));

    for (const char* url : {"udp://239.0.0.1:1234?pkt_size=1316", "rtsp://h:8554/cam"})
        EXPECT_EQ(LiveUrl::build(streaming(QLatin1String(url))), QLatin1String(url));
}

TEST(LiveUrl, ContainerAndPublisherFollowTheScheme)
{
    EXPECT_STREQ(LiveUrl::containerFor(QStringLiteral("rtmps")), "flv");
    EXPECT_STREQ(LiveUrl::containerFor(QStringLiteral("udp")), "mpegts");
    EXPECT_STREQ(LiveUrl::containerFor(QStringLiteral("rtsp")), "rtsp");
    EXPECT_EQ(LiveUrl::containerFor(QStringLiteral("http")), nullptr);

    CodecPreset preset;
    preset.streaming() = streaming(QStringLiteral("RTMP://h/live")); // schemes in any case
    QString why;
    EXPECT_TRUE(LiveUrl::check(preset.streaming(), &why)) << qPrintable(why);
    // The own publisher takes every name whose stream is H.264 (HEVC(AMF) codes H.264 too).
    const QStringList h264{"X264",        "H264",      "H264(QuickSync)",
                           "H264(NVENC)", "H264(AMF)", "HEVC(AMF)"};
    int count = 0;
    const CodecTable::Entry* rows = CodecTable::entries(&count);
    for (int i = 0; i < count; ++i) {
        preset.videoCodec().codecName = QLatin1String(rows[i].name);
        EXPECT_EQ(LiveUrl::usesOwnRtmp(preset), h264.contains(rows[i].name)) << rows[i].name;
    }
    preset.videoCodec().codecName = QStringLiteral("X264");
    preset.streaming().rtmpMode = 1;
    EXPECT_FALSE(LiveUrl::usesOwnRtmp(preset));
}

struct BadUrl
{
    const char* url;
    const char* reason;
    int srtPort = 9000;
    const char* srtMode = "caller";
    int keyLength = 16;
};

using LiveUrlCheck = ::testing::TestWithParam<BadUrl>;

// The accepted schemes stream in the live output tests.
TEST_P(LiveUrlCheck, RefusesWithAReasonAndNoSecret)
{
    CodecModel::Streaming s = streaming(QLatin1String(GetParam().url));
    s.streamKey = QStringLiteral("s3cr3t");
    s.srtPort = GetParam().srtPort;
    s.srtMode = QLatin1String(GetParam().srtMode);
    s.srtKeyLength = GetParam().keyLength;
    s.srtPassphrase = QStringLiteral("s3cr3t-pass"); // 11 characters
    if (QLatin1String(GetParam().reason) == QLatin1String("passphrase has 6"))
        s.srtPassphrase = QStringLiteral("s3cr3t");
    QString why;
    EXPECT_FALSE(LiveUrl::check(s, &why));
    EXPECT_TRUE(why.contains(QLatin1String(GetParam().reason))) << qPrintable(why);
    EXPECT_FALSE(why.contains(QLatin1String("s3cr3t"))) << qPrintable(why);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LiveUrlCheck,
    ::testing::Values(BadUrl{"", "no URL"}, BadUrl{"  ", "no URL"},
                      BadUrl{"rtmp://ho st/live/s3cr3t", "malformed"},
                      BadUrl{"rtmp://host:99999/live/s3cr3t", "out of range"},
                      BadUrl{"rtmp://host:0/live", "out of range"},
                      BadUrl{"http://host/live/s3cr3t", "unknown scheme 'http'"},
                      BadUrl{"rtmp:///live", "no host"}, BadUrl{"tcp://127.0.0.1", "no port"},
                      BadUrl{"srt://127.0.0.1", "SRT port 70000", 70000},
                      BadUrl{"srt://localhost", "'localhost' is not an IP address", 9000,
                             "listener"},
                      BadUrl{"srt://127.0.0.1", "key length 20", 9000, "caller", 20},
                      BadUrl{"srt://127.0.0.1", "passphrase has 6"}));
