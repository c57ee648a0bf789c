// A second process for the foundation's tests:
//   crash        set up logging, install the hook, let an exception escape a thread
//   notify       run the single-instance guard for "client" and exit 0 (primary) or 3 (notified)
//   hold         take the guard's lock, print "locked", then wait to be killed
#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "core/log_config.h"
#include "core/single_instance.h"

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Skelvardyn"));
    QCoreApplication::setApplicationName(QStringLiteral("Skelvardyn Client"));
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();

    if (mode == QLatin1String("crash")) {
        core::log_config::setup_logging(false);
        core::log_config::install_excepthook();
        std::thread([] { throw std::runtime_error("boom from a worker"); }).join();
        return 0;
    }
    if (mode == QLatin1String("notify") || mode == QLatin1String("hold")) {
        core::log_config::setup_logging(true);
        core::SingleInstanceGuard guard(QStringLiteral("client"));
        const bool primary = guard.acquire_or_notify();
        if (mode == QLatin1String("notify"))
            return primary ? 0 : 3;
        if (!primary)
            return 3;
        std::printf("locked\n");
        std::fflush(stdout);
        return app.exec();
    }
    return 2;
}
