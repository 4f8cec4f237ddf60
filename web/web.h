#pragma once
// The web console's files, built into the program: ("web/index.html", bytes), ...

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::web {

const std::vector<std::pair<std::string, std::string_view>>& Files();

}  // namespace corvane::web
