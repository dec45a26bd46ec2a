// Try-out mode: what a person needs to get an account from scripts/run without reading code.
// The service's registration page, the verification mails it "sends" (kept in a mailbox page on
// the control surface) and the lines it announces for the terminal.
#include "devservice/account/dev_service_accounts.h"
#include "devservice/account/dev_service_product.h"
#include "devservice/core/dev_service.h"
#include "devservice/core/dev_service_reply.h"
#include "devservice/core/dev_service_state.h"

#include <QDateTime>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QUrlQuery>
#include <QUuid>

namespace vorlen::devservice {

namespace {

// Serves the try-out pages for registration, e-mail verification and the mailbox, and keeps the
// state that ties them together in Accounts. Registering adds an unverified account and calls
// mail_email_verification, which stores a token, appends a mail to the mailbox and announces the
// link. Opening that link brings the token back to dispatch_try_out, which marks the account
// verified and uses the token up. dispatch_try_out and mail_email_verification take no lock, so
// their callers must hold the service's mutex; the other DevService methods here take it
// themselves.
constexpr int kMaxMailboxEntries = 200;

// The title is escaped here, but body_html goes in as it is, so callers must escape any user text
// they put into it.
DevReply html_page(int status, const QString &title, const QString &body_html)
{
    DevReply reply;
    reply.status = status;
    reply.headers.append(
        std::pair<QByteArray, QByteArray>("Content-Type", "text/html; charset=utf-8"));
    reply.headers.append(std::pair<QByteArray, QByteArray>("Cache-Control", "no-store"));
    // The two-argument arg() fills both places in one pass, so a "%1" inside the title or the body
    // is not replaced again.
    reply.body = QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"><title>%1"
                                "</title></head><body style=\"font-family:sans-serif;max-width:36em;"
                                "margin:2em auto\"><h1>%1</h1>%2</body></html>\n")
                     .arg(title.toHtmlEscaped(), body_html)
                     .toUtf8();
    return reply;
}

// The form names no encoding, so browsers send application/x-www-form-urlencoded, the one type
// dispatch_try_out accepts for it. The field names must match those read there. The browser's own
// checks on length and required fields are repeated on the server, since a client can post without
// this form.
QString registration_form(const QString &notice)
{
    QString html;
    if (!notice.isEmpty())
        html += QStringLiteral("<p style=\"color:#b00020\">%1</p>").arg(notice.toHtmlEscaped());
    html += QStringLiteral(
        "<form method=\"post\" action=\"/auth/register\">"
        "<p><label>Username<br><input name=\"username\" required autocomplete=\"username\"></label></p>"
        "<p><label>E-mail address<br><input name=\"email\" type=\"email\" required autocomplete=\"email\"></label></p>"
        "<p><label>Password (at least 8 characters)<br><input name=\"password\" type=\"password\" "
        "minlength=\"8\" required autocomplete=\"new-password\"></label></p>"
        "<p><button type=\"submit\">Create account</button></p></form>");
    return html;
}

} // namespace

// The callback runs inside mail_email_verification, while the mutex is held, so it should return
// quickly and not call back into methods that take the lock.
void DevService::set_try_out(std::function<void(const QString &line)> announce)
{
    QMutexLocker lock(&mutex_);
    accounts_->try_out = true;
    accounts_->announce = std::move(announce);
}

