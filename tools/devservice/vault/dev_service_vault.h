#pragma once

#include "devservice/core/dev_service.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QMultiHash>
#include <QMultiMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>

namespace vorlen::devservice {

// The signed-in vault API's paths: no other concern answers one, and its routes touch only the
// state under the lock.
inline bool vault_api_path(const QString &path)
{
    return path == QLatin1String("/api/v1/vaults") || path.startsWith(QLatin1String("/api/v1/vaults/"))
        || path.startsWith(QLatin1String("/api/v1/vault/"));
}

// The vault API's state, guarded by the service's mutex and shared by every region's listener.
// The service keeps only what clients send it already encrypted: envelopes, name lookup
// tokens, search indexes and wrapped or sealed keys, never opened.
struct DevService::Vault
{
    static constexpr std::int64_t kDeleteGraceSeconds = 30 * 24 * 3600;

    // An account's user key material: its master key wrapped for the password and for the
    // recovery phrase, and its access key pair with the private half wrapped.
    struct UserKeyMaterial
    {
        int key_version = 1;
        int wrap_version = 1;
        int umk_wrap_algorithm = 1;
        int access_key_algorithm = 2;
        QString umk_salt_b64;
        QString wrapped_umk_b64;
        QString wrapped_recovery_umk_b64;
        QString wrapped_access_private_key_b64;
        QString access_public_key_b64;
    };

    struct Team
    {
        QString owner; // account guid
        QSet<QString> members; // account guids, the owner among them
        QSet<QString> vault_creators; // members whose role may create team vaults
    };

    // A team member's sealed copy of a team vault's master key.
    struct TeamGrant
    {
        QString sealed_tmk_b64;
        int tmk_version = 1;
        int tmk_wrap_algorithm = 2;
    };

    // One shared folder of a vault granted to another account.
    struct ScopeGrant
    {
        QString id; // the workspace id the grantee sees
        QString guid;
        QString scope_object_id;
        QString wrapped_scope_key_b64;
        int wrap_algorithm = 2;
        int scope_key_version = 1;
        QString scope_key_wrap_mode;
        bool can_write = false;
    };

    static constexpr std::int64_t kBlockSizeBytes = 33554432;
    static constexpr std::int64_t kUploadSessionSeconds = 24 * 3600;

    // One encrypted block body as the block store holds it on disk.
    struct StoredBlock
    {
        std::int64_t plain_byte_size = 0;
        std::int64_t cipher_byte_size = 0;
        QString blob_guid;
        QString path; // empty until its body arrived whole
        QByteArray sha256;
        bool completed = false; // reported by complete-upload
    };

    // One stored revision of a file's content.
    struct Revision
    {
        int version = 1;
        std::int64_t plain_byte_size = 0;
        std::int64_t stored_byte_size = 0;
        std::int64_t created_at = 0;
        std::int64_t block_size_bytes = kBlockSizeBytes;
        QList<StoredBlock> blocks; // empty for bulk-inserted fixtures
        QString wrapped_file_key_b64;
        int key_wrap_version = 1;
        QString file_key_wrap_mode = QStringLiteral("root_dir_key_xchacha20poly1305");
        int vault_intake_key_algorithm = 0;
        QJsonObject encrypted_file_format; // as finalised
        QJsonObject finalize_body; // the finalisation applied, for a repeat
        bool ready = true;
    };

    // A file of an upload session before its finalisation: a new object or a new revision of
    // one, whose blocks the block store takes.
    struct Upload
    {
        QString vault_id;
        QString object_id;
        QString session_token;
        QString parent_id;
        QJsonObject envelope;
        QString name_lookup_token_b64;
        QJsonObject search_index;
        bool new_object = true;
        bool intake = false; // sent by an intake's anonymous sender
        QJsonObject encrypted_sender_note; // set at finalisation
        Revision revision; // `ready` false until finalised
    };

    struct UploadSession
    {
        QString token;
        QString vault_id;
        QString guid; // empty for an intake's anonymous sender
        QString client; // the sign-in that opened it; empty when unknown (read back, intake)
        std::int64_t expires_at = 0;
        QString intake_token; // an intake's session: named by it, not by an account
        bool verified = true; // a challenge's session waits for its verification
        QSet<QString> folders; // folders it created, where an intake's uploads may land
        std::int64_t planned_plain_bytes = 0;
    };

