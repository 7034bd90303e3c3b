// The name a mistyped one was most likely meant to be, for "did you mean".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ryv::text {

// The known name `name` was most likely meant to be: the nearest, when a
// third of its letters or fewer (at least one) are amiss, counting a swap
// of two neighbours as one edit, as a typing slip makes it.
std::optional<std::string> nearest_name(std::string_view name,
                                        const std::vector<std::string>& known);

}  // namespace ryv::text
