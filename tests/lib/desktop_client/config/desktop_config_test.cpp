/*
 * Checks how load_desktop_config picks a config file, reads it and lays environment variables over
 * the result. Most rules sit in kFileCases, where a row pairs JSON text and variables with a check
 * on the load result; a single test writes, loads and checks the rows in turn. The other tests
 * cover what needs a special file layout: the default path, missing and unreadable files, links,
 * profile ids and log folders. The fixture points the XDG folders into a temporary directory and
 * clears the desktop variables around each test, since the environment is shared by the whole
 * process.
 */
#include "desktop_client/config/desktop_config.h"

#include "crypto_hash/digest.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

namespace desktop_config_test {

using namespace vorlen::desktop;

// A variable that a test sets must be listed here, or its value leaks into the tests that run
// after it in the same process.
const char *const kEnvironment[] = {"VORLENFILE_DESKTOP_CONFIG", "VORLENFILE_DESKTOP_LOG_DIR",
                                    "VORLENFILE_DESKTOP_LOG_DEBUG",
                                    "VORLENFILE_DESKTOP_SECURE_STORE_TIMEOUT_MS"};

// Gives each test its own temporary home, because GoogleTest builds a new fixture object per test
// and QTemporaryDir removes its folder when destroyed.
class DesktopConfigTest : public ::testing::Test
{
protected:
    // Must run before the paths are asked for: the expected default folders are made of the XDG
    // folder, the organisation name and the application name. With both names equal, the config
    // folder ends in config/VorlenFile/VorlenFile.
    void SetUp() override
    {
        // A fatal failure here makes GoogleTest skip the test body, so no test goes on without a
        // usable home.
        ASSERT_TRUE(home_.isValid());
        QCoreApplication::setOrganizationName(QStringLiteral("VorlenFile"));
        QCoreApplication::setApplicationName(QStringLiteral("VorlenFile"));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home_.filePath(QStringLiteral("config"))));
        qputenv("XDG_DATA_HOME", QFile::encodeName(home_.filePath(QStringLiteral("data"))));
        for (const char *name : kEnvironment)
            qunsetenv(name);
    }
    // GoogleTest also calls this after a failed assertion in the body, so variables set by a test
    // that stopped early are still removed.
    void TearDown() override
    {
        for (const char *name : kEnvironment)
            qunsetenv(name);
    }

    // Creates the missing parent folders, replaces earlier content and returns the full path. The
    // QFile closes when the function returns, so the bytes are flushed before the caller loads the
    // path.
    QString write_file(const QString &name, const QByteArray &content)
    {
        const QString path = home_.filePath(name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        // ASSERT_TRUE would not compile here, as it returns without a value and this method
        // returns a QString.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        return path;
    }

    // Spells the folder out by hand instead of asking the code under test, so a change in how the
    // data path is built shows up as a failure.
    QString data_dir() const { return home_.filePath(QStringLiteral("data/VorlenFile/VorlenFile")); }

    QTemporaryDir home_;
};

using Env = std::vector<std::pair<const char *, const char *>>;
using Check = std::function<void(const DesktopConfigLoadResult &)>;

// One table row: the trace name, the file's text, the variables set during the load, and the check
// run on the result. An ASSERT inside a check leaves that check alone, and the loop goes on with
// the next row.
struct FileCase
{
    const char *name;
    const char *json;
    Env env;
    Check check;
};

// Built during static initialisation, before SetUp sets the XDG folders, so its log_dir does not
// belong to a test's home. The checks below take just the two bootstrap URLs from it.
const DesktopConfig kDefaults = DesktopConfig::production_defaults();

// A file that was read and accepted gives loaded, ok and an empty error together. Rows with
// ignored members use this to show that a bad member does not fail the whole file.
void expect_loaded(const DesktopConfigLoadResult &r)
{
    EXPECT_TRUE(r.loaded);
    EXPECT_TRUE(r.error.isEmpty()) << r.error.toStdString();
    EXPECT_TRUE(r.ok);
}

