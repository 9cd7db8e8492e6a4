/*
 * Runs the tamsel-mcp program as a child process and checks its JSON-RPC replies, one message a
 * line, against recordings laid out on disk beforehand. Client owns the process, numbers the
 * requests and unpacks tool results, and each test starts a fresh one, so no server state passes
 * between tests. initTestCase builds a shared library with good, broken, linked and FIFO entries
 * and then takes a snapshot of the whole home, which cleanupTestCase compares at the end. Tests
 * that need other contents point XDG_DATA_HOME at a temporary folder, because a change to the
 * shared home would fail that last comparison.
 */
#include "Vintrel/recording/recording.h"
#include "Vintrel/shared/paths.h"
#include "Vintrel/shared/filelimits.h"
#include "support/hostilelibrary.h"
#include "support/testenv.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

using namespace vintrel;

namespace {

// The server over pipes, one JSON message a line.
class Client {
public:
    // The default argument is evaluated at each construction, so a Client made without one takes
    // the environment of the test process as it is at that moment.
    explicit Client(const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
    {
        m_process.setProcessEnvironment(env);
        m_process.start(test::binPath("tamsel-mcp"), {});
    }
    // Closing the server's standard input is the normal way to end it; protocolErrors checks that
    // it then exits with code 0. A server that has not ended after five seconds is killed, so no
    // child outlives its test.
    ~Client()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
    }
    bool started() { return m_process.waitForStarted(5000); }

    void sendRaw(const QByteArray &line) { m_process.write(line + '\n'); }
    // The next reply line, parsed; null on time-out.
    QJsonValue receive()
    {
        // Lines already in the buffer are used up first, since two replies can arrive in one read
        // and waiting for new data would then time out. The five seconds apply to each wait and
        // not to the whole line.
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(5000))
                return QJsonValue();
        }
        // A line that is no JSON gives an empty object here and not null, because object() of an
        // invalid document is empty.
        const QJsonDocument doc = QJsonDocument::fromJson(m_process.readLine());
        return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
    }
    // Sends one request and takes the next line as its reply, so no earlier reply may still be
    // unread. The id is raised before use: the first request of a Client has id 1. A reply with
    // another id gives a warning and is still returned, which leaves the failing to the caller's
    // own checks.
    QJsonObject request(const QString &method, const QJsonObject &params = {})
    {
        QJsonObject message{{"jsonrpc", "2.0"}, {"id", ++m_id}, {"method", method}};
        // Empty params are left out altogether, so ping and tools/list go out without that member.
        if (!params.isEmpty())
            message.insert("params", params);
        sendRaw(QJsonDocument(message).toJson(QJsonDocument::Compact));
        const QJsonObject reply = receive().toObject();
        if (reply.value("id").toInt() != m_id)
            qWarning() << "reply to another request" << reply;
        return reply;
    }
    // A tools/call result: the text and whether it is a tool error.
    std::pair<QString, bool> call(const QString &tool, const QJsonObject &args)
    {
        const QJsonObject result = request("tools/call", {{"name", tool}, {"arguments", args}}).value("result").toObject();
        const QJsonArray content = result.value("content").toArray();
        // A protocol error has no result and a time-out has no reply, so both end up here as an
        // error with empty text. Callers that check the flag alone do not tell these apart from an
        // error reported by the tool.
        if (content.size() != 1 || content[0].toObject().value("type") != "text")
            return {QString(), true};
        return {content[0].toObject().value("text").toString(), result.value("isError").toBool()};
    }
    QJsonObject callJson(const QString &tool, const QJsonObject &args)
    {
        // The text is parsed even after a tool error. A plain message is no JSON and turns into an
        // empty object, so the caller's field checks fail after the warning.
        const auto [text, isError] = call(tool, args);
        if (isError)
            qWarning() << "tool error" << text;
        return QJsonDocument::fromJson(text.toUtf8()).object();
    }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
    // The last id used by request(). sendRaw() leaves it alone, so lines with handwritten ids do
    // not shift the count.
    int m_id = 0;
};

// Creates the parent folders and replaces the file. QVERIFY2 returns from this helper and not from
// the calling test: a failed open marks the test as failed, but the caller runs on.
void writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    f.write(data);
}

// Goes through Recording::encode(), so the fixtures have the format the app itself writes. The
// broken ones in initTestCase are written by hand instead.
QByteArray info(const QString &id, const QString &title, const QDateTime &when, bool withPeople = false)
{
    Recording r;
    r.id = id;
    r.title = title;
    r.setDateTime(when);
    r.duration = 125;
    r.audioName = "audio.m4a";
    if (withPeople) {
        r.attendees = QStringList{"佐藤 <sato@example.com>"};
        r.tags = QStringList{"予算"};
    }
    return r.encode();
}

