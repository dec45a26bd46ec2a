/*
 * Takes the QR script through its stages and compares each with stored vectors, then turns the
 * finished SVG back into a module matrix or into an image that zbar reads. QrScript holds the
 * engine in which the script runs, and free helpers convert between SVG, matrices, pixels and
 * bytes. The AccountQrCodeView tests go through QML instead: load() puts a component into a
 * window, and the test inspects its properties or a grab of that window. Both routes share the
 * vectors and the zbar reader, so a fault in the script can be told from one in the component.
 */
#include "core/init_logger.h"
#include "core/logger.h"
#include "support/wait_until.h"

#include <QFile>
#include <QImage>
#include <QJSEngine>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QPainter>
#include <QRegularExpression>
#include <QSvgRenderer>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <zbar.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

// The account module's QR encoder against symbols built by an independent encoder
// (tools/account_qr_vectors), and the component that shows it, rendered offscreen.

namespace {

// A version 10 symbol has 17 + 4 * 10 = 57 modules per side. With the quiet zone of four on both
// sides the whole picture is 65 units wide, the number that the pixel sizes below build on.
constexpr int kSize = 57;
constexpr int kQuiet = 4;

using Matrix = std::vector<QString>; // rows of '0' and '1'

// The path is fixed at build time by a macro. If the file can't be opened the test is marked as
// failed but goes on with an empty object, so callers have to cope with missing keys.
QJsonObject vectors()
{
    QFile file(QStringLiteral(VF_ACCOUNT_QR_VECTORS));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(file.readAll()).object();
}

Matrix rows_of(const QJsonObject &vector)
{
    Matrix rows;
    for (const QJsonValue &row : vector.value(QStringLiteral("rows")).toArray())
        rows.push_back(row.toString());
    return rows;
}

// The script as the module ships it, evaluated in a plain engine. Its first line is the QML
// library pragma, which plain script does not know.
class QrScript
{
public:
    // Runs the script at top level, which leaves its functions as globals of the engine. That is
    // why later expressions can name utf8Bytes or VFQRCode directly.
    QrScript()
    {
        QFile file(QStringLiteral(":/qt/qml/VorlenFile/Account/AccountQr.js"));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        QString source = QString::fromUtf8(file.readAll());
        EXPECT_TRUE(source.startsWith(QStringLiteral(".pragma library")));
        // Only the text before the first newline goes. The newline itself stays, so line numbers
        // in script errors still match the shipped script.
        source.replace(0, source.indexOf(QLatin1Char('\n')), QString());
        const QJSValue result = engine.evaluate(source, QStringLiteral("AccountQr.js"));
        EXPECT_FALSE(result.isError()) << result.toString().toStdString();
    }

    // A script exception comes back as an error value and is not thrown into C++, so callers check
    // isError() where it matters.
    QJSValue call(const QString &expression)
    {
        return engine.evaluate(expression);
    }

    // The text goes in as a call argument and needs no quoting or escaping. With no scale the
    // function gets a single argument, which exercises the script's own default.
    QJSValue to_svg(const QString &text, const QJSValue &scale = QJSValue())
    {
        QJSValue fn = engine.globalObject()
                          .property(QStringLiteral("VFQRCode"))
                          .property(QStringLiteral("toSvg"));
        return scale.isUndefined() ? fn.call({ QJSValue(text) }) : fn.call({ QJSValue(text), scale });
    }

    // Reads an array-like result element by element and returns two lower-case hex digits per
    // byte. An expression that threw has no length, reads as 0 and gives an empty string.
    QString hex_of(const QString &expression)
    {
        const QJSValue list = call(expression);
        QByteArray bytes;
        const int length = list.property(QStringLiteral("length")).toInt();
        for (int i = 0; i < length; ++i)
            bytes.append(static_cast<char>(list.property(static_cast<quint32>(i)).toInt()));
        return QString::fromLatin1(bytes.toHex());
    }

