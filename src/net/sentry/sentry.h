// A small error-reporting client speaking the Sentry protocol: captured errors become events
// that a background thread posts as envelopes to <scheme>://<host>/api/<project>/envelope/.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace sentry {

struct Options {
  // <scheme>://<public key>@<host>[:port][/path]/<project>; empty disables reporting.
  std::string dsn;
  std::string release{};
  std::string dist{};
  std::string environment{};
  // Runs on the sending thread for every event just before it is sent; may fill
  // event["extra"] (always an object when the hook runs).
  std::function<void(nlohmann::json& event)> beforeSend{};
};

struct Dsn {
  std::string scheme;
  std::string publicKey;
  std::string host;  // with the port when the DSN names one
  std::string path;  // between the host and the project, without a trailing slash
  std::string projectId;

  std::string EnvelopeUrl() const;
  // The X-Sentry-Auth header value.
  std::string AuthHeader() const;
};
// Parses a DSN; the error never repeats the DSN, which holds the key.
errors::Result<Dsn> ParseDsn(std::string_view dsn);

// Replaces any earlier set-up. A malformed DSN is an error; an empty one turns Capture into a
// no-op and succeeds. From then on a fatal log stop first waits up to 3 seconds for queued
// events (no wait when none are queued).
errors::Result<void> Init(Options options);
// The player's consent, on until said otherwise. Off, Capture drops every error and what
// still waits in the queue is dropped too: nothing is kept to be sent later.
void SetEnabled(bool enabled);
bool Enabled();
// Queues an event for the error and its chain of causes; returns at once.
void Capture(const errors::Error& err);
// Waits up to `timeout` until every queued event has been delivered (or given up on);
// true when the queue drained in time.
bool Flush(std::chrono::milliseconds timeout);
// Stops the sender; events still queued are dropped. Capture is a no-op afterwards.
void Close();

}  // namespace sentry
