#include "muxer/LiveUrl.h"
#include "common/CodecPreset.h"
#include "common/CodecTable.h"
#include "encoder/RefEncoder.h"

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
    srt.srtKeyLength = 32;
    srt.srtStreamId = QStringLiteral("cam1");
    EXPECT_EQ(LiveUrl::build(srt),
              QStringLiteral("srt://10.0.0.2:9000?mode=caller&transtype=live&latency=1000"
                             "&rcvlatency=1000&peerlatency=1000&passphrase=0123456789"
                             "&pbkeylen=32&streamid=cam1"));
    srt.srtMode = QStringLiteral("listener");
    srt.srtLatency = 120;
    EXPECT_FALSE(LiveUrl::build(srt).contains(QLatin1String("streamid")));
    EXPECT_TRUE(LiveUrl::build(srt).contains(QLatin1String("&latency=120000&")));
    EXPECT_FALSE(LiveUrl::masked(srt).contains(QLatin1String("0123456789")));
    // What a person reads: the settings as written, none of libsrt's options.
    EXPECT_EQ(LiveUrl::shown(srt), QStringLiteral("srt://10.0.0.2:9000 (listener, latency 120 ms, "
                                                  "AES-256)"));
    srt.srtMode = QStringLiteral("caller");
    srt.srtKeyLength = 0;
    srt.url = QStringLiteral("srt://[::1]");
    EXPECT_EQ(LiveUrl::shown(srt), QStringLiteral("srt://[::1]:9000 (caller, latency 120 ms, "
                                                  "AES-128, stream id 'cam1')"));
    EXPECT_EQ(LiveUrl::shown(rtmp), LiveUrl::masked(rtmp));
}

// Without a stream key of its own, an RTMP URL's last path segment is the key; credentials in
// the URL are secrets too.
TEST(LiveUrl, SecretsTakeTheKeyFromTheUrlPath)
{
    CodecModel::Streaming s =
        streaming(QStringLiteral("rtmp://ann:p%40ss@example.com/live/Zebra%20Key?x=1"));
    s.streamKey.clear();
    EXPECT_EQ(LiveUrl::secrets(s), (QStringList{"ann", "p@ss", "Zebra%20Key", "Zebra Key"}));
    EXPECT_EQ(LiveUrl::masked(s), QStringLiteral("rtmp://***@example.com/live/***?x=1"));
    s.url = QStringLiteral("rtmps://example.com/live/");
    EXPECT_EQ(LiveUrl::secrets(s), QStringList());
    s.url = QStringLiteral("rtmp://example.com/app/zebrakey");
    s.streamKey = QStringLiteral("k3y");
    s.userName = QStringLiteral("ann");
    EXPECT_EQ(LiveUrl::secrets(s), (QStringList{"k3y", "ann"}));
}

TEST(LiveUrl, SchemesInAnyCaseAndTheOwnPublisherForH264)
{
    CodecPreset preset;
    preset.streaming() = streaming(QStringLiteral("RTMP://h/live")); // schemes in any case
    QString why;
    EXPECT_TRUE(LiveUrl::check(preset.streaming(), &why)) << qPrintable(why);
    // The own publisher takes every name whose stream is H.264.
    const QStringList h264{"X264", "H264", "H264(QuickSync)", "H264(NVENC)", "H264(AMF)"};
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

// Each refusal says why without showing a secret; SRT takes key lengths 16, 24 and 32 only.
TEST(LiveUrl, CheckRefusesWithAReasonAndNoSecret)
{
    struct Case
    {
        const char *url, *reason; // reason null: accepted
        int srtPort = 9000, keyLength = 16;
        const char* srtMode = "caller";
        const char* passphrase = "s3cr3t-pass";
    };
    for (const Case& c : {
             Case{"  ", "no URL"},
             Case{"rtmp://ho st/live/s3cr3t", "malformed"},
             Case{"rtmp://host:99999/live/s3cr3t", "out of range"},
             Case{"rtmp://host:0/live", "out of range"},
             Case{"http://host/live/s3cr3t", "unknown scheme 'http'"},
             Case{"rtmp:///live", "no host"},
             Case{"tcp://127.0.0.1", "no port"},
             Case{"srt://127.0.0.1", "streaming.srtPort: 70000", 70000},
             Case{"srt://localhost", "'localhost' is not an IP address", 9000, 16, "listener"},
             Case{"srt://127.0.0.1", "streaming.srtKeyLength: 20", 9000, 20},
             Case{"srt://127.0.0.1", nullptr, 9000, 24},
             Case{"srt://127.0.0.1", nullptr, 9000, 32},
             Case{"srt://127.0.0.1", "streaming.srtPassphrase: it has 6", 9000, 16, "caller",
                  "s3cr3t"},
         }) {
        SCOPED_TRACE(c.url);
        CodecModel::Streaming s = streaming(QLatin1String(c.url));
        s.streamKey = QStringLiteral("s3cr3t");
        s.srtPort = c.srtPort;
        s.srtMode = QLatin1String(c.srtMode);
        s.srtKeyLength = c.keyLength;
        s.srtPassphrase = QLatin1String(c.passphrase);
        QString why;
        EXPECT_EQ(LiveUrl::check(s, &why), !c.reason) << qPrintable(why);
        EXPECT_TRUE(why.contains(QLatin1String(c.reason ? c.reason : ""))) << qPrintable(why);
        EXPECT_FALSE(why.contains(QLatin1String("s3cr3t"))) << qPrintable(why);
    }
}

// Adapting to the link needs an encoder that changes its rate as it runs, and a minimum that
// the rate can reach; an adapting output shares its encoder with nobody.
TEST(LiveUrl, AdaptiveBitrateNeedsAnEncoderThatChangesItsRate)
{
    CodecPreset preset;
    preset.streaming() = streaming(QStringLiteral("rtmp://h/live"));
    preset.streaming().adaptiveBitrate = true;
    preset.videoCodec().bitrate = 1000;
    QString why;
    EXPECT_TRUE(LiveUrl::checkAdaptive(preset, &why)) << qPrintable(why);
    preset.streaming().minBitrate = 1500;
    EXPECT_FALSE(LiveUrl::checkAdaptive(preset, &why));
    EXPECT_EQ(why, QStringLiteral("streaming.minBitrate: 1500 kbit/s is above videoCodec.bitrate "
                                  "(1000 kbit/s)"));
    preset.streaming().minBitrate = 0;
    preset.videoCodec().codecName = QStringLiteral("MJPEG");
    EXPECT_FALSE(LiveUrl::checkAdaptive(preset, &why));
    EXPECT_TRUE(why.startsWith(QLatin1String("streaming.adaptiveBitrate: MJPEG cannot change")));

    CodecPreset other = preset;
    preset.videoCodec().codecName = other.videoCodec().codecName = QStringLiteral("X264");
    EXPECT_FALSE(RefEncoder::sameVideo(preset, other));
    preset.streaming().adaptiveBitrate = other.streaming().adaptiveBitrate = false;
    EXPECT_TRUE(RefEncoder::sameVideo(preset, other));
}