    // A human verification of an intake's sender; its session's token authorises the upload.
    struct IntakeChallenge
    {
        QString id;
        QString intake_token;
        QString upload_prepare_token;
        QString status = QStringLiteral("pending");
        std::int64_t expires_at = 0;
    };

    // One block URL: the capability names one block of an upload or of a stored revision, its
    // method and its expiry.
    struct BlockCapability
    {
        QString vault_id;
        QString object_id;
        int version = 0; // the revision; for a PUT the upload's planned one
        int block_index = 0;
        QByteArray method;
        std::int64_t expires_at = 0;
        HeaderPairs required_headers;
        std::int64_t grant = 0; // which URL handed out, counted from 1
    };

    // One-shot damage or a hold of one block's transfer.
    struct BlockFault
    {
        QString object_id;
        int block_index = 0;
        QByteArray direction; // "put" or "get"
        int status = 0;
        int times = 1;
        bool corrupt = false;
        std::int64_t truncate = -1;
        std::int64_t content_length_delta = 0;
        bool gzip = false;
        QString redirect_to;
        std::int64_t hold_after_bytes = -1;
        // Sent with `status` instead of the service's own error body.
        std::optional<QByteArray> body;
        // Headers sent, then nothing for this long (then the connection ends).
        std::int64_t stall_ms = 0;
        // Nothing at all for this long, then the reply.
        std::int64_t delay_ms = 0;
        // How a GET announces its length: "" (plain), "missing" (chunked), "doubled", "hex" or
        // "negative".
        QByteArray content_length_form;
    };

    // One prepare-download page changed on its way out: `what` is "wrapped_key",
    // "object_version", "format", "block_count", "has_more" or "tag".
    struct DownloadPageRewrite
    {
        QString object_id;
        int page = 0; // by start block / page size
        QString what;
        int times = 1;
        int skip = 0; // matching requests let through unchanged first
    };

    // One folder's listing changed on its way out, as a faulty or hostile service would answer.
    struct ListingFault
    {
        QString what; // "current_object_id", "duplicate_child", "foreign_parent", "inject" or "not_current"
        QString object_id; // the other folder named, the object listed in addition or the child not current
    };

    // The next sync-snapshot reply of one vault rewritten once, as a hostile service would send it.
    struct SnapshotRewrite
    {
        QJsonObject set; // top-level fields replaced last
        QStringList drop_items; // object ids left out of "items"
        QJsonArray add_tombstones; // appended to "tombstones" as given
        QStringList duplicate_items; // object ids listed twice in "items"
    };

    struct BlockLogEntry
    {
        QByteArray method;
        QString object_id;
        int block_index = -1;
        int status = 0;
        QStringList header_names;
        bool cookie = false;
        bool authorization = false;
        std::int64_t bytes = -1; // the body a PUT stored; -1 otherwise
        std::int64_t grant = 0; // the capability's; 0 when the URL named none
        std::uint64_t connection = 0; // the block store's number of the connection, from 1
    };

    struct Object
    {
        QString id;
        QString parent_id; // empty for the root
        bool folder = true;
        QJsonObject envelope; // as sent
        QString name_lookup_token_b64;
        QJsonObject search_index; // as sent; empty for the root
        int version = 1; // the current revision's number (1 for folders)
        QList<Revision> revisions; // files: oldest first, the current one last
        std::int64_t seq = 0; // creation order, also within one second
        std::int64_t created_at = 0;
        std::int64_t updated_at = 0;
        std::int64_t deleting_at = 0; // > 0: waiting in the trash
        std::int64_t fully_deleted_at = 0;
        bool vault_intake_upload = false;
        QJsonObject encrypted_sender_note; // an intake upload's sealed note; empty: none

        // The object's sync snapshot entry as last written, with what it was written from: a
        // snapshot of an unchanged object copies these bytes instead of writing them again.
        struct SnapshotEntry
        {
            QString id;
            QString parent_id;
            bool folder = true;
            int version = 1;
            std::int64_t plain_byte_size = 0;
            std::int64_t deleting_at = 0;
            QJsonObject envelope;
            QByteArray json;
        };
        mutable std::shared_ptr<const SnapshotEntry> snapshot_entry;