QString DevService::add_ready_account(const QString &name)
{
    {
        // This lock covers only the inner block and is released before add_account is called
        // below.
        QMutexLocker lock(&mutex_);
        // A ready account is there to try everything, Vault Sync included; a plan set by hand
        // or kept from an earlier run stays.
        if (!product_->entitlements.contains(QString())) {
            // Starts from the default entitlements, since none are stored for this scope, and
            // changes just two keys. Limits such as max_concurrent_relay_streams keep their
            // default of 4.
            QJsonObject plan = product_->entitlements_for(QString());
            plan.insert(QStringLiteral("plan"), QStringLiteral("Brenmoor"));
            plan.insert(QStringLiteral("vault_sync_enabled"), true);
            product_->entitlements.insert(QString(), plan);
        }
        // A kept state already has it: the same password, printed again.
        for (const Accounts::Account &kept : std::as_const(accounts_->accounts)) {
            if (kept.data.username == name)
                return kept.data.password;
        }
    }
    DevAccount account;
    account.username = name;
    account.email = name + QStringLiteral("@example.test");
    // Twelve characters from an alphabet without look-alikes, easy to type from a terminal.
    static const QLatin1String alphabet("abcdefghjkmnpqrstuvwxyz23456789");
    // The alphabet has 31 characters, and bounded(31) yields 0 to 30, so the index stays in range
    // and each character is equally likely. The result has twelve characters, above the minimum of
    // 8 that the registration page asks for.
    for (int i = 0; i < 12; ++i)
        account.password += alphabet.at(static_cast<qsizetype>(
            QRandomGenerator::system()->bounded(static_cast<quint32>(alphabet.size()))));
    account.email_verified = true;
    // An empty guid means the account was not added, and the caller gets an empty password in
    // return.
    if (add_account(account).isEmpty())
        return {};
    return account.password;
}

void DevService::mail_email_verification(const QString &guid, const QString &region)
{
    Accounts &s = *accounts_;
    const auto account = s.accounts.constFind(guid);
    // Outside try-out mode, or for an unknown guid, nothing is stored and the caller is not told.
    if (!s.try_out || account == s.accounts.constEnd())
        return;
    const QString token = random_token(24);
    s.email_tokens.insert(token, guid);
    // Resolving a path that starts with a slash replaces any path of the base URL: a base ending
    // in /x gives /verify-email, not /x/verify-email.
    QUrl link = s.host.base_urls.value(region).resolved(QUrl(QStringLiteral("/verify-email")));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("token"), token);
    link.setQuery(query);
    s.mailbox.append({ account->data.email, QStringLiteral("Verify your e-mail address"),
        link.toString(QUrl::FullyEncoded), s.now() });
    // The 201st mail pushes out the oldest. Only the mailbox entry goes; its token stays in
    // email_tokens, so the link still works.
    while (s.mailbox.size() > kMaxMailboxEntries)
        s.mailbox.removeFirst();
    if (s.announce)
        s.announce(QStringLiteral("mail %1 %2").arg(account->data.email, link.toString(QUrl::FullyEncoded)));
}

