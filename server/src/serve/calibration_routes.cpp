// The calibration routes and the job coroutine behind the POST. The fixture is located and read on
// the I/O thread (one small local file); the run itself goes to the engine thread, which holds the
// backend mutex for its whole length, as every other engine call does.
#include "serve/calibration_routes.h"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "serve/calibration/job.h"
#include "serve/calibration/records.h"
#include "serve/engine_thread.h"
#include "serve/logging.h"

namespace serve::routes {
namespace {

namespace asio = boost::asio;
namespace cal = serve::calibration;

Reply json_body_reply(unsigned status, const nlohmann::json& body) {
  Reply reply;
  reply.status = status;
  reply.body = body.dump();
  return reply;
}

cal::LiveCalibrationStatus snapshot(const AppState& state) {
  return state.calibration ? state.calibration->status() : cal::LiveCalibrationStatus{};
}

nlohmann::json sorted_status(const AppState& state) {
  return cal::sorted_json(cal::to_ordered_json(snapshot(state)));
}

asio::awaitable<void> calibration_job(AppState state, cal::LiveCalibrationOptions options,
                                      cal::JobCompletion completion) {
  auto fixture = cal::load_job_fixture();
  if (!fixture) {
    completion.finish(std::unexpected(std::move(fixture.error())));
    co_return;
  }
  std::move_only_function<cal::LiveCalibrationResult(RealtimeBackend&)> call =
      [fixture = std::move(*fixture), options, model = state.model, artifacts = state.artifacts](
          RealtimeBackend& backend) { return cal::calibrate_on_backend(backend, fixture, options, model, artifacts); };
  auto outcome = co_await engine_call(state, std::move(call));
  completion.finish(outcome);
}

void log_job_escape(std::exception_ptr escaped) {
  if (!escaped) return;
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& e) {
    log_target("parly_serve::calibration")->error("live calibration job failed: {}", e.what());
  } catch (...) {
    log_target("parly_serve::calibration")->error("live calibration job failed");
  }
}

}  // namespace

asio::awaitable<Reply> calibrate_live_handler(AppState state, RequestHeaders headers, std::string body) {
  if (!is_authorized(state, headers)) co_return unauthorized_response();
  auto request = cal::parse_calibrate_live_request(body);
  if (!request)
    co_return error_response(400, "invalid calibration request: " + request.error().message(), "invalid_request");
  auto options = request->options();
  if (!options) co_return error_response(400, options.error().chain(), "invalid_request");
  if (!state.calibration) {
    co_return error_response(503, "live calibration is not available in this server", "service_unavailable");
  }
  if (auto not_ready = model_not_ready(state)) co_return error_response(503, *not_ready, "service_unavailable");

  if (!cal::try_mark_running(*state.calibration, cal::unix_ms_now())) {
    nlohmann::json busy = nlohmann::json::object();
    busy["calibration"] = sorted_status(state);
    busy["error"] = {{"message", cal::kAlreadyRunning}, {"type", "calibration_busy"}};
    co_return json_body_reply(409, busy);
  }

  // From here on the record says "running": whatever happens to the job, its completion writes
  // the end (a job that never starts writes it when it is dropped).
  {
    cal::JobCompletion completion(state.calibration);
    try {
      const auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, calibration_job(state, *options, std::move(completion)), &log_job_escape);
    } catch (const std::exception& e) {
      log_target("parly_serve::calibration")->error("live calibration job could not start: {}", e.what());
    }
  }

  nlohmann::json started = nlohmann::json::object();
  started["calibration"] = sorted_status(state);
  started["ok"] = true;
  co_return json_body_reply(202, started);
}

Reply calibrate_live_status_handler(const AppState& state, const RequestHeaders& headers) {
  if (!is_authorized(state, headers)) return unauthorized_response();
  Reply reply;
  reply.status = 200;
  reply.body = cal::to_ordered_json(snapshot(state)).dump();
  return reply;
}

}  // namespace serve::routes
