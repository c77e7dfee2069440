// POST /v1/calibrate/live and GET /v1/calibrate/live/status. The POST checks the body before it
// looks at the job (so a bad body is a 400 even while a job runs), admits one job at a time and
// answers at once; the job's engine work runs on the engine thread, so status and health are
// answered while it runs.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "serve/routes.h"
#include "serve/state.h"

namespace serve::routes {

boost::asio::awaitable<Reply> calibrate_live_handler(AppState state, RequestHeaders headers, std::string body);

Reply calibrate_live_status_handler(const AppState& state, const RequestHeaders& headers);

}  // namespace serve::routes