// A refused bootstrap URL discards the file's settings as a whole, not just the URL. The config is
// expected to hold the defaults again, including allow_local_http and an empty vertical list.
void expect_refused_url(const DesktopConfigLoadResult &r)
{
    EXPECT_FALSE(r.loaded);
    EXPECT_EQ(r.error, QStringLiteral("Desktop config contains a disallowed bootstrap URL"));
    // ok stays true although loaded is false: the caller still gets a usable config, made of the
    // defaults plus the environment.
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.config.bootstrap_app_base_url, kDefaults.bootstrap_app_base_url);
    EXPECT_EQ(r.config.bootstrap_api_base_url, kDefaults.bootstrap_api_base_url);
    EXPECT_FALSE(r.config.allow_local_http);
    EXPECT_TRUE(r.config.verticals.isEmpty());
}

// Numbers outside their range are handled in two ways: counts above their cap are cut to the cap,
// while timeouts, intervals and byte sizes with a range fall back to the default or, for the
// environment, to the file's value. Boundary rows come in pairs, such as 499 and 500, or 16777215
// and 16777216, which is 16 MiB. The environment timeout follows C prefixes: 0x1F4 is 256 + 240 +
// 4 = 500, and 01750 is 512 + 448 + 40 = 1000.
const FileCase kFileCases[] = {
    {"secure store timeout below range keeps default", R"({"secure_store_timeout_ms": 499})", {},
     [](const auto &r) { EXPECT_EQ(r.config.secure_store_timeout_ms, 3500); }},
    {"secure store timeout above range keeps default", R"({"secure_store_timeout_ms": 120001})",
     {}, [](const auto &r) { EXPECT_EQ(r.config.secure_store_timeout_ms, 3500); }},
    {"secure store timeout lower bound", R"({"secure_store_timeout_ms": 500})", {},
     [](const auto &r) { EXPECT_EQ(r.config.secure_store_timeout_ms, 500); }},
    {"secure store timeout upper bound", R"({"secure_store_timeout_ms": 120000})", {},
     [](const auto &r) { EXPECT_EQ(r.config.secure_store_timeout_ms, 120000); }},
    {"environment timeout applies after the file", R"({"secure_store_timeout_ms": 9000})",
     {{"VORLENFILE_DESKTOP_SECURE_STORE_TIMEOUT_MS", "0x1F4"}},
     [](const auto &r) { EXPECT_EQ(r.config.secure_store_timeout_ms, 500); }},
    {"environment timeout reads octal", "{}",
     {{"VORLENFILE_DESKTOP_SECURE_STORE_TIMEOUT_MS", "01750"}},
     [](const auto &r) { EXPECT_EQ(r.config.secure_store_timeout_ms, 1000); }},
    {"environment timeout out of range keeps the file's", R"({"secure_store_timeout_ms": 9000})",
     {{"VORLENFILE_DESKTOP_SECURE_STORE_TIMEOUT_MS", "120001"}},
     [](const auto &r) { EXPECT_EQ(r.config.secure_store_timeout_ms, 9000); }},
    {"environment timeout that is no number is ignored", "{}",
     {{"VORLENFILE_DESKTOP_SECURE_STORE_TIMEOUT_MS", "5s"}},
     [](const auto &r) { EXPECT_EQ(r.config.secure_store_timeout_ms, 3500); }},
    {"vault concurrency zero keeps default", R"({"transfer_queue": {"max_active_vault": 0}})", {},
     [](const auto &r) { EXPECT_EQ(r.config.max_active_vault, 2); }},
    {"vault concurrency negative keeps default", R"({"transfer_queue": {"max_active_vault": -1}})",
     {}, [](const auto &r) { EXPECT_EQ(r.config.max_active_vault, 2); }},
    {"vault concurrency fractional keeps default",
     R"({"transfer_queue": {"max_active_vault": 1.5}})", {},
     [](const auto &r) { EXPECT_EQ(r.config.max_active_vault, 2); }},
    {"capped counts",
     R"({"transfer_queue": {"max_active_vault": 17, "max_active_relay": 500,
         "vault_retry_attempts": 1e12, "relay_resume_retry_attempts": 7,
         "vault_max_block_workers": 129, "vault_max_blocks_per_transfer": 128}})",
     {},
     [](const auto &r) {
         // 17 is cut to 16 here, whereas zero, a negative or a fraction in the rows above keeps
         // the default of 2.
         EXPECT_EQ(r.config.max_active_vault, 16);
         EXPECT_EQ(r.config.max_active_relay, 128);
         // 1e12 does not fit in 32 bits, so it has to be capped before it is narrowed to an int;
         // otherwise it could wrap to some other number.
         EXPECT_EQ(r.config.vault_retry_attempts, 128);
         // A value below the cap passes through, which shows that 128 is an upper limit and not a
         // replacement.
         EXPECT_EQ(r.config.relay_resume_retry_attempts, 7);
         EXPECT_EQ(r.config.vault_max_block_workers, 128);
         // 128 is the cap itself, and 129 one line up is the first value to be cut.
         EXPECT_EQ(r.config.vault_max_blocks_per_transfer, 128);
     }},
    {"upload interval zero is taken",
     R"({"transfer_queue": {"vault_upload_api_min_interval_ms": 0}})", {},
     [](const auto &r) { EXPECT_EQ(r.config.vault_upload_api_min_interval_ms, 0); }},
    {"upload interval negative keeps default",
     R"({"transfer_queue": {"vault_upload_api_min_interval_ms": -1}})", {},
     [](const auto &r) { EXPECT_EQ(r.config.vault_upload_api_min_interval_ms, 10); }},
    {"upload interval above range keeps default",
     R"({"transfer_queue": {"vault_upload_api_min_interval_ms": 60001}})", {},
     [](const auto &r) { EXPECT_EQ(r.config.vault_upload_api_min_interval_ms, 10); }},
    {"parallel size from a padded decimal string",
     R"({"transfer_queue": {"vault_parallel_min_file_size_bytes": " 1048576 "}})", {},
     [](const auto &r) { EXPECT_EQ(r.config.vault_parallel_min_file_size_bytes, 1048576); }},
    {"parallel size with a unit keeps default",
     R"({"transfer_queue": {"vault_parallel_min_file_size_bytes": "1048576MB"}})", {},
     [](const auto &r) { EXPECT_EQ(r.config.vault_parallel_min_file_size_bytes, 67108864); }},
    {"parallel size above one TiB keeps default",
     R"({"transfer_queue": {"vault_parallel_min_file_size_bytes": 1099511627777}})", {},
     [](const auto &r) { EXPECT_EQ(r.config.vault_parallel_min_file_size_bytes, 67108864); }},
    {"parallel size that is fractional is rounded",
     R"({"transfer_queue": {"vault_parallel_min_file_size_bytes": 1.6}})", {},
     [](const auto &r) { EXPECT_EQ(r.config.vault_parallel_min_file_size_bytes, 2); }},
    {"buffer budget below 16 MiB keeps default",
     R"({"transfer_queue": {"vault_parallel_buffer_budget_bytes": 16777215}})", {},
     [](const auto &r) { EXPECT_EQ(r.config.vault_parallel_buffer_budget_bytes, 268435456); }},
    {"buffer budget of 16 MiB is taken",
     R"({"transfer_queue": {"vault_parallel_buffer_budget_bytes": 16777216}})", {},
     [](const auto &r) { EXPECT_EQ(r.config.vault_parallel_buffer_budget_bytes, 16777216); }},
    {"buffer budget of true is below range",
     R"({"transfer_queue": {"vault_parallel_buffer_budget_bytes": true}})", {},
     [](const auto &r) { EXPECT_EQ(r.config.vault_parallel_buffer_budget_bytes, 268435456); }},
    {"transfer queue that is no object is ignored", R"({"transfer_queue": [1, 2]})", {},
     [](const auto &r) {
         // An array where an object is expected leaves the queue settings at their defaults, and
         // the load still counts as a success.
         expect_loaded(r);
         EXPECT_EQ(r.config.max_active_vault, 2);
     }},
    {"sync debounce within range is taken", R"({"vault_sync": {"debounce_ms": 100}})", {},
     [](const auto &r) { EXPECT_EQ(r.config.vault_sync_debounce_ms, 100); }},
    {"sync debounce below 100 ms keeps default", R"({"vault_sync": {"debounce_ms": 99}})", {},
     [](const auto &r) { EXPECT_EQ(r.config.vault_sync_debounce_ms, 1500); }},
    {"sync debounce above a minute keeps default", R"({"vault_sync": {"debounce_ms": 60001}})", {},
     [](const auto &r) { EXPECT_EQ(r.config.vault_sync_debounce_ms, 1500); }},
    {"vault sync that is no object is ignored", R"({"vault_sync": 250})", {},
     [](const auto &r) {
         expect_loaded(r);
         EXPECT_EQ(r.config.vault_sync_debounce_ms, 1500);
     }},
    {"timeouts of zero or below are taken unchanged",
     R"({"network_timeout_ms": 0, "websocket_timeout_ms": -5})", {},
     [](const auto &r) {
         // Unlike the secure store timeout, these two have no range check: 0 and -5 arrive as
         // written, so code that uses them has to cope with such values.
         EXPECT_EQ(r.config.network_timeout_ms, 0);
         EXPECT_EQ(r.config.websocket_timeout_ms, -5);
     }},
    {"timeouts that are fractional or beyond 32 bits keep default",
     R"({"network_timeout_ms": 1.5, "websocket_timeout_ms": 3000000000})", {},
     [](const auto &r) {
         // 1.5 is no whole number and 3000000000 is above 2147483647, the largest 32-bit int. Both
         // are refused instead of being rounded or wrapped.
         EXPECT_EQ(r.config.network_timeout_ms, 30000);
         EXPECT_EQ(r.config.websocket_timeout_ms, 30000);
     }},
    {"log folder and debug from the file",
     R"({"log_dir": "  /var/tmp/vf-logs  ", "log_debug": true})", {},
     [](const auto &r) {
         // The spaces around the path are trimmed, and the folder need not exist for the value to
         // be taken.
         EXPECT_EQ(r.config.log_dir, QStringLiteral("/var/tmp/vf-logs"));
         EXPECT_TRUE(r.config.log_debug);
     }},
    {"non-boolean debug is false", R"({"log_debug": "yes"})",
     {{"VORLENFILE_DESKTOP_LOG_DEBUG", "2"}},
     [](const auto &r) { EXPECT_FALSE(r.config.log_debug); }},
    {"environment debug yes between spaces", "{}", {{"VORLENFILE_DESKTOP_LOG_DEBUG", "  Yes "}},
     [](const auto &r) { EXPECT_TRUE(r.config.log_debug); }},
    {"environment debug off wins over the file", R"({"log_debug": true})",
     {{"VORLENFILE_DESKTOP_LOG_DEBUG", "OFF"}},
     [](const auto &r) { EXPECT_FALSE(r.config.log_debug); }},
    {"environment debug 2 changes nothing", R"({"log_debug": true})",
     {{"VORLENFILE_DESKTOP_LOG_DEBUG", "2"}},
     [](const auto &r) { EXPECT_TRUE(r.config.log_debug); }},
    {"environment log folder is used unchanged", R"({"log_dir": "/var/tmp/a"})",
     {{"VORLENFILE_DESKTOP_LOG_DIR", " relative/logs "}},
     [](const auto &r) { EXPECT_EQ(r.config.log_dir, QStringLiteral("relative/logs")); }},
    {"http bootstrap on a remote host resets everything",
     R"({"bootstrap_app_base_url": "http://app.example.com", "log_debug": true,
         "network_timeout_ms": 5, "transfer_queue": {"max_active_vault": 9},
         "verticals": [{"code": "eu", "app_base_url": "https://eu.example.com"}]})",
     {{"VORLENFILE_DESKTOP_LOG_DIR", "/var/tmp/env-logs"}},
     [](const auto &r) {
         // The file also sets log_debug, a timeout, a queue limit and a valid https vertical; the
         // checks here show that none of them survives the one refused URL.
         expect_refused_url(r);
         EXPECT_FALSE(r.config.log_debug);
         EXPECT_EQ(r.config.network_timeout_ms, 30000);
         EXPECT_EQ(r.config.max_active_vault, 2);
         // The environment is applied after the reset, so its log folder remains even though the
         // file's settings are gone.
         EXPECT_EQ(r.config.log_dir, QStringLiteral("/var/tmp/env-logs"));
     }},
    {"refused api url alone resets too",
     R"({"bootstrap_api_base_url": "ftp://api.example.com", "allow_local_http": true})", {},
     [](const auto &r) { expect_refused_url(r); }},
    {"http bootstrap on upper-case localhost with port is accepted",
     R"({"bootstrap_app_base_url": "HTTP://LOCALHOST:8443/"})", {},
     [](const auto &r) {
         expect_loaded(r);
         EXPECT_EQ(r.config.bootstrap_app_base_url.port(), 8443);
         // With no API URL in the file, the API follows the app URL, port included, instead of
         // staying at the production default. Otherwise a client set to a local server would send
         // its API calls elsewhere.
         EXPECT_EQ(r.config.bootstrap_api_base_url, r.config.bootstrap_app_base_url);
     }},
    {"only the app url given: the api url follows it",
     R"({"bootstrap_app_base_url": "  https://eu.example.com  "})", {},
     [](const auto &r) {
         expect_loaded(r);
         // The spaces around the URL in the file are trimmed before it is parsed.
         EXPECT_EQ(r.config.bootstrap_app_base_url, QUrl("https://eu.example.com"));
         EXPECT_EQ(r.config.bootstrap_api_base_url, QUrl("https://eu.example.com"));
     }},
    {"allow_local_http widens plain http and ws to every host",
     R"({"allow_local_http": true, "bootstrap_app_base_url": "http://10.0.0.5:8080",
         "bootstrap_api_base_url": "http://10.0.0.5:8081",
         "verticals": [{"code": "eu", "app_base_url": "http://eu.lan",
                        "relay_ws_url": "ws://relay.lan/ws"},
                       {"code": "us", "app_base_url": "https://us.example.com",
                        "relay_http_route": "ftp://us.example.com"}]})",
     {},
     [](const auto &r) {
         // The row covers both sides of the switch: http and ws pass for hosts that are not local,
         // while ftp is still refused.
         expect_loaded(r);
         EXPECT_TRUE(r.config.allow_local_http);
         EXPECT_EQ(r.config.bootstrap_api_base_url, QUrl("http://10.0.0.5:8081"));
         // Codes are stored in upper case, so the file's eu is found under EU. The assertion stops
         // the check here if the entry is missing, before its URL is compared.
         ASSERT_TRUE(r.config.verticals.contains(QStringLiteral("EU")));
         EXPECT_EQ(r.config.verticals.value(QStringLiteral("EU")).relay_ws_url,
                   QUrl("ws://relay.lan/ws"));
         // A single refused address drops the whole vertical, although its app URL is plain https,
         // but the rest of the file stays in force.
         EXPECT_FALSE(r.config.verticals.contains(QStringLiteral("US")));
     }},
    {"allow_local_http that is no boolean is false",
     R"({"allow_local_http": "true",
         "verticals": [{"code": "eu", "app_base_url": "http://eu.lan"}]})",
     {},
     [](const auto &r) {
         expect_loaded(r);
         EXPECT_FALSE(r.config.allow_local_http);
         EXPECT_TRUE(r.config.verticals.isEmpty());
     }},
    {"vertical object form takes the member name as code",
     R"({"verticals": {"eu": {"display_name": " Europe ", "app_base_url": "https://eu.example.com"},
                       "us": {"code": " na ", "api_base_url": "https://na-api.example.com"},
                       "xx": 5}})",
     {},
     [](const auto &r) {
         expect_loaded(r);
         // All three members make an entry, even xx, whose value is the number 5 and brings
         // nothing but its name.
         ASSERT_EQ(r.config.verticals.size(), 3);
         const DesktopVerticalEndpoint eu = r.config.verticals.value(QStringLiteral("EU"));
         EXPECT_EQ(eu.code, QStringLiteral("EU"));
         // The display name keeps its spaces, while codes and URLs are trimmed.
         EXPECT_EQ(eu.display_name, QStringLiteral(" Europe "));
         // A missing API URL is filled from the app URL, and the NA entry below shows the same
         // rule in the other direction.
         EXPECT_EQ(eu.api_base_url, QUrl("https://eu.example.com"));
         // The code inside the object wins over the member name: us holds " na ", so the entry is
         // stored under NA.
         const DesktopVerticalEndpoint na = r.config.verticals.value(QStringLiteral("NA"));
         EXPECT_EQ(na.app_base_url, QUrl("https://na-api.example.com"));
         EXPECT_TRUE(r.config.verticals.contains(QStringLiteral("XX")));
     }},
    {"vertical array: no code skipped, last duplicate wins",
     R"({"verticals": [{"app_base_url": "https://none.example.com"}, 7,
                       {"code": "eu", "display_name": "first"},
                       {"code": "EU ", "display_name": "second"}]})",
     {},
     [](const auto &r) {
         expect_loaded(r);
         // Four array items leave one entry. The item without a code and the number 7 are skipped,
         // since an array has no member name to serve as code, and "eu" and "EU " both become EU.
         ASSERT_EQ(r.config.verticals.size(), 1);
         EXPECT_EQ(r.config.verticals.value(QStringLiteral("EU")).display_name,
                   QStringLiteral("second"));
     }},
    {"verticals of another type are ignored", R"({"verticals": "eu"})", {},
     [](const auto &r) {
         expect_loaded(r);
         EXPECT_TRUE(r.config.verticals.isEmpty());
     }},
    {"unknown members are ignored", R"({"color": "blue", "network_timeout_ms": 100})", {},
     [](const auto &r) {
         expect_loaded(r);
         EXPECT_EQ(r.config.network_timeout_ms, 100);
     }},
    {"not JSON gives the parser's text and the environment still applies", "{ nope",
     {{"VORLENFILE_DESKTOP_LOG_DIR", "/var/tmp/env-logs"}},
     [](const auto &r) {
         // The parser's wording is left open and just has to be present, so a Qt update that
         // rephrases it does not break the row.
         EXPECT_FALSE(r.loaded);
         EXPECT_TRUE(r.ok);
         EXPECT_FALSE(r.error.isEmpty());
         EXPECT_EQ(r.config.log_dir, QStringLiteral("/var/tmp/env-logs"));
     }},
    {"top level that is no object", "[1, 2]", {},
     [](const auto &r) {
         // The text is valid JSON, so there is no parser error to pass on and the loader gives a
         // fixed message of its own.
         EXPECT_FALSE(r.loaded);
         EXPECT_TRUE(r.ok);
         EXPECT_EQ(r.error, QStringLiteral("Desktop config file is not a JSON object"));
     }},
};

