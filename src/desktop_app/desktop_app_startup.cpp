#include "desktop_app/desktop_app_startup.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocale>
#include <QTranslator>

#include <cstdio>

namespace {

const QString kDescription = QStringLiteral("VorlenFile");

void add_desktop_options(QCommandLineParser &parser)
{
    parser.setApplicationDescription(kDescription);
    parser.addOption(desktop_help_option());
    parser.addVersionOption();
    parser.addOption(desktop_config_option());
}

void write_out(const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

} // namespace

QCommandLineOption desktop_help_option()
{
    return QCommandLineOption({ QStringLiteral("?"), QStringLiteral("h"), QStringLiteral("help") },
                              QStringLiteral("Displays help on commandline options."));
}

QCommandLineOption desktop_config_option()
{
    return QCommandLineOption({ QStringLiteral("config"), QStringLiteral("config-file") },
                              QStringLiteral("Load desktop config from <path>."),
                              QStringLiteral("path"));
}

std::optional<int> answer_help_or_version(int argc, char *argv[], const QString &version)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        // Qt's own window options, which the application object takes out of the command line
        // before the second pass: the place and title of a second window beside the first.
        if (i > 0 && i + 1 < argc
            && (argument == QLatin1String("-qwindowgeometry")
                || argument == QLatin1String("-qwindowtitle"))) {
            ++i;
            continue;
        }
        arguments.append(argument);
    }
    QCommandLineParser parser;
    add_desktop_options(parser);
    const bool parsed = parser.parse(arguments);
    const QStringList after_program = arguments.mid(1);
    const auto any_of = [&after_program](std::initializer_list<const char *> texts) {
        for (const char *text : texts) {
            if (after_program.contains(QLatin1String(text)))
                return true;
        }
        return false;
    };

    QString program = arguments.isEmpty() ? QString() : QFileInfo(arguments.first()).fileName();
    if (program.isEmpty())
        program = QStringLiteral("vorlenfile_desktop");
    if (parser.isSet(desktop_help_option()) || any_of({ "-?", "-h", "--help", "--help-all" })) {
        QString help = parser.helpText();
        help.replace(QStringLiteral("<executable_name>"), program);
        write_out(help);
        return 0;
    }
    if (parser.isSet(QStringLiteral("version")) || any_of({ "-v", "--version" })) {
        write_out(QStringLiteral("VorlenFile %1\n").arg(version));
        return 0;
    }
    if (!parsed) {
        // The same answer the second pass would give, but without needing a display.
        const QByteArray message =
            QStringLiteral("%1: %2\n").arg(program, parser.errorText()).toLocal8Bit();
        std::fwrite(message.constData(), 1, static_cast<size_t>(message.size()), stderr);
        std::fflush(stderr);
        return 1;
    }
    return std::nullopt;
}

QStringList desktop_translation_candidates(const QString &locale_name)
{
    const QString pattern = QStringLiteral(":/i18n/vorlenfile_desktop_%1.qm");
    const QString language = locale_name.size() >= 3 ? locale_name.left(2) : locale_name;
    return { pattern.arg(locale_name), pattern.arg(language), pattern.arg(QStringLiteral("en")) };
}

QString install_translator(QGuiApplication &app)
{
    Q_UNUSED(app)
    return install_translator_for_locale(QLocale::system().name());
}

QString install_translator_for_locale(const QString &locale_name)
{
    // Lives until the process ends, as the application may translate until its last moment.
    static QTranslator translator;
    for (const QString &candidate : desktop_translation_candidates(locale_name)) {
        if (translator.load(candidate, QString(), QString(), QString())) {
            QCoreApplication::installTranslator(&translator);
            return candidate;
        }
    }
    return {};
}