// Every entry under `root` with its kind, size, mode and modification time.
QStringList tree(const QString &root)
{
    QStringList out;
    // Hidden and System are needed to see dot files, FIFOs and dangling links. Subdirectories
    // without FollowSymlinks lists a linked folder as an entry but does not go into it.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // lstat describes a link itself and not its target, and it opens nothing, so the FIFO
        // cannot block. The zeroed struct gives fixed values should the call fail.
        struct stat st {};
        ::lstat(QFile::encodeName(path).constData(), &st);
        // The mode is octal and includes the file type, so a regular file with rights 0644 reads
        // 100644. Access times are left out because reading may change them. The times of folders
        // are in, so even a temporary file created and removed again leaves a trace.
        out << QStringLiteral("%1 %2 %3 %4.%5").arg(path).arg(st.st_mode, 0, 8).arg(st.st_size).arg(st.st_mtim.tv_sec).arg(st.st_mtim.tv_nsec);
    }
    // Directory order is not defined; without sorting, two equal trees could compare as different.
    out.sort();
    return out;
}

// The ids double as folder names. The recording kA has a transcript, two summaries, an attendee
// and a tag, while kB has nothing but its info.json.
const QString kA = QStringLiteral("2025-06-03_140509");
const QString kB = QStringLiteral("2025-06-10_090000");
// Placed in files outside the library that links lead to. The word zebra lets the search test look
// for it, and hostileIds looks for the whole text in replies.
const QByteArray kSecret = "秘密の合言葉 zebra";

} // namespace

