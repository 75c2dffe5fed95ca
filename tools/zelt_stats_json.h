#ifndef ZELT_STATS_JSON_H
#define ZELT_STATS_JSON_H

// zelt stats --json: the settings and counters of a register or stream
// client as one JSON object. The client's kind is told by its class and the
// counters come from its getters; this is the one place that knows them.

#include <string>

#include "zelt_comm_address.h"
#include "zelt_json.h"

namespace zeltcli {

// "kind" ("registers" or "stream"), "path", the client's settings and its
// counters, grouped as its dump groups them.
Json clientStatsJson(const CCommAddressImpl *client, const std::string &path);

}  // namespace zeltcli

#endif