// Runs the table against one file name that is rewritten for each row. The order is write, set
// variables, load, unset, check.
TEST_F(DesktopConfigTest, FileAndEnvironmentRules)
{
    for (const FileCase &c : kFileCases) {
        SCOPED_TRACE(c.name);
        const QString path = write_file(QStringLiteral("case.json"), QByteArray(c.json));
        for (const auto &[name, value] : c.env)
            qputenv(name, value);
        const DesktopConfigLoadResult result = load_desktop_config(path);
        // Unset before the check, so a failing check cannot leave a variable behind for the next
        // row.
        for (const auto &entry : c.env)
            qunsetenv(entry.first);
        // Checked for each row: even a refused or unparsable file reports which path was tried and
        // how it was chosen.
        EXPECT_EQ(result.config_path, path);
        EXPECT_EQ(result.source, DesktopConfigLoadSource::Explicit);
        c.check(result);
    }
}

TEST_F(DesktopConfigTest, ProductionDefaults)
{
    const DesktopConfig config = DesktopConfig::production_defaults();
    EXPECT_EQ(config.bootstrap_app_base_url.scheme(), QStringLiteral("https"));
    EXPECT_TRUE(config.bootstrap_app_base_url.host().endsWith(QStringLiteral(".example")));
    EXPECT_TRUE(config.bootstrap_app_base_url.path().isEmpty());
    EXPECT_EQ(config.bootstrap_api_base_url, config.bootstrap_app_base_url);
    EXPECT_EQ(config.log_dir, data_dir() + QStringLiteral("/logs"));
    // Checked as a range from 1 to 32, whereas the plain record below has the fixed value 8.
    EXPECT_GE(config.vault_max_block_workers, 1);
    EXPECT_LE(config.vault_max_block_workers, 32);
    EXPECT_EQ(config.secure_store_timeout_ms, 3500);

    // A default-constructed record is not the production default: its URLs and log folder are
    // empty, so code that needs working addresses has to start from production_defaults().
    const DesktopConfig record;
    EXPECT_TRUE(record.bootstrap_app_base_url.isEmpty());
    EXPECT_TRUE(record.log_dir.isEmpty());
    EXPECT_EQ(record.vault_max_block_workers, 8);
}