    // Objects returned by call() and to_svg() live in this engine, so the QrScript must outlive
    // their use.
    QJSEngine engine;
};

// The module matrix back from the SVG path: one "Mx,yh1v1h-1z" square per dark module.
Matrix matrix_of_svg(const QString &svg)
{
    Matrix rows(kSize, QString(kSize, QLatin1Char('0')));
    const QRegularExpression path(QStringLiteral(R"re(<path d="([^"]*)" fill="#000"/>)re"));
    const QRegularExpressionMatch match = path.match(svg);
    EXPECT_TRUE(match.hasMatch());
    const QRegularExpression square(QStringLiteral(R"re(M(\d+),(\d+)h1v1h-1z)re"));
    // Holds the end of the last square. Each match has to begin exactly there, because globalMatch
    // would silently skip foreign text between squares; the check after the loop covers the tail.
    int consumed = 0;
    for (auto it = square.globalMatch(match.captured(1)); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        EXPECT_EQ(m.capturedStart(), consumed);
        consumed = m.capturedEnd();
        // Path coordinates include the quiet zone, so "M4,4h1v1h-1z" is the module at column 0,
        // row 0.
        const int x = m.captured(1).toInt() - kQuiet;
        const int y = m.captured(2).toInt() - kQuiet;
        EXPECT_TRUE(x >= 0 && x < kSize && y >= 0 && y < kSize);
        // The EXPECT above records a failure but does not stop, so the range is tested again
        // before the write.
        if (x >= 0 && x < kSize && y >= 0 && y < kSize)
            rows[static_cast<size_t>(y)][x] = QLatin1Char('1');
    }
    EXPECT_EQ(consumed, match.captured(1).size());
    return rows;
}

// What a standard reader makes of an image: the raw bytes of every QR symbol it finds.
std::vector<QByteArray> decode_with_zbar(const QImage &image)
{
    // The Y800 format set below means one grey byte per pixel.
    const QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
    QByteArray pixels;
    pixels.reserve(gray.width() * gray.height());
    // QImage pads each line to a multiple of four bytes, while zbar wants the rows packed. A line
    // of 65 pixels takes 68 bytes, so only the first width() bytes of each are copied.
    for (int y = 0; y < gray.height(); ++y)
        pixels.append(reinterpret_cast<const char *>(gray.constScanLine(y)), gray.width());
    zbar::zbar_image_scanner_t *scanner = zbar::zbar_image_scanner_create();
    // The order counts: ZBAR_NONE addresses all symbologies at once and turns them off, then QR
    // alone is turned on again.
    zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    // Binary mode hands out the bytes as stored. Without it zbar may convert the text to another
    // encoding and an exact comparison could fail.
    zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_BINARY, 1);
    zbar::zbar_image_t *frame = zbar::zbar_image_create();
    zbar::zbar_image_set_format(frame, zbar_fourcc('Y', '8', '0', '0'));
    zbar::zbar_image_set_size(frame, static_cast<unsigned>(gray.width()),
        static_cast<unsigned>(gray.height()));
    // The null handler means zbar frees nothing. It only borrows the buffer, so pixels has to stay
    // alive and unchanged until the frame is destroyed.
    zbar::zbar_image_set_data(frame, pixels.constData(), static_cast<unsigned long>(pixels.size()),
        nullptr);
    std::vector<QByteArray> found;
    if (zbar::zbar_scan_image(scanner, frame) > 0) {
        for (const zbar::zbar_symbol_t *symbol = zbar::zbar_image_first_symbol(frame); symbol;
             symbol = zbar::zbar_symbol_next(symbol)) {
            // Copied by length and not as a C string, as a payload may hold zero bytes. The copy
            // is needed because the symbol's data goes away with the frame.
            found.emplace_back(zbar::zbar_symbol_get_data(symbol),
                static_cast<qsizetype>(zbar::zbar_symbol_get_data_length(symbol)));
        }
    }
    zbar::zbar_image_destroy(frame);
    zbar::zbar_image_scanner_destroy(scanner);
    return found;
}

QImage render_svg(const QString &svg)
{
    QSvgRenderer renderer(svg.toUtf8());
    EXPECT_TRUE(renderer.isValid());
    QImage image(renderer.defaultSize(), QImage::Format_RGB32);
    // A new QImage holds undefined pixels, so it gets a white ground before anything is drawn.
    image.fill(Qt::white);
    QPainter painter(&image);
    renderer.render(&painter);
    return image;
}

// Lets the JSON writer do the quoting: the text becomes the only element of an array, and cutting
// off the two brackets leaves a quoted literal. For a"b the array is ["a\"b"] and the result
// "a\"b", which script and QML both accept.
QString js_string(const QString &text)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray { text }).toJson(QJsonDocument::Compact))
        .mid(1)
        .chopped(1);
}

