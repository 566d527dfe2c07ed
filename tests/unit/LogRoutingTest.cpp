#include "base/LogRouting.h"
#include "MessageCapture.h"
#include "base/BaseHooks.h"
#include "common/CodecPreset.h"
#include "common/Redact.h"
#include "common/StrevoLog.h"
#include "muxer/LiveUrl.h"

#include <QUrl>
#include <cstdio>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}
#include <wels/codec_app_def.h>

namespace {

void x264Log(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogRouting::x264Log(nullptr, level, format, args);
    va_end(args);
}

} // namespace

// Library lines reach their Qt categories whole and without newline: errors as errors, the
// rest (warnings included) as debug lines.
TEST(LogRouting, LibraryLinesReachTheirCategories)
{
    LogRouting::install();
    MessageCapture log;
    av_log(nullptr, AV_LOG_WARNING, "queue %s\n", "full");
    av_log(nullptr, AV_LOG_ERROR, "first half, ");
    av_log(nullptr, AV_LOG_ERROR, "second half\n");
    av_log(nullptr, AV_LOG_INFO, "opened\n");
    av_log(nullptr, AV_LOG_TRACE, "not logged at libav's level\n");
    LogRouting::openH264Trace(nullptr, WELS_LOG_WARNING, "[OpenH264] fixed setting\n");
    LogRouting::openH264Trace(nullptr, WELS_LOG_ERROR, "[OpenH264] failed\n");
    x264Log(1, "frame %d late\n", 4);
    x264Log(1, "VBV underflow (frame %d, %.0f bits)\n", 4, 1234.0);
    x264Log(2, "frame I:%d\n", 1);

    EXPECT_EQ(log.messages(), (QStringList{"debug: queue full", "critical: first half, second half",
                                           "debug: opened", "debug: [OpenH264] fixed setting",
                                           "critical: [OpenH264] failed", "debug: frame 4 late",
                                           "debug: frame I:1"}));
    EXPECT_EQ(log.categories(),
              (QStringList{"strevo.libav", "strevo.libav", "strevo.libav", "strevo.openh264",
                           "strevo.openh264", "strevo.x264", "strevo.x264"}));
}

