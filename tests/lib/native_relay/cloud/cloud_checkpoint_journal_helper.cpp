// Saves a run of consecutive send checkpoints through the real secure store, publishing each
// one durably to a file, and can kill itself at one point of one save:
//
//   cloud_checkpoint_journal_helper SERVICE DIR LAST [POINT SAVE]
//
// POINT is "after-write" (journal written, before publish), "in-publish" (published file
// synced) or "before-undo" (publish refused, before the journal is put back). Before saving
// it checks what a restart must find: the published checkpoint loads exactly one secret and
// saving it again succeeds. Exit 0 when all saves succeeded; 3 to 6 name the failed check.

#include "desktop_client/secure_store/secure_store.h"
#include "native_relay/cloud/cloud_checkpoint.h"
#include "native_relay/cloud/cloud_checkpoint_secret.h"

#include "crypto_hash/digest.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

using namespace vorlen;
using native::CloudCheckpoint;

namespace {

// Every run uses this one key, so a restarted process finds the entry the killed one left. The
// SERVICE argument keeps separate tests apart.
const QString kRef = QStringLiteral("cloud-journal-kill-test");

// Builds the checkpoint from its index alone, so the published file needs to hold only a number
// and a restarted process can rebuild the very same checkpoint.
CloudCheckpoint checkpoint(int index)
{
    CloudCheckpoint c;
    c.transfer_id = QStringLiteral("5b1c2d3e-4f50-4a61-8b72-93a4b5c6d7e8");
    c.file_id = QStringLiteral("0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0");
    c.owner_identity = QStringLiteral("account:42");
    c.source_identity = QStringLiteral("source");
    c.secret_ref = kRef;
    c.generation = 1;
    c.attempt = 1;
    c.frames_per_segment = 1;
    c.logical_size = 8 * 1048576;
    c.api_origin = QUrl(QStringLiteral("https://api.example.test"));
    c.edge_origin = QUrl(QStringLiteral("https://edge.example.test"));
    c.commitment_chain = native::cloud_checkpoint_initial_commitment();
    // Each step folds one segment into the chain before it: index 0 keeps the initial commitment,
    // index 2 folds in segments 0 and 1. So checkpoint(n) extends checkpoint(n - 1) by exactly one
    // step.
    for (int i = 0; i < index; ++i) {
        c.commitment_chain = native::cloud_checkpoint_next_commitment_digest(
            QByteArray(32, 'k'), c.commitment_chain, 0, quint64(i),
            crypto::sha512(QByteArray::number(i)).toHex());
    }
    // Equals the index, and main's publish callback reads it back as the number to write to the
    // file.
    c.next_committed_segment = quint64(index);
    c.server_availability_cursor = index;
    return c;
}

// The same secret goes with every save. Its ids repeat those in checkpoint(), and job_key is the
// key the commitments are computed with, so a change in one place needs the other.
native::CloudCheckpointSecret secret()
{
    native::CloudCheckpointSecret s;
    s.transfer_id = QStringLiteral("5b1c2d3e-4f50-4a61-8b72-93a4b5c6d7e8");
    s.file_id = QStringLiteral("0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0");
    s.owner_identity = QStringLiteral("account:42");
    s.link = QStringLiteral("oKGio6SlpqeoqaqrrK2urw");
    s.job_key = QByteArray(32, 'k');
    return s;
}

// SIGKILL cannot be caught, so no destructor or exit handler runs and nothing gets tidied up.
// Buffered stdio output would be lost too, hence the flush first.
void die()
{
    std::fflush(nullptr);
    ::raise(SIGKILL);
}

// Forwards to the real store and dies right after the armed journal write, or right before
// the armed undo.
class KillingStore : public native::NativeSecureStore
{
public:
    explicit KillingStore(native::NativeSecureStore &real) : m_real(real) {}
    bool kill_after_write = false;
    bool kill_before_undo = false;