TEST(AccountQrEncoder, EverySymbolMatchesTheIndependentEncoder)
{
    QrScript script;
    const QJsonArray all = vectors().value(QStringLiteral("vectors")).toArray();
    // Stops here when the vectors are missing, since the loop would otherwise run zero times and
    // the test would pass.
    ASSERT_GE(all.size(), 6);
    for (const QJsonValue &value : all) {
        const QJsonObject vector = value.toObject();
        const QString text = vector.value(QStringLiteral("text")).toString();
        SCOPED_TRACE(text.left(40).toStdString());
        const QString literal = js_string(text);
        // The stages are compared in the order in which they are computed, so the first failure
        // names the step that went wrong.
        EXPECT_EQ(script.hex_of(QStringLiteral("utf8Bytes(%1)").arg(literal)),
            vector.value(QStringLiteral("utf8_hex")).toString());
        EXPECT_EQ(script.hex_of(QStringLiteral("dataCodewords(utf8Bytes(%1))").arg(literal)),
            vector.value(QStringLiteral("data_codewords_hex")).toString());
        const QJsonArray ecc = vector.value(QStringLiteral("ec_codewords_hex")).toArray();
        // The 274 data codewords are split into two blocks of 68 and two of 69. Entry n is where
        // block n starts and entry n + 1 where it ends, with the end not included, as slice()
        // expects.
        const int starts[] = { 0, 68, 136, 205, 274 };
        for (int block = 0; block < 4; ++block) {
            EXPECT_EQ(script.hex_of(QStringLiteral("eccCodewords(dataCodewords(utf8Bytes(%1))"
                                                   ".slice(%2, %3), generatorPolynomial())")
                                        .arg(literal)
                                        .arg(starts[block])
                                        .arg(starts[block + 1])),
                ecc.at(block).toString())
                << "block " << block;
        }
        const QJSValue svg = script.to_svg(text);
        ASSERT_FALSE(svg.isError()) << svg.toString().toStdString();
        EXPECT_EQ(matrix_of_svg(svg.toString()), rows_of(vector));
    }
}

// In "abc" the nibbles are 4 for byte mode, 0003 for the count, 61 62 63 for the letters and 0 for
// the terminator, together 400036162630. The codewords ec and 11 then alternate until the data
// area is full.
TEST(AccountQrEncoder, KnownCodewordsAndSvgText)
{
    QrScript script;
    // The worked example: "abc" and the first block's error correction codewords.
    EXPECT_TRUE(script.hex_of(QStringLiteral("dataCodewords(utf8Bytes('abc'))"))
                    .startsWith(QStringLiteral("400036162630ec11ec11ec11")));
    EXPECT_EQ(script.hex_of(QStringLiteral("eccCodewords(dataCodewords(utf8Bytes('abc'))"
                                           ".slice(0, 68), generatorPolynomial())")),
        QStringLiteral("d07b080ac424a5d35715f256f1e5abf0c5d8"));
    // The empty text: count 0, the terminator, then the pad codewords.
    const QString empty = script.hex_of(QStringLiteral("dataCodewords([])"));
    // Two hex digits for each of the 274 codewords: padding brings even the empty text to full
    // length.
    EXPECT_EQ(empty.size(), 274 * 2);
    EXPECT_TRUE(empty.startsWith(QStringLiteral("400000ec11ec11")));
    // 271 bytes fill the data bits exactly: no pad codeword.
    const QString full = script.hex_of(QStringLiteral("dataCodewords(utf8Bytes('x'.repeat(271)))"));
    // 271 is 010f in hex. Mode, count, text and terminator take 4 + 16 + 2168 + 4 = 2192 bits,
    // which is exactly 274 bytes, so the last digit is the terminator and not part of a pad.
    EXPECT_TRUE(full.startsWith(QStringLiteral("4010f787878")));
    EXPECT_TRUE(full.endsWith(QStringLiteral("7878780"))) << full.right(16).toStdString();

    const QJsonObject all = vectors();
    // Compares the whole SVG text, so a change in attribute order or spacing fails here even when
    // the picture stays the same.
    EXPECT_EQ(script.to_svg(QStringLiteral("abc")).toString(),
        all.value(QStringLiteral("svg_abc_scale_4")).toString());
    EXPECT_EQ(script.to_svg(QStringLiteral("abc"), QJSValue(3)).toString(),
        all.value(QStringLiteral("svg_abc_scale_3")).toString());
}

