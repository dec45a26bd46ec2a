#pragma once

#include <QString>

#include <optional>

namespace vorlen::native {

// A secret store addressed by key name. `error` may be null; on failure it receives a
// user-safe sentence, on success it is cleared. A read tells a missing item (nothing, error
// empty) from a failure (nothing, error set).
class NativeSecureStore
{
public:
    virtual ~NativeSecureStore();

    // How the store may be used concurrently; 0 for the interface's own answer.
    virtual int concurrency_model() const;
    // Creates or replaces the item.
    virtual bool write_text(const QString &key, const QString &value, QString *error) = 0;
    [[nodiscard]] virtual std::optional<QString> read_text(const QString &key, QString *error) = 0;
    // True when no item remains, also when there was none.
    virtual bool remove(const QString &key, QString *error) = 0;
};

// 1 to 128 ASCII characters: a letter or digit first, then letters, digits, ".", "_", ":" or
// "-". No trimming, no case folding.
[[nodiscard]] bool native_secure_store_key_is_valid(const QString &key);

} // namespace vorlen::native