    bool write_text(const QString &key, const QString &value, QString *error) override
    {
        // Checked in both write_text and remove, so the process dies before the real store
        // changes, whichever of the two the undo uses.
        if (kill_before_undo)
            die();
        const bool written = m_real.write_text(key, value, error);
        if (kill_after_write)
            die();
        return written;
    }
    // Reads never trigger a kill, even when a flag is set, so a read during a save cannot move the
    // point of death.
    std::optional<QString> read_text(const QString &key, QString *error) override
    {
        return m_real.read_text(key, error);
    }
    bool remove(const QString &key, QString *error) override
    {
        if (kill_before_undo)
            die();
        return m_real.remove(key, error);
    }

private:
    native::NativeSecureStore &m_real;
};

// QSaveFile writes to a temporary file and renames it on commit, so a reader sees the old number
// or the new one, never half of it. An early return leaves the old file in place.
bool publish_to(const QString &dir, int index)
{
    QSaveFile file(QDir(dir).filePath(QStringLiteral("published")));
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray::number(index)) <= 0
        || !file.commit())
        return false;
    // The rename is an entry in the folder, so the folder itself is synced to make the new name
    // last.
    const int folder = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = folder >= 0 && ::fsync(folder) == 0;
    if (folder >= 0)
        ::close(folder);
    return synced;
}

// Gives -1 when nothing readable is published, which makes main's loop start at save 0.
int published_in(const QString &dir)
{
    QFile file(QDir(dir).filePath(QStringLiteral("published")));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    // toInt returns 0 on failure, and 0 is a real index, so only the flag tells them apart.
    bool ok = false;
    const int index = file.readAll().toInt(&ok);
    return ok ? index : -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4 && args.size() != 6) {
        std::fprintf(stderr, "usage: SERVICE DIR LAST [POINT SAVE]\n");
        return 2;
    }
    const QString dir = args.at(2);
    const int last = args.at(3).toInt();
    const QString point = args.size() == 6 ? args.at(4) : QString();
    // Without a kill point this stays -1, which no save index equals.
    const int kill_save = args.size() == 6 ? args.at(5).toInt() : -1;

    const auto real = desktop::make_platform_secure_store(args.at(1), 5000);
    KillingStore store(*real);
    native::CloudCheckpointStore checkpoints(store);
    QString error;

    const int published = published_in(dir);
    if (published >= 0) {
        const CloudCheckpoint p = checkpoint(published);
        if (!checkpoints.load(p, p.owner_identity, &error)) {
            std::fprintf(stderr, "load of %d: %s\n", published, qPrintable(error));
            return 3;
        }
        // The repeat publishes the same number again and passes the checkpoint as its own
        // predecessor. No kill flag is set yet, so it runs undisturbed.
        const auto publish = [&](const CloudCheckpoint &, QString *) { return publish_to(dir, published); };
        if (!checkpoints.save(p, secret(), publish, &error, &p)) {
            std::fprintf(stderr, "repeat of %d: %s\n", published, qPrintable(error));
            return 4;
        }
    }
    // With 1 published and LAST 3, this saves 2 and 3. With LAST already published it does nothing
    // and only the final check remains.
    for (int index = published + 1; index <= last; ++index) {
        const bool armed = index == kill_save;
        // Set before save() because the journal write happens inside it.
        store.kill_after_write = armed && point == QLatin1String("after-write");
        const bool refuse = armed && point == QLatin1String("before-undo");
        const auto publish = [&](const CloudCheckpoint &c, QString *) {
            if (refuse) {
                // Armed only here, once the journal is written. Armed before save(), it would kill
                // at the journal write instead of the undo.
                store.kill_before_undo = true;
                return false;
            }
            if (!publish_to(dir, int(c.next_committed_segment)))
                return false;
            // The new number is already durable, but save() has not yet heard that publishing
            // succeeded.
            if (armed && point == QLatin1String("in-publish"))
                die();
            return true;
        };
        const CloudCheckpoint before = checkpoint(index - 1);
        // Save 0 has no predecessor and passes null; the object built from index -1 goes unused.
        const bool saved = checkpoints.save(checkpoint(index), secret(), publish, &error,
                                            index > 0 ? &before : nullptr);
        if (!saved) {
            std::fprintf(stderr, "save of %d: %s\n", index, qPrintable(error));
            return 5;
        }
    }
    const CloudCheckpoint final_checkpoint = checkpoint(last);
    // Both must hold: the file names LAST, and the store still yields the secret for that
    // checkpoint.
    if (published_in(dir) != last
        || !checkpoints.load(final_checkpoint, final_checkpoint.owner_identity, &error)) {
        std::fprintf(stderr, "final load: %s\n", qPrintable(error));
        return 6;
    }
    return 0;
}