TEST_F(DesktopConfigTest, DefaultFileAbsentIsNoError)
{
    qputenv("VORLENFILE_DESKTOP_LOG_DEBUG", "true");
    // A path of spaces counts as no path, and with the config variable cleared by SetUp the loader
    // falls back to the default location.
    const DesktopConfigLoadResult result = load_desktop_config(QStringLiteral("   "));
    EXPECT_EQ(result.config_path,
              home_.filePath(QStringLiteral("config/VorlenFile/VorlenFile/vorlenfile-desktop.json")));
    EXPECT_EQ(result.config_path, desktop_config_default_path());
    EXPECT_EQ(result.source, DesktopConfigLoadSource::Default);
    EXPECT_FALSE(result.override_requested);
    EXPECT_TRUE(result.profile_id.isEmpty());
    EXPECT_FALSE(result.loaded);
    // An absent default file is normal and gives no error, in contrast to an absent file that was
    // asked for by path or variable.
    EXPECT_TRUE(result.error.isEmpty());
    EXPECT_TRUE(result.ok);
    // The environment is applied even when there was no file to read.
    EXPECT_TRUE(result.config.log_debug);
    EXPECT_EQ(result.config.log_dir, data_dir() + QStringLiteral("/logs"));
}

TEST_F(DesktopConfigTest, DefaultFileIsReadWithoutProfile)
{
    write_file(QStringLiteral("config/VorlenFile/VorlenFile/vorlenfile-desktop.json"),
               R"({"network_timeout_ms": 1234})");
    const DesktopConfigLoadResult result = load_desktop_config(QString());
    EXPECT_TRUE(result.loaded);
    EXPECT_EQ(result.config.network_timeout_ms, 1234);
    // Reading the default file without an override leaves the profile id empty, so the log folder
    // is not moved under profiles.
    EXPECT_TRUE(result.profile_id.isEmpty());
}

