// The program skelvardyn-client.

#include <QString>
#include <QStringList>
#include <exception>

#include "core/log_config.h"
#include "main.h"

int main(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    // Catching everything keeps an exception from leaving main, which would terminate the process;
    // the caller sees exit status 1 instead.
    try {
        client_main::main(arguments);
    } catch (...) {
        core::log_config::report_unhandled_error(std::current_exception());
        return 1;
    }
    return 0;
}
