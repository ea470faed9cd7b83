#include "LZString/LZString.h"
#include "LZStringEncoder.h"
#include "ServerFixture.h"
#include "qmnetwork/HttpRequest.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QUuid>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <curl/curl.h>
#include <sys/stat.h>

namespace {

struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    QByteArray headers;
    QByteArray body;
};

size_t Append(char* data, size_t size, size_t count, void* target)
{
    static_cast<QByteArray*>(target)->append(data, static_cast<int>(size * count));
    return size * count;
}

// One exchange on \a curl (a new handle when null, cleaned up after): raw requests the
// library would never send.
Reply Exchange(const ServerFixture& server, const QString& target, const QList<QByteArray>& headers = {},
               const QByteArray* body = nullptr, CURL* curl = nullptr)
{
    const bool own = !curl;
    if (own)
        curl = curl_easy_init();
    Reply reply;
    const QByteArray url = QStringLiteral("https://%1%2").arg(server.Host(), target).toUtf8();
    const QByteArray ca = QFile::encodeName(server.CaFile());
    curl_slist* list = nullptr;
    for (const QByteArray& header : headers)
        list = curl_slist_append(list, header.constData());
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.constData());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Append);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    if (body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->constData());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    reply.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    if (own)
        curl_easy_cleanup(curl);
    return reply;
}

QString NewGuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace

class TestServer : public QObject
{
    Q_OBJECT

private:
    static QJsonObject GetJson(const ServerFixture& server, const wchar_t* path, unsigned int* netError = nullptr)
    {
        CHttpRequest request(nullptr, true);
        std::wstring reply;
        std::wstring headers;
        const std::wstring host = server.Host().toStdWString();
        request.GetSync(host.c_str(), path, reply, headers, nullptr, 5000, false, nullptr, nullptr);
        if (netError)
            *netError = request.GetNetLastError();
        return QJsonDocument::fromJson(QString::fromStdWString(reply).toUtf8()).object();
    }

private slots:
    void initTestCase()
    {
        // The child of serverDiesWithAbortingTest: a test that aborts with its server running.
        if (qEnvironmentVariableIsSet("QM_ABORT_WITH_SERVER")) {
            static ServerFixture server;
            if (server.Start())
                std::printf("%lld\n", server.Pid());
            std::fflush(stdout);
            ::raise(SIGKILL); // no handler or destructor of the test runs

        }
    }

