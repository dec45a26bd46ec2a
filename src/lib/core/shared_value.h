#pragma once

#include <memory>
#include <utility>

namespace vorlen::desktop {

// A value kept behind a shared pointer: it reads like the value, copies share one value, and
// `edit()` first makes the holder's own copy. An empty holder reads as a default value.
template <typename T> class SharedValue
{
public:
    SharedValue() = default;
    // A copy of `value`.
    SharedValue(const T &value) // NOLINT: a value in all but storage
        : value_(std::make_shared<T>(value))
    {
    }
    SharedValue(T &&value) // NOLINT
        : value_(std::make_shared<T>(std::move(value)))
    {
    }
    // A value someone else keeps, which must not change while any holder shares it (nor be an
    // object made const).
    explicit SharedValue(std::shared_ptr<const T> value)
        : value_(std::move(value))
    {
    }

    [[nodiscard]] const T &get() const { return value_ ? *value_ : empty(); }
    operator const T &() const { return get(); } // NOLINT
    const T *operator->() const { return &get(); }
    const T &operator*() const { return get(); }
    // Both read one stored value, not merely equal ones; false for an empty holder.
    [[nodiscard]] bool shares(const SharedValue &other) const
    {
        return value_ && value_ == other.value_;
    }
    // The value to change, this holder's own from now on.
    T &edit()
    {
        // Every value a holder shares was made without const, so the only holder may change it.
        if (!value_ || value_.use_count() != 1)
            value_ = std::make_shared<T>(get());
        return const_cast<T &>(*value_);
    }

private:
    static const T &empty()
    {
        static const T value;
        return value;
    }
    std::shared_ptr<const T> value_;
};

} // namespace vorlen::desktop