        [[nodiscard]] int metadata_generation() const
        {
            return envelope.value(QStringLiteral("metadata_generation")).toInt(1);
        }
        [[nodiscard]] bool pending_delete() const { return deleting_at > 0; }
        [[nodiscard]] std::int64_t stored_bytes() const
        {
            return revisions.isEmpty() ? 0 : revisions.back().stored_byte_size;
        }
    };

    // An object deleted for good; sync snapshots report it.
    struct Tombstone
    {
        QString id;
        QString parent_id;
        bool folder = true;
        std::int64_t deleted_at = 0;
    };

    struct ActivityEvent
    {
        QString id;
        std::int64_t seq = 0;
        std::int64_t event_at = 0;
        QString event_type;
        QString actor; // account guid
        QString target_object_id;
        QString target_parent_object_id;
        QString target_kind; // "vault" or "object"
        QString object_kind; // "folder" or "file"; empty for the vault
        QJsonObject envelope; // the target's envelope at that time
        std::int64_t bytes_before = 0;
        std::int64_t bytes_after = 0;
    };

    // The settings as the server form carries them; the access code only as a salted hash.
    struct IntakeSettings
    {
        QJsonObject settings; // the server form without `access_code`
        QByteArray access_code_salt;
        QByteArray access_code_hash;
    };

    struct Intake
    {
        QString id;
        QString token; // 32 random bytes, base64url
        QString status = QStringLiteral("active");
        std::int64_t created_at = 0;
    };

    // A version-2 share link: only the client's wrapped and sealed material, never opened.
    struct ShareItem
    {
        QString object_id;
        QString fek_wrapped_for_share_b64;
        QString public_metadata_wrapped_b64;
    };

    struct ShareLink
    {
        QString id;
        QString target_object_id;
        QString public_locator_b64;
        QByteArray public_locator_hash; // SHA-256 of the locator's domain material
        QString management_locator_wrapped_b64;
        QString management_secret_wrapped_b64;
        QString guest_key_wrapped_b64;
        QString public_metadata_wrapped_b64;
        QList<ShareItem> items;
        int max_downloads = 0; // 0: no limit
        int download_count = 0;
        std::int64_t seq = 0;
        std::int64_t created_at = 0;
        std::int64_t expires_at = 0;
        std::int64_t revoked_at = 0; // > 0: revoked
    };

    // The objects by id, with a stamp that every way of changing them moves: anything that can
    // reach an object for writing (a non-const lookup, iteration or assignment) takes a new one,
    // so a reply kept for one stamp is never served for another state.
    class ObjectTable
    {
    public:
        using Map = QHash<QString, Object>;
        using iterator = Map::iterator;
        using const_iterator = Map::const_iterator;

        ObjectTable() = default;
        ObjectTable(const ObjectTable &other) = default; // the same objects, so the same stamp
        ObjectTable &operator=(const ObjectTable &other)
        {
            map_ = other.map_;
            touch_all();
            return *this;
        }

        [[nodiscard]] std::uint64_t stamp() const { return stamp_; }

        // Kept from the objects as they change, so a request never walks the table: the live
        // child of `parent_id` with the name token (nullptr: none), the stored bytes of all
        // objects, and the pending deletions due by `now`. Each reads the objects touched
        // since the last look, so no reference from a non-const access may be held across one.
        [[nodiscard]] const Object *live_child(const QString &parent_id, const QString &name_token) const;
        [[nodiscard]] std::int64_t stored_bytes() const;
        [[nodiscard]] std::int64_t next_deletion_due() const; // max when none is pending
        [[nodiscard]] QStringList deletions_due(std::int64_t now) const;

        [[nodiscard]] qsizetype size() const { return map_.size(); }
        [[nodiscard]] bool isEmpty() const { return map_.isEmpty(); }
        [[nodiscard]] bool contains(const QString &id) const { return map_.contains(id); }
        [[nodiscard]] Object value(const QString &id) const { return map_.value(id); }
        [[nodiscard]] const Object operator[](const QString &id) const { return map_[id]; }
        [[nodiscard]] QStringList keys() const { return map_.keys(); }
        [[nodiscard]] const_iterator constFind(const QString &id) const { return map_.constFind(id); }
        [[nodiscard]] const_iterator find(const QString &id) const { return map_.constFind(id); }
        [[nodiscard]] const_iterator constBegin() const { return map_.constBegin(); }
        [[nodiscard]] const_iterator constEnd() const { return map_.constEnd(); }
        [[nodiscard]] const_iterator begin() const { return map_.constBegin(); }
        [[nodiscard]] const_iterator end() const { return map_.constEnd(); }