std::optional<DevReply> DevService::dispatch_try_out(const QString &region, const DevRequest &request)
{
    Accounts &s = *accounts_;
    // An empty optional means "not handled here", which leaves the request to other routes. Any
    // DevReply, errors included, ends the search.
    if (!s.try_out)
        return std::nullopt;
    const QString &path = request.path;
    const bool get = request.method == "GET";
    const bool post = request.method == "POST";
    if (path == QLatin1String("/auth") && get
        && QUrlQuery(request.query).queryItemValue(QStringLiteral("mode")) == QLatin1String("register"))
        return html_page(200, QStringLiteral("Create a VorlenFile account"), registration_form({}));
    // This path is claimed for every method, so a GET gets 405. The /auth and /verify-email pages
    // instead let other methods fall through to the empty optional at the end.
    if (path == QLatin1String("/auth/register")) {
        if (!post)
            return error_reply(405, QStringLiteral("method_not_allowed"));
        if (media_type(request) != QLatin1String("application/x-www-form-urlencoded"))
            return error_reply(415, QStringLiteral("unsupported_media_type"));
        const auto form = parse_form(request.body);
        const QString username = form_value(form, QStringLiteral("username")).value_or(QString()).trimmed();
        const QString email = form_value(form, QStringLiteral("email")).value_or(QString()).trimmed();
        // Not trimmed, unlike the two fields above, because spaces may be part of a password. A
        // missing field becomes an empty string and fails the checks below. size() counts UTF-16
        // units, so four emoji of two units each already make 8.
        const QString password = form_value(form, QStringLiteral("password")).value_or(QString());
        const QString title = QStringLiteral("Create a VorlenFile account");
        // The same rules as the app's own registration.
        if (username.isEmpty() || !email.contains(QLatin1Char('@')) || password.size() < 8)
            return html_page(422, title,
                registration_form(QStringLiteral("Enter a username, an e-mail address and a "
                                                 "password of at least 8 characters.")));
        // Each value is compared with usernames and e-mail addresses alike, ignoring case, so a
        // username equal to someone's address is refused too. Without this, account_by_login could
        // match two accounts and return whichever the hash yields first.
        if (s.account_by_login(username) || s.account_by_login(email))
            return html_page(409, title,
                registration_form(QStringLiteral("That username or e-mail address is already registered.")));
        // The account must exist before the mail is made, because mail_email_verification looks it
        // up by guid and does nothing when it is missing.
        const QString guid = s.add_unverified_account(username, email, password, region);
        mail_email_verification(guid, region);
        return html_page(200, QStringLiteral("Check your e-mail"),
            QStringLiteral("<p>We sent a verification link to %1. This local service keeps its mail "
                           "in its <a href=\"/__dev/mailbox\">mailbox</a>; scripts/run also prints "
                           "the link.</p><p>Once verified, sign in from the app.</p>")
                .arg(email.toHtmlEscaped()));
    }
    if (path == QLatin1String("/verify-email") && get) {
        const QString token = QUrlQuery(request.query).queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
        const auto it = s.email_tokens.constFind(token);
        // The accounts check also matters for the operator[] below, which would otherwise insert
        // an empty account for a guid that is gone.
        if (token.isEmpty() || it == s.email_tokens.constEnd() || !s.accounts.contains(*it))
            return html_page(404, QStringLiteral("Link not valid"),
                QStringLiteral("<p>This verification link is no longer valid.</p>"));
        s.accounts[*it].data.email_verified = true;
        // Erased last, since the line above still reads the guid through the iterator. Opening the
        // same link a second time gives the 404 page.
        s.email_tokens.erase(it);
        return html_page(200, QStringLiteral("E-mail address verified"),
            QStringLiteral("<p>Your e-mail address is verified. Return to the app and sign in.</p>"));
    }
    return std::nullopt;
}

std::optional<DevReply> DevService::control_mailbox(const DevRequest &request)
{
    // The path is compared before locking, so requests for other paths never wait for the mutex
    // here.
    if (request.path != QLatin1String("/__dev/mailbox"))
        return std::nullopt;
    QMutexLocker lock(&mutex_);
    const Accounts &s = *accounts_;
    // Checked before the method, so with try-out mode off a POST gets 404 as well, not 405.
    if (!s.try_out)
        return error_reply(404, QStringLiteral("not_found"));
    if (request.method != "GET")
        return error_reply(405, QStringLiteral("method_not_allowed"));
    QString rows;
    // Mails are appended at the end, so walking backwards shows the newest first.
    for (auto it = s.mailbox.crbegin(); it != s.mailbox.crend(); ++it) {
        rows += QStringLiteral("<li><p><b>%1</b> to %2, %3 UTC<br><a href=\"%4\">%5</a></p></li>")
                    .arg(it->subject.toHtmlEscaped(), it->to.toHtmlEscaped(),
                        QDateTime::fromSecsSinceEpoch(it->sent_at, Qt::UTC)
                            .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")),
                        it->link.toHtmlEscaped(), it->link.toHtmlEscaped());
    }
    if (rows.isEmpty())
        rows = QStringLiteral("<p>No mail yet.</p>");
    else
        rows = QStringLiteral("<ul>") + rows + QStringLiteral("</ul>");
    return html_page(200, QStringLiteral("Mailbox of the local service"), rows);
}

} // namespace vorlen::devservice
