#include "desktop_client/desktop_build_metadata.h"

#include <QCommandLineParser>
#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vorlenfile-agent"));
    QCoreApplication::setApplicationVersion(vorlen::desktop::desktop_build_metadata().version);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("VorlenFile background agent"));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.process(app);
    return 0;
}
