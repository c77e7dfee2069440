/*
 * Swaps in a handler that just stores the signal number in a global for the watch to poll, and
 * keeps the former handlers in globals too, so two watches must not overlap.
 */
#include "serve/model/interrupt.h"

#include <csignal>

namespace serve::model {

namespace {

volatile std::sig_atomic_t g_signal = 0;
struct sigaction g_previous_int {};
struct sigaction g_previous_term {};

extern "C" void note_signal(int signal) {
  g_signal = signal;
}

}  // namespace

InterruptWatch::InterruptWatch() {
  g_signal = 0;
  struct sigaction action {};
  action.sa_handler = &note_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read or poll returns, and the check comes sooner
  sigaction(SIGINT, &action, &g_previous_int);
  sigaction(SIGTERM, &action, &g_previous_term);
}

InterruptWatch::~InterruptWatch() {
  sigaction(SIGINT, &g_previous_int, nullptr);
  sigaction(SIGTERM, &g_previous_term, nullptr);
}

bool InterruptWatch::requested() const {
  return g_signal != 0;
}

void InterruptWatch::finish_if_requested() {
  const int signal = g_signal;
  if (signal == 0) return;
  struct sigaction action {};
  // The default action must be back before raise(); with the noting handler still installed, raise
  // would merely set the flag again and the process would run on.
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  std::raise(signal);
}

}  // namespace serve::model
