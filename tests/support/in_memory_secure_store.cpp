/*
 * Runs each store operation through one gate, begin, before any data is touched. The gate runs the
 * test's hook, counts the call and decides whether a fault makes it fail; only then do the public
 * operations reach the items. Items, order, counters, faults and hook share one mutex, which is
 * never held while the hook runs. A thread-local record ties a fault set inside a hook to the very
 * call that hook precedes.
 */
#include "support/in_memory_secure_store.h"

#include <utility>

namespace vorlen::test {

bool InMemorySecureStore::begin(Operation operation, const QString &key, QString *error)
{
    // The hook is copied out under the lock and run without it: the mutex is not recursive, so a
    // hook calling the store would otherwise deadlock.
    std::function<void(Operation, const QString &)> before;
    {
        std::lock_guard lock(m_mutex);
        before = m_before;
    }
    const auto index = static_cast<int>(operation);
    Hooked hooked;
    if (before) {
        // A hook may itself call the store: the outer call's record comes back after it.
        const Hooked outer = t_hooked;
        t_hooked = Hooked{this, index, false, {}};
        before(operation, key);
        hooked = std::exchange(t_hooked, outer);
    }
    std::lock_guard lock(m_mutex);
    ++m_calls[index];
    // fail has already taken this call off the count, so m_faults stays as it is here.
    if (hooked.failed) {
        if (error)
            *error = hooked.error;
        return true;
    }
    Fault &fault = m_faults[index];
    if (fault.remaining == 0)
        return false;
    // A negative count is never decremented, so it keeps failing calls until it is replaced or
    // cleared.
    if (fault.remaining > 0)
        --fault.remaining;
    if (error)
        *error = fault.error;
    return true;
}

bool InMemorySecureStore::write_text(const QString &key, const QString &value, QString *error)
{
    if (begin(Operation::write, key, error))
        return false;
    put(key, value);
    if (error)
        error->clear();
    return true;
}

std::optional<QString> InMemorySecureStore::read_text(const QString &key, QString *error)
{
    if (begin(Operation::read, key, error))
        return std::nullopt;
    // A missing key also gives nullopt, but with the error cleared, which tells it from a failed
    // read.
    if (error)
        error->clear();
    return value(key);
}

bool InMemorySecureStore::remove(const QString &key, QString *error)
{
    if (begin(Operation::remove, key, error))
        return false;
    std::lock_guard lock(m_mutex);
    m_items.remove(key);
    // Dropping the key here lets a later put append it at the end of the order.
    m_order.removeAll(key);
    if (error)
        error->clear();
    return true;
}

bool InMemorySecureStore::supports_key_listing() const
{
    std::lock_guard lock(m_mutex);
    return m_listing_supported;
}

std::optional<QStringList> InMemorySecureStore::keys_with_prefix(const QString &prefix,
                                                                 QString *error)
{
    // Without listing support the base class answers, and no hook, counter or fault comes into
    // play.
    if (!supports_key_listing())
        return SecureStore::keys_with_prefix(prefix, error);
    if (begin(Operation::list, prefix, error))
        return std::nullopt;
    QStringList keys;
    for (const QString &key : this->keys()) {
        if (key.startsWith(prefix))
            keys.append(key);
    }
    if (error)
        error->clear();
    return keys;
}

void InMemorySecureStore::fail(Operation operation, const QString &error, int count)
{
    std::lock_guard lock(m_mutex);
    const auto index = static_cast<int>(operation);
    // From a write hook, a count of 3 fails the write under way and leaves 2 for later writes; -1
    // stays -1. A second fail in the same hook only sets the fault for later calls.
    if (count != 0 && t_hooked.store == this && t_hooked.operation == index && !t_hooked.failed) {
        // The call this hook runs before takes the first: no other thread's call can.
        t_hooked.failed = true;
        t_hooked.error = error;
        m_faults[index] = Fault{error, count > 0 ? count - 1 : count};
        return;
    }
    m_faults[index] = Fault{error, count};
}

thread_local InMemorySecureStore::Hooked InMemorySecureStore::t_hooked;

void InMemorySecureStore::clear_faults()
{
    std::lock_guard lock(m_mutex);
    for (Fault &fault : m_faults)
        fault = Fault{};
}

void InMemorySecureStore::set_before_operation(
    std::function<void(Operation, const QString &key)> hook)
{
    std::lock_guard lock(m_mutex);
    m_before = std::move(hook);
}

void InMemorySecureStore::set_key_listing_supported(bool supported)
{
    std::lock_guard lock(m_mutex);
    m_listing_supported = supported;
}

void InMemorySecureStore::put(const QString &key, const QString &value)
{
    std::lock_guard lock(m_mutex);
    // Overwriting a key keeps its first place in the order.
    if (!m_items.contains(key))
        m_order.append(key);
    m_items.insert(key, value);
}

std::optional<QString> InMemorySecureStore::value(const QString &key) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_items.constFind(key);
    if (it == m_items.constEnd())
        return std::nullopt;
    return *it;
}

QStringList InMemorySecureStore::keys() const
{
    std::lock_guard lock(m_mutex);
    return m_order;
}

int InMemorySecureStore::calls(Operation operation) const
{
    std::lock_guard lock(m_mutex);
    return m_calls[static_cast<int>(operation)];
}

} // namespace vorlen::test