TEST_F(DesktopConfigTest, MissingChosenFileIsReportedAndEnvironmentStillApplies)
{
    const QString missing = home_.filePath(QStringLiteral("nowhere/missing.json"));
    // Neither the file nor its parent folder is created, so the path has to be reported and hashed
    // without help from the file system.
    qputenv("VORLENFILE_DESKTOP_CONFIG", QFile::encodeName(missing));
    qputenv("VORLENFILE_DESKTOP_LOG_DIR", "/var/tmp/env-logs");
    // The blank argument does not count as an explicit path, so the variable is consulted next.
    const DesktopConfigLoadResult result = load_desktop_config(QStringLiteral("  "));
    EXPECT_EQ(result.source, DesktopConfigLoadSource::Environment);
    EXPECT_TRUE(result.override_requested);
    EXPECT_EQ(result.config_path, missing);
    EXPECT_EQ(result.error, QStringLiteral("Desktop config file was not found"));
    EXPECT_FALSE(result.loaded);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.config.log_dir, QStringLiteral("/var/tmp/env-logs"));
    // A missing file hashes its absolute path.
    EXPECT_EQ(result.profile_id,
              QStringLiteral("config-")
                  + QString::fromLatin1(vorlen::crypto::sha256(missing.toUtf8()).toHex().left(16)));
}

