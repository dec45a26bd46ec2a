#include "desktop_client/build_metadata_values.h"

#include <QCommandLineParser>
#include <QCoreApplication>

int main(int argc, char *argv[])
{
    // Help and version are answered before any GUI object exists, so they work headless.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vorlenfile_desktop"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VF_BUILD_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("VorlenFile desktop application"));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.process(app);
    return 0;
}