TEST(AccountQrEncoder, MissingZeroOrNotANumberScaleMeansFour)
{
    QrScript script;
    // Sizes are 65 units times the scale: 260 for 4, 195 for 3 and 65 for 1. The word "wide" is no
    // number and falls back to 4 as zero and NaN do.
    const struct
    {
        QJSValue scale;
        const char *size;
    } cases[] = {
        { QJSValue(), "260" },
        { QJSValue(0), "260" },
        { QJSValue(qQNaN()), "260" },
        { QJSValue(QStringLiteral("wide")), "260" },
        { QJSValue(3), "195" },
        { QJSValue(1), "65" },
    };
    for (const auto &c : cases) {
        const QString svg = script.to_svg(QStringLiteral("abc"), c.scale).toString();
        const QString expected =
            QStringLiteral("width=\"%1\" height=\"%1\"").arg(QLatin1String(c.size));
        EXPECT_TRUE(svg.contains(expected)) << c.scale.toString().toStdString();
    }
}

TEST(AccountQrEncoder, TooLongPayloadsThrowTheirMessage)
{
    QrScript script;
    const char *cases[] = {
        "'x'.repeat(272)",
        "'\\u00e9'.repeat(136)",           // two bytes each
        "'\\u20ac'.repeat(91)",            // three bytes each: 273
        "'\\ud83d\\udd11'.repeat(68)",      // four bytes each: 272
        "'x'.repeat(270) + '\\u00e9'",     // 272 by the last character
    };
    for (const char *text : cases) {
        // The exception is caught inside the script, so only its message comes back. A call that
        // does not throw returns 'no error', which then shows up in the failure text.
        const QJSValue result = script.call(
            QStringLiteral("(function () { try { VFQRCode.toSvg(%1); return 'no error'; } "
                           "catch (e) { return e.message; } })()")
                .arg(QLatin1String(text)));
        EXPECT_EQ(result.toString(), QStringLiteral("QR payload is too long")) << text;
    }
    // 135 characters of two bytes make 270, just inside the limit, so the check must not be too
    // strict either.
    EXPECT_FALSE(script.call(QStringLiteral("VFQRCode.toSvg('\\u00e9'.repeat(135))")).isError());
}

TEST(AccountQrEncoder, LoneSurrogatesEncodeAsTheReplacementCharacter)
{
    QrScript script;
    // Covers a high surrogate before a letter, a low one with no high before it, a high one at the
    // end of the text, and a pair in the wrong order, which turns into two replacement characters.
    const struct
    {
        const char *lone;
        const char *replaced;
    } cases[] = {
        { "'a\\ud800b'", "'a\\ufffdb'" },
        { "'a\\udc00'", "'a\\ufffd'" },
        { "'\\ud83d'", "'\\ufffd'" },
        { "'\\udd11\\ud83d'", "'\\ufffd\\ufffd'" },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(script.hex_of(QStringLiteral("utf8Bytes(%1)").arg(QLatin1String(c.lone))),
            script.hex_of(QStringLiteral("utf8Bytes(%1)").arg(QLatin1String(c.replaced))))
            << c.lone;
        // The finished symbols have to agree as well, so the rule holds for toSvg and not just for
        // the helper.
        EXPECT_EQ(script.call(QStringLiteral("VFQRCode.toSvg(%1)").arg(QLatin1String(c.lone)))
                      .toString(),
            script.call(QStringLiteral("VFQRCode.toSvg(%1)").arg(QLatin1String(c.replaced)))
                .toString());
    }
}

