/*
 * Checks the SOAP layer for ONVIF from building a request to reading the answer, mostly through an
 * OnvifCamera that talks to a fake camera on a local socket. Opening the camera already sends
 * GetCapabilities, services are then created from it, and their calls return an XML element tree
 * or throw. The tables replace a single answer of the fake with their own bytes to test faults,
 * encodings, namespaces and the bounds on markup. Interruption and running time are tested on the
 * document parser alone, without a network.
 */
#include <QtTest>
#include <limits>
#include <memory>

#include "support/fake_onvif_camera.h"
#include "support/thread_cpu_time.h"
#include "video/onvif_soap.h"

using support::FakeOnvifCamera;
using support::OnvifLayout;
using support::OnvifReply;
using namespace video::onvif_soap;

namespace {

// Gives the message of a SoapError as text. Failures of the HTTP layer are expected here as well,
// as the garbage row of failedRequests() shows, so they too must arrive as a SoapError.
QString error_of(const std::function<void()>& call)
{
    try {
        call();
    } catch (const SoapError& error) {
        return QString::fromUtf8(error.what());
    }
    return QStringLiteral("(no error)");
}

// An element without the attribute gives "(none)" and is not left out, so the list keeps the
// length and order of the elements and a missing token shows up in a comparison.
QStringList attribute_values(const std::vector<const XmlElement*>& elements, const QString& name)
{
    QStringList out;
    for (const XmlElement* e : elements)
        out << e->attribute(name).value_or(QStringLiteral("(none)"));
    return out;
}

// A SOAP 1.2 envelope around bytes that are inserted as they stand: they may use the prefix e, as
// the fault rows do, and may be broken XML, as the row with unclosed tags is. No encoding is
// declared, so the result counts as UTF-8.
QByteArray envelope_with(const QByteArray& body_content)
{
    return "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body>"
         + body_content + "</e:Body></e:Envelope>";
}

// One element with count distinct attributes, each holding value.
QString element_with_attributes(int count, const QString& value = QString())
{
    // The names a0, a1 and so on have to differ, because a repeated attribute is an XML error of
    // its own and would hide the limit under test.
    QString out = QStringLiteral("<r");
    for (int i = 0; i < count; ++i)
        out += QStringLiteral(" a%1=\"%2\"").arg(i).arg(value);
    return out + QStringLiteral("/>");
}

QByteArray encoded(const QString& text, const char* encoding, bool bom)
{
    QStringEncoder encoder(encoding, bom ? QStringEncoder::Flag::WriteBom : QStringEncoder::Flag::Default);
    // The encoder's result is converted to bytes by the return type, while the encoder still
    // exists.
    return encoder(text);
}

}  // namespace

class TstOnvifSoap : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeOnvifCamera> camera;

    // The constructor itself sends GetCapabilities and throws when that fails, so a test of bad
    // credentials needs no further call. The defaults match what init() sets on the fake camera.
    std::unique_ptr<OnvifCamera> open_camera(const QString& user = QStringLiteral("admin"),
                                             const QString& password = QStringLiteral("secret"))
    {
        return std::make_unique<OnvifCamera>(camera->host(), camera->port(), user, password);
    }

