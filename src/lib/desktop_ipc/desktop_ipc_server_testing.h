#pragma once

// Fault switches of LocalRpcServer for tests; never set in the programs.

#include <QString>

#include <functional>

namespace vorlen::desktop::ipc {

class LocalRpcServer;

// Runs at the start of every event preflight job, on the preflight thread: a test can hold an
// event "in preparation" while others are published.
void set_event_preflight_hook_for_tests(std::function<void()> hook);
// Runs at the start of every outbound encoder job, on the encoder thread.
void set_outbound_encoder_hook_for_tests(std::function<void()> hook);
// Runs at the end of every outbound encoder job, once its frame was handed to its server.
void set_outbound_encoder_posted_hook_for_tests(std::function<void()> hook);
// Runs on the I/O thread when a dedicated server's close reaches it, before the close takes
// effect there: a test can hold that thread while work is posted to it behind the close.
void set_dedicated_close_hook_for_tests(std::function<void()> hook);
// Shortens the channel handshake's deadline for sockets admitted from then on; 0 restores it.
void set_handshake_deadline_for_tests(int milliseconds);
// Whether the enrolment expiry sweep runs (the I/O server's, for a dedicated server).
bool peer_enrollment_sweep_active_for_tests(LocalRpcServer &server);
// Told every counted peer close with its reason, on the server's thread.
void set_peer_close_observer_for_tests(std::function<void(const QString &reason)> observer);

} // namespace vorlen::desktop::ipc
