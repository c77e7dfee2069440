// The live preview's loop and its printing decisions. Text is only appended while the preview
// grows; a correction starts a new line with the whole new preview.
#include "main/preview.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "main/daemon_verbs.h"

namespace parly::daemon {
namespace {

double silence_pct(const records::RealtimeAudioDebugInfo& audio) {
  if (audio.chunks_observed == 0) return 0;
  return 100.0 * static_cast<double>(audio.silent_chunks) / static_cast<double>(audio.chunks_observed);
}

double round4(double value) {
  return std::round(value * 10000.0) / 10000.0;
}

// Unicode scalar values of UTF-8 text: every byte that does not continue a sequence.
std::size_t scalar_count(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

double level_db(double value) {
  return 20.0 * std::log10(std::max(value, 0.000001));
}

std::string live_debug_summary(const records::RealtimeDebugInfo& d) {
  return fmt::format(
      "chunks={} commits={} events={} errors={} mic_rms_db={:.1f} mic_peak_db={:.1f} silence={:.0f}% last={} "
      "last_error={}",
      d.chunks_sent, d.commits_sent, d.events_received, d.errors_received, level_db(d.audio.last_rms),
      level_db(d.audio.last_peak), silence_pct(d.audio), d.last_event_type.value_or("<none>"),
      d.last_error_message.value_or("<none>"));
}

PreviewOutput LivePreviewPrinter::update(const DaemonResponse& reply) {
  PreviewOutput o;
  if (reply.transcript_preview && *reply.transcript_preview != printed_) {
    const std::string& next = *reply.transcript_preview;
    if (next.starts_with(printed_)) {
      o.out += next.substr(printed_.size());
    } else {
      if (!printed_.empty()) o.out += '\n';
      o.out += next;
    }
    o.flush_out = true;
    printed_ = next;
  }
  if (debug_ && reply.debug) {
    std::string line = live_debug_summary(*reply.debug);
    if (line != last_summary_) {
      o.err += "[live-debug] " + line + "\n";
      last_summary_ = std::move(line);
    }
  }
  if (debug_json_ && reply.debug) {
    for (const auto& e : reply.debug->recent_events) {
      if (e.seq <= last_seq_) continue;
      nlohmann::ordered_json line = {
          {"kind", "realtime_event"}, {"seq", e.seq}, {"type", e.event_type}, {"at_ms", e.at_ms}};
      if (e.text_fragment) line["text_fragment_chars"] = scalar_count(*e.text_fragment);
      if (e.error_code) line["error_code"] = *e.error_code;
      if (e.error_message) line["error_message"] = *e.error_message;
      if (e.error_event_id) line["error_event_id"] = *e.error_event_id;
      if (e.raw_excerpt) line["raw_excerpt_omitted"] = true;
      o.err += compact(line) + "\n";
      last_seq_ = e.seq;
    }
    const auto& a = reply.debug->audio;
    std::string key = fmt::format("{}|{}|{:.4f}|{:.4f}|{:.4f}|{}", a.chunks_observed, a.samples_observed,
                                  round4(a.last_rms), round4(a.last_peak), round4(a.avg_rms), a.silent_chunks);
    if (key != last_meter_key_) {
      nlohmann::ordered_json line = {
          {"kind", "audio_meter"},
          {"chunks", a.chunks_observed},
          {"samples", a.samples_observed},
          {"last_rms", static_cast<double>(a.last_rms)},
          {"avg_rms", static_cast<double>(a.avg_rms)},
          {"last_peak", static_cast<double>(a.last_peak)},
          {"max_peak", static_cast<double>(a.max_peak)},
          {"last_rms_dbfs", level_db(a.last_rms)},
          {"last_peak_dbfs", level_db(a.last_peak)},
          {"silent_chunks", a.silent_chunks},
          {"silence_pct", silence_pct(a)},
      };
      o.err += compact(line) + "\n";
      last_meter_key_ = std::move(key);
    }
  }
  if (!reply.recording) {
    if (!printed_.empty()) o.out += '\n';
    o.out += "live preview ended\n";
    o.ended = true;
  }
  return o;
}

std::expected<void, parly::common::Error> stream_live_recording_preview(bool debug, bool debug_json) {
  using parly::common::Error;
  std::cout << "live preview attached (stop with: parly-cli transcribe stop)\n" << std::flush;
  LivePreviewPrinter printer(debug, debug_json);
  for (;;) {
    auto reply = send_request(DaemonRequest{.cmd = "transcribe_status"});
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!reply->ok) return std::unexpected(reply_error(*reply, "transcribe_status failed in live mode"));
    const PreviewOutput o = printer.update(*reply);
    if (!o.err.empty()) std::cerr << o.err << std::flush;
    if (!o.out.empty()) std::cout << o.out;
    if (o.flush_out || o.ended) {
      std::cout.flush();
      if (!std::cout) {
        return std::unexpected(Error("failed flushing live preview", "standard output could not be written"));
      }
    }
    // A recording the daemon ended for a lost microphone fails the attached command.
    if (o.ended && reply->error) return std::unexpected(reply_error(*reply, ""));
    if (o.ended) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
}

}  // namespace parly::daemon