// Any standard reader reads the symbols back to the exact UTF-8 bytes of their text.
TEST(AccountQrEncoder, AStandardReaderDecodesTheExactBytes)
{
    QrScript script;
    const QString otpauth = QStringLiteral(
        "otpauth://totp/VorlenFile:someone%40example.test?secret=JBFHX9CSUMMI2IFV"
        "&issuer=VorlenFile&algorithm=SHA1&digits=6&period=30");
    // The cases include the longest payload and the shortest: the encoder makes a symbol even for
    // an empty text, and the reader must find it with zero bytes in it.
    const struct
    {
        const char *name;
        QString text;
    } cases[] = {
        { "otpauth URI", otpauth },
        { "271 bytes", QString(271, QLatin1Char('z')) },
        { "two- and four-byte characters",
            QStringLiteral("caf\u00e9 \u00fc\u00df \U0001F511 key \U0001D11E end") },
        { "empty text", QString() },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QJSValue svg = script.to_svg(c.text);
        ASSERT_FALSE(svg.isError()) << svg.toString().toStdString();
        const std::vector<QByteArray> decoded = decode_with_zbar(render_svg(svg.toString()));
        // front() needs at least one element, and a second symbol would be a misreading, so
        // anything but one stops the case.
        ASSERT_EQ(decoded.size(), 1u);
        EXPECT_EQ(decoded.front(), c.text.toUtf8());
    }
}

// The component, grabbed from an offscreen window with the software renderer.
class AccountQrCodeView : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Qt wants the graphics API chosen before the first window exists, and the choice holds
        // for the whole process. The static initialiser makes the call once, ahead of the first
        // view.
        static const bool software = [] {
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
            return true;
        }();
        Q_UNUSED(software);
        view = std::make_unique<QQuickView>();
        view->engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        view->resize(400, 400);
    }

    // The argument is pasted into QML source, so it must be an expression: a quoted literal from
    // js_string() or something like 'x'.repeat(272). Returns null if the component can't be
    // created, which callers have to check.
    QQuickItem *load(const QString &uri_expression)
    {
        QQmlComponent component(view->engine());
        component.setData(QStringLiteral("import QtQuick\nimport VorlenFile.Account\n"
                                         "AccountQrCode { width: 400; uri: %1 }\n")
                              .arg(uri_expression)
                              .toUtf8(),
            QUrl(QStringLiteral("qrc:/account_qr_code_test.qml")));
        EXPECT_TRUE(component.isReady()) << component.errorString().toStdString();
        auto *item = qobject_cast<QQuickItem *>(component.create());
        EXPECT_NE(item, nullptr);
        if (item != nullptr) {
            // Two separate parents: the QObject parent makes the view own the item, while the
            // visual parent puts it into the scene. Without the second it would never be drawn.
            item->setParent(view.get());
            item->setParentItem(view->contentItem());
        }
        view->show();
        EXPECT_TRUE(vf::test_support::wait_until([&] { return view->isExposed(); }));
        return item;
    }

    std::unique_ptr<QQuickView> view;
};

TEST_F(AccountQrCodeView, ShowsTheSymbolOfItsUri)
{
    // The test relies on the third vector being an otpauth URI. The assertion below stops it if
    // the order of the vectors changes.
    const QJsonObject vector = vectors().value(QStringLiteral("vectors")).toArray().at(2).toObject();
    const QString uri = vector.value(QStringLiteral("text")).toString();
    ASSERT_TRUE(uri.startsWith(QStringLiteral("otpauth://")));
    QQuickItem *code = load(js_string(uri));
    ASSERT_NE(code, nullptr);
    EXPECT_TRUE(code->isVisible());
    // load() sets only the width, so the component itself has to make its height equal.
    EXPECT_EQ(code->height(), 400);
    auto *image = code->findChild<QQuickItem *>(QStringLiteral("accountQrCodeImage"));
    ASSERT_NE(image, nullptr);
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return image->property("status").toInt() == 1; /* Image.Ready */ }))
        << image->property("status").toInt();
    // Percent-encoded as encodeURIComponent does it.
    EXPECT_TRUE(code->property("svgSource").toString().startsWith(
        QStringLiteral("data:image/svg+xml;charset=utf-8,%3Csvg%20xmlns%3D%22http%3A%2F%2F")));
    // With the cache on, Qt would keep the picture in its shared pixmap cache under its source
    // URL, and that URL carries the payload.
    EXPECT_FALSE(image->property("cache").toBool());

    const QImage shot = view->grabWindow();
    // The arithmetic below takes one item unit as one pixel, and a display scale other than 1
    // would make the grab larger.
    ASSERT_EQ(shot.width(), 400);
    // The image fills the square less 12 pixels each side, at 65 units per side.
    const double unit = (400.0 - 24.0) / (kSize + 2 * kQuiet);
    const Matrix rows = rows_of(vector);
    int mismatches = 0;
    // Starts in the quiet zone, so the margin modules must come out light too. There inside is
    // false, and the matrix is not indexed with a negative number.
    for (int y = -kQuiet; y < kSize + kQuiet; ++y) {
        for (int x = -kQuiet; x < kSize + kQuiet; ++x) {
            const bool inside = x >= 0 && y >= 0 && x < kSize && y < kSize;
            const bool dark = inside && rows[static_cast<size_t>(y)][x] == QLatin1Char('1');
            // One module is 376 / 65, about 5.78 pixels, so its edges fall between pixels and may
            // be blended. Sampling the centre avoids that: for column 0 it is 12 + 4.5 * 5.78,
            // pixel 38.
            const int px = static_cast<int>(12 + (x + kQuiet + 0.5) * unit);
            const int py = static_cast<int>(12 + (y + kQuiet + 0.5) * unit);
            if ((qGray(shot.pixel(px, py)) < 128) != dark)
                ++mismatches;
        }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(qGray(shot.pixel(4, 200)), 250); // the white margin
    // And a standard reader takes the grabbed image back to the URI.
    const std::vector<QByteArray> decoded = decode_with_zbar(shot);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded.front(), uri.toUtf8());
}