private slots:
    void init()
    {
        camera = std::make_unique<FakeOnvifCamera>();
        // Credentials belong to the fake camera and not to the client. A test that changes them
        // afterwards affects only requests still to come.
        camera->set_credentials(QStringLiteral("admin"), QStringLiteral("secret"));
        QVERIFY2(camera->start(), qPrintable(camera->last_error()));
    }

    void cleanup() { camera.reset(); }

    void digestMatchesKnownVectors_data()
    {
        QTest::addColumn<QByteArray>("nonce");
        QTest::addColumn<QString>("created");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QByteArray>("digest");
        QTest::newRow("ONVIF programmer's guide")
            << QByteArray::fromBase64("LKcI3S/PgrHPNiW2alOIhk==") << "2010-09-16T07:50:45Z" << "userpassword"
            << QByteArray("tuOSpGlFlIXsozq4HFNeeGeFLEI=");
        // The bytes 0 to 15. The leading zero byte would end the nonce at once if it were ever
        // handled as a C string.
        QByteArray counting(16, 0);
        for (int i = 0; i < 16; ++i)
            counting[i] = char(i);
        // The letter with the umlaut takes two bytes in UTF-8, and the blanks at both ends are
        // part of the password. Trimming it or using another encoding gives a different digest.
        QTest::newRow("UTF-8 password, blanks kept")
            << counting << "2024-05-01T12:00:00Z" << QString::fromUtf8(" p\xc3\xa4ssword ")
            << QByteArray("L+wG7mecfJqdKp/Y+2TDpDeNuT0=");
    }

    void digestMatchesKnownVectors()
    {
        QFETCH(QByteArray, nonce);
        QFETCH(QString, created);
        QFETCH(QString, password);
        QFETCH(QByteArray, digest);
        QCOMPARE(password_digest(nonce, created, password), digest);
    }

    void requestsReachEachServiceAtItsPath()
    {
        const std::unique_ptr<OnvifCamera> onvif = open_camera();
        onvif->create_media_service().call(QStringLiteral("GetProfiles"));
        onvif->create_ptz_service().call(QStringLiteral("GetPresets"), {{"ProfileToken", "Profile_1"}});
        const std::vector<support::OnvifRequest> requests = camera->requests();
        // The request from opening the camera comes first, followed by the two calls. Creating a
        // service sends nothing, or the count would be higher.
        QCOMPARE(requests.size(), std::size_t(3));
        const QStringList paths{"/onvif/device_service", "/onvif/media_service", "/onvif/ptz_service"};
        const QStringList outlines{R"(tds:GetCapabilities(tds:Category="All"))", "trt:GetProfiles",
                                   R"(tptz:GetPresets(tptz:ProfileToken="Profile_1"))"};
        const QStringList actions{"http://www.onvif.org/ver10/device/wsdl/GetCapabilities",
                                  "http://www.onvif.org/ver10/media/wsdl/GetProfiles",
                                  "http://www.onvif.org/ver20/ptz/wsdl/GetPresets"};
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(QString::fromLatin1(requests[i].path), paths[i]);
            QCOMPARE(requests[i].outline, outlines[i]);
            // The action stands as a parameter inside the content type, with the namespace of the
            // service and the name of the operation joined by a slash.
            QCOMPARE(QString::fromLatin1(requests[i].content_type),
                     "application/soap+xml; charset=utf-8; action=\"" + actions[i] + '"');
            QVERIFY(requests[i].authenticated);
        }
    }

    void credentialsAreCheckedByTheCamera()
    {
        QCOMPARE(error_of([&] { open_camera(QStringLiteral("admin"), QStringLiteral("wrong")); }),
                 QStringLiteral("Sender not Authorized (Sender/NotAuthorized)"));
        // A blank before the user name must be sent as it is. Were it trimmed, this login would
        // succeed and the comparison would fail.
        QCOMPARE(error_of([&] { open_camera(QStringLiteral(" admin"), QStringLiteral("secret")); }),
                 QStringLiteral("Sender not Authorized (Sender/NotAuthorized)"));
        // The opposite case: now the blanks belong to the right password, and trimming them would
        // lock the user out.
        camera->set_credentials(QStringLiteral("admin"), QStringLiteral(" secret "));
        QCOMPARE(error_of([&] { open_camera(QStringLiteral("admin"), QStringLiteral(" secret ")); }),
                 QStringLiteral("(no error)"));

        // Without a user name a request carries no security header.
        camera->set_credentials(QString(), QString());
        // Removes what the logins above sent, so that front() below is the request of the next
        // camera opened.
        camera->clear_requests();
        QCOMPARE(error_of([&] { open_camera(QString(), QStringLiteral("ignored")); }), QStringLiteral("(no error)"));
        QVERIFY(!camera->requests().front().secured);
    }

    void repliesAreReadByNamespace_data()
    {
        QTest::addColumn<int>("layout");
        QTest::addColumn<int>("framing");
        // Each row pairs one way of writing the namespaces with one HTTP framing, so three rows
        // cover three of each, though not their nine combinations.
        QTest::newRow("prefixed") << int(OnvifLayout::Prefixed) << int(support::OnvifFraming::ContentLength);
        QTest::newRow("default namespaces, chunked")
            << int(OnvifLayout::DefaultNamespaces) << int(support::OnvifFraming::Chunked);
        QTest::newRow("other prefixes, until close")
            << int(OnvifLayout::OtherPrefixes) << int(support::OnvifFraming::UntilClose);
    }

    void repliesAreReadByNamespace()
    {
        QFETCH(int, layout);
        QFETCH(int, framing);
        camera->set_layout(OnvifLayout(layout));
        camera->set_framing(support::OnvifFraming(framing));
        // The second preset has a token and no name, which must come out as a missing Name element
        // and not as an empty one.
        camera->set_presets({{QStringLiteral("1"), QStringLiteral("Home")}, {QStringLiteral("7"), std::nullopt}});
        const std::unique_ptr<OnvifCamera> onvif = open_camera();

        // Kept in a local variable because entries holds plain pointers to its elements, which are
        // used until the end of the checks on profiles.
        const XmlElement profiles = onvif->create_media_service().call(QStringLiteral("GetProfiles"));
        QCOMPARE(profiles.ns, NS_MEDIA);
        QCOMPARE(profiles.name, QStringLiteral("GetProfilesResponse"));
        const auto entries = profiles.children_named(NS_MEDIA, QStringLiteral("Profiles"));
        QCOMPARE(attribute_values(entries, QStringLiteral("token")), QStringList({"Profile_1", "Profile_2"}));
        // The first profile can be steered and the second cannot. The presence of this child is
        // what tells them apart.
        QVERIFY(entries[0]->child(NS_SCHEMA, QStringLiteral("PTZConfiguration")));
        QVERIFY(!entries[1]->child(NS_SCHEMA, QStringLiteral("PTZConfiguration")));

        const XmlElement presets =
            onvif->create_ptz_service().call(QStringLiteral("GetPresets"), {{"ProfileToken", "Profile_1"}});
        const auto listed = presets.children_named(NS_PTZ, QStringLiteral("Preset"));
        QCOMPARE(attribute_values(listed, QStringLiteral("token")), QStringList({"1", "7"}));
        // child() gives a pointer that is null when there is no such element, as the check on the
        // second preset relies on. The name can be read directly here because this preset was
        // given one.
        QCOMPARE(listed[0]->child(NS_SCHEMA, QStringLiteral("Name"))->text, QStringLiteral("Home"));
        QVERIFY(!listed[1]->child(NS_SCHEMA, QStringLiteral("Name")));
    }

    void failedRequests_data()
    {
        // With a mode of 0 or more the fake's own reply is used, and status and body are only
        // fillers in the row.
        QTest::addColumn<int>("mode");  // -1: the custom reply
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        QTest::newRow("fault with 400") << int(OnvifReply::SenderFault400) << 0 << QByteArray()
                                        << "Argument Value Invalid (Sender/InvalidArgVal)";
        QTest::newRow("fault with 500") << int(OnvifReply::ReceiverFault500) << 0 << QByteArray()
                                        << "Action Failed (Receiver/Action)";
        QTest::newRow("401 without SOAP") << int(OnvifReply::Unauthorized401) << 0 << QByteArray()
                                          << "HTTP 401 Unauthorized";
        QTest::newRow("garbage") << int(OnvifReply::Garbage) << 0 << QByteArray() << "the camera's reply is not HTTP";
        // A fault counts as one even with status 200. The English text is chosen although the
        // German one comes first, "en-GB" counts as English, and the code is shown without its
        // prefix.
        QTest::newRow("fault with 200 and the English reason")
            << -1 << 200
            << envelope_with("<e:Fault><e:Code><e:Value>e:Receiver</e:Value></e:Code><e:Reason>"
                             "<e:Text xml:lang=\"de\">Fehler</e:Text><e:Text xml:lang=\"en-GB\">Failure</e:Text>"
                             "</e:Reason></e:Fault>")
            << "Failure (Receiver)";
        // The older SOAP version has another envelope namespace, and its code and reason are
        // elements without a namespace. The blanks around "Busy" are trimmed.
        QTest::newRow("SOAP 1.1 fault")
            << -1 << 500
            << QByteArray("<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
                          "<faultcode>s:Server</faultcode><faultstring> Busy </faultstring></s:Fault></s:Body></s:Envelope>")
            << "Busy (Server)";
        // Neither code nor reason is there, so a fixed text stands in and no empty brackets follow
        // it.
        QTest::newRow("fault without reason") << -1 << 400 << envelope_with("<e:Fault/>") << "SOAP fault";
        QTest::newRow("error status, no SOAP") << -1 << 503 << QByteArray() << "HTTP 503 Error";
        // The text in brackets is that of Qt's XML reader, as it is for the unknown encoding
        // further down. A change of wording in Qt would show in these rows.
        QTest::newRow("not XML") << -1 << 200 << QByteArray("{\"json\": true}")
                                 << "unreadable SOAP reply (Start tag expected.)";
        QTest::newRow("document type") << -1 << 200
                                       << QByteArray("<!DOCTYPE x [<!ENTITY a \"b\">]>") + envelope_with("<r/>")
                                       << "unreadable SOAP reply (it declares a document type)";
        // The names are right but carry no namespace, so they must not be taken for a SOAP
        // envelope.
        QTest::newRow("no envelope") << -1 << 200 << QByteArray("<Envelope><Body/></Envelope>")
                                     << "unreadable SOAP reply (no SOAP body)";
        // The 80 tags are never closed. The depth has to be refused while reading, before the
        // missing end tags become the error.
        QTest::newRow("nested too deeply") << -1 << 200 << envelope_with(QByteArray("<a>").repeated(80))
                                           << "unreadable SOAP reply (nested too deeply)";
        // The XML reader compares every attribute of a tag with every other
        // inside one token, so such tags are refused before it sees them.
        const QString many = QString::fromUtf8(envelope_with(element_with_attributes(300).toUtf8()));
        // 300 attributes are refused for the one tag. The 200 per tag used in a later row get past
        // this check and fail on the total instead.
        QTest::newRow("a tag with too many attributes") << -1 << 200 << many.toUtf8()
                                                        << "unreadable SOAP reply (a tag carries too many attributes)";
        // One attribute of 71680 characters: the number of attributes is harmless here, so the
        // length of the tag needs a bound of its own.
        QTest::newRow("a tag too long") << -1 << 200 << envelope_with("<r a=\"" + QByteArray(70 * 1024, 'x') + "\"/>")
                                        << "unreadable SOAP reply (a tag is too long)";
        // Values whose UTF-16 units hold the bytes of quotes.
        const QString quoted =
            QString::fromUtf8(envelope_with(element_with_attributes(300, QStringLiteral("\u2722\u2222")).toUtf8()));
        // In UTF-16LE the unit 2722 is stored as the bytes 22 27, a double and a single quote, and
        // 2222 as two double quotes. Measuring byte by byte would lose track of where the values
        // end, so it has to work on decoded characters.
        QTest::newRow("the same in UTF-16") << -1 << 200 << encoded(quoted, "UTF-16LE", true)
                                            << "unreadable SOAP reply (a tag carries too many attributes)";
        // Three open elements with 100 declarations each keep 300 in scope at once. No tag goes
        // past the 200 attributes that are accepted elsewhere, so it is the sum over the open
        // elements that is refused.
        QByteArray nested;
        for (int level = 0; level < 3; ++level) {
            nested += "<n";
            for (int i = 0; i < 100; ++i)
                nested += " xmlns:p" + QByteArray::number(level) + '_' + QByteArray::number(i) + "=\"urn:a\"";
            nested += '>';
        }
        QTest::newRow("too many namespaces in scope") << -1 << 200 << envelope_with(nested + "</n></n></n>")
                                                      << "unreadable SOAP reply (too many namespaces are declared)";
        // Everything read is kept and handed on after the reading, where no
        // stop request reaches: 16 MiB of presets would be 800,000 of them.
        QTest::newRow("too many elements") << -1 << 200 << envelope_with(QByteArray("<a/>").repeated(100000))
                                           << "unreadable SOAP reply (too many elements and attributes)";
        // 500 elements with 200 attributes each hold 100000 attributes. The elements alone would
        // be far too few, so both kinds have to count towards the limit.
        QTest::newRow("too many attributes") << -1 << 200
                                             << envelope_with(element_with_attributes(200).toUtf8().repeated(500))
                                             << "unreadable SOAP reply (too many elements and attributes)";
        QTest::newRow("an encoding no decoder knows")
            << -1 << 200 << "<?xml version=\"1.0\" encoding=\"x-unknown\"?>" + envelope_with("<r/>")
            << "unreadable SOAP reply (Encoding x-unknown is unsupported)";
        // The declaration is plain ASCII and the rest is EBCDIC, where "<" is the byte 4C and "="
        // is 7E. A measuring that looked for the ASCII bytes would miss the 300 attributes.
        // Cutting at "<e:" removes the declaration that envelope_with() wrote.
        QTest::newRow("a declared encoding of other bytes")
            << -1 << 200
            << "<?xml version=\"1.0\" encoding=\"IBM037\"?>" + encoded(many.mid(many.indexOf("<e:")), "IBM037", false)
            << "unreadable SOAP reply (a tag carries too many attributes)";
    }

    void failedRequests()
    {
        QFETCH(int, mode);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        // Opened with the fake's normal answers. The replacement below is tied to GetProfiles, so
        // the error can come only from that call.
        const std::unique_ptr<OnvifCamera> onvif = open_camera();
        if (mode < 0)
            camera->set_custom_reply(QStringLiteral("GetProfiles"), status, body);
        else
            camera->set_reply(QStringLiteral("GetProfiles"), OnvifReply(mode));
        QCOMPARE(error_of([&] { onvif->create_media_service().call(QStringLiteral("GetProfiles")); }), error);
    }

    void unusualButSoundRepliesAreRead_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("name");
        // The places are, in order, more attributes on the envelope, the name of the preset, and
        // elements after the preset. Calling arg() with three strings fills them in one pass, so
        // the inserted text is not searched for places again.
        const QString reply = QStringLiteral(
                                  "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"%1><e:Body>"
                                  "<p:GetPresetsResponse xmlns:p=\"http://www.onvif.org/ver20/ptz/wsdl\">"
                                  "<p:Preset token=\"1\"><n:Name xmlns:n=\"http://www.onvif.org/ver10/schema\">%2</n:Name>"
                                  "</p:Preset>%3</p:GetPresetsResponse></e:Body></e:Envelope>");
        // Holds a letter of two bytes in UTF-8 and a symbol outside the 16-bit range, which is
        // four bytes in UTF-8 and two units in UTF-16.
        const QString name = QString::fromUtf8("B\xc3\xbchne \xf0\x9f\x8e\xad");
        const QString plain = reply.arg(QString(), name, QString());
        QTest::newRow("UTF-8") << plain.toUtf8() << name;
        QTest::newRow("UTF-8 with a byte-order mark") << encoded(plain, "UTF-8", true) << name;
        QTest::newRow("UTF-16LE with a byte-order mark") << encoded(plain, "UTF-16LE", true) << name;
        QTest::newRow("UTF-16BE with a byte-order mark") << encoded(plain, "UTF-16BE", true) << name;
        // Neither a mark nor the declared name tells the byte order, so it has to be worked out
        // from the first bytes of the text.
        QTest::newRow("UTF-16 declared, no byte-order mark")
            << encoded("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + plain, "UTF-16LE", false) << name;
        // A name of its own for this row, since ISO-8859-1 has no code for the symbol in the other
        // name.
        const QString latin = QStringLiteral("B\u00fchne");
        QTest::newRow("ISO-8859-1 declared")
            << encoded("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + reply.arg(QString(), latin, QString()),
                       "ISO-8859-1", false)
            << latin;
        QString namespaces;
        for (int i = 0; i < 60; ++i)
            namespaces += QStringLiteral(" xmlns:v%1=\"urn:example:vendor:%1\"").arg(i);
        QTest::newRow("sixty namespaces on the envelope") << reply.arg(namespaces, name, QString()).toUtf8() << name;
        // 2000 declarations in total, but every element closes before the next one opens, so at
        // most two of them add to the scope at a time. A limit on the running total would wrongly
        // refuse this reply.
        QString siblings;
        for (int i = 0; i < 1000; ++i)
            siblings += QStringLiteral("<x:Extra xmlns:x=\"urn:example:vendor\" xmlns:y=\"urn:example:other\"/>");
        QTest::newRow("a thousand elements that each declare namespaces")
            << reply.arg(QString(), name, siblings).toUtf8() << name;
        // Stays under the limit that 100000 elements exceed. Every element also declares a
        // namespace, so this passes only as long as such declarations are not counted as
        // attributes.
        QTest::newRow("ninety thousand vendor elements")
            << reply.arg(QString(), name, QStringLiteral("<x:Extra xmlns:x=\"urn:example:vendor\"/>").repeated(90000))
                   .toUtf8()
            << name;
    }

    void unusualButSoundRepliesAreRead()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, name);
        const std::unique_ptr<OnvifCamera> onvif = open_camera();
        camera->set_custom_reply(QStringLiteral("GetPresets"), 200, body);
        const XmlElement presets =
            onvif->create_ptz_service().call(QStringLiteral("GetPresets"), {{"ProfileToken", "Profile_1"}});
        const auto listed = presets.children_named(NS_PTZ, QStringLiteral("Preset"));
        // The vendor elements are siblings of the preset and must not be listed as presets.
        QCOMPARE(listed.size(), std::size_t(1));
        QCOMPARE(listed[0]->child(NS_SCHEMA, QStringLiteral("Name"))->text, name);
    }

    void readingEndsWhenTheThreadIsAskedToStop()
    {
        // Long enough to leave the parser plenty of steps at which it can notice the request to
        // stop.
        const QByteArray reply = envelope_with(QByteArray("<r a=\"1\">text</r>").repeated(10000));
        for (const bool interruptible : {true, false}) {
            QString outcome;
            std::unique_ptr<QThread> thread(QThread::create([&] {
                // Asked from inside the thread before the parsing starts, so there is no race over
                // when it arrives. The reading needs a thread of its own because Qt ignores such a
                // request for the main thread.
                QThread::currentThread()->requestInterruption();
                outcome = error_of([&] { detail::parse_document(reply, interruptible); });
            }));
            thread->start();
            QVERIFY(thread->wait(30000));
            // The flag decides alone: with false the same pending request is ignored and the
            // document is read to its end.
            QCOMPARE(outcome, interruptible ? QStringLiteral("the request was interrupted") : QStringLiteral("(no error)"));
        }
    }

    // The measuring that guards the XML reader must not be quadratic
    // itself: tags of long names followed by as many '=' as are allowed cost
    // no more to refuse than an ordinary reply of their size costs to read.
    void hostileMarkupIsMeasuredInLinearTime()
    {
        // 3 + 61440 + 256 + 2 = 61701 bytes per tag, less than the 70 KiB that an earlier test
        // expects to be refused for length. A scan that searched the long name again for every "="
        // would do so 256 times.
        const QByteArray tag = "<r " + QByteArray(60 * 1024, 'a') + QByteArray(256, '=') + "/>";
        const QByteArray hostile = envelope_with(tag.repeated(12));
        // One ordinary element is 17 bytes, so the two documents differ by about the length of an
        // envelope. That makes some 43500 elements with an attribute each, or 87000 together. Many
        // more hostile tags would push this document past the limit on elements and attributes,
        // and its time would no longer be that of a full read.
        const QByteArray ordinary = envelope_with(QByteArray("<r a=\"1\">text</r>").repeated(hostile.size() / 17));
        // On this thread's processor time, so that a loaded machine counts
        // only the work.
        const auto cpu_seconds_to_read = [](const QByteArray& reply) {
            // The lower of two runs is kept, because disturbances only add time. Starting at
            // infinity lets the first run replace it.
            double best = std::numeric_limits<double>::infinity();
            for (int i = 0; i < 2; ++i) {
                const double start = support::thread_cpu_seconds();
                // The result is ignored: for the hostile document the refusal itself is what is
                // being timed.
                error_of([&] { detail::parse_document(reply, true); });
                best = std::min(best, support::thread_cpu_seconds() - start);
            }
            return best;
        };
        // Makes sure that the hostile document is refused and not read through. The reason is left
        // open, as only the cost of finding it matters here.
        QVERIFY(error_of([&] { detail::parse_document(hostile, true); }).startsWith("unreadable SOAP reply ("));
        const double hostile_s = cpu_seconds_to_read(hostile);
        const double ordinary_s = cpu_seconds_to_read(ordinary);
        QVERIFY2(hostile_s < ordinary_s,
                 qPrintable(QStringLiteral("hostile %1 s, ordinary %2 s").arg(hostile_s).arg(ordinary_s)));
    }

    // An envelope with nothing in its body is a valid answer without content. It gives an element
    // without name and children, whereas a missing body is an error.
    void emptyBodyIsAnEmptyAnswer()
    {
        const std::unique_ptr<OnvifCamera> onvif = open_camera();
        camera->set_custom_reply(QStringLiteral("Stop"), 200, envelope_with(""));
        const XmlElement answer = onvif->create_ptz_service().call(QStringLiteral("Stop"), {{"ProfileToken", "Profile_1"}});
        QVERIFY(answer.name.isEmpty());
        QVERIFY(answer.children.empty());
    }

    void missingServices()
    {
        // The first flag stands for the media service and the second for PTZ.
        camera->set_services(true, false);
        std::unique_ptr<OnvifCamera> onvif = open_camera();
        QCOMPARE(error_of([&] { onvif->create_media_service(); }), QStringLiteral("(no error)"));
        // A missing service is reported when it is asked for, not when the camera is opened, so a
        // camera without PTZ can still be used for media.
        QCOMPARE(error_of([&] { onvif->create_ptz_service(); }), QStringLiteral("the camera reports no PTZ service"));
        camera->set_services(false, true);
        // Opened again because the list of services is read on opening. The old object would still
        // go by the earlier answer.
        onvif = open_camera();
        QCOMPARE(error_of([&] { onvif->create_media_service(); }), QStringLiteral("the camera reports no media service"));
    }

    void requestsThatCannotBeWrittenSendNothing()
    {
        const std::unique_ptr<OnvifCamera> onvif = open_camera();
        const SoapService ptz = onvif->create_ptz_service();
        // Drops the request from opening the camera, so that the list stays empty unless one of
        // the calls below sends something.
        camera->clear_requests();
        // Calls that do not fit the service are errors of the program and give
        // std::invalid_argument: an operation of another service, an unknown parameter, a text
        // where it does not belong, and a number in place of a structure.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, ptz.call(QStringLiteral("GetProfiles")));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, ptz.call(QStringLiteral("Stop"), {{"Speed", 1.0}}));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, ptz.call(QStringLiteral("Stop"), {{"PanTilt", "yes"}}));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                                 ptz.call(QStringLiteral("ContinuousMove"), {{"Velocity", {{"PanTilt", 1.0}}}}));
        QCOMPARE(error_of([&] {
                     // Bad text in a value is a SoapError and so can be shown to the user. The
                     // escape ends before the z because that is not a hexadecimal digit; a letter
                     // from a to f would become part of it.
                     ptz.call(QStringLiteral("SetPreset"), {{"ProfileToken", "Profile_1"}, {"PresetName", "a\x01z"}});
                 }),
                 QStringLiteral("PresetName holds a character that XML cannot carry"));
        // The checks have to come before the sending, so not even the last call may have reached
        // the camera.
        QVERIFY(camera->requests().empty());
    }
};

// A QCoreApplication is enough for sockets and threads. The moc include has to follow the class,
// whose definition the generated code needs.
QTEST_GUILESS_MAIN(TstOnvifSoap)
#include "tst_onvif_soap.moc"
