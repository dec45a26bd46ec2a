#include "desktop_client/config/desktop_build_metadata.h"

#include <QCommandLineParser>
#include <QCoreApplication>

int main(int argc, char *argv[])
{
    // Help and version are answered before any GUI object exists, so they work headless.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vorlenfile_desktop"));
    QCoreApplication::setApplicationVersion(vorlen::desktop::desktop_build_metadata().version);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("VorlenFile desktop application"));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.process(app);
    return 0;
}