TEST_F(AccountQrCodeView, TooLongLeavesAWhiteSquareAndEmptyHides)
{
    QQuickItem *code = load(QStringLiteral("'x'.repeat(272)"));
    ASSERT_NE(code, nullptr);
    EXPECT_TRUE(code->isVisible());
    auto *image = code->findChild<QQuickItem *>(QStringLiteral("accountQrCodeImage"));
    ASSERT_NE(image, nullptr);
    EXPECT_TRUE(image->property("source").toUrl().isEmpty());
    const QImage shot = view->grabWindow();
    int dark = 0;
    // Every third pixel is enough, because a module would be more than five pixels wide and could
    // not slip between the samples.
    for (int y = 0; y < 400; y += 3) {
        for (int x = 0; x < 400; x += 3)
            dark += qGray(shot.pixel(x, y)) < 128 ? 1 : 0;
    }
    EXPECT_EQ(dark, 0);

    // A valid URI after a failed one must bring the symbol back. An empty one then hides the
    // component, although the encoder itself would accept it.
    code->setProperty("uri", QStringLiteral("abc"));
    EXPECT_TRUE(image->property("source").toString().startsWith(QStringLiteral("data:")));
    code->setProperty("uri", QString());
    EXPECT_FALSE(code->isVisible());
    EXPECT_TRUE(image->property("source").toUrl().isEmpty());
}

// Qt reports an image it cannot decode with its source; the log keeps only the media type.
TEST_F(AccountQrCodeView, ABrokenDataUrlLeavesNoPayloadInTheLog)
{
    QTemporaryDir dir;
    Logger::ResetForTesting();
    // The log is set up before the component loads, so that Qt's message about the broken image
    // ends up in the file in the temporary directory.
    initLogger("VorlenFileTest", dir.path().toStdString(), false, 1ull << 30);
    install_qt_message_logger();
    QQuickItem *code = load(QStringLiteral("'abc'"));
    ASSERT_NE(code, nullptr);
    auto *image = code->findChild<QQuickItem *>(QStringLiteral("accountQrCodeImage"));
    ASSERT_NE(image, nullptr);
    // The decoded text starts an svg tag and never closes it, so the image cannot load. The words
    // after the tag name serve as the payload to search for.
    image->setProperty("source",
        QStringLiteral("data:image/svg+xml;charset=utf-8,%3Csvg%20the-secret-setup-key"));
    EXPECT_TRUE(vf::test_support::wait_until(
        [&] { return image->property("status").toInt() == 3; /* Image.Error */ }));
    Logger::ResetForTesting();
    std::ifstream in(dir.filePath(QStringLiteral("VorlenFileTest.log")).toStdString());
    std::stringstream log;
    log << in.rdbuf();
    // This has to hold first: if nothing had been logged at all, the missing payload checked below
    // would prove nothing.
    EXPECT_NE(log.str().find("data:image/svg+xml"), std::string::npos) << log.str();
    EXPECT_EQ(log.str().find("the-secret"), std::string::npos) << log.str();
}

} // namespace