    void serverDiesWithAbortingTest()
    {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QM_ABORT_WITH_SERVER", "1");
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {"startsAndStopsCleanly"});
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        const QByteArray pid = child.readAllStandardOutput().trimmed().split('\n').last();
        QVERIFY2(pid.toLongLong() > 0, pid.constData());
        // Gone, or a zombie waiting for its new parent to reap it.
        auto alive = [&pid] {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(QString::fromLatin1(pid)));
            if (!stat.open(QIODevice::ReadOnly))
                return false;
            const QByteArray line = stat.readAll();
            return line.mid(line.lastIndexOf(')') + 2, 1) != "Z";
        };
        QTRY_VERIFY_WITH_TIMEOUT(!alive(), 5000);
    }

    void startsAndStopsCleanly()
    {
        QTemporaryDir state;
        QProcess server;
        server.start(ServerFixture::ServerBinary(), {"--state", state.path(), "--port", "0"});
        QVERIFY(server.waitForReadyRead(20000));
        const QJsonObject ready = QJsonDocument::fromJson(server.readLine()).object();
        QCOMPARE(ready.value("event").toString(), QStringLiteral("ready"));
        QVERIFY(ready.value("port").toInt() > 0);
        QCOMPARE(ready.value("ca").toString(), state.path() + "/ca.pem");
        for (const char* file : {"/ca.pem", "/server.pem", "/server-key.pem", "/state.db"})
            QVERIFY2(QFile::exists(state.path() + file), file);
        for (const char* file : {"/server-key.pem", "/state.db"}) {
            struct stat info {};
            QCOMPARE(::stat(QFile::encodeName(state.path() + file).constData(), &info), 0);
            QCOMPARE(info.st_mode & 0777, mode_t(0600));
        }
        // A second server on the same port refuses, and says why.
        QTemporaryDir otherState;
        QProcess second;
        second.start(ServerFixture::ServerBinary(),
                     {"--state", otherState.path(), "--port", QString::number(ready.value("port").toInt())});
        QVERIFY(second.waitForFinished(20000));
        QCOMPARE(second.exitCode(), 1);
        QVERIFY(second.readAllStandardError().contains("in use"));
        server.terminate();
        QVERIFY(server.waitForFinished(10000));
        QCOMPARE(server.exitStatus(), QProcess::NormalExit);
        QCOMPARE(server.exitCode(), 0);
    }

    void badArgumentsAreRefused_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("no state") << QStringList{"--port", "0"};
        QTest::newRow("bad port") << QStringList{"--state", "/tmp/x", "--port", "http"};
        QTest::newRow("unknown") << QStringList{"--state", "/tmp/x", "--verbose"};
        QTest::newRow("keep-alive 0") << QStringList{"--state", "/tmp/x", "--keep-alive", "0"};
        QTest::newRow("unknown seed") << QStringList{"--state", QDir::tempPath() + "/qm-seed-test", "--seed", "x"};
    }
    void badArgumentsAreRefused()
    {
        QFETCH(QStringList, arguments);
        QProcess server;
        server.start(ServerFixture::ServerBinary(), arguments);
        QVERIFY(server.waitForFinished(10000));
        QVERIFY(server.exitCode() != 0);
        QVERIFY(!server.readAllStandardError().isEmpty());
    }

    void adminOnlyWhenAsked()
    {
        QTemporaryDir state;
        QProcess plain;
        plain.start(ServerFixture::ServerBinary(), {"--state", state.path()});
        QVERIFY(plain.waitForReadyRead(20000));
        const QJsonObject ready = QJsonDocument::fromJson(plain.readLine()).object();
        qputenv("QM_CA_FILE", ready.value("ca").toString().toLocal8Bit());
        CHttpRequest request(nullptr, true);
        std::wstring reply;
        std::wstring headers;
        const std::wstring host = QStringLiteral("127.0.0.1:%1").arg(ready.value("port").toInt()).toStdWString();
        QVERIFY(request.GetSync(host.c_str(), L"/admin/stats", reply, headers, nullptr, 5000, false, nullptr, nullptr));
        QCOMPARE(request.GetNetLastError(), 404u);
        plain.terminate();
        QVERIFY(plain.waitForFinished(10000));
    }

    void faultsAndEnvelope()
    {
        ServerFixture server;
        QVERIFY(server.Start());
        server.Export();
        QJsonObject reply = GetJson(server, L"/qmtest/echo");
        QCOMPARE(reply.value("apiStatus").toInt(), 2);
        QCOMPARE(reply.value("result").toObject().value("status").toInt(), 2);

        // Compressed "result" decodes to the same object.
        server.Fault({{"path", "/qmtest/echo"}, {"compress", true}});
        reply = GetJson(server, L"/qmtest/echo");
        QVERIFY(reply.value("result").isString());
        const QJsonObject result =
            QJsonDocument::fromJson(LZString::decompressFromUTF16(reply.value("result").toString()).toUtf8()).object();
        QCOMPARE(result.value("status").toInt(), 2);
        QCOMPARE(result.value("data").toObject().value("path").toString(), QStringLiteral("/qmtest/echo"));

        // Statuses forced once, then the ordinary reply again.
        server.Fault({{"path", "/qmtest/echo"}, {"apiStatus", 6}, {"status", 13}, {"times", 1}});
        reply = GetJson(server, L"/qmtest/echo");
        QCOMPARE(reply.value("apiStatus").toInt(), 6);
        QCOMPARE(reply.value("result").toObject().value("status").toInt(), 13);
        QCOMPARE(GetJson(server, L"/qmtest/echo").value("apiStatus").toInt(), 2);

        server.Fault({{"path", "/qmtest/echo"}, {"malformed", true}});
        QVERIFY(GetJson(server, L"/qmtest/echo").isEmpty());
        unsigned int netError = 0;
        server.Fault({{"path", "/qmtest/echo"}, {"http", 499}});
        GetJson(server, L"/qmtest/echo", &netError);
        QCOMPARE(netError, 499u);
        QVERIFY(server.Connections() >= 1);
    }

    // What one request may send is bounded; the server answers the next one as before.
    void requestLimits_data()
    {
        QTest::addColumn<int>("headers");
        QTest::addColumn<int>("bodyMiB");
        QTest::addColumn<int>("status"); // 0: the connection is closed
        QTest::newRow("200 headers") << 200 << 0 << 431;
        QTest::newRow("20,000 headers") << 20000 << 0 << 0;
        QTest::newRow("9 MiB body") << 0 << 9 << 413;
        QTest::newRow("9 MiB to the token endpoint") << 0 << 9 << 413;
    }
    void requestLimits()
    {
        QFETCH(int, headers);
        QFETCH(int, bodyMiB);
        QFETCH(int, status);
        ServerFixture server;
        QVERIFY(server.Start());
        QList<QByteArray> many;
        for (int i = 0; i < headers; ++i)
            many << "X-Many-" + QByteArray::number(i) + ": " + QByteArray(24, 'v');
        const QByteArray body(bodyMiB * 1024 * 1024, 'b');
        const QString path = QTest::currentDataTag() == QByteArray("9 MiB to the token endpoint") ? "/MemberAPI/Token"
                                                                                                 : "/qmtest/echo";
        const Reply reply = Exchange(server, path, many, bodyMiB > 0 ? &body : nullptr);
        if (status == 0)
            QVERIFY(reply.code != CURLE_OK);
        else
            QCOMPARE(reply.status, long(status));
        QCOMPARE(Exchange(server, "/qmtest/echo").status, 200L);
    }

    // Kept-alive connections that idle hold no worker a new client needs.
    void idleConnectionsDoNotStarve()
    {
        ServerFixture server;
        QVERIFY(server.Start());
        std::vector<CURL*> idle;
        for (int i = 0; i < 40; ++i) {
            idle.push_back(curl_easy_init());
            QCOMPARE(Exchange(server, "/qmtest/ping", {}, nullptr, idle.back()).status, 200L);
        }
        QElapsedTimer timer;
        timer.start();
        const long status = Exchange(server, "/qmtest/ping").status;
        const qint64 elapsed = timer.elapsed();
        for (CURL* curl : idle)
            curl_easy_cleanup(curl);
        QCOMPARE(status, 200L);
        QVERIFY2(elapsed < 2000, qPrintable(QString::number(elapsed)));
    }

    // The admin request log never holds a password, a credential or a token in the clear.
    void requestLogHoldsNoSecret_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("secret");
        QTest::addColumn<QString>("shown"); // what the log shows in its place
        const QByteArray password = "S3cret:pässword";
        const QByteArray basic = "launcher:" + QByteArray("a@b.c").toBase64() + ":" + password.toBase64() + ":m:k1:k2";
        QTest::newRow("password grant") << "/MemberAPI/Token" << "Authorization: Basic " + basic.toBase64()
                                        << QByteArray("{\"grant_type\":\"password\"}") << password.toBase64()
                                        << "Basic launcher:YUBiLmM=:[redacted]:m:k1:k2";
        QTest::newRow("access token") << "/qmtest/echo" << QByteArray("Authorization: Token eyJ.secret-token.sig")
                                      << QByteArray() << QByteArray("secret-token") << "Token [redacted ";
        QTest::newRow("refresh token") << "/MemberAPI/Token" << QByteArray("refresh_token: refresh-secret")
                                       << QByteArray("{\"grant_type\":\"refresh_token\"}")
                                       << QByteArray("refresh-secret") << "[redacted ";
        QTest::newRow("sign-in form") << "/signin" << QByteArray("Content-Type: application/x-www-form-urlencoded")
                                      << "guid=" + NewGuid().toLatin1() + "&email=a%40b.c&password=S3cret%3Ap%C3%A4ss"
                                      << password.left(6) << "password=[redacted]";
        QTest::newRow("token in a JSON body") << "/qmtest/echo" << QByteArray("Content-Type: application/json")
                                              << QByteArray("{\"access_token\":\"body-secret\",\"n\":1}")
                                              << QByteArray("body-secret") << R"(access_token\":\"[redacted )";
    }
    void requestLogHoldsNoSecret()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, header);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, secret);
        QFETCH(QString, shown);
        ServerFixture server;
        QVERIFY(server.Start());
        Exchange(server, path, {header}, body.isEmpty() ? nullptr : &body);
        const QList<QJsonObject> logged = server.Requests(path);
        QCOMPARE(logged.size(), 1);
        const QByteArray text = QJsonDocument(logged.first()).toJson(QJsonDocument::Compact);
        QVERIFY2(!text.contains(secret), "a secret reached the request log");
        QVERIFY2(QString::fromUtf8(text).contains(shown), text.constData());
    }

    // The sign-in page: known links only, a few tries with the e-mail kept, never cached or framed.
    void signInPage_data()
    {
        QTest::addColumn<QString>("link");      // "polled", "unknown" or "malformed"
        QTest::addColumn<QStringList>("passwords"); // submitted in turn; empty: only shown
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("says");
        QTest::addColumn<int>("codeStatus"); // what the polling application then hears (-1: pending)
        QTest::newRow("shown") << "polled" << QStringList() << 200 << "<strong>Pro/8.1</strong> asks" << -1;
        QTest::newRow("unknown link") << "unknown" << QStringList() << 404 << "This sign-in link is not valid" << -1;
        QTest::newRow("malformed link") << "malformed" << QStringList() << 404 << "This sign-in link is not valid" << -1;
        QTest::newRow("submitted to an unknown link") << "unknown" << QStringList{"demo-password"} << 404
                                                      << "This sign-in link is not valid" << -1;
        QTest::newRow("one wrong password") << "polled" << QStringList{"nope"} << 401
                                            << "value=\"demo@quillmarsh.test\"><label" << -1;
        QTest::newRow("two wrong") << "polled" << QStringList{"nope", "nope"} << 401 << "3 tries are left" << -1;
        QTest::newRow("wrong, then right") << "polled" << QStringList{"nope", "demo-password"} << 200
                                           << "You are signed in" << 0;
        QTest::newRow("five wrong") << "polled" << QStringList{"nope", "nope", "nope", "nope", "nope"} << 401 << "Sign-in refused" << 3;
    }
    void signInPage()
    {
        QFETCH(QString, link);
        QFETCH(QStringList, passwords);
        QFETCH(int, status);
        QFETCH(QString, says);
        QFETCH(int, codeStatus);
        ServerFixture server;
        QVERIFY(server.Start({"--seed", "demo"}));
        const QString guid = link == "malformed" ? QStringLiteral("<x>") : NewGuid();
        const QString poll = "/MemberAPI/AuthorizationCode?GUID=" + guid;
        if (link == "polled")
            QCOMPARE(Exchange(server, poll, {"User-Agent: Pro/8.1"}).status, 200L);
        Reply reply = Exchange(server, "/signin?GUID=" + QUrl::toPercentEncoding(guid));
        for (int i = 0; i < passwords.size(); ++i) {
            const QByteArray form = "guid=" + QUrl::toPercentEncoding(guid) + "&email=demo%40quillmarsh.test&password="
                                    + QUrl::toPercentEncoding(passwords.at(i));
            reply = Exchange(server, "/signin", {"Content-Type: application/x-www-form-urlencoded"}, &form);
        }
        QCOMPARE(reply.status, long(status));
        QVERIFY2(QString::fromUtf8(reply.body).contains(says), reply.body.constData());
        const QByteArray headers = reply.headers.toLower();
        QVERIFY(headers.contains("cache-control: no-store"));
        QVERIFY(headers.contains("x-frame-options: deny"));
        QVERIFY(headers.contains("content-security-policy: default-src 'none'; style-src 'sha256-"));
        if (passwords.isEmpty() && status == 200)
            QVERIFY(reply.body.contains("type=\"email\" autocomplete=\"username\" required value=\"\" autofocus"));
        if (link == "polled") {
            const QJsonObject code = QJsonDocument::fromJson(Exchange(server, poll).body).object();
            const int heard = code.value("apiStatus").toInt() == 1
                                  ? -1
                                  : code.value("result").toObject().value("data").toObject().value("Status").toInt();
            QCOMPARE(heard, codeStatus);
        }
    }

    // Polled links are forgotten once well past their lifetime.
    void signInLinksExpire()
    {
        ServerFixture server;
        QVERIFY(server.Start({"--signin-ttl", "1"}));
        for (int i = 0; i < 20; ++i)
            Exchange(server, "/MemberAPI/AuthorizationCode?GUID=" + NewGuid());
        QCOMPARE(server.Admin("/admin/stats").value("signins").toInt(), 20);
        QTRY_COMPARE_WITH_TIMEOUT(server.Admin("/admin/stats").value("signins").toInt(), 0, 10000);
    }

    void encoderRoundTrips_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString();
        QTest::newRow("one") << "a";
        QTest::newRow("json") << "{\"status\":2,\"data\":[1,2,{\"Name\":\"Grüße\"}]}";
        QTest::newRow("above U+FFFF") << QString::fromUtf8("\xF0\x9F\x98\x80 and \xE4\xB8\xAD\xE6\x96\x87");
        QTest::newRow("repetitive") << QString("abcabcabd").repeated(500);
    }
    void encoderRoundTrips()
    {
        QFETCH(QString, text);
        QCOMPARE(LZString::decompressFromUTF16(LZStringEncoder::compressToUTF16(text)), text);
    }
};

QTEST_GUILESS_MAIN(TestServer)
#include "tst_server.moc"
