#include "native_relay/transport/relay_transport.h"

#include "client_side_crypto/ws_relay_encryption.h"
#include "core/desktop_diagnostics.h"
#include "desktop_client/relay/relay_protocol.h"
#include "desktop_client/relay/relay_transfer.h"

#include <QWebSocket>

#include <chrono>
#include <exception>
#include <limits>

namespace vorlen::desktop::relay {

namespace {

constexpr long long kBatchBytes = 0x800000;
constexpr std::size_t kBatchFrames = 8;

bool pump_is_fixed(const RelayDownloadLink &link)
{
    return link.resume_profile == QLatin1String(detail::kRelayFixedProfileName);
}

long long ns_of(std::chrono::steady_clock::time_point at)
{
    if (at == std::chrono::steady_clock::time_point {})
        return 0;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

long long now_ns()
{
    return ns_of(std::chrono::steady_clock::now());
}

RelayTransportEvent pump_event_of(RelayTransportEventType type)
{
    RelayTransportEvent event;
    event.type = type;
    return event;
}

// The frame's work start, delivery and observation times, added to the pipeline's figures.
void note_frame_timing(QWebSocketRelayTransport::DownloadContext &context, const native::RelayReceiveFrame &frame)
{
    if (!frame.timing)
        return;
    const long long start = ns_of(frame.timing->completed_at);
    const long long delivered = ns_of(frame.timing->delivered_at);
    const long long observed = ns_of(frame.collected_at);
    context.delay_cpu_work_to_observe.add(start, observed);
    context.delay_cpu_work_to_delivery.add(start, delivered);
    context.delay_cpu_delivery_to_observe.add(delivered, observed);
    if (delivered == 0 || observed < delivered)
        ++context.ready_early_observations;
}

} // namespace

bool QWebSocketRelayTransport::carry_holds_whole_frame(const DownloadContext &context)
{
    if (context.carry_bytes.size() < qsizetype(crypto::kRelayFrameHeaderBytes))
        return false;
    crypto::VfHeader header;
    if (!crypto::parse_header(reinterpret_cast<const std::uint8_t *>(context.carry_bytes.constData()),
            crypto::kRelayFrameHeaderBytes, header))
        return false;
    return context.carry_bytes.size()
        >= qint64(header.plaintext_length) + qint64(crypto::kRelayFrameOverheadBytes);
}

bool QWebSocketRelayTransport::ensure_receive_cpu(const Download &context)
{
    if (!config.transfer_resources)
        return true;
    if (!context->receive_cpu) {
        try {
            context->receive_cpu = std::make_unique<native::RelayReceiveCpuQueue>(config.transfer_resources);
        } catch (const std::exception &) {
            return false;
        }
        if (context->file_lane)
            context->file_lane->set_ready_callback({});
        ++context->cpu_generation;
    }
    const bool job = !context->file_lane && !context->committed_recovery && context->request.commit_mode == 1;
    if (context->link.encrypted)
        return context->receive_cpu->try_reserve_ingress(pump_is_fixed(context->link), job);
    return context->receive_cpu->try_reserve_plain_control(context->request.expected_size, job);
}

void QWebSocketRelayTransport::configure_receive_cpu(const Download &context, quint64 control_generation)
{
    if (!context->receive_cpu)
        return;
    if (context->file_lane)
        context->file_lane->set_ready_callback({});
    context->cpu_control_generation = control_generation;
    ++context->cpu_pump_token;
    context->cpu_pump_scheduled = false;
    context->cpu_pump_immediate = false;
    try {
        if (context->link.encrypted)
            context->receive_cpu->configure(context->link.content_key, context->file_size,
                context->durable_offset, context->next_frame_index, context->fully_received,
                pump_is_fixed(context->link));
        else
            context->receive_cpu->configure_plain(context->file_size, context->durable_offset);
    } catch (const std::exception &) {
        fail_download(context, RelayErrorCategory::invalid_transition,
            QStringLiteral("Zazuv receive processing cursor is invalid."));
    }
}

void QWebSocketRelayTransport::install_receive_ready_callbacks(const Download &context, quint64 control_generation)
{
    native::RelayReceiveCpuQueue *queue = context->receive_cpu.get();
    native::RelayReceiveFileLane *lane = context->file_lane.get();
    if (!queue)
        return;
    const bool wanted = lane && !context->committed_recovery && context->receive_credit.active()
        && context->receive_credit.window_bytes > 0 && pump_is_fixed(context->link);
    if (!wanted) {
        queue->set_ready_callback({});
        if (lane)
            lane->set_ready_callback({});
        return;
    }
    const QPointer<QWebSocketRelayTransport> self(this);
    const std::weak_ptr<DownloadContext> weak = context;
    const quint64 cpu = context->cpu_generation;
    const auto make = [self, weak, queue, lane, cpu, control_generation](bool from_queue) {
        return [self, weak, queue, lane, cpu, control_generation, from_queue] {
            const auto c = weak.lock();
            if (!self || !c || c->finished || c->receive_cpu.get() != queue || c->file_lane.get() != lane
                || c->cpu_generation != cpu || !self->download_control_is_current(c, control_generation))
                return;
            if (from_queue && lane->has_pending_ready_notification()) {
                ++c->ready_cpu_during_io;
                return;
            }
            ++c->ready_requests;
            self->schedule_receive_cpu_pump(c, true);
        };
    };
    queue->set_ready_callback(make(true));
    lane->set_ready_callback(make(false));
}

void QWebSocketRelayTransport::schedule_receive_cpu_pump(const Download &context, bool urgent)
{
    if (!context || context->finished || !context->receive_cpu)
        return;
    native::RelayReceiveCpuQueue *queue = context->receive_cpu.get();
    native::RelayReceiveFileLane *lane = context->file_lane.get();
    const quint64 cpu = context->cpu_generation;
    const quint64 control = context->cpu_control_generation;
    const quint64 queue_generation = queue->generation();
    const quint64 socket_generation = context->socket_generation;
    const bool allowed = background_work_allowed();
    if (control != 0 && !download_control_is_current(context, control))
        return;
    const bool notified = lane && lane->has_pending_ready_notification();
    const bool immediate = urgent && !context->cpu_pump_running && allowed;
    const bool was_scheduled = context->cpu_pump_scheduled;
    if (was_scheduled && !(immediate && !context->cpu_pump_immediate))
        return;
    context->cpu_pump_scheduled = true;
    context->cpu_pump_immediate = immediate;
    const quint64 token = ++context->cpu_pump_token;
    if (allowed && !immediate && notified)
        ++context->ready_notified_io_polls;
    if (was_scheduled)
        ++context->ready_promotions;
    const int delay = !allowed ? 10 : immediate ? 0 : notified ? 10 : 1;
    const QPointer<QWebSocketRelayTransport> self(this);
    QTimer::singleShot(delay, Qt::PreciseTimer, this,
        [self, context, token, queue, lane, cpu, control, queue_generation, socket_generation, immediate] {
            const auto valid = [&] {
                return self && !context->finished && context->receive_cpu.get() == queue
                    && context->file_lane.get() == lane && context->cpu_generation == cpu
                    && context->cpu_control_generation == control && queue->generation() == queue_generation
                    && context->socket_generation == socket_generation
                    && (control == 0 || self->download_control_is_current(context, control));
            };
            if (!self)
                return;
            // A close that waits for the drain is owed whatever changed meanwhile (a held
            // answer may have reconfigured the queue and voided this timer): a fresh pump
            // goes on with it.
            const auto owed = [&] {
                if (self && !context->finished && context->receive_cpu && context->close_pending_drain
                    && !context->cpu_pump_scheduled)
                    self->schedule_receive_cpu_pump(context, false);
            };
            if (!context->cpu_pump_scheduled || context->cpu_pump_token != token)
                return owed();
            // This timer is the scheduled pump: it lets go of the slot even when it finds the
            // pipeline changed, so the next request is not lost.
            context->cpu_pump_scheduled = false;
            context->cpu_pump_immediate = false;
            if (!valid())
                return owed();
            if (context->cpu_pump_running) {
                self->schedule_receive_cpu_pump(context, false);
                return;
            }
            ++(immediate ? context->ready_services : context->ready_poll_services);
            self->pump_receive_cpu(context);
            if (!valid())
                return owed();
            self->process_deferred_download_events(context);
            if (!valid())
                return owed();
            const bool whole = carry_holds_whole_frame(*context);
            if (context->close_pending_drain && queue->record_count() == 0 && context->deferred_events.empty()
                && !whole) {
                if (self->verified_receive_eof(context)) {
                    self->schedule_receive_finalization(context);
                } else {
                    context->close_pending_drain = false;
                    context->close_drained = true;
                    self->handle_download_socket_closed(context);
                }
                return;
            }
            if (queue->record_count() > 0 || context->close_pending_drain)
                self->schedule_receive_cpu_pump(context, false);
        });
}

void QWebSocketRelayTransport::pump_receive_cpu(const Download &context)
{
    if (!context || context->finished || !context->receive_cpu)
        return;
    BusyScope busy(this);
    const QPointer<QWebSocketRelayTransport> self(this);
    native::RelayReceiveCpuQueue *queue = context->receive_cpu.get();
    native::RelayReceiveFileLane *lane = context->file_lane.get();
    const quint64 cpu = context->cpu_generation;
    const quint64 queue_generation = queue->generation();
    const quint64 socket_generation = context->socket_generation;
    const quint64 control = context->cpu_control_generation;
    QWebSocket *live = live_download_socket(*context);
    const QPointer<QWebSocket> socket(live);
    const auto current = [&] {
        return self && !context->finished && context->cpu_generation == cpu && context->receive_cpu.get() == queue
            && queue->generation() == queue_generation && context->file_lane.get() == lane
            && context->socket_generation == socket_generation && socket
            && live_download_socket(*context) == socket.data() && download_control_is_current(context, control);
    };
    if (!background_work_allowed() || !current())
        return;
    if (context->cpu_pump_running) {
        schedule_receive_cpu_pump(context, false);
        return;
    }
    context->cpu_pump_running = true;
    struct Running
    {
        std::shared_ptr<DownloadContext> context;
        ~Running() { context->cpu_pump_running = false; }
    } running { context };

    bool checkpoint_waiting = false;
    const auto settle_checkpoint = [&] {
        if (std::exchange(checkpoint_waiting, false) && current())
            emit_download_resume_metadata(context, false);
    };
    queue->pump();
    const bool encrypted = context->link.encrypted;
    while (current()) {
        const native::RelayReceiveFrame *head = queue->front();
        if (!head)
            break;
        const native::RelayReceiveFrame r = *head;
        if (!r.ok || !r.payload) {
            fail_download(context, RelayErrorCategory::unknown,
                r.error.isEmpty() ? QStringLiteral("Could not decrypt Zazuv frame.") : r.error);
            return;
        }
        if (r.offset != context->durable_offset
            || (encrypted && qint64(r.header.chunk_index) != context->next_frame_index)) {
            fail_download(context, RelayErrorCategory::invalid_transition,
                QStringLiteral("Encrypted Zazuv frame completion is invalid."));
            return;
        }
        qint64 b = r.payload->bytes.size();
        qint64 w = encrypted ? qint64(r.header.plaintext_length) + qint64(crypto::kRelayFrameOverheadBytes) : b;
        qint64 index = qint64(r.header.chunk_index);
        bool final_flag = (r.header.flags & crypto::kRelayFrameFinalFlag) != 0;
        std::shared_ptr<const native::RelayReceiveBatch> taken_batch;
        if (lane) {
            lane->pump();
            if (lane->failed()) {
                fail_download(context, RelayErrorCategory::local_file_changed, lane->error());
                return;
            }
            const std::optional<native::RelayReceiveFileReceipt> receipt = lane->receipt();
            if (!receipt) {
                if (!lane->ready()) {
                    settle_checkpoint();
                    return;
                }
                int result = 0;
                std::shared_ptr<const native::RelayReceiveBatch> batch;
                if (context->committed_recovery) {
                    const QFile *file = context->output_file.get();
                    if (!context->commit_digest_ready || !context->commit_digest || !context->commit_digest->unchanged()
                        || !file || !file->isReadable() || file->isWritable()) {
                        fail_download(context, RelayErrorCategory::local_file_changed,
                            QStringLiteral("Replayed Zazuv bytes do not match the committed file."));
                        return;
                    }
                    result = lane->commit(r, true);
                } else {
                    if (context->receive_credit.active() && context->receive_credit.window_bytes > 0
                        && pump_is_fixed(context->link)) {
                        long long max_bytes = kBatchBytes;
                        std::size_t max_frames = 1;
                        const qint64 persisted = context->persisted_resume_offset;
                        if (persisted >= 0 && persisted <= std::numeric_limits<qint64>::max() - kBatchBytes
                            && context->durable_offset < persisted + kBatchBytes) {
                            max_frames = kBatchFrames;
                            max_bytes = std::min<long long>(persisted + kBatchBytes - context->durable_offset, kBatchBytes);
                        }
                        try {
                            batch = queue->ready_prefix(max_bytes, max_frames);
                        } catch (const std::bad_alloc &) {
                            batch.reset();
                        }
                    }
                    result = batch ? lane->commit_batch(batch) : lane->commit(r, false);
                }
                if (result == 0 && batch) {
                    ++context->gather_submissions;
                    context->gather_submitted_ns = now_ns();
                    if (context->gather_receipt_ns > 0)
                        context->gather_between_ns += quint64(context->gather_submitted_ns - context->gather_receipt_ns);
                }
                if (result == 2) {
                    fail_download(context, RelayErrorCategory::local_file_changed,
                        QStringLiteral("The Zazuv output file is unavailable."));
                    return;
                }
                settle_checkpoint();
                return;
            }
            const bool names_batch = receipt->batch != nullptr;
            bool valid = receipt->committed && receipt->start_offset == r.offset;
            if (valid && names_batch) {
                if (!context->committed_recovery)
                    valid = queue->matches_prefix(*receipt->batch) && receipt->start_offset == receipt->batch->start
                        && receipt->end_offset == receipt->batch->end;
            } else if (valid) {
                valid = receipt->start_offset + b == receipt->end_offset;
            }
            if (valid && context->committed_recovery)
                valid = context->commit_digest && context->commit_digest->unchanged();
            if (valid)
                valid = context->output_file && context->output_file->seek(receipt->end_offset);
            if (!valid) {
                fail_download(context, RelayErrorCategory::local_file_changed,
                    QStringLiteral("The Zazuv output file receipt is invalid."));
                return;
            }
            if (!context->committed_recovery) {
                context->delay_io_work_to_delivery.add(ns_of(receipt->io_finished_at), ns_of(receipt->completed_at));
                context->delay_io_delivery_to_reconcile.add(ns_of(receipt->completed_at), now_ns());
            }
            qint64 frames = 1;
            if (names_batch) {
                taken_batch = receipt->batch;
                b = taken_batch->end - taken_batch->start;
                w = taken_batch->wire_bytes;
                const native::RelayReceiveFrame &last = taken_batch->frames.back();
                index = qint64(last.header.chunk_index);
                final_flag = (last.header.flags & crypto::kRelayFrameFinalFlag) != 0;
                frames = qint64(taken_batch->frames.size());
                ++context->gather_durable_batches;
                context->gather_frames += quint64(frames);
                context->gather_max_frames = std::max<quint64>(context->gather_max_frames, quint64(frames));
                context->gather_file_syncs += quint64(receipt->write_counters.file_sync_operations);
                context->gather_parent_syncs += quint64(receipt->write_counters.parent_sync_operations);
                context->gather_write_ns += quint64(receipt->write_counters.write_ns);
                context->gather_file_sync_ns += quint64(receipt->write_counters.file_sync_ns);
                context->gather_parent_sync_ns += quint64(receipt->write_counters.parent_sync_ns);
                context->gather_receipt_ns = now_ns();
                if (context->gather_submitted_ns > 0)
                    context->gather_in_flight_ns += quint64(context->gather_receipt_ns - context->gather_submitted_ns);
            }
            context->gather_log.emplace_back(receipt->start_offset, receipt->end_offset, frames,
                context->persisted_resume_offset);
            context->durable_offset = receipt->end_offset;
            lane->consume_receipt();
        } else {
            if (!write_or_compare_download_bytes(context, r.payload->bytes))
                return;
            context->durable_offset += b;
        }
        if (!flush_download_file(context, false, QStringLiteral("Could not write the download file.")))
            return;
        context->payload_timing.last_ns = now_ns();
        context->payload_timing.plain_bytes += std::uint64_t(b);
        context->payload_timing.wire_bytes = context->payload_timing.pending_wire_bytes;
        if (encrypted) {
            context->next_frame_index = index + 1;
            context->fully_received = final_flag;
        }
        if (taken_batch) {
            for (const native::RelayReceiveFrame &frame : taken_batch->frames)
                note_frame_timing(*context, frame);
            if (!queue->consume_prefix(*taken_batch)) {
                fail_download(context, RelayErrorCategory::invalid_transition,
                    QStringLiteral("The Zazuv output batch no longer matches its input."), control);
                return;
            }
        } else {
            note_frame_timing(*context, r);
            queue->consume_front();
        }
        RelayTransportEvent progress = pump_event_of(RelayTransportEventType::progress);
        progress.bytes = context->durable_offset;
        context->transfer->apply_transport_event_if_current(progress, control);
        if (!current())
            return;
        if (encrypted && context->receive_credit.active()) {
            native::RelayReceiveCredit &credit = context->receive_credit;
            if (w < 0 || !credit.acknowledgment_sent || credit.received_wire_bytes - credit.consumed_wire_bytes < w) {
                fail_download(context, RelayErrorCategory::invalid_transition,
                    QStringLiteral("Zazuv receive wire accounting is invalid."));
                if (QWebSocket *s = live_download_socket(*context))
                    s->abort();
                return;
            }
            credit.consumed_wire_bytes += w;
        }
        if (encrypted && (!send_receive_credit(context, socket.data(), control, cpu) || !current()))
            return;
        arm_download_progress_watchdog(context);
        // A due checkpoint waits on the agent's durable commit: with a lane, the next frame is
        // handed over first, so that the disk writes it meanwhile instead of standing idle.
        if (lane && download_checkpoint_due(*context))
            checkpoint_waiting = true;
        else
            emit_download_resume_metadata(context, false);
        queue->pump();
    }
    settle_checkpoint();
    if (current() && !queue->front())
        maybe_complete_download(context);
}

void QWebSocketRelayTransport::stop_receive_cpu(const Download &context)
{
    ++context->cpu_generation;
    ++context->cpu_pump_token;
    context->cpu_pump_scheduled = false;
    context->cpu_pump_immediate = false;
    context->close_pending_drain = false;
    context->close_drained = false;
    if (!context->receive_cpu)
        return;
    ReceiveCpuRetirement retirement;
    retirement.transfer_id = context->transfer ? context->transfer->id() : QString();
    context->receive_cpu->stop();
    retirement.queue = std::move(context->receive_cpu);
    receive_cpu_retirements.push_back(std::move(retirement));
    schedule_receive_cpu_retirement();
}

void QWebSocketRelayTransport::schedule_receive_cpu_retirement()
{
    if (receive_cpu_retirement_scheduled || receive_cpu_retirements.empty())
        return;
    receive_cpu_retirement_scheduled = true;
    QTimer::singleShot(1, Qt::PreciseTimer, this, [this] {
        receive_cpu_retirement_scheduled = false;
        std::erase_if(receive_cpu_retirements, [](const ReceiveCpuRetirement &r) {
            return !r.queue || r.queue->settled();
        });
        schedule_receive_cpu_retirement();
    });
}

std::shared_ptr<native::TransferMemoryReservation> QWebSocketRelayTransport::reserve_plain_deferred_memory(
    const Download &context, quint64 bytes, quint64 minimum)
{
    const auto &governor = config.transfer_resources;
    if (!governor)
        return {};
    if (!context->resource_owner)
        context->resource_owner = governor->register_owner(this, 128);
    std::shared_ptr<native::TransferMemoryReservation> reservation;
    if (context->resource_owner && !context->resource_owner->stopped()) {
        reservation = governor->reserve_transfer_memory(context->resource_owner, bytes, minimum, 0);
        if (!reservation)
            governor->withdraw_memory_request(context->resource_owner);
    }
    if (!reservation && ::vorlen::desktop::desktop_debug_logging_enabled()) {
        const native::TransferResourcesSnapshot s = governor->snapshot();
        VF_LOG_DEBUG("desktop_relay plain_deferred_memory_refused probe_valid={} budget_bytes={} reserved_bytes={} "
                     "request_bytes={} memory_waiters={}",
            s.admission_sample_valid, s.memory_budget_bytes, s.managed_reserved_bytes, bytes, s.memory_waiters);
    }
    return reservation;
}

bool QWebSocketRelayTransport::drain_receive_file_epoch(const Download &context)
{
    if (context->staged_copy) {
        if (!context->staged_copy_winding_down) {
            context->staged_copy->cancel();
            context->staged_copy_winding_down = true;
        }
        context->staged_copy->pump();
        if (!context->staged_copy->cleanup_settled()) {
            schedule_receive_copy_pump(context);
            return false;
        }
        report_receive_copy_cleanup(context);
        context->staged_copy.reset();
        context->staged_copy_started = false;
        context->staged_copy_winding_down = false;
        context->copy_pump_scheduled = false;
        context->copy_cleanup_reported = false;
        ++context->staged_copy_generation;
    }
    if (context->transfer) {
        for (const CommitHashRetirement &retirement : commit_hash_retirements) {
            if (retirement.transfer_id == context->transfer->id()) {
                schedule_commit_hash_retirement();
                return false;
            }
        }
    }
    native::RelayReceiveFileLane *lane = context->file_lane.get();
    if (!lane)
        return true;
    lane->pump();
    if (lane->closing()) {
        if (!lane->settled())
            return false;
        context->file_lane.reset();
        ++context->cpu_pump_token;
        context->cpu_pump_scheduled = false;
        context->cpu_pump_immediate = false;
        context->lane_file_attached = false;
        context->rewind_pending = false;
        return true;
    }
    if (lane->failed()) {
        fail_download(context, RelayErrorCategory::local_file_changed, lane->error());
        return false;
    }
    if (lane->receipt())
        lane->consume_receipt();
    return lane->ready() && lane->idle();
}

bool QWebSocketRelayTransport::rewind_receive_file(const Download &context, qint64 offset)
{
    native::RelayReceiveFileLane *lane = context->file_lane.get();
    if (!lane)
        return true;
    lane->pump();
    if (config.report_receive_phase) {
        const auto progress = lane->rebuild_progress();
        if (progress) {
            if (!context->phase_report_clock.isValid() || context->phase_report_clock.elapsed() > 99) {
                context->phase_report_clock.restart();
                context->checking_saved_reported = true;
                config.report_receive_phase(
                    context->transfer->id(), QStringLiteral("checking_saved"), progress->first, progress->second);
                return false;
            }
        } else if (context->checking_saved_reported && lane->ready()) {
            context->checking_saved_reported = false;
            config.report_receive_phase(context->transfer->id(), QStringLiteral("checking_saved_finished"), 0, 0);
            return false;
        }
    }
    if (lane->failed()) {
        fail_download(context, RelayErrorCategory::local_file_changed, lane->error());
        return false;
    }
    if (context->rewind_pending) {
        if (offset != context->rewind_offset) {
            fail_download(context, RelayErrorCategory::invalid_transition,
                QStringLiteral("The Zazuv resume cursor changed during file recovery."));
            return false;
        }
        if (lane->ready() && lane->idle()) {
            context->rewind_pending = false;
            return true;
        }
        return false;
    }
    const int started = lane->rewind(offset, context->committed_recovery, {});
    if (started == 0) {
        context->rewind_offset = offset;
        context->rewind_pending = true;
    } else if (started == 2) {
        fail_download(context, RelayErrorCategory::local_file_changed,
            QStringLiteral("Could not restore the Zazuv download checkpoint."));
    }
    return false;
}

bool QWebSocketRelayTransport::close_receive_file(const Download &context)
{
    native::RelayReceiveFileLane *lane = context->file_lane.get();
    if (!lane)
        return true;
    lane->pump();
    if (!lane->closing()) {
        if (!lane->idle())
            return false;
        if (!context->committed_recovery && context->output_file && context->output_file->isOpen()) {
            context->output_file->close();
            if (context->output_file->error() != QFileDevice::NoError) {
                fail_download(context, RelayErrorCategory::local_file_changed,
                    QStringLiteral("Could not close the Zazuv output file."));
                return false;
            }
        }
        if (!lane->request_close({}))
            fail_download(context, RelayErrorCategory::local_file_changed,
                QStringLiteral("Could not close the Zazuv output file."));
        return false;
    }
    if (!lane->settled())
        return false;
    const std::optional<native::TransferFileResult> result = lane->close_result();
    if (result && result->ok)
        return true;
    fail_download(context, RelayErrorCategory::local_file_changed,
        result && !result->error.isEmpty() ? result->error : QStringLiteral("Could not close the Zazuv output file."));
    return false;
}

} // namespace vorlen::desktop::relay
