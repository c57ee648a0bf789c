/*
 * Drives the ONVIF SOAP client against a scripted camera that checks credentials and records each
 * request. Constructing an OnvifCamera already fetches the capabilities, so wrong credentials fail
 * there, and the media and PTZ services are then created from what was learnt. The tests compare
 * the recorded requests, the parsed reply elements and the error texts. Because construction
 * itself sends a request, tests that count requests either include it or clear the record
 * afterwards.
 */
#include <QtTest>
#include <memory>

#include "support/fake_onvif_camera.h"
#include "video/onvif_soap.h"

using support::FakeOnvifCamera;
using support::OnvifLayout;
using support::OnvifReply;
using namespace video::onvif_soap;

namespace {

// Only SoapError becomes text. A std::invalid_argument is not caught here, which is why the tests
// that expect one use QVERIFY_THROWS_EXCEPTION.
QString error_of(const std::function<void()>& call)
{
    try {
        call();
    } catch (const SoapError& error) {
        return QString::fromUtf8(error.what());
    }
    return QStringLiteral("(no error)");
}

// A missing attribute shows up as "(none)" instead of being dropped, so the result has one entry
// per element and a comparison also checks the count.
QStringList attribute_values(const std::vector<const XmlElement*>& elements, const QString& name)
{
    QStringList out;
    for (const XmlElement* e : elements)
        out << e->attribute(name).value_or(QStringLiteral("(none)"));
    return out;
}

// The content is inserted as it stands, so callers can pass broken or unclosed XML. Faults passed
// in must use the prefix e, which is bound to the SOAP 1.2 namespace here.
QByteArray envelope_with(const QByteArray& body_content)
{
    return "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body>"
         + body_content + "</e:Body></e:Envelope>";
}

}  // namespace

class TstOnvifSoap : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeOnvifCamera> camera;

    // Sends GetCapabilities before it returns and throws SoapError if the camera refuses. The fake
    // camera's replies for that request must therefore be set up before the call.
    std::unique_ptr<OnvifCamera> open_camera(const QString& user = QStringLiteral("admin"),
                                             const QString& password = QStringLiteral("secret"))
    {
        return std::make_unique<OnvifCamera>(camera->host(), camera->port(), user, password);
    }