TEST_F(DesktopConfigTest, UnreadableFileGivesTheFileSystemText)
{
    // A folder exists but cannot be opened as a file, which reaches the open error and not the
    // "was not found" branch. The text comes from the system, so the test only requires that there
    // is one.
    const QString folder = home_.filePath(QStringLiteral("folder.json"));
    ASSERT_TRUE(QDir().mkpath(folder));
    qputenv("VORLENFILE_DESKTOP_LOG_DIR", "/var/tmp/env-logs");
    const DesktopConfigLoadResult result = load_desktop_config(folder);
    EXPECT_FALSE(result.loaded);
    EXPECT_TRUE(result.ok);
    EXPECT_FALSE(result.error.isEmpty());
    EXPECT_EQ(result.config.log_dir, QStringLiteral("/var/tmp/env-logs"));
}

TEST_F(DesktopConfigTest, ExplicitPathWinsOverEnvironment)
{
    // Both files exist and differ in one number, so the loaded timeout shows which one was really
    // read.
    const QString explicit_path = write_file(QStringLiteral("a.json"), R"({"network_timeout_ms": 1})");
    const QString env_path = write_file(QStringLiteral("b.json"), R"({"network_timeout_ms": 2})");
    qputenv("VORLENFILE_DESKTOP_CONFIG", QFile::encodeName(env_path));
    // The leading space must be trimmed before use; config_path is compared with the clean path
    // below.
    const DesktopConfigLoadResult result = load_desktop_config(QStringLiteral(" ") + explicit_path);
    EXPECT_EQ(result.source, DesktopConfigLoadSource::Explicit);
    EXPECT_EQ(result.config_path, explicit_path);
    EXPECT_EQ(result.config.network_timeout_ms, 1);
}