// Every form of a secret is masked, in any case and wherever it stands, a key that is an
// ordinary word included; a short secret inside a longer word or number is left there.
TEST(Redact, MasksEveryFormOfASecretWhereverItStands)
{
    struct Case
    {
        const char *secret, *text, *expected; // secret null: none named
    };
    const Case cases[] = {
        {"my key%1",
         R"(open rtmp://h:1935/live/my%20key%251 failed; pubPasswd x my\20key\251, done)",
         "open rtmp://h:1935/live/*** failed; pubPasswd x ***, done"},
        {"my key%1", "srt://h:9000?streamid=my+key%251&mode=caller",
         "srt://h:9000?streamid=***&mode=caller"},
        {"a/b \xc3\xa9", "rtmp://h/live/a%2fb%20%c3%a9?x=1 rtmp://h/live/a%2Fb%20%C3%A9",
         "rtmp://h/live/***?x=1 rtmp://h/live/***"},
        {"a/b \xc3\xa9", "got a/b+%C3%a9 here", "got *** here"},
        {"ab!c+d", "rtmp://h/live/ab!c+d end rtmp://h/live/%61%62%21%63%2B%64",
         "rtmp://h/live/*** end rtmp://h/live/***"},
        {"%25", "rtmp://h/live/%25 and rtmp://h/live/%2525",
         "rtmp://h/live/*** and rtmp://h/live/***"},
        {"pa55 word", "rtmp://bob:pa55%20word@127.0.0.1:1935/live/x",
         "rtmp://***@127.0.0.1:1935/live/x"},
        {"pa55 word", "md5(bob:salt:pa55+word) =>", "md5(bob:salt:***) =>"},
        {nullptr, "rtmp://bob:x@h/live srt://h:1?mode=caller&passphrase=0123456789&pbkeylen=16",
         "rtmp://***@h/live srt://h:1?mode=caller&passphrase=***&pbkeylen=16"},
        {"test", "testing the test pattern 640x360", "testing the *** pattern 640x360"},
        {"zebrakey", "NetStream.Publish.BadName: No stream named ZebraKey (ZEBRAKEY, zebrakeys)",
         "NetStream.Publish.BadName: No stream named *** (***, ***s)"},
        {"live", "rtmp://h/live/live?k=live", "rtmp://h/***/***?k=***"},
        {"test", "new app: live tcUrl: rtmp://h:1935/live playpath: test",
         "new app: live tcUrl: rtmp://h:1935/live playpath: ***"},
        {"test", "path = /live/test, fname = test, key=test streamid=Test",
         "path = /live/***, fname = ***, key=*** streamid=***"},
        {"test", R"({"playpath": "test", "other": "test x"} 'test')",
         R"({"playpath": "***", "other": "*** x"} '***')"},
        {"cl\xc3\xa9", "cl\xc3\xa9 de sol rtmp://h/live/cl%C3%A9", "*** de sol rtmp://h/live/***"},
        {"12", "1280x720 at 12 fps, 120 frames", "1280x720 at *** fps, 120 frames"},
        {"s3cr3tKey", "xs3cr3tKeyy", "x***y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const QStringList secrets =
            c.secret ? QStringList{QString::fromUtf8(c.secret)} : QStringList{};
        const QString out = redactSecrets(QString::fromUtf8(c.text), secrets);
        EXPECT_EQ(out.toStdString(), c.expected);
        EXPECT_EQ(redactSecrets(out, secrets).toStdString(), c.expected);
    }
}

// Library log lines are masked with the registered secrets, the authenticated URL included.
TEST(LogRouting, RegisteredSecretsAreMaskedInEveryForm)
{
    LogRouting::install();
    CodecModel::Streaming s;
    s.enabled = true;
    s.url = QStringLiteral("rtmp://127.0.0.1/live");
    s.streamKey = QStringLiteral("my key%+\xc3\xa9");
    s.authEnabled = true;
    s.userName = QStringLiteral("bob");
    s.password = QStringLiteral("p@ss word");
    const QString url = LiveUrl::build(s);
    const QStringList secrets{s.streamKey, s.password};
    EXPECT_EQ(LiveUrl::masked(s), QStringLiteral("rtmp://***@127.0.0.1:1935/live/***"));

    MessageCapture log;
    LogRouting::addSecrets(secrets);
    av_log(nullptr, AV_LOG_ERROR, "Cannot open %s\n", qPrintable(url));
    av_log(nullptr, AV_LOG_ERROR, "fname = %s\n",
           QUrl::toPercentEncoding(s.streamKey).toLower().constData());
    av_log(nullptr, AV_LOG_ERROR, "Invalid playpath %s\n", s.streamKey.toUtf8().constData());
    EXPECT_EQ(LogRouting::secretsMasked("pass=p%40ss+word"), QByteArray("pass=***"));
    LogRouting::removeSecrets(secrets);
    av_log(nullptr, AV_LOG_ERROR, "test pattern\n");

    EXPECT_EQ(log.messages(),
              (QStringList{"critical: Cannot open rtmp://***@127.0.0.1:1935/live/***",
                           "critical: fname = ***", "critical: Invalid playpath ***",
                           "critical: test pattern"}));
}

// In a process of its own (the routing is installed once): a sink gets the library's lines that
// pass the level, with level and category, masked; the host's own lines go on to its Qt handler;
// the C hook gets the library's lines while no sink is set; a sink that throws loses its line.
TEST(LogRoutingDeathTest, HostSinkGetsLibraryLinesAndTheHostKeepsItsOwn)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static QStringList seen; // the child logs on one thread
    const auto child = [] {
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext& c, const QString& m) {
            seen << QStringLiteral("qt %1: %2").arg(QLatin1String(c.category), m);
        });
        strevo::setLogHandler(
            [](strevo::LogLevel level, const QString& category, const QString& m) {
                seen << QStringLiteral("sink %1 %2: %3").arg(int(level)).arg(category, m);
            });
        LogRouting::addSecrets({QStringLiteral("s3cret")});
        qCDebug(lcStrevo, "below the level");
        qCWarning(lcStrevo, "key s3cret");
        qWarning("host line");
        strevo::setLogLevel(strevo::LogLevel::Debug);
        x264Log(1, "frame %d late\n", 4);
        strevo::setLogHandler({});
        base_set_log_handler(
            [](int level, const char* format, va_list args, void*) {
                char text[256];
                std::vsnprintf(text, sizeof(text), format, args);
                seen << QStringLiteral("hook %1 %2").arg(level).arg(QLatin1String(text));
            },
            nullptr);
        qCCritical(lcStrevo, "to the hook");
        base_set_log_handler(nullptr, nullptr);
        qCInfo(lcStrevo, "s3cret back to Qt");
        strevo::setLogHandler([](strevo::LogLevel, const QString&, const QString&) { throw 1; });
        qCWarning(lcStrevo, "thrown away");
        const QStringList expected{"sink 1 strevo: key ***", "qt default: host line",
                                   "sink 3 strevo.x264: frame 4 late",
                                   "hook 100 strevo: to the hook", "qt strevo: *** back to Qt"};
        std::fprintf(stderr, "%s", qPrintable(seen.join(QLatin1Char('|'))));
        std::exit(seen == expected ? 0 : 1);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}