private slots:
    void init()
    {
        camera = std::make_unique<FakeOnvifCamera>();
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
        // The nonce is decoded first, because the digest covers its raw bytes and not the Base64
        // text. The result is a 20-byte SHA-1 value, hence 28 Base64 characters.
        QTest::newRow("ONVIF programmer's guide")
            << QByteArray::fromBase64("LKcI3S/PgrHPNiW2alOIhk==") << "2010-09-16T07:50:45Z" << "userpassword"
            << QByteArray("tuOSpGlFlIXsozq4HFNeeGeFLEI=");
        // The bytes run from 0 to 15, so the nonce starts with a zero byte and would come out
        // empty if it were treated as a C string.
        QByteArray counting(16, 0);
        for (int i = 0; i < 16; ++i)
            counting[i] = char(i);
        // The two escaped bytes are one letter in UTF-8; a Latin-1 encoding would hash a single
        // byte and give another digest. The blanks at both ends are part of the password.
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
        // Three requests for two calls: the first is the GetCapabilities sent by open_camera.
        // Creating a service sends nothing.
        QCOMPARE(requests.size(), std::size_t(3));
        const QStringList paths{"/onvif/device_service", "/onvif/media_service", "/onvif/ptz_service"};
        // Raw strings keep the quotes readable. The last parenthesis before the closing quote
        // belongs to the delimiter, so the first outline ends in one parenthesis, not two.
        const QStringList outlines{R"(tds:GetCapabilities(tds:Category="All"))", "trt:GetProfiles",
                                   R"(tptz:GetPresets(tptz:ProfileToken="Profile_1"))"};
        const QStringList actions{"http://www.onvif.org/ver10/device/wsdl/GetCapabilities",
                                  "http://www.onvif.org/ver10/media/wsdl/GetProfiles",
                                  "http://www.onvif.org/ver20/ptz/wsdl/GetPresets"};
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(QString::fromLatin1(requests[i].path), paths[i]);
            QCOMPARE(requests[i].outline, outlines[i]);
            // SOAP 1.2 carries the action as a parameter of the content type, so the full header
            // value differs for each operation.
            QCOMPARE(QString::fromLatin1(requests[i].content_type),
                     "application/soap+xml; charset=utf-8; action=\"" + actions[i] + '"');
            QVERIFY(requests[i].authenticated);
        }
    }

    void credentialsAreCheckedByTheCamera()
    {
        QCOMPARE(error_of([&] { open_camera(QStringLiteral("admin"), QStringLiteral("wrong")); }),
                 QStringLiteral("Sender not Authorized (Sender/NotAuthorized)"));
        // The leading blank must be sent as typed. If the client trimmed the user name, this login
        // would succeed.
        QCOMPARE(error_of([&] { open_camera(QStringLiteral(" admin"), QStringLiteral("secret")); }),
                 QStringLiteral("Sender not Authorized (Sender/NotAuthorized)"));
        // The same rule for the password, from the other side: the camera now expects the blanks,
        // so trimming would make the login fail.
        camera->set_credentials(QStringLiteral("admin"), QStringLiteral(" secret "));
        QCOMPARE(error_of([&] { open_camera(QStringLiteral("admin"), QStringLiteral(" secret ")); }),
                 QStringLiteral("(no error)"));

        // Without a user name a request carries no security header.
        camera->set_credentials(QString(), QString());
        camera->clear_requests();
        // The password is ignored when the user name is empty. The record was cleared just before,
        // so front() is the request of this login.
        QCOMPARE(error_of([&] { open_camera(QString(), QStringLiteral("ignored")); }), QStringLiteral("(no error)"));
        QVERIFY(!camera->requests().front().secured);
    }

    void repliesAreReadByNamespace_data()
    {
        QTest::addColumn<int>("layout");
        QTest::addColumn<int>("framing");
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
        // The second preset has no name, so its element must come back without a Name child
        // instead of with an empty one.
        camera->set_presets({{QStringLiteral("1"), QStringLiteral("Home")}, {QStringLiteral("7"), std::nullopt}});
        const std::unique_ptr<OnvifCamera> onvif = open_camera();

        const XmlElement profiles = onvif->create_media_service().call(QStringLiteral("GetProfiles"));
        QCOMPARE(profiles.ns, NS_MEDIA);
        QCOMPARE(profiles.name, QStringLiteral("GetProfilesResponse"));
        const auto entries = profiles.children_named(NS_MEDIA, QStringLiteral("Profiles"));
        // Comparing the tokens first also fixes the number of entries at two, and a mismatch ends
        // the test before entries[1] is used.
        QCOMPARE(attribute_values(entries, QStringLiteral("token")), QStringList({"Profile_1", "Profile_2"}));
        // The first profile has a PTZ configuration and the second has none. The child is looked
        // up by namespace and local name, so it must be found whatever prefix the layout uses.
        QVERIFY(entries[0]->child(NS_SCHEMA, QStringLiteral("PTZConfiguration")));
        QVERIFY(!entries[1]->child(NS_SCHEMA, QStringLiteral("PTZConfiguration")));

        const XmlElement presets =
            onvif->create_ptz_service().call(QStringLiteral("GetPresets"), {{"ProfileToken", "Profile_1"}});
        const auto listed = presets.children_named(NS_PTZ, QStringLiteral("Preset"));
        QCOMPARE(attribute_values(listed, QStringLiteral("token")), QStringList({"1", "7"}));
        QCOMPARE(listed[0]->child(NS_SCHEMA, QStringLiteral("Name"))->text, QStringLiteral("Home"));
        QVERIFY(!listed[1]->child(NS_SCHEMA, QStringLiteral("Name")));
    }

    void failedRequests_data()
    {
        // Rows with -1 use the status and body columns. The others name a built-in reply of the
        // fake camera, and their 0 and empty body are not used.
        QTest::addColumn<int>("mode");  // -1: the custom reply
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        // A fault is shown as its reason followed by code and subcode in brackets, and it takes
        // precedence over the HTTP status.
        QTest::newRow("fault with 400") << int(OnvifReply::SenderFault400) << 0 << QByteArray()
                                        << "Argument Value Invalid (Sender/InvalidArgVal)";
        QTest::newRow("fault with 500") << int(OnvifReply::ReceiverFault500) << 0 << QByteArray()
                                        << "Action Failed (Receiver/Action)";
        QTest::newRow("401 without SOAP") << int(OnvifReply::Unauthorized401) << 0 << QByteArray()
                                          << "HTTP 401 Unauthorized";
        QTest::newRow("garbage") << int(OnvifReply::Garbage) << 0 << QByteArray() << "the camera's reply is not HTTP";
        // A fault counts even with status 200. The English text is chosen although the German one
        // comes first, and en-GB is accepted as English. Without a subcode only Receiver stands in
        // the brackets.
        QTest::newRow("fault with 200 and the English reason")
            << -1 << 200
            << envelope_with("<e:Fault><e:Code><e:Value>e:Receiver</e:Value></e:Code><e:Reason>"
                             "<e:Text xml:lang=\"de\">Fehler</e:Text><e:Text xml:lang=\"en-GB\">Failure</e:Text>"
                             "</e:Reason></e:Fault>")
            << "Failure (Receiver)";
        // The older fault form has no namespace on its inner elements. The prefix is cut from
        // s:Server and the blanks around Busy are trimmed.
        QTest::newRow("SOAP 1.1 fault")
            << -1 << 500
            << QByteArray("<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
                          "<faultcode>s:Server</faultcode><faultstring> Busy </faultstring></s:Fault></s:Body></s:Envelope>")
            << "Busy (Server)";
        // With neither reason nor code a fixed text is given, and the status 400 is not mentioned.
        QTest::newRow("fault without reason") << -1 << 400 << envelope_with("<e:Fault/>") << "SOAP fault";
        QTest::newRow("error status, no SOAP") << -1 << 503 << QByteArray() << "HTTP 503 Error";
        // The words in brackets are those of Qt's XML reader, so this row depends on its wording.
        QTest::newRow("not XML") << -1 << 200 << QByteArray("{\"json\": true}")
                                 << "unreadable SOAP reply (Start tag expected.)";
        // A document type can define entities, so a reply that declares one is refused even though
        // an envelope follows.
        QTest::newRow("document type") << -1 << 200
                                       << QByteArray("<!DOCTYPE x [<!ENTITY a \"b\">]>") + envelope_with("<r/>")
                                       << "unreadable SOAP reply (it declares a document type)";
        // The element names are right but have no SOAP namespace, so they do not count as an
        // envelope.
        QTest::newRow("no envelope") << -1 << 200 << QByteArray("<Envelope><Body/></Envelope>")
                                     << "unreadable SOAP reply (no SOAP body)";
        // The 80 elements are never closed. The depth limit must strike before the reader reaches
        // the end of the input, or the error would be about the unclosed tags.
        QTest::newRow("nested too deeply") << -1 << 200 << envelope_with(QByteArray("<a>").repeated(80))
                                           << "unreadable SOAP reply (nested too deeply)";
    }

    void failedRequests()
    {
        QFETCH(int, mode);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        // The camera is opened before the failure is set, and the failure is tied to GetProfiles,
        // so only the call under test meets it.
        const std::unique_ptr<OnvifCamera> onvif = open_camera();
        if (mode < 0)
            camera->set_custom_reply(QStringLiteral("GetProfiles"), status, body);
        else
            camera->set_reply(QStringLiteral("GetProfiles"), OnvifReply(mode));
        QCOMPARE(error_of([&] { onvif->create_media_service().call(QStringLiteral("GetProfiles")); }), error);
    }

    // An empty SOAP body with status 200 is a success. The caller gets an element without name or
    // children and no exception.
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
        camera->set_services(true, false);
        // The services are learnt while the camera is opened, so each change through set_services
        // needs a new OnvifCamera. A missing service is reported only when it is asked for, not by
        // the constructor.
        std::unique_ptr<OnvifCamera> onvif = open_camera();
        QCOMPARE(error_of([&] { onvif->create_media_service(); }), QStringLiteral("(no error)"));
        QCOMPARE(error_of([&] { onvif->create_ptz_service(); }), QStringLiteral("the camera reports no PTZ service"));
        camera->set_services(false, true);
        onvif = open_camera();
        QCOMPARE(error_of([&] { onvif->create_media_service(); }), QStringLiteral("the camera reports no media service"));
    }

    void requestsThatCannotBeWrittenSendNothing()
    {
        const std::unique_ptr<OnvifCamera> onvif = open_camera();
        const SoapService ptz = onvif->create_ptz_service();
        // Clears the GetCapabilities request that open_camera has sent, so that the final check
        // sees only what the failing calls send.
        camera->clear_requests();
        // Mistakes in the calling code, such as an operation of another service or an argument
        // that Stop does not take, are thrown as std::invalid_argument and not as SoapError.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, ptz.call(QStringLiteral("GetProfiles")));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, ptz.call(QStringLiteral("Stop"), {{"Speed", 1.0}}));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, ptz.call(QStringLiteral("Stop"), {{"PanTilt", "yes"}}));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                                 ptz.call(QStringLiteral("ContinuousMove"), {{"Velocity", {{"PanTilt", 1.0}}}}));
        // The control character 1 is not allowed in XML 1.0, even as a character reference. This
        // case is a SoapError whose text names the argument. The hex escape ends before z, which
        // is not a hex digit.
        QCOMPARE(error_of([&] {
                     ptz.call(QStringLiteral("SetPreset"), {{"ProfileToken", "Profile_1"}, {"PresetName", "a\x01z"}});
                 }),
                 QStringLiteral("PresetName holds a character that XML cannot carry"));
        // Each call must have failed before anything went out, so the arguments have to be checked
        // ahead of the connection.
        QVERIFY(camera->requests().empty());
    }
};

QTEST_GUILESS_MAIN(TstOnvifSoap)
#include "tst_onvif_soap.moc"