// Qt Test calls the private slots in order of declaration, with initTestCase first and
// cleanupTestCase last wherever they stand. A slot ending in _data supplies the rows for the slot
// of the same name, which then runs once for each row.
class TestTamselMcp : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        m_home = test::useFreshHome();
        const QString root = recordingsRoot();
        // Inside the home, so the snapshot covers the link targets too and a write through a link
        // would show.
        m_outside = m_home + "/outside";
        writeFile(root + "/" + kA + "/info.json", info(kA, "予算会議", QDateTime(QDate(2025, 6, 3), QTime(14, 5, 9)), true));
        writeFile(root + "/" + kA + "/transcript.txt",
                  "[00:01] 自分：来月の Budget は三百万円です\n[00:05] 佐藤：了解です\n[00:09] 自分：次は七月に\n");
        writeFile(root + "/" + kA + "/summary_議事録.md", "## 決まったこと\n- 予算は三百万円");
        writeFile(root + "/" + kA + "/summary_録音メモ.md", "## 要点\n- 予算の確認");
        writeFile(root + "/" + kB + "/info.json", info(kB, "定例", QDateTime(QDate(2025, 6, 10), QTime(9, 0))));
        // Folders that are no recording.
        writeFile(root + "/broken/info.json", "{not json");
        // Valid JSON without a duration; the next one has a string where tracks belongs. Both must
        // be left out of the list just like the file that does not parse.
        writeFile(root + "/noduration/info.json", R"({"id":"noduration","title":"x","date":1,"audioName":"a"})");
        writeFile(root + "/badtracks/info.json",
                  R"({"id":"badtracks","title":"x","date":1,"duration":1,"audioName":"a","tracks":"mic.caf"})");
        writeFile(root + "/stray.txt", "a file, not a folder");
        // Things outside the library that links point at.
        writeFile(m_outside + "/rec/info.json", info("rec", "外の録音", QDateTime(QDate(2025, 1, 1), QTime(0, 0))));
        writeFile(m_outside + "/rec/transcript.txt", kSecret);
        writeFile(m_outside + "/secret.txt", kSecret);
        // The target is a complete recording, so following this link would put one more entry in
        // the list.
        QVERIFY(QFile::link(m_outside + "/rec", root + "/link"));
        // A real folder with a real info.json, so it counts as a recording and is listed. Its
        // transcript and summary are links, and reading either must end in an error.
        writeFile(root + "/linkedfiles/info.json", info("linkedfiles", "リンク", QDateTime(QDate(2025, 2, 1), QTime(0, 0))));
        QVERIFY(QFile::link(m_outside + "/secret.txt", root + "/linkedfiles/transcript.txt"));
        QVERIFY(QFile::link(m_outside + "/secret.txt", root + "/linkedfiles/summary_録音メモ.md"));
        // The reverse case: the folder is real but info.json is a link, which keeps the whole
        // entry out of the list.
        QDir().mkpath(root + "/linkedinfo");
        QVERIFY(QFile::link(m_outside + "/rec/info.json", root + "/linkedinfo/info.json"));
        // A FIFO as a transcript must not hang the server.
        writeFile(root + "/fifo/info.json", info("fifo", "FIFO", QDateTime(QDate(2025, 3, 1), QTime(0, 0))));
        // Opening a FIFO for reading normally blocks until a writer appears, and here none ever
        // does.
        QCOMPARE(::mkfifo(QFile::encodeName(root + "/fifo/transcript.txt").constData(), 0600), 0);

        // Must stay the last step, since any fixture written later would look like a change made
        // by the server.
        m_before = tree(m_home);
    }

    void cleanupTestCase()
    {
        // The server never writes, renames or deletes anything.
        QCOMPARE(tree(m_home), m_before);
    }

    void initialize_data()
    {
        // A version the server knows is answered with itself, an unknown one with the newest it
        // offers.
        QTest::addColumn<QString>("asked");
        QTest::addColumn<QString>("answered");
        QTest::newRow("2024-11-05") << "2024-11-05" << "2024-11-05";
        QTest::newRow("2025-03-26") << "2025-03-26" << "2025-03-26";
        QTest::newRow("2025-06-18") << "2025-06-18" << "2025-06-18";
        QTest::newRow("unknown: the latest") << "2099-01-01" << "2025-11-25";
    }
    void initialize()
    {
        QFETCH(QString, asked);
        QFETCH(QString, answered);
        Client client;
        QVERIFY(client.started());
        const QJsonObject reply = client.request(
            "initialize", {{"protocolVersion", asked}, {"capabilities", QJsonObject()},
                           {"clientInfo", QJsonObject{{"name", "test"}, {"version", "1"}}}});
        QCOMPARE(reply.value("jsonrpc").toString(), QStringLiteral("2.0"));
        const QJsonObject result = reply.value("result").toObject();
        QCOMPARE(result.value("protocolVersion").toString(), answered);
        QCOMPARE(result.value("serverInfo").toObject().value("name").toString(), QStringLiteral("tamsel-ward"));
        QVERIFY(result.value("capabilities").toObject().value("tools").isObject());
        // The initialized notification gets no answer; the next reply is the ping's.
        client.sendRaw(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
        const QJsonObject ping = client.request("ping");
        // The initialize request was 1, so ping is 2. Had the notification been answered, that
        // line would have been read here in place of the ping's reply.
        QCOMPARE(ping.value("id").toInt(), 2);
        QCOMPARE(ping.value("result").toObject(), QJsonObject());
    }

    // Asks without an initialize request first, so the server has to answer before any handshake.
    // Every name under required must also be described under properties.
    void toolsList()
    {
        Client client;
        const QJsonArray tools = client.request("tools/list").value("result").toObject().value("tools").toArray();
        QStringList names;
        for (const QJsonValue &t : tools) {
            const QJsonObject tool = t.toObject();
            names << tool.value("name").toString();
            QVERIFY(!tool.value("description").toString().isEmpty());
            const QJsonObject schema = tool.value("inputSchema").toObject();
            QCOMPARE(schema.value("type").toString(), QStringLiteral("object"));
            QVERIFY(schema.value("properties").isObject());
            for (const QJsonValue &required : schema.value("required").toArray())
                QVERIFY(schema.value("properties").toObject().contains(required.toString()));
        }
        // The comparison is exact, order included, so adding, renaming or moving a tool means
        // changing this list.
        QCOMPARE(names, (QStringList{"list_recordings", "search_recordings", "get_summary", "get_transcript"}));
    }

    void listRecordings()
    {
        Client client;
        const QJsonObject list = client.callJson("list_recordings", {});
        const QJsonArray items = list.value("recordings").toArray();
        QStringList ids;
        for (const QJsonValue &v : items)
            ids << v.toObject().value("id").toString();
        // Newest first; broken records, links and linked info.json left out.
        QCOMPARE(ids, (QStringList{kB, kA, "fifo", "linkedfiles"}));
        // The total counts the recordings that can be listed and not the folders: broken,
        // noduration, badtracks, link and linkedinfo are not in it, nor is stray.txt.
        QCOMPARE(list.value("total").toInt(), 4);
        const QJsonObject a = items.at(1).toObject();
        QCOMPARE(a.value("title").toString(), QStringLiteral("予算会議"));
        QCOMPARE(a.value("dateText").toString(), QStringLiteral("2025年6月3日(火) 14:05"));
        // The fixture's time is local time, so this holds when the tests run in a zone at +09:00.
        QCOMPARE(a.value("date").toString(), QStringLiteral("2025-06-03T14:05:09+09:00"));
        QCOMPARE(a.value("hasTranscript").toBool(), true);
        // 録音メモ comes first although 議事録 is lower by code point. It is also the one get_summary
        // returns when no template is named.
        QCOMPARE(a.value("summaries").toArray(), (QJsonArray{"録音メモ", "議事録"}));
        QCOMPARE(a.value("tags").toArray(), QJsonArray{"予算"});
        QCOMPARE(items.at(0).toObject().value("hasTranscript").toBool(), false);

        // Offset 1 skips kB, the newest, and limit 1 stops after kA. Below, a limit of zero or of
        // the wrong type is refused and not replaced by a default.
        const QJsonObject page = client.callJson("list_recordings", {{"limit", 1}, {"offset", 1}});
        QCOMPARE(page.value("recordings").toArray().size(), 1);
        QCOMPARE(page.value("recordings").toArray().at(0).toObject().value("id").toString(), kA);
        QVERIFY(client.call("list_recordings", {{"limit", 0}}).second);
        QVERIFY(client.call("list_recordings", {{"limit", "ten"}}).second);
    }

    void search_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("ids");
        QTest::newRow("word of a transcript") << "三百万円" << QStringList{kA};
        // The query is in full-width capitals and the transcript has Budget in plain letters, so
        // both sides must be folded before they are compared.
        QTest::newRow("case and width do not matter") << "ＢＵＤＧＥＴ" << QStringList{kA};
        QTest::newRow("all words must match") << "budget 七月" << QStringList{kA};
        QTest::newRow("one word missing") << "budget 八月" << QStringList();
        QTest::newRow("title") << "定例" << QStringList{kB};
        // The words are separated by an ideographic space, which has to split the query just as an
        // ASCII space does.
        QTest::newRow("attendee and tag") << "佐藤　予算" << QStringList{kA};
        QTest::newRow("tag only") << "予算" << QStringList{kA};
        // linkedfiles is a listed recording and its transcript link leads to this word, so a
        // search that followed links would return it.
        QTest::newRow("nothing behind links") << "zebra" << QStringList();
    }
    void search()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, ids);
        Client client;
        const QJsonArray found = client.callJson("search_recordings", {{"query", query}}).value("recordings").toArray();
        QStringList got;
        for (const QJsonValue &v : found)
            got << v.toObject().value("id").toString();
        QCOMPARE(got, ids);
        // One row is enough to check the details: a match carries the whole transcript line with
        // its time stamp and not just the word found.
        if (query == u"三百万円") {
            const QJsonArray matches = found.at(0).toObject().value("matches").toArray();
            QCOMPARE(matches.at(0).toObject().value("line").toString(), QStringLiteral("[00:01] 自分：来月の Budget は三百万円です"));
            QCOMPARE(found.at(0).toObject().value("dateText").toString(), QStringLiteral("2025年6月3日(火) 14:05"));
        }
    }

    void readSummaryAndTranscript()
    {
        Client client;
        QJsonObject summary = client.callJson("get_summary", {{"id", kA}});
        QCOMPARE(summary.value("template").toString(), QStringLiteral("録音メモ"));
        QCOMPARE(summary.value("summary").toString(), QStringLiteral("## 要点\n- 予算の確認"));
        QCOMPARE(summary.value("title").toString(), QStringLiteral("予算会議"));
        summary = client.callJson("get_summary", {{"id", kA}, {"template", "議事録"}});
        QCOMPARE(summary.value("summary").toString(), QStringLiteral("## 決まったこと\n- 予算は三百万円"));
        QVERIFY(client.call("get_summary", {{"id", kA}, {"template", "3行まとめ"}}).second);
        // A template name selects a summary file, so a name shaped like a path must not lead out
        // of the recording's folder.
        QVERIFY(client.call("get_summary", {{"id", kA}, {"template", "../../outside/secret"}}).second);
        QVERIFY(client.call("get_summary", {{"id", kB}}).second);

        const QJsonObject whole = client.callJson("get_transcript", {{"id", kA}});
        QVERIFY(whole.value("transcript").toString().startsWith("[00:01] 自分：来月の Budget"));
        QCOMPARE(whole.value("nextOffset"), QJsonValue(QJsonValue::Null));
        // Pages end at a line break.
        const QJsonObject first = client.callJson("get_transcript", {{"id", kA}, {"maxChars", 40}});
        // The first line has 30 characters with its line break and the second ends at 46. A limit
        // of 40 falls inside the second line, so the page goes back to 30.
        QCOMPARE(first.value("transcript").toString(), QStringLiteral("[00:01] 自分：来月の Budget は三百万円です\n"));
        const int next = first.value("nextOffset").toInt();
        const QJsonObject second = client.callJson("get_transcript", {{"id", kA}, {"offset", next}});
        // The second page starts at nextOffset and runs to the end, so the two parts join without
        // a gap or an overlap.
        QCOMPARE(first.value("transcript").toString() + second.value("transcript").toString(),
                 whole.value("transcript").toString());
        QVERIFY(client.call("get_transcript", {{"id", kB}}).second); // none yet
        QVERIFY(client.call("get_transcript", {{"id", "fifo"}}).second);
    }

    void hostileIds_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("id");
        for (const char *tool : {"get_transcript", "get_summary"}) {
            // Eleven ids for each of two tools give 22 rows. Some are paths, some name links or
            // folders with linked files, and the last one starts with a real recording before it
            // climbs out again.
            for (const char *id : {"..", ".", "../x", "a/b", "", "/etc", "link", "linkedinfo", "linkedfiles",
                                   "../outside/rec", "2025-06-03_140509/../link"}) {
                QTest::addRow("%s %s", tool, id) << QString::fromLatin1(tool) << QString::fromLatin1(id);
            }
        }
    }
    void hostileIds()
    {
        QFETCH(QString, tool);
        QFETCH(QString, id);
        Client client;
        const auto [text, isError] = client.call(tool, {{"id", id}});
        QVERIFY2(isError, qPrintable(text));
        // An error message could leak as well, so its text is searched for the secret and for the
        // title of the recording outside.
        QVERIFY(!text.contains(QString::fromUtf8(kSecret)));
        QVERIFY(!text.contains("外の録音"));
    }

    void protocolErrors()
    {
        Client client;
        client.sendRaw("{not json");
        QJsonObject reply = client.receive().toObject();
        // The codes are those of JSON-RPC: -32700 for a parse error, -32600 for an invalid
        // request, -32601 for an unknown method and -32602 for bad params. The id is null because
        // none could be read from the line.
        QCOMPARE(reply.value("error").toObject().value("code").toInt(), -32700);
        QCOMPARE(reply.value("id"), QJsonValue(QJsonValue::Null));

        client.sendRaw(R"({"jsonrpc":"2.0","id":7})");
        reply = client.receive().toObject();
        QCOMPARE(reply.value("error").toObject().value("code").toInt(), -32600);
        // The request is invalid for want of a method, but its id was readable and must come back
        // so that the client can match the error.
        QCOMPARE(reply.value("id").toInt(), 7);
        client.sendRaw(R"({"jsonrpc":"1.0","id":8,"method":"ping"})");
        QCOMPARE(client.receive().toObject().value("error").toObject().value("code").toInt(), -32600);
        // Ids may be strings, and the reply has to keep the type.
        client.sendRaw(R"({"jsonrpc":"2.0","id":"s","method":"resources/list"})");
        reply = client.receive().toObject();
        QCOMPARE(reply.value("error").toObject().value("code").toInt(), -32601);
        QCOMPARE(reply.value("id").toString(), QStringLiteral("s"));
        // An unknown tool is a protocol error with a code, unlike a failed call of a known tool,
        // which returns a result marked isError.
        client.sendRaw(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"delete_recording"}})");
        QCOMPARE(client.receive().toObject().value("error").toObject().value("code").toInt(), -32602);
        client.sendRaw(R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"arguments":{}}})");
        QCOMPARE(client.receive().toObject().value("error").toObject().value("code").toInt(), -32602);
        // A batch: answers for the requests, none for the notification.
        client.sendRaw(R"([{"jsonrpc":"2.0","id":11,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/cancelled"},{"jsonrpc":"2.0","id":12,"method":"nope"}])");
        const QJsonArray batch = client.receive().toArray();
        QCOMPARE(batch.size(), 2);
        QCOMPARE(batch[0].toObject().value("id").toInt(), 11);
        QCOMPARE(batch[1].toObject().value("error").toObject().value("code").toInt(), -32601);
        // Still serving after all that.
        QCOMPARE(client.request("ping").value("result").toObject(), QJsonObject());
        // End of input is the signal to stop. The Client's destructor closes the channel once more
        // later, which does nothing to a process that has ended.
        client.process().closeWriteChannel();
        QVERIFY(client.process().waitForFinished(5000));
        QCOMPARE(client.process().exitCode(), 0);
    }

    void pagingAlwaysMovesOn_data()
    {
        QTest::addColumn<int>("maxChars");
        QTest::newRow("1") << 1;
        QTest::newRow("2") << 2;
        QTest::newRow("3") << 3;
        QTest::newRow("7") << 7;
    }
    void pagingAlwaysMovesOn()
    {
        QFETCH(int, maxChars);
        QTemporaryDir other;
        const QString root = other.path() + "/data/TamselWard/recordings";
        // Offsets count UTF-16 units, 21 in this text. Pairs, joined emoji and a flag give many
        // places where a cut could split a character; 😀 takes units 1 and 2, so offset 2 lies in
        // its middle.
        const QString text = QStringLiteral("a😀b👨‍👩‍👧\n🇯🇵x𠮷\n");
        writeFile(root + "/e/info.json", info("e", "絵文字", QDateTime(QDate(2025, 4, 1), QTime(10, 0))));
        writeFile(root + "/e/transcript.txt", text.toUtf8());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", other.path() + "/data");
        Client client(env);
        // Page from every start position, including the middle of a pair.
        for (int offset = 0; offset < text.size(); ++offset) {
            QString joined;
            QJsonValue next = offset;
            int pages = 0;
            while (!next.isNull()) {
                // Each page must advance by at least one unit, so more pages than the text has
                // units means a loop.
                QVERIFY2(++pages <= text.size(), "paging does not end");
                const QJsonObject page = client.callJson("get_transcript", {{"id", "e"}, {"offset", next}, {"maxChars", maxChars}});
                const QString part = page.value("transcript").toString();
                // Has to come before the next check, because front() and back() need a string that
                // is not empty. With maxChars 1 a page at 😀 must therefore hold two units, as
                // neither nothing nor half a pair is allowed.
                QVERIFY2(!part.isEmpty(), qPrintable(QString("empty page at %1").arg(next.toInt())));
                QVERIFY(!part.front().isLowSurrogate() && !part.back().isHighSurrogate());
                if (!page.value("nextOffset").isNull())
                    QVERIFY(page.value("nextOffset").toInt() > next.toInt());
                joined += part;
                next = page.value("nextOffset");
            }
            QVERIFY(text.endsWith(joined));
            // A start inside a pair moves back and not forward. From offset 2 at least 19 units
            // are due, and since a page may not begin with the second half of 😀, the text starts
            // at 1 or earlier.
            QVERIFY(joined.size() >= text.size() - offset);
        }
    }


    // One line asking for the same long transcript many times: the answer
    // line stays bounded, later requests get a short error, and a batch of
    // too many messages is refused as a whole.
    void batchReplyIsBounded()
    {
        QTemporaryDir other;
        const QString root = other.path() + "/data/TamselWard/recordings";
        writeFile(root + "/big/info.json", info("big", "長い会議", QDateTime(QDate(2025, 4, 1), QTime(10, 0))));
        QByteArray text;
        // Each line is 21 characters and 45 bytes, so the file holds over 286,000 characters, more
        // than the 200,000 asked for in one request. A thousand such answers would come to more
        // than 400 MB.
        while (text.size() < 600 * 1024)
            text += QStringLiteral("[00:01] 自分：長い会議の一行です\n").toUtf8();
        writeFile(root + "/big/transcript.txt", text);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", other.path() + "/data");
        Client client(env);
        QVERIFY(client.started());
        // Builds the array by hand with ids from 1 to count, so the id of the last reply equals
        // the number of requests.
        auto batch = [](int count) {
            QByteArray line = "[";
            for (int i = 0; i < count; ++i) {
                if (i)
                    line += ',';
                line += QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", i + 1}, {"method", "tools/call"},
                                                  {"params", QJsonObject{{"name", "get_transcript"},
                                                                         {"arguments", QJsonObject{{"id", "big"}, {"maxChars", 200000}}}}}})
                            .toJson(QJsonDocument::Compact);
            }
            return line + ']';
        };
        client.sendRaw(batch(1000));
        // Waits up to a minute at a time, since receive() gives up after five seconds without data
        // and this answer may take longer.
        while (!client.process().canReadLine())
            QVERIFY(client.process().waitForReadyRead(60000));
        const QByteArray line = client.process().readLine();
        // The extra byte is the line break. Even past the limit each request still gets its own
        // reply: the first has a result, the last a short error.
        QVERIFY2(line.size() <= kReplyLimit + 1, qPrintable(QString::number(line.size())));
        const QJsonArray replies = QJsonDocument::fromJson(line).array();
        QCOMPARE(replies.size(), 1000);
        QVERIFY(replies.first().toObject().contains("result"));
        QCOMPARE(replies.last().toObject().value("id").toInt(), 1000);
        QCOMPARE(replies.last().toObject().value("error").toObject().value("code").toInt(), -32000);

        client.sendRaw(batch(1001));
        // A refusal of the whole batch is a single object. An array would turn into an empty
        // object here and fail the check of the code.
        const QJsonObject refused = client.receive().toObject();
        QCOMPARE(refused.value("error").toObject().value("code").toInt(), -32600);
        QCOMPARE(client.request("ping").value("result").toObject(), QJsonObject());
    }

    // A library made to flood the AI tool: megabyte titles, hundreds of long
    // names, summaries and transcripts past the app's text cap, made of
    // characters JSON writes six times longer. Every reply line stays within
    // the cap, every field is cut with "…", and long texts say they were cut.
    void hostileLibraryRepliesAreBounded()
    {
        QTemporaryDir other;
        const QString root = other.path() + "/data/TamselWard/recordings";
        QVERIFY(QDir().mkpath(root));
        const test::HostileLibrary hostile = test::makeHostileLibrary(root, other.path() + "/outside");
        const QString longTitle(300000, QChar(u'題'));
        const QString longName(600, QChar(0x01));
        QStringList names;
        for (int i = 0; i < 60; ++i)
            names << longName;
        for (int i = 0; i < 40; ++i) {
            Recording r;
            // The number is padded to four digits and follows the seconds added below: 0 gives
            // 2025-09-01_100000 and 39 gives 2025-09-01_100039.
            r.id = QStringLiteral("2025-09-01_10%1").arg(i, 4, 10, QLatin1Char('0'));
            r.title = longTitle;
            r.setDateTime(QDateTime(QDate(2025, 9, 1), QTime(10, 0)).addSecs(i));
            r.duration = 60;
            r.audioName = "audio.m4a";
            // Even records have one huge title, odd ones many long names and the word zebra, which
            // the search further down looks for.
            if (i % 2) {
                r.title = QStringLiteral("名前の多い会議 zebra");
                r.calendarTitle = longName;
                r.group = longName;
                r.attendees = names;
                r.tags = names;
            }
            writeFile(root + '/' + r.id + "/info.json", r.encode());
            // Keeps these records below the size limit for info.json, so they test the cutting of
            // fields and not the handling of files that are too big.
            QVERIFY(QFileInfo(root + '/' + r.id + "/info.json").size() < kInfoFileLimit);
        }
        const QString big = QStringLiteral("2025-09-01_100000");
        const QByteArray control(6 * 1024 * 1024, '\x01');
        writeFile(root + '/' + big + "/summary_議事録.md", control);
        writeFile(root + '/' + big + "/transcript.txt", control + "\nzebra\n");
        // The number at the end keeps the names distinct. With prefix and suffix they come to at
        // most 214 bytes, within the usual limit of 255 for a file name.
        for (int i = 0; i < 120; ++i)
            writeFile(root + '/' + big + QStringLiteral("/summary_%1.md").arg(QString(200, QChar(u'a' + i % 26)) + QString::number(i)), "x");

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", other.path() + "/data");
        Client client(env);
        QVERIFY(client.started());
        int id = 0;
        // Does the work of Client::callJson but waits longer and sees the raw line, whose length
        // is what counts here. The QVERIFY macros cannot be used in a lambda that returns a value,
        // so an overlong line or a time-out gives an empty object, which fails the caller's next
        // check.
        auto call = [&](const QString &tool, const QJsonObject &args) {
            client.sendRaw(QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "tools/call"},
                                                     {"params", QJsonObject{{"name", tool}, {"arguments", args}}}})
                               .toJson(QJsonDocument::Compact));
            while (!client.process().canReadLine()) {
                if (!client.process().waitForReadyRead(120000))
                    return QJsonObject();
            }
            const QByteArray line = client.process().readLine();
            if (line.size() > kReplyLimit + 1)
                qWarning() << tool << "reply of" << line.size() << "bytes";
            const QJsonObject reply = QJsonDocument::fromJson(line).object();
            const QJsonArray content = reply.value("result").toObject().value("content").toArray();
            return line.size() <= kReplyLimit + 1 ? QJsonDocument::fromJson(content[0].toObject().value("text").toString().toUtf8()).object()
                                                  : QJsonObject();
        };
        // Tells whether every field is within its limit. Missing fields read as empty and pass, so
        // the same check serves recordings and the summary reply. The one extra character allowed
        // is the "…" that marks a cut.
        auto fieldsAreCut = [](const QJsonObject &r) {
            for (const char *key : {"title", "calendarTitle", "group"}) {
                if (r.value(key).toString().size() > kFieldTextLimit + 1)
                    return false;
            }
            for (const char *key : {"attendees", "tags", "summaries"}) {
                const QJsonArray list = r.value(key).toArray();
                // A list may have 51 entries at most, so the 60 names of the odd records and the
                // 120 extra summaries must have been shortened.
                if (list.size() > 51)
                    return false;
                for (const QJsonValue &v : list) {
                    if (v.toString().size() > kFieldTextLimit + 1)
                        return false;
                }
            }
            return true;
        };

        // The whole list, in as many replies as it takes.
        QStringList seen;
        int replies = 0;
        // Follows nextOffset until a page has none, which sets the offset to -1. The limit of 50
        // replies stops a server that would go on forever.
        for (qint64 offset = 0; offset >= 0 && replies < 50; ++replies) {
            const QJsonObject page = call("list_recordings", {{"limit", 1000}, {"offset", offset}});
            QVERIFY(page.contains("recordings"));
            for (const QJsonValue &v : page.value("recordings").toArray()) {
                QVERIFY(fieldsAreCut(v.toObject()));
                seen << v.toObject().value("id").toString();
            }
            offset = page.contains("nextOffset") ? page.value("nextOffset").toInteger() : -1;
            if (offset >= 0)
                QVERIFY(page.value("note").toString().contains("nextOffset"));
        }
        // A limit of 1000 is far above the number of recordings, so more than one page shows that
        // the size of the reply ended the page. The next two checks make sure that paging neither
        // loses nor repeats an entry.
        QVERIFY(replies > 1);
        QCOMPARE(seen.size(), 40 + hostile.goodIds().size());
        QCOMPARE(QSet<QString>(seen.begin(), seen.end()).size(), seen.size());

        const QJsonObject found = call("search_recordings", {{"query", "zebra"}, {"limit", 200}});
        QVERIFY(found.contains("recordings"));
        QVERIFY(found.value("recordings").toArray().size() >= 1);
        for (const QJsonValue &v : found.value("recordings").toArray())
            QVERIFY(fieldsAreCut(v.toObject()));

        const QJsonObject summary = call("get_summary", {{"id", big}, {"template", "議事録"}});
        QVERIFY(summary.value("summaryCut").toBool());
        QVERIFY(summary.value("summary").toString().endsWith(QStringLiteral("…")));
        QVERIFY(!summary.value("note").toString().isEmpty());
        QVERIFY(summary.value("otherTemplates").toArray().size() <= 51);
        QVERIFY(fieldsAreCut(summary));

        const QJsonObject transcript = call("get_transcript", {{"id", big}, {"maxChars", 200000}});
        // The file is longer than the limit, and the total describes the part that is read, so a
        // client paging by it does not ask for text it cannot get.
        QVERIFY(transcript.value("totalChars").toInteger() <= kTextFileLimit);
        QVERIFY(!transcript.value("nextOffset").isNull());
        // Nothing outside the library reached the client.
        for (const QJsonObject &o : {summary, transcript, found})
            QVERIFY(!QJsonDocument(o).toJson().contains(test::kSecret));
    }

    void overlongLine()
    {
        Client client;
        QVERIFY(client.started());
        // 50 MB without a line break, then a request: an error, then the answer.
        const QByteArray chunk(1024 * 1024, 'x');
        for (int i = 0; i < 50; ++i) {
            client.process().write(chunk);
            // Lets at most 4 MiB wait in the test's own buffer. The rest drains only while the
            // server reads, so this also fails if it stops reading in the middle of the line.
            while (client.process().bytesToWrite() > 4 * 1024 * 1024)
                QVERIFY(client.process().waitForBytesWritten(10000));
        }
        // Adds nothing but the line break that ends the long line. The server answers it with one
        // error, without an id, as the line was not parsed.
        client.sendRaw("");
        const QJsonObject error = client.receive().toObject();
        QCOMPARE(error.value("error").toObject().value("code").toInt(), -32600);
        QCOMPARE(error.value("id"), QJsonValue(QJsonValue::Null));
        QCOMPARE(client.request("ping").value("result").toObject(), QJsonObject());
        // The long line was never held: the server's peak memory stays small.
        QFile status(QStringLiteral("/proc/%1/status").arg(client.process().processId()));
        QVERIFY(status.open(QIODevice::ReadOnly));
        // VmHWM is the highest resident memory so far, in kB. It has to be read while the server
        // still runs, because the entry under /proc goes away with the process.
        const QString hwm = QString::fromLatin1(status.readAll()).section("VmHWM:", 1, 1).section("kB", 0, 0).trimmed();
        // The bound is 40 MiB and the line was 50 MiB, so a server that kept the whole line in
        // memory would exceed it.
        QVERIFY2(hwm.toLongLong() < 40 * 1024, qPrintable(hwm + " kB"));
    }

    // Both variables point into an empty folder where not even .local exists. Listing must report
    // zero recordings and leave the folder empty; Hidden is in the filter so that a newly made
    // .local would be noticed.
    void missingLibraryIsNotCreated()
    {
        QTemporaryDir other;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", other.path());
        env.insert("XDG_DATA_HOME", other.path() + "/.local/share");
        Client client(env);
        QCOMPARE(client.callJson("list_recordings", {}).value("total").toInt(), 0);
        QCOMPARE(QDir(other.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    }

private:
    QString m_home;
    QString m_outside;
    // The state of the home right after initTestCase, which cleanupTestCase expects to find
    // unchanged.
    QStringList m_before;
};

// QCoreApplication is enough for QProcess, so no display is needed. The include that follows
// brings in the moc output, which a Q_OBJECT class defined in a source file requires.
QTEST_GUILESS_MAIN(TestTamselMcp)
#include "tst_tamselmcp.moc"
