#include "desktop_client/build_metadata_values.h"

#include <QCommandLineParser>
#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vorlenfile-agent"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VF_BUILD_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("VorlenFile background agent"));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.process(app);
    return 0;
}
