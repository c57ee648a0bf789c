// A tracking server for trials by hand: listens on a 127.0.0.N address of
// its own, advertises itself to the client's discovery on this machine,
// answers the client, moves the trackers the client drives and sends a
// moving picture to a subscribed client.

#include <QColor>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "core/value_rules.h"
#include "remote/discovery.h"
#include "remote/protocol.h"
#include "support/fake_tracking_server.h"

namespace {

// The entries live in one vector in main, in the order of the command line. The line_received
// handler changes them and the timers' messages read them, all on the main thread, so no lock is
// needed.
struct Tracker {
    QString name;
    double nx = 0.5;
    double ny = 0.5;
    std::int64_t rise = 0;
};

// Builds the whole state afresh each time, so a client that missed an earlier message is right
// again after the next. The maps are keyed by name: of two trackers with the same name, the later
// one's values stay.
core::Value state_message(const std::vector<Tracker>& trackers, const QString& owner, const QString& selected)
{
    core::Value names = core::Value::array();
    core::Value positions = core::Value::object();
    core::Value colors = core::Value::object();
    core::Value rises = core::Value::object();
    core::Value locks = core::Value::object();
    int hue = 0;
    for (const Tracker& t : trackers) {
        const std::string key = t.name.toStdString();
        names.push_back(key);
        positions[key] = {t.nx, t.ny};
        // The hue follows from the place in the list, so a tracker keeps its colour from message
        // to message. Steps of 67 degrees give 0, 67, 134, 201, 268, 335 and then 402 - 360 = 42,
        // which keeps neighbours apart.
        const QColor color = QColor::fromHsv(hue, 200, 255);
        colors[key] = {color.red(), color.green(), color.blue()};
        rises[key] = t.rise;
        // At most the selected name gets a lock, and only once a hello has brought a non-empty
        // operator name.
        if (t.name == selected && !owner.isEmpty())
            locks[key] = owner.toStdString();
        hue = (hue + 67) % 360;
    }
    return remote::make_server_state_message(names, positions, colors, rises, locks);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Fake tracking server for trials of the client."));
    parser.addHelpOption();
    const QCommandLineOption password({QStringLiteral("p"), QStringLiteral("password")},
                                      QStringLiteral("Password that the hello must carry."), QStringLiteral("text"));
    const QCommandLineOption trackers({QStringLiteral("t"), QStringLiteral("trackers")},
                                      QStringLiteral("Tracker names, separated by commas."), QStringLiteral("names"),
                                      QStringLiteral("Spot 1,Spot 2,Spot 3"));
    const QCommandLineOption fps(QStringLiteral("fps"), QStringLiteral("Video frames per second (0: none)."),
                                 QStringLiteral("n"), QStringLiteral("25"));
    const QCommandLineOption name({QStringLiteral("n"), QStringLiteral("name")},
                                  QStringLiteral("Name in the discovery advert."), QStringLiteral("text"),
                                  QStringLiteral("Fake Tracking Server"));
    parser.addOptions({password, trackers, fps, name});
    parser.process(app);

    support::FakeTrackingServer server;
    server.set_password(parser.value(password));
    std::vector<Tracker> state;
    // The size is read before the push, so x starts at 0.2, 0.4, 0.6 and 0.8 for the first four,
    // and the fifth is back at 0.2.
    for (const QString& name : parser.value(trackers).split(',', Qt::SkipEmptyParts))
        state.push_back({name.trimmed(), 0.2 + 0.6 * double(state.size() % 4) / 3.0, 0.5, 0});
    QStringList names;
    for (const Tracker& t : state)
        names.append(t.name);
    server.set_trackers(names);
    if (!server.start()) {
        std::fprintf(stderr, "Could not listen: %s\n", qPrintable(server.last_error()));
        return 1;
    }
    std::printf("Listening on %s:%d\n", qPrintable(server.host()), server.port());
    // Output to a pipe or file is buffered; without the flush a script waiting for the address
    // would see nothing while the server runs.
    std::fflush(stdout);

    // Adverts go to the discovery port of this machine only, sent from the
    // server's own address, so that a client here lists it and nothing
    // leaves the machine.
    remote::LanDiscoveryBroadcaster advertiser(remote::ServerAdvert(server.host(), parser.value(name)), 1.0,
                                               server.host(), QStringLiteral("127.0.0.1"));
    // A failed advert is not fatal: a client that is given the printed address can still connect.
    try {
        advertiser.start();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "Could not advertise: %s\n", e.what());
    }

    // Both values outlive a connection, so the lock of an earlier client stays in the state until
    // a new hello or selection replaces it.
    QString operator_name;
    QString selected;
    QObject::connect(&server, &support::FakeTrackingServer::line_received, &server, [&](int, const QByteArray& line) {
        const auto message = remote::decode_line(line);
        if (!message)
            return;
        const QString type = core::text_form(message->value("type", core::Value("")));
        try {
            if (type == QLatin1String(remote::MessageType::HELLO)) {
                operator_name = core::text_form(message->value("operator_name", core::Value("")));
            } else if (type == QLatin1String(remote::MessageType::SELECT_TRACKER)) {
                selected = core::text_form(message->value("tracker", core::Value("")));
            } else if (type == QLatin1String(remote::MessageType::TRACKER_MOVE)
                       || type == QLatin1String(remote::MessageType::TRACKER_RISE)) {
                // The message's own tracker is not looked at: the move goes to the selected name.
                // Before a selection no named tracker matches, and the unchanged state is sent
                // back.
                for (Tracker& t : state) {
                    if (t.name != selected)
                        continue;
                    if (type == QLatin1String(remote::MessageType::TRACKER_RISE)) {
                        // A rise adds up, so deltas of 5 and -2 leave 3, while a move sets the
                        // position outright.
                        t.rise += core::to_integer(message->value("delta", core::Value(0)));
                    } else {
                        // A missing coordinate falls back to the current one: a move with only
                        // "nx" leaves y alone.
                        t.nx = core::to_real(message->value("nx", core::Value(t.nx)));
                        t.ny = core::to_real(message->value("ny", core::Value(t.ny)));
                    }
                }
            } else {
                // Other types, such as a video subscription, are handled by the server class and
                // change nothing here.
                return;
            }
        } catch (const core::InvalidValueError&) {
            return;
        }
        server.send_message(state_message(state, operator_name, selected));
    });

    QTimer state_timer;
    QObject::connect(&state_timer, &QTimer::timeout, &server, [&] {
        // The check just saves building a message; without an open connection the send would
        // return false.
        if (server.is_client_connected())
            server.send_message(state_message(state, operator_name, selected));
    });
    state_timer.start(500);

    // A few pictures made once, shown in turn.
    QList<QByteArray> frames;
    QTimer video_timer;
    std::uint32_t frame_id = 0;
    // Text that is not a number converts to 0 and so means no video, like an explicit 0.
    if (const int rate = parser.value(fps).toInt(); rate > 0) {
        for (int i = 0; i < 12; ++i)
            frames.append(support::VideoSender::encode_jpeg(support::VideoSender::test_image(960, 540, i)));
        QObject::connect(&video_timer, &QTimer::timeout, &server, [&] {
            // The id keeps counting while the twelve pictures repeat: id 13 shows picture 1. It
            // also counts on while nobody is subscribed.
            server.send_video_frame(frame_id, frames.at(int(frame_id % std::uint32_t(frames.size()))));
            ++frame_id;
        });
        // Whole milliseconds: 25 frames give 40 ms, 30 give 33 ms. A rate above 1000 gives 0,
        // which fires whenever the event loop is idle.
        video_timer.start(1000 / rate);
    }
    return app.exec();
}
