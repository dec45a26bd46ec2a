#pragma once

#include "desktop_client/secure_store/secure_store.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>
#include <optional>

namespace vorlen::test {

// A SecureStore kept in memory, for unit tests: key listing in insertion order, and faults
// injected per operation.
class InMemorySecureStore final : public desktop::SecureStore
{
public:
    enum class Operation { write, read, remove, list };

    bool write_text(const QString &key, const QString &value, QString *error) override;
    [[nodiscard]] std::optional<QString> read_text(const QString &key, QString *error) override;
    bool remove(const QString &key, QString *error) override;
    bool supports_key_listing() const override;
    [[nodiscard]] std::optional<QStringList> keys_with_prefix(const QString &prefix,
                                                              QString *error) override;

    // The next `count` calls of `operation` fail with `error` and change nothing; a count
    // below 0 fails every later call until clear_faults. Called from the before-operation hook
    // for the operation it runs before, the first of them is that very call, whatever other
    // threads do meanwhile.
    void fail(Operation operation, const QString &error, int count = 1);
    void clear_faults();
    // Runs before each operation with the store unlocked, e.g. to let a rival write first.
    void set_before_operation(std::function<void(Operation, const QString &key)> hook);
    void set_key_listing_supported(bool supported);

    // Direct access that bypasses faults, hooks and counters.
    void put(const QString &key, const QString &value);
    std::optional<QString> value(const QString &key) const;
    QStringList keys() const;
    int calls(Operation operation) const;

private:
    struct Fault
    {
        QString error;
        int remaining = 0;
    };

    // Counts the call and consumes a fault; true when the call must fail.
    bool begin(Operation operation, const QString &key, QString *error);

    mutable std::mutex m_mutex;
    QHash<QString, QString> m_items;
    QStringList m_order;
    Fault m_faults[4];
    int m_calls[4] = {};
    bool m_listing_supported = true;
    // The operation whose hook runs on each thread, and the fault that hook gave it.
    struct Hooked
    {
        const InMemorySecureStore *store = nullptr;
        int operation = -1;
        bool failed = false;
        QString error;
    };
    static thread_local Hooked t_hooked;
    std::function<void(Operation, const QString &)> m_before;
};

} // namespace vorlen::test