TEST_F(DesktopConfigTest, ExplicitDefaultPathStillMakesAProfile)
{
    const QString path = write_file(
        QStringLiteral("config/VorlenFile/VorlenFile/vorlenfile-desktop.json"), "{}");
    // Guards the premise: if the default location moved, the rest of the test would run on an
    // ordinary path and prove nothing about the default one.
    ASSERT_EQ(path, desktop_config_default_path());
    const DesktopConfigLoadResult result = load_desktop_config(path);
    EXPECT_TRUE(result.override_requested);
    // The prefix config- has 7 characters and the shortened hash 16, which makes 23.
    EXPECT_EQ(result.profile_id.size(), 23);
    EXPECT_TRUE(result.profile_id.startsWith(QStringLiteral("config-")));
    EXPECT_EQ(result.config.log_dir,
              data_dir() + QStringLiteral("/profiles/") + result.profile_id
                  + QStringLiteral("/logs"));
    // The loader and desktop_log_default_dir must agree on the folder, since either may be asked
    // for it.
    EXPECT_EQ(result.config.log_dir, desktop_log_default_dir(result.profile_id));
}

TEST_F(DesktopConfigTest, SymlinkAndRealPathShareTheProfile)
{
    const QString real = write_file(QStringLiteral("real/config.json"), "{}");
    const QString link = home_.filePath(QStringLiteral("link.json"));
    ASSERT_TRUE(QFile::link(real, link));
    // The id is taken from the resolved path, so opening one config through a link or directly
    // gives the same profile and log folder.
    const QString id = desktop_profile_id_for_config_path(real);
    EXPECT_EQ(desktop_profile_id_for_config_path(link), id);
    EXPECT_EQ(desktop_profile_id_for_config_path(QStringLiteral("  ") + link), id);
    EXPECT_EQ(load_desktop_config(link).profile_id, id);
    // A blank path has no profile, which keeps it apart from the hash of some real path.
    EXPECT_TRUE(desktop_profile_id_for_config_path(QStringLiteral("  ")).isEmpty());

    // A dangling link names no file: its own absolute path is hashed.
    const QString dangling = home_.filePath(QStringLiteral("dangling.json"));
    // gone.json is never created, so the link has no target to resolve to.
    ASSERT_TRUE(QFile::link(home_.filePath(QStringLiteral("gone.json")), dangling));
    EXPECT_EQ(desktop_profile_id_for_config_path(dangling),
              QStringLiteral("config-")
                  + QString::fromLatin1(vorlen::crypto::sha256(dangling.toUtf8()).toHex().left(16)));
}

