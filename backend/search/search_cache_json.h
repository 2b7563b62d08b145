// The JSON values of the search cache in memory; included only by the sources that use the JSON
// library.
#pragma once

#include <nlohmann/json.hpp>

#include "backend/search/search_records.h"

namespace qxdk {

struct CacheJson {
  nlohmann::json cache;        ///< the file's content plus every entry made in this compilation
  nlohmann::json new_entries;  ///< only the entries made in this compilation
};

}  // namespace qxdk
