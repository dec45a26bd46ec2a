#include "native_relay/receive/relay_receive_cpu_queue.h"

#include "native_relay/files/transfer_stage.h"

#include <QThread>

#include <algorithm>
#include <cstring>
#include <span>
#include <stdexcept>

namespace vorlen::native {

namespace {

constexpr std::uint64_t fixed_ingress_bytes = 157417584;
constexpr std::uint64_t fixed_ingress_buffer = 2097180;
constexpr std::uint64_t open_ingress_bytes = 553779144;
constexpr std::uint64_t open_ingress_buffer = 134217700;
constexpr std::uint64_t job_bytes = 65536;
constexpr std::uint64_t plain_control_bytes = 131072;
constexpr long long plain_margin = 65536;
constexpr std::size_t max_plain_records = 64;
constexpr long long wire_overhead = 28;
constexpr std::uint64_t last_index = 0xFFFFFFFFull;

const char *const wrong_lane = "Zazuv receive orchestration ran on the wrong lane.";
const char *const stopped_text = "Zazuv receive processing stopped.";
const char *const decrypt_failed = "Could not decrypt Zazuv frame.";

bool is_final(const crypto::VfHeader &header)
{
    return (header.flags & crypto::kRelayFrameFinalFlag) != 0;
}

RelayReceiveFrame stopped_frame()
{
    RelayReceiveFrame frame;
    frame.error = QString::fromLatin1(stopped_text);
    return frame;
}

RelayReceiveFrame decrypt_stage(const std::atomic_bool &stopped,
    std::shared_ptr<RelayReceiveCpuQueue::Input> input)
{
    RelayReceiveFrame frame;
    frame.lease = input->ingress_token;
    frame.header = input->header;
    frame.offset = input->offset;
    frame.sequence = input->sequence;
    frame.timing = input->timing;
    struct Stamp
    {
        std::shared_ptr<RelayReceiveWorkTiming> timing;
        ~Stamp()
        {
            if (timing)
                timing->completed_at = std::chrono::steady_clock::now();
        }
    } stamp {input->timing};
    if (stopped.load()) {
        frame.error = QString::fromLatin1(stopped_text);
        return frame;
    }
    const auto length = static_cast<qsizetype>(input->header.plaintext_length);
    // A pooled block is written through its own pointer: writing through a view would copy it.
    std::shared_ptr<char> block;
    if (input->buffers && static_cast<std::size_t>(length) <= input->buffers->block_bytes())
        block = input->buffers->take();
    QByteArray plaintext;
    if (!block)
        plaintext = QByteArray(length, Qt::Uninitialized);
    char *out = block ? block.get() : plaintext.data();
    const auto &wire = input->ciphertext.bytes;
    const bool opened = crypto::decrypt_relay_frame_into(
        std::span(reinterpret_cast<const std::uint8_t *>(input->key.constData()),
            static_cast<std::size_t>(input->key.size())),
        input->header,
        std::span(reinterpret_cast<const std::uint8_t *>(wire.constData()),
            static_cast<std::size_t>(wire.size())),
        std::span(reinterpret_cast<std::uint8_t *>(out), static_cast<std::size_t>(length)));
    if (!opened) {
        frame.error = QString::fromLatin1(decrypt_failed);
        return frame;
    }
    TransferFileBuffer payload;
    payload.reservation = input->ciphertext.reservation;
    if (block) {
        payload.bytes = QByteArray::fromRawData(block.get(), length);
        payload.keepalive = std::move(block);
    } else {
        payload.bytes = std::move(plaintext);
    }
    frame.payload = std::move(payload);
    frame.ok = true;
    // The wire copy goes now; the plaintext alone stays charged to the reservation.
    input.reset();
    return frame;
}

bool frame_has_payload(const std::optional<RelayReceiveFrame> &result)
{
    return result && result->ok && result->payload.has_value();
}

} // namespace

std::function<void(std::exception_ptr)> receive_ready_completion(
    const std::shared_ptr<RelayReceiveReadyNotification> &notification,
    std::shared_ptr<RelayReceiveWorkTiming> timing)
{
    if (!notification || !notification->callback)
        return {};
    std::weak_ptr<RelayReceiveReadyNotification> weak = notification;
    return [weak, lane = notification->lane_thread, timing = std::move(timing)](
               std::exception_ptr) {
        if (std::this_thread::get_id() != lane)
            throw std::logic_error("Zazuv readiness delivery ran on the wrong lane.");
        if (timing)
            timing->delivered_at = std::chrono::steady_clock::now();
        const auto alive = weak.lock();
        if (alive && alive->callback) {
            const auto callback = alive->callback;
            callback();
        }
    };
}

RelayReceiveCpuQueue::RelayReceiveCpuQueue(std::shared_ptr<TransferResources> governor)
    : governor_(std::move(governor))
{
    if (!governor_ || TransferResources::is_execution_worker())
        throw std::invalid_argument(
            "Zazuv receive requires the shared transfer governor on its owning lane.");
    owner_context_ = std::make_unique<QObject>();
    owner_ = governor_->register_owner(owner_context_.get(), pending_cap);
    if (!owner_)
        throw std::runtime_error("Could not register Zazuv receive processing.");
}

RelayReceiveCpuQueue::~RelayReceiveCpuQueue()
{
    try {
        stop();
    } catch (const std::logic_error &) {
        // Destroyed off its lane: still let go of everything rather than end the process.
        stopped_ = true;
        ready_notification_.reset();
        governor_->cancel(owner_);
        records_.clear();
    }
    plain_control_.reset();
    ingress_.reset();
    job_.reset();
}

void RelayReceiveCpuQueue::require_lane() const
{
    if (QThread::currentThread() != owner_context_->thread()
        || TransferResources::is_execution_worker())
        throw std::logic_error(wrong_lane);
}

bool RelayReceiveCpuQueue::governor_closed() const
{
    return governor_->snapshot().closed;
}

bool RelayReceiveCpuQueue::owner_stopped() const
{
    return !owner_ || owner_->stopped();
}

RelayReceivePushResult RelayReceiveCpuQueue::fail(const QString &text)
{
    failure_ = text;
    return RelayReceivePushResult::failed;
}

std::size_t RelayReceiveCpuQueue::in_flight_limit() const
{
    const long long workers = governor_->snapshot().effective_cpu_workers;
    return static_cast<std::size_t>(std::max<long long>(2, std::min<long long>(workers, 64)));
}

bool RelayReceiveCpuQueue::try_reserve_ingress(bool fixed_profile, bool job_control)
{
    require_lane();
    if (stopped_ || governor_closed())
        return false;
    if (ingress_)
        return true;
    ingress_ = fixed_profile
        ? reserve_ingress(fixed_ingress_bytes, fixed_ingress_buffer, job_control)
        : reserve_ingress(open_ingress_bytes, open_ingress_buffer, job_control);
    if (!ingress_)
        return false;
    ingress_fixed_ = fixed_profile;
    return true;
}

std::shared_ptr<TransferMemoryReservation> RelayReceiveCpuQueue::reserve_ingress(
    unsigned long long bytes, unsigned long buffer_bytes, bool job_control)
{
    if (!job_control)
        return governor_->reserve_transfer_memory(owner_, bytes, buffer_bytes, 0);
    auto [main, job] = governor_->reserve_transfer_memory_with_job_control(owner_, bytes,
        buffer_bytes, job_bytes);
    // The job part is never granted here; keep whatever comes back beside the main part.
    if (job)
        job_ = std::move(job);
    return main;
}

bool RelayReceiveCpuQueue::try_reserve_plain_control(long long, bool)
{
    require_lane();
    if (stopped_ || owner_stopped() || governor_closed() || ingress_)
        return false;
    if (plain_control_)
        return true;
    plain_control_ = governor_->reserve_transfer_memory(owner_, plain_control_bytes, 0, 0);
    control_request_pending_ = !plain_control_;
    return plain_control_ != nullptr;
}

std::shared_ptr<TransferMemoryReservation> RelayReceiveCpuQueue::take_plain_control()
{
    require_lane();
    return std::move(plain_control_);
}

void RelayReceiveCpuQueue::release_plain_control()
{
    require_lane();
    plain_control_.reset();
    if (control_request_pending_) {
        governor_->withdraw_memory_request(owner_);
        control_request_pending_ = false;
    }
}

void RelayReceiveCpuQueue::configure(QByteArray key, long long end, long long cursor,
    long long next_index, bool final_received, bool fixed_profile)
{
    require_lane();
    if (stopped_ || !records_.empty() || (ingress_ && fixed_profile != ingress_fixed_) || end < 0
        || cursor < 0 || key.size() != 32 || end < cursor || next_index < 0
        || static_cast<unsigned long long>(next_index) > last_index + 1)
        throw std::invalid_argument("Zazuv receive processing cursor is invalid.");
    key_ = QByteArray(key.constData(), key.size());
    end_ = end;
    cursor_ = cursor;
    next_index_ = static_cast<std::uint64_t>(next_index);
    final_received_ = final_received;
    fixed_profile_ = fixed_profile;
    plain_mode_ = false;
    // Fixed frames are all one size: their wire copies and plaintexts reuse blocks, at most as
    // many idle as two per frame the queue may hold.
    if (fixed_profile_ && !buffers_)
        buffers_ = FrameBufferPool::create(static_cast<std::size_t>(fixed_frame_length + wire_overhead),
            2 * in_flight_limit());
    ++generation_;
    ready_notification_.reset();
}

void RelayReceiveCpuQueue::configure_plain(long long end, long long cursor)
{
    require_lane();
    if (stopped_ || !records_.empty() || end < cursor || end < 0 || cursor < 0 || ingress_)
        throw std::invalid_argument("Zazuv plaintext processing cursor is invalid.");
    plain_mode_ = true;
    end_ = end;
    cursor_ = cursor;
    ++generation_;
    ready_notification_.reset();
}

RelayReceivePushResult RelayReceiveCpuQueue::try_push(crypto::VfHeader header,
    QByteArray wire_frame)
{
    require_lane();
    if (stopped_ || owner_stopped() || governor_closed())
        return RelayReceivePushResult::stopped;
    const QString invalid = QStringLiteral("Encrypted Zazuv frame completion is invalid.");
    const long long length = header.plaintext_length;
    const bool final = is_final(header);
    if (plain_mode_ || !ingress_ || end_ < 0 || final_received_ || length > max_frame_length
        || header.chunk_index != next_index_)
        return fail(invalid);
    const long long remaining = end_ - cursor_;
    if (remaining < 0 || remaining < length || final != (remaining == length)
        || (!final && header.chunk_index == last_index)
        || (fixed_profile_ && length != std::min(remaining, fixed_frame_length))
        || wire_frame.size() != length + wire_overhead)
        return fail(invalid);
    if (records_.size() >= in_flight_limit())
        return RelayReceivePushResult::busy;

    auto input = std::make_shared<Input>();
    std::shared_ptr<TransferMemoryReservation> memory;
    if (!ingress_observer_.expired()) {
        // An earlier frame still holds the standing reservation: this one pays its own way.
        memory = governor_->reserve_transfer_memory(owner_,
            static_cast<std::uint64_t>(6 * length + 65648),
            static_cast<std::uint64_t>(2 * length + wire_overhead), 0);
        if (!memory)
            return RelayReceivePushResult::busy;
    } else {
        governor_->withdraw_memory_request(owner_);
        memory = ingress_;
        auto token = std::make_shared<char>(0);
        ingress_observer_ = token;
        input->ingress_token = std::move(token);
    }
    input->ciphertext.reservation = memory;
    std::shared_ptr<char> block;
    if (buffers_ && static_cast<std::size_t>(wire_frame.size()) <= buffers_->block_bytes())
        block = buffers_->take();
    if (block) {
        std::memcpy(block.get(), wire_frame.constData(), static_cast<std::size_t>(wire_frame.size()));
        input->ciphertext.bytes = QByteArray::fromRawData(block.get(), wire_frame.size());
        input->ciphertext.keepalive = std::move(block);
    } else {
        input->ciphertext.bytes = QByteArray(wire_frame.constData(), wire_frame.size());
    }
    input->buffers = buffers_;
    input->key = key_;
    input->header = crypto::VfHeader {};
    input->header = header;
    input->offset = cursor_;
    input->sequence = next_sequence_++;

    auto record = std::make_unique<Record>();
    record->memory = std::move(memory);
    record->input = std::move(input);
    records_.push_back(std::move(record));
    cursor_ += length;
    next_index_ += 1;
    final_received_ = final;
    pump();
    return RelayReceivePushResult::accepted;
}

RelayReceivePushResult RelayReceiveCpuQueue::try_push_plain(QByteArray body, bool compare,
    std::shared_ptr<TransferMemoryReservation> memory)
{
    require_lane();
    if (stopped_ || owner_stopped() || governor_closed())
        return RelayReceivePushResult::stopped;
    const long long size = body.size();
    if (!plain_mode_ || end_ < 0 || size <= 0 || cursor_ > end_ || size > end_ - cursor_)
        return fail(QStringLiteral("Zazuv download exceeded its declared size."));
    release_plain_control();
    if (records_.size() >= max_plain_records)
        return RelayReceivePushResult::busy;
    const long long compared = compare ? std::min(size, plain_slice_bytes) : 0;
    const long long need = std::max<long long>(size, body.capacity()) + compared + plain_margin;
    if (!memory) {
        memory = governor_->reserve_transfer_memory(owner_, static_cast<std::uint64_t>(need),
            static_cast<std::uint64_t>(compared + size), 0);
        if (!memory)
            return RelayReceivePushResult::busy;
    }
    if (static_cast<long long>(memory->granted_bytes()) < need)
        return fail(QStringLiteral("Zazuv input exceeded its admitted memory."));
    auto plain = std::make_shared<Record::PlainBody>();
    plain->memory = memory;
    // Share the array when it owns its storage; a view into someone else's bytes is copied.
    plain->bytes = body.capacity() >= size ? std::move(body) : QByteArray(body.constData(), size);
    auto record = std::make_unique<Record>();
    record->memory = std::move(memory);
    record->body = std::move(plain);
    record->base = cursor_;
    select_plain_range(*record);
    records_.push_back(std::move(record));
    cursor_ += size;
    return RelayReceivePushResult::accepted;
}

void RelayReceiveCpuQueue::withdraw_memory_request()
{
    require_lane();
    governor_->withdraw_memory_request(owner_);
}

void RelayReceiveCpuQueue::select_plain_range(Record &record)
{
    const auto &body = record.body;
    const long long size = body ? body->bytes.size() : 0;
    const long long length = std::min(size - record.consumed, plain_slice_bytes);
    RelayReceiveFrame slice;
    TransferFileBuffer payload;
    payload.reservation = body ? body->memory : nullptr;
    payload.keepalive = body;
    if (body && length > 0)
        payload.bytes = QByteArray::fromRawData(body->bytes.constData() + record.consumed,
            static_cast<qsizetype>(length));
    payload.caller_value = static_cast<std::uint64_t>(size);
    slice.payload = std::move(payload);
    slice.offset = record.base + record.consumed;
    slice.ok = true;
    record.result = std::move(slice);
}

bool RelayReceiveCpuQueue::pump()
{
    require_lane();
    if (stopped_)
        return false;
    if (owner_stopped() || governor_closed()) {
        governor_->cancel(owner_);
        for (auto &record : records_) {
            record->input.reset();
            record->pending.reset();
            record->result = stopped_frame();
        }
        return !records_.empty();
    }
    bool changed = false;
    for (auto &record : records_) {
        if (record->pending || record->result || !record->input)
            continue;
        if (ready_notification_)
            record->input->timing = std::make_shared<RelayReceiveWorkTiming>();
        auto delivery = receive_ready_completion(ready_notification_, record->input->timing);
        auto future = submit_transfer_stage(governor_, owner_, TransferWorkStage::cpu,
            [input = record->input](const std::atomic_bool &stopped) mutable {
                return decrypt_stage(stopped, std::move(input));
            },
            TransferIoPolicy::concurrent, std::move(delivery));
        if (!future)
            continue;
        record->pending = std::move(*future);
        record->input.reset();
        changed = true;
    }
    for (auto &record : records_) {
        if (!record->pending
            || record->pending->wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            continue;
        auto future = std::move(*record->pending);
        record->pending.reset();
        try {
            record->result = future.get();
        } catch (const std::future_error &error) {
            // A stage the governor dropped unrun never produced a frame.
            if (!transfer_stage_detail::is_broken_promise(error))
                throw;
            record->result = stopped_frame();
        }
        if (record->result->timing)
            record->result->collected_at = std::chrono::steady_clock::now();
        changed = true;
    }
    return changed;
}

void RelayReceiveCpuQueue::set_ready_callback(std::function<void()> callback)
{
    require_lane();
    ready_notification_.reset();
    if (stopped_ || !callback)
        return;
    ready_notification_ = std::make_shared<RelayReceiveReadyNotification>();
    ready_notification_->lane_thread = std::this_thread::get_id();
    ready_notification_->callback = std::move(callback);
}

const RelayReceiveFrame *RelayReceiveCpuQueue::front() const
{
    require_lane();
    if (stopped_ || records_.empty() || !records_.front()->result)
        return nullptr;
    return &*records_.front()->result;
}

void RelayReceiveCpuQueue::consume_front()
{
    require_lane();
    if (!front())
        throw std::logic_error("Zazuv receive has no ordered result to consume.");
    auto &record = *records_.front();
    if (record.body) {
        record.consumed += record.result->payload ? record.result->payload->bytes.size() : 0;
        if (record.consumed < record.body->bytes.size()) {
            select_plain_range(record);
            return;
        }
    }
    records_.pop_front();
}

std::shared_ptr<const RelayReceiveBatch> RelayReceiveCpuQueue::ready_prefix(long long max_bytes,
    std::size_t max_frames) const
{
    require_lane();
    if (stopped_ || plain_mode_ || max_bytes <= 0 || !fixed_profile_ || records_.empty()
        || !frame_has_payload(records_.front()->result))
        return nullptr;
    const std::size_t frame_limit = std::min(max_frames, max_batch_frames);
    const long long byte_limit = std::min(max_bytes, max_batch_bytes);
    auto batch = std::make_shared<RelayReceiveBatch>();
    batch->generation = generation_;
    batch->start = batch->end = records_.front()->result->offset;
    const std::uint64_t first_index = records_.front()->result->header.chunk_index;
    for (const auto &record : records_) {
        if (batch->frames.size() >= frame_limit || !frame_has_payload(record->result))
            break;
        const auto &frame = *record->result;
        const long long size = frame.payload->bytes.size();
        if (frame.offset != batch->end
            || frame.header.chunk_index != first_index + batch->frames.size()
            || batch->end - batch->start + size > byte_limit)
            break;
        batch->frames.push_back(frame);
        batch->end += size;
        batch->wire_bytes += static_cast<long long>(frame.header.plaintext_length) + wire_overhead;
        if (is_final(frame.header))
            break;
    }
    if (batch->frames.empty())
        return nullptr;
    return batch;
}

bool RelayReceiveCpuQueue::matches_prefix(const RelayReceiveBatch &batch) const
{
    require_lane();
    if (stopped_ || plain_mode_ || batch.generation != generation_ || batch.frames.empty()
        || records_.size() < batch.frames.size())
        return false;
    long long running = batch.start;
    long long wire = 0;
    for (std::size_t i = 0; i < batch.frames.size(); ++i) {
        const auto &held = records_[i]->result;
        const auto &given = batch.frames[i];
        if (!frame_has_payload(held) || !given.payload)
            return false;
        const auto &frame = *held;
        if (frame.header != given.header || frame.offset != given.offset
            || frame.offset != running || frame.sequence != given.sequence
            || frame.payload->reservation != given.payload->reservation
            || frame.payload->bytes.constData() != given.payload->bytes.constData()
            || frame.payload->bytes.size() != given.payload->bytes.size())
            return false;
        running += frame.payload->bytes.size();
        wire += static_cast<long long>(frame.header.plaintext_length) + wire_overhead;
    }
    return running == batch.end && wire == batch.wire_bytes;
}

bool RelayReceiveCpuQueue::consume_prefix(const RelayReceiveBatch &batch)
{
    if (!matches_prefix(batch))
        return false;
    for (std::size_t i = 0; i < batch.frames.size(); ++i)
        records_.pop_front();
    return true;
}

bool RelayReceiveCpuQueue::settled() const
{
    return !owner_ || owner_->idle();
}

void RelayReceiveCpuQueue::stop()
{
    require_lane();
    stopped_ = true;
    ready_notification_.reset();
    if (owner_)
        governor_->cancel(owner_);
    plain_control_.reset();
    control_request_pending_ = false;
    records_.clear();
    buffers_.reset();
}

} // namespace vorlen::native