TEST_F(DesktopConfigTest, LogFolderFollowsTheProfileRule)
{
    EXPECT_EQ(desktop_log_default_dir(QString()), data_dir() + QStringLiteral("/logs"));
    // The name default, once trimmed, means the same as no profile and gets no folder under
    // profiles.
    EXPECT_EQ(desktop_log_default_dir(QStringLiteral(" default ")),
              data_dir() + QStringLiteral("/logs"));
    EXPECT_EQ(desktop_log_default_dir(QStringLiteral(" work ")),
              data_dir() + QStringLiteral("/profiles/work/logs"));
    // Regression: a profile id must never climb out of the data folder.
    EXPECT_TRUE(desktop_log_default_dir(QStringLiteral("..")).isEmpty());
    // Placed under profiles as work is, a/../../b would end up beside that folder, so an empty
    // path is returned. Callers have to treat an empty result as no folder.
    EXPECT_TRUE(desktop_log_default_dir(QStringLiteral("a/../../b")).isEmpty());
}

TEST(DesktopConfigLoadSourceTest, Names)
{
    EXPECT_EQ(desktop_config_load_source_to_string(DesktopConfigLoadSource::Default),
              QStringLiteral("default"));
    EXPECT_EQ(desktop_config_load_source_to_string(DesktopConfigLoadSource::Environment),
              QStringLiteral("environment"));
    EXPECT_EQ(desktop_config_load_source_to_string(DesktopConfigLoadSource::Explicit),
              QStringLiteral("explicit"));
    // The cast makes a value outside the three named above, and the function must still return a
    // readable text for it.
    EXPECT_EQ(desktop_config_load_source_to_string(static_cast<DesktopConfigLoadSource>(3)),
              QStringLiteral("unknown"));
}

} // namespace desktop_config_test