        Object &operator[](const QString &id)
        {
            touch(id);
            return map_[id];
        }
        iterator find(const QString &id)
        {
            touch(id);
            return map_.find(id);
        }
        iterator begin()
        {
            touch_all();
            return map_.begin();
        }
        iterator end()
        {
            touch_all();
            return map_.end();
        }
        iterator erase(const_iterator it)
        {
            touch(it.key());
            return map_.erase(it);
        }
        iterator insert(const QString &id, const Object &object)
        {
            touch(id);
            return map_.insert(id, object);
        }
        Object take(const QString &id)
        {
            touch(id);
            return map_.take(id);
        }
        bool remove(const QString &id)
        {
            touch(id);
            return map_.remove(id);
        }
        void clear()
        {
            touch_all();
            map_.clear();
        }

    private:
        // One counter for every table, so a table assigned from another never meets a stamp
        // its own earlier state had.
        void touch();
        void touch(const QString &id)
        {
            touch();
            if (!all_touched_)
                touched_.insert(id);
        }
        void touch_all()
        {
            touch();
            all_touched_ = true;
            touched_.clear();
        }
        // Brings the indexes up to the objects touched since the last look.
        void settle() const;

        // What an object was indexed under.
        struct Indexed
        {
            QString parent_id;
            QString name_token;
            bool live = false;
            std::int64_t stored_bytes = 0;
            std::int64_t due = 0; // a pending deletion's time; 0: none
        };

        Map map_;
        std::uint64_t stamp_ = 0;
        mutable QSet<QString> touched_;
        mutable bool all_touched_ = true;
        mutable QHash<QString, Indexed> indexed_;
        mutable QMultiHash<std::pair<QString, QString>, QString> live_by_name_;
        mutable QMultiMap<std::int64_t, QString> due_;
        mutable std::int64_t stored_bytes_ = 0;
    };

    // The items of a scope's sync snapshot as last written, for one state of the objects.
    struct SnapshotKept
    {
        std::uint64_t stamp = 0;
        QString scope;
        // The reply's bytes up to the end of the items array (the parts before it depend only
        // on the objects and the generation); a reply appends its own tail.
        // A reply shares the buffer and then writes its tail over the last one's in place.
        QByteArray head;
        qsizetype head_size = 0;
        std::int64_t generation = 0;
        qsizetype item_count = 0;
        QByteArray root_json;
        QStringList item_ids;
        QSet<QString> ids; // the scope and its items; made when a tombstone first needs it
        bool ids_ready = false;
    };

    struct VaultRecord
    {
        QString id;
        QString owner; // account guid of the creator
        QString team_id; // empty for a personal vault
        QString display_name;
        QString metadata_privacy_mode;
        bool encrypted_names_enabled = true;
        bool is_vault_intake = false;
        int keep_revision_count = 1; // earlier revisions kept beside the current one
        bool versioning_enabled = true;
        std::int64_t updated_at = 0;
        bool branding_enabled = false;
        QString branding_display_name;
        QByteArray logo; // empty: none
        QString logo_content_type;
        QString logo_token; // names the logo's public address; new with every logo
        std::int64_t logo_updated_at = 0;
        QString root_object_id;
        std::int64_t generation = 1;
        std::int64_t created_at = 0;
        std::int64_t deleting_at = 0; // > 0: the deletion is pending
        std::int64_t fully_deleted_at = 0;

        int root_dir_key_wrap_version = 1;
        QString wrapped_root_dir_key_b64;
        QString vault_intake_public_key_b64;
        QString wrapped_vault_intake_private_key_b64;
        int vault_intake_key_algorithm = 0;
        IntakeSettings intake_settings;
        QList<Intake> intakes;

        QHash<QString, TeamGrant> team_grants; // by account guid
        QList<ScopeGrant> scope_grants;
        QSet<QString> revoked; // account guids whose access was taken back

