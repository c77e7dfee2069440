// The mirror's HTTP GET is the shared libcurl client's streaming GET: time-outs for connecting and
// for a stalled transfer, redirects never from https down to http, loopback never through a proxy.
#pragma once

#include "common/http_client.h"
#include "serve/error.h"

namespace serve::model {

using parly::common::http_get;
using parly::common::http_status_text;
using parly::common::HttpBodySink;
using parly::common::HttpGetOptions;
using parly::common::HttpGetOutcome;

}  // namespace serve::model
