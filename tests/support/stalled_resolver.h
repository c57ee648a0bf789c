#pragma once

// A test function that needs name lookups to stall runs itself again under
// sv_stalled_resolver (stalled_resolver_main.cpp), in namespaces whose
// resolver never answers, and judges that run:
//
//     void lookupIsBounded()
//     {
//         SV_RUN_UNDER_STALLED_RESOLVER({});
//         ... what follows runs only inside ...
//     }
//
// Where the machine refuses the namespaces, the test skips with the reason.
// The arguments, all optional, are those of run_under_stalled_resolver().
#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QtTest>

namespace support {

inline bool inside_stalled_resolver()
{
    return qEnvironmentVariableIsSet("SV_STALLED_RESOLVER");
}

// A name that the stalled name server does answer, after delay_s, with one
// IPv4 address.
struct LateHost {
    QString address;
    QString name;
    double delay_s = 0;
};

struct StalledRun {
    enum class Outcome { Passed, Failed, Refused, Skipped };
    Outcome outcome = Outcome::Failed;
    QString output;
};

// Runs the current test function (and data row) of this program inside;
// hosts are address and name pairs added to its hosts file, late_hosts the
// names that its name server answers late. A run that takes longer than
// limit_ms is stopped and fails.
inline StalledRun run_under_stalled_resolver(const QList<QPair<QString, QString>>& hosts = {},
                                             const QList<LateHost>& late_hosts = {}, int limit_ms = 20000)
{
    StalledRun run;
    const QString helper = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("sv_stalled_resolver"));
    if (!QFileInfo(helper).isExecutable()) {
        run.outcome = StalledRun::Outcome::Refused;
        run.output = QStringLiteral("no stalled resolver on this platform");
        return run;
    }
    QStringList arguments;
    for (const auto& [address, name] : hosts)
        arguments << QStringLiteral("--host") << address << name;
    for (const LateHost& host : late_hosts)
        arguments << QStringLiteral("--late-host") << host.address << host.name << QString::number(host.delay_s);
    QString function = QString::fromLatin1(QTest::currentTestFunction());
    if (const char* tag = QTest::currentDataTag(); tag && *tag)
        function += QLatin1Char(':') + QString::fromLocal8Bit(tag);
    arguments << QStringLiteral("--") << QCoreApplication::applicationFilePath() << function;

    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(helper, arguments);
    if (!process.waitForFinished(limit_ms)) {
        process.kill();
        process.waitForFinished(5000);
        run.output = QStringLiteral("did not finish within %1 s:\n").arg(limit_ms / 1000.0)
                     + QString::fromLocal8Bit(process.readAll());
        return run;
    }
    run.output = QString::fromLocal8Bit(process.readAll());
    if (process.exitStatus() != QProcess::NormalExit)
        return run;
    if (process.exitCode() == 77) {
        run.outcome = StalledRun::Outcome::Refused;
        return run;
    }
    if (process.exitCode() != 0)
        return run;
    const QRegularExpressionMatch totals =
        QRegularExpression(QStringLiteral("Totals: \\d+ passed, 0 failed, (\\d+) skipped")).match(run.output);
    if (!totals.hasMatch())
        return run;
    run.outcome = totals.captured(1) == QLatin1String("0") ? StalledRun::Outcome::Passed
                                                           : StalledRun::Outcome::Skipped;
    return run;
}

}  // namespace support

// Outside: runs this test function inside and judges it, then returns.
// Inside: goes on with the rest of the function.
#define SV_RUN_UNDER_STALLED_RESOLVER(...)                                                                   \
    do {                                                                                                     \
        if (!support::inside_stalled_resolver()) {                                                      \
            const support::StalledRun run_ = support::run_under_stalled_resolver(__VA_ARGS__);     \
            if (run_.outcome == support::StalledRun::Outcome::Refused                                   \
                || run_.outcome == support::StalledRun::Outcome::Skipped)                               \
                QSKIP(qPrintable(run_.output.trimmed()));                                                    \
            QVERIFY2(run_.outcome == support::StalledRun::Outcome::Passed, qPrintable(run_.output));    \
            return;                                                                                          \
        }                                                                                                    \
    } while (false)