        ObjectTable objects; // by id, the root included
        QList<Tombstone> tombstones;
        QSet<QString> tombstone_ids; // of `tombstones`, so an id is checked without a walk
        SnapshotKept snapshot_kept;
        QList<ActivityEvent> activity; // oldest first
        QList<ShareLink> share_links; // creation order

        [[nodiscard]] bool pending_delete() const { return deleting_at > 0; }
    };

    // A private search's later pages: the cursor names the query and where the next page starts.
    struct SearchCursor
    {
        QString vault_id;
        QString guid;
        QByteArray query_digest;
        int offset = 0;
    };

    QHash<QString, UserKeyMaterial> user_key_material; // by account guid
    QHash<QString, Team> teams; // by team id
    QHash<QString, std::int64_t> quota_bytes; // by account guid; absent: the default
    QMap<QString, VaultRecord> vaults; // by id; a map, so listings keep one order
    QHash<QString, SearchCursor> search_cursors;
    QHash<QString, UploadSession> upload_sessions; // by token
    QHash<QString, Upload> uploads; // by object id: one open upload per object
    // Finished uploads, set aside as they are finalised, so the client that finalised one may
    // still repeat that finalisation (or the completion before it) while its session lives. By
    // session token, object id and version; the oldest goes first once more are kept than this.
    static constexpr int kFinishedUploadsKept = 256;
    QHash<QString, Upload> finished_uploads;
    QList<QString> finished_upload_order; // keys of `finished_uploads`, oldest first
    QMultiHash<QString, QString> finished_by_session; // "token object" to the keys of its versions
    static QString finished_key(const Upload &upload)
    {
        return upload.session_token + QLatin1Char(' ') + upload.object_id + QLatin1Char(' ')
            + QString::number(upload.revision.version);
    }
    void keep_finished(const Upload &upload)
    {
        const QString key = finished_key(upload);
        if (!finished_uploads.contains(key)) {
            finished_upload_order.append(key);
            finished_by_session.insert(upload.session_token + QLatin1Char(' ') + upload.object_id, key);
        }
        finished_uploads.insert(key, upload);
        // Bounded, so a long run of uploads keeps only the latest few.
        while (finished_upload_order.size() > kFinishedUploadsKept)
            forget_finished(finished_uploads.find(finished_upload_order.front()));
    }
    // One kept finished upload out of every index; the next one.
    QHash<QString, Upload>::iterator forget_finished(QHash<QString, Upload>::iterator it)
    {
        finished_upload_order.removeOne(it.key());
        finished_by_session.remove(it->session_token + QLatin1Char(' ') + it->object_id, it.key());
        return finished_uploads.erase(it);
    }
    QHash<QString, BlockCapability> capabilities; // by capability
    QMultiHash<QString, QString> capabilities_by_object; // object id to its capabilities
    QMultiMap<std::int64_t, QString> capability_expiry; // capabilities by when they are dropped
    QHash<QString, IntakeChallenge> intake_challenges; // by id
    QString human_check_token; // the human-verification response accepted; empty: none
    QList<BlockFault> block_faults;
    QList<DownloadPageRewrite> download_page_rewrites;
    QHash<QString, ListingFault> listing_faults; // by listed folder id; until cleared
    QHash<QString, SnapshotRewrite> snapshot_rewrites; // by vault id; spent by the next snapshot served
    // Block bodies both ways are paced to this many bytes a second; 0: as fast as they go.
    std::int64_t block_bytes_per_second = 0;
    QList<BlockLogEntry> block_log;
    std::int64_t capability_grants = 0; // block URLs handed out so far
    std::int64_t upload_url_lifetime = 3600;
    std::int64_t download_url_lifetime = 3600;
    HeaderPairs extra_block_headers;
    std::int64_t share_link_seq = 0;
    std::int64_t activity_seq = 0;
    // Set by /__dev/vault/activity-page-size: the most events one activity page holds (0: 25).
    int activity_page_cap = 0;
    std::int64_t object_seq = 0;

    static constexpr std::int64_t kDefaultQuotaBytes = std::int64_t { 5 } * 1024 * 1024 * 1024;
};

} // namespace vorlen::devservice
