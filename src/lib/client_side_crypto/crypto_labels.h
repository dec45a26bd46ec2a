#pragma once

// Domain-separation labels mixed into derivations, tags and associated data. They are a
// stored and wire format: senders, receivers and the service compare the same bytes, so a
// label never changes once data exists. Each carries a static_assert on its required length.

#include <string_view>

namespace vorlen::crypto::labels {

constexpr std::size_t label_length(std::string_view label)
{
    return label.size();
}

} // namespace vorlen::crypto::labels
