// The audio-device layer on PulseAudio's asynchronous API. Every stream runs on a connection of its
// own; the streams' connections share one paced loop thread, questions have one kept connection
// on a loop of its own. Every wait has the server deadline, so a server that hangs costs a
// bounded time and a missing one fails at once.
//
// In this file:
//   a server connection   one context on its loop, connecting and waiting with the deadline
//   server questions      server info, the source list, a sink's monitor
//   a recording stream    PulseStream: one capture stream on a connection of its own
//   the device layer      PulseAudioDevices: devices, defaults, opening streams
//   recording clients     who records from the default source (call detection)
//   entry points          the device layer, with options or the process's own

#include "platform/audio_devices.hpp"
#include "platform/pulse_loop.hpp"

#include <fmt/format.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

namespace tolvarin::platform {
namespace {

// About 10 ms per fragment: the server's default (about 2 s) would starve the capture loop's
// no-buffer rule and make every start late.
constexpr pa_usec_t FRAGMENT_USEC = 10'000;
// Remapped and resampled sources hand the server pieces of a frame or a few beside their
// fragments, and every delivery wakes the capture's reader. Less than this much waits in the
// stream's queue and goes out with the next piece, at most a fragment later.
constexpr pa_usec_t LEAST_DELIVERY_USEC = FRAGMENT_USEC / 2;

std::string error_text(pa_context* context) { return pa_strerror(pa_context_errno(context)); }

// ---- a server connection ----

// One server connection, on a loop thread of its own or on one it shares (already running).
class Connection {
public:
    explicit Connection(const PulseAudioOptions& options, std::shared_ptr<PulseLoop> shared = nullptr)
        : own_thread_(!shared),
          loop_(own_thread_ ? std::make_shared<PulseLoop>() : std::move(shared)),
          deadline_(options.deadline) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close(); }

    // Ends the connection; no callback of it runs after this returns. Safe to call twice.
    void close() {
        // An own loop's thread is joined first; a shared one is held, as callbacks run with its
        // lock held and a context's events go with it.
        if (own_thread_) loop_->stop();
        auto held = hold_if_shared();
        on_lost = nullptr;
        if (stream_) {
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
    }

    Status connect(const PulseAudioOptions& options) {
        auto held = hold_if_shared();
        // Audio comes inside the socket's packets, not through the server's shared pool: a pool
        // block costs a release message back to the server and an extra loop turn for each of
        // the hundred fragments a second, and its pages count in our memory as we touch them.
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_CONTEXT_FORCE_DISABLE_SHM, "yes");
        context_ = pa_context_new_with_proplist(loop_->api(), "Tolvarin", props);
        pa_proplist_free(props);
        if (!context_) return AppError::message("cannot create the sound server context");
        pa_context_set_state_callback(context_, &Connection::on_context_state, this);
        const char* server = options.server ? options.server->c_str() : nullptr;
        // Never start a sound server of our own just to record from it.
        if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return AppError::message(fmt::format("sound server: {}", error_text(context_)));
        if (own_thread_) {
            if (!loop_->start()) return AppError::message("cannot start the sound server loop");
            held.lock();
        }
        bool settled = wait([&] { return pa_context_get_state(context_) != PA_CONTEXT_CONNECTING &&
                                         pa_context_get_state(context_) != PA_CONTEXT_AUTHORIZING &&
                                         pa_context_get_state(context_) != PA_CONTEXT_SETTING_NAME &&
                                         pa_context_get_state(context_) != PA_CONTEXT_UNCONNECTED; });
        auto state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) return {};
        if (!settled) return AppError::message("sound server: no answer");
        return AppError::message(fmt::format("sound server: {}", error_text(context_)));
    }

    void lock() { loop_->lock(); }
    void unlock() { loop_->unlock(); }
    void signal() { loop_->signal(); }
    pa_context* context() const { return context_; }
    pa_stream*& stream() { return stream_; }

    // With the loop locked: waits until done() holds, or the deadline passes (false).
    template <class F>
    bool wait(F&& done) {
        if (done()) return true;
        struct Expiry {
            PulseLoop* loop;
            bool fired = false;
        } expiry{loop_.get()};
        pa_mainloop_api* api = loop_->api();
        timeval when{};
        pa_gettimeofday(&when);
        pa_timeval_add(&when, static_cast<pa_usec_t>(deadline_.count()) * 1000);
        pa_time_event* event = api->time_new(
            api, &when,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
                auto* e = static_cast<Expiry*>(data);
                e->fired = true;
                e->loop->signal();
            },
            &expiry);
        while (!done() && !expiry.fired) loop_->wait();
        api->time_free(event);
        return done();
    }

    // With the loop locked: runs one request to its end; false when it did not finish in time.
    bool finish(pa_operation* operation) {
        if (!operation) return false;
        bool done = wait([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
        if (!done) pa_operation_cancel(operation);
        pa_operation_unref(operation);
        return done;
    }

    // Set by a stream once it is running: the connection dropping is its error.
    std::function<void()> on_lost;

private:
    static void on_context_state(pa_context* context, void* data) {
        auto* self = static_cast<Connection*>(data);
        auto state = pa_context_get_state(context);
        if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && self->on_lost) self->on_lost();
        self->signal();
    }

    // A shared loop is running already: libpulse is only called with its lock held. An own one is
    // locked once its thread runs.
    std::unique_lock<PulseLoop> hold_if_shared() {
        std::unique_lock<PulseLoop> held(*loop_, std::defer_lock);
        if (!own_thread_) held.lock();
        return held;
    }

    bool own_thread_;
    std::shared_ptr<PulseLoop> loop_;  // before the context and stream: it outlives them, as it holds their events
    std::chrono::milliseconds deadline_;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
};

// Holds the loop's lock for a scope.
class Locked {
public:
    explicit Locked(Connection& connection) : connection_(connection) { connection_.lock(); }
    ~Locked() { connection_.unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    Connection& connection_;
};

Result<std::unique_ptr<Connection>> connect(const PulseAudioOptions& options,
                                            std::shared_ptr<PulseLoop> shared = nullptr) {
    auto connection = std::make_unique<Connection>(options, std::move(shared));
    TRY(connection->connect(options));
    return connection;
}

// ---- server questions ----

struct ServerInfo {
    std::string default_source;
    std::string default_sink;
};

Result<ServerInfo> server_info(Connection& connection) {
    struct Out {
        Connection* connection;
        ServerInfo info;
    } out{&connection, {}};
    auto* op = pa_context_get_server_info(
        connection.context(),
        [](pa_context*, const pa_server_info* info, void* data) {
            auto* o = static_cast<Out*>(data);
            if (info) {
                if (info->default_source_name) o->info.default_source = info->default_source_name;
                if (info->default_sink_name) o->info.default_sink = info->default_sink_name;
            }
            o->connection->signal();
        },
        &out);
    if (!connection.finish(op)) return AppError::message("sound server: no answer");
    return out.info;
}

struct SourceEntry {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    bool monitor = false;
    pa_sample_spec spec{};
};

SourceEntry entry_of(const pa_source_info& info) {
    SourceEntry entry;
    entry.index = info.index;
    entry.name = info.name ? info.name : "";
    entry.description = info.description ? info.description : "";
    entry.monitor = info.monitor_of_sink != PA_INVALID_INDEX;
    entry.spec = info.sample_spec;
    return entry;
}

struct SourceList {
    Connection* connection;
    std::vector<SourceEntry> entries;
};

void collect_source(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* list = static_cast<SourceList*>(data);
    if (eol == 0 && info) list->entries.push_back(entry_of(*info));
    list->connection->signal();
}

Result<std::vector<SourceEntry>> all_sources(Connection& connection) {
    SourceList list{&connection, {}};
    if (!connection.finish(pa_context_get_source_info_list(connection.context(), collect_source, &list)))
        return AppError::message("sound server: no answer");
    return std::move(list.entries);
}

Result<SourceEntry> source_named(Connection& connection, const std::string& name) {
    SourceList list{&connection, {}};
    if (!connection.finish(pa_context_get_source_info_by_name(connection.context(), name.c_str(), collect_source, &list)))
        return AppError::message("sound server: no answer");
    if (list.entries.empty()) return AppError::message(fmt::format("no such source: {}", name));
    return std::move(list.entries.front());
}

Result<std::string> sink_monitor(Connection& connection, const std::string& sink) {
    struct Out {
        Connection* connection;
        std::string monitor;
    } out{&connection, {}};
    auto* op = pa_context_get_sink_info_by_name(
        connection.context(), sink.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
            auto* o = static_cast<Out*>(data);
            if (eol == 0 && info && info->monitor_source_name) o->monitor = info->monitor_source_name;
            o->connection->signal();
        },
        &out);
    if (!connection.finish(op)) return AppError::message("sound server: no answer");
    if (out.monitor.empty()) return AppError::message(fmt::format("the output {} has no monitor", sink));
    return out.monitor;
}

InputDevice device_of(const SourceEntry& entry) {
    return InputDevice{entry.name, entry.description.empty() ? entry.name : entry.description};
}

// ---- a recording stream ----

// A recording stream and the connection it lives on.
class PulseStream final : public InputStream {
public:
    enum class Follow { Nothing, DefaultSource, DefaultSink };

    PulseStream(std::unique_ptr<Connection> connection, SampleFormat format, InputCallback on_data,
                ErrorCallback on_error)
        : connection_(std::move(connection)), format_(format), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}
    ~PulseStream() override {
        // What the callbacks hold (the capture's channel) goes as soon as they stopped: its reader
        // learns of the end at once, not after the rest of the teardown.
        if (connection_) connection_->close();
        on_data_ = {};
        on_error_ = {};
        connection_.reset();
    }

    // The device to record and, when it follows a default, that default's name now.
    struct Target {
        std::string source;
        std::string followed;
    };
    using Resolve = std::function<Result<Target>(Connection&)>;

    // Connects the stream (corked, unless `playing`) and waits until the server has it.
    Status build(const char* stream_name, const Resolve& resolve, const pa_sample_spec& spec, Follow follow,
                 bool playing) {
        Locked locked(*connection_);
        auto target = TRY(resolve(*connection_));
        TRY(build_locked(stream_name, target.source, spec, follow, std::move(target.followed)));
        if (playing) TRY(uncork());
        return {};
    }

private:
    Status build_locked(const char* stream_name, const std::string& source, const pa_sample_spec& spec, Follow follow,
                        std::string followed) {
        follow_ = follow;
        followed_ = std::move(followed);
        pa_context* context = connection_->context();
        pa_stream*& stream = connection_->stream();
        stream = pa_stream_new(context, stream_name, &spec, nullptr);
        if (!stream) return AppError::message(error_text(context));
        pa_stream_set_state_callback(stream, &PulseStream::on_state, this);
        pa_stream_set_read_callback(stream, &PulseStream::on_read, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(FRAGMENT_USEC, &spec));
        least_delivery_ = pa_usec_to_bytes(LEAST_DELIVERY_USEC, &spec);
        // Do not move: a stream whose device goes is killed, and the capture thread decides
        // what to record next (never a monitor as a microphone, never a microphone as system audio).
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
        if (pa_stream_connect_record(stream, source.c_str(), &attr, flags) < 0) return AppError::message(error_text(context));
        bool settled = connection_->wait([&] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; });
        if (!settled) return AppError::message("sound server: no answer");
        if (pa_stream_get_state(stream) != PA_STREAM_READY) return AppError::message(error_text(context));
        // The sound server went (stopped or restarted): the stream's device went with it.
        connection_->on_lost = [this] {
            report(StreamErrorKind::DeviceNotAvailable,
                   fmt::format("sound server connection lost: {}", error_text(connection_->context())));
        };
        if (follow_ != Follow::Nothing) {
            pa_context_set_subscribe_callback(context, &PulseStream::on_event, this);
            pa_operation* op = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr);
            if (op) pa_operation_unref(op);
        }
        return {};
    }

public:
    Status play() override {
        Locked locked(*connection_);
        return uncork();
    }

private:
    // With the loop locked.
    Status uncork() {
        struct Out {
            Connection* connection;
            int success = 0;
        } out{connection_.get()};
        auto* op = pa_stream_cork(
            connection_->stream(), 0,
            [](pa_stream*, int success, void* data) {
                auto* o = static_cast<Out*>(data);
                o->success = success;
                o->connection->signal();
            },
            &out);
        if (!connection_->finish(op)) return AppError::message("sound server: no answer");
        if (!out.success) return AppError::message(error_text(connection_->context()));
        return {};
    }

    void report(StreamErrorKind kind, std::string text) {
        if (reported_lost_) return;
        if (kind == StreamErrorKind::HostUnavailable || kind == StreamErrorKind::DeviceNotAvailable) reported_lost_ = true;
        on_error_(StreamError{kind, std::move(text)});
    }

    static void on_state(pa_stream* stream, void* data) {
        auto* self = static_cast<PulseStream*>(data);
        self->connection_->signal();
        if (pa_stream_get_state(stream) != PA_STREAM_FAILED || !self->connection_->on_lost) return;
        int error = pa_context_errno(self->connection_->context());
        if (error == PA_ERR_KILLED || error == PA_ERR_NOENTITY)
            self->report(StreamErrorKind::DeviceNotAvailable, "the device is no longer available");
        else
            self->report(StreamErrorKind::Backend, pa_strerror(error));
    }

    static void on_read(pa_stream* stream, size_t readable, void* data) {
        auto* self = static_cast<PulseStream*>(data);
        if (readable < self->least_delivery_) return;  // called again, with the total, on the next piece
        // `readable` is all there is: more only arrives on this thread, after we return. Every
        // call into the library costs a system call, so no peek is spent on learning the end.
        // Several pieces go out as one; a hole (no data) is skipped.
        const void* bytes = nullptr;
        size_t size = 0;
        size_t gathered = 0;
        std::byte* into = nullptr;
        while (readable > 0 && pa_stream_peek(stream, &bytes, &size) == 0 && size > 0) {
            size_t piece = std::min(size, readable);
            if (bytes && gathered == 0 && piece == readable) {
                self->deliver(bytes, piece);  // the common case: one piece, no copy
            } else if (bytes) {
                if (gathered == 0) {
                    self->scratch_.resize((readable + sizeof(float) - 1) / sizeof(float));
                    into = reinterpret_cast<std::byte*>(self->scratch_.data());
                }
                std::memcpy(into + gathered, bytes, piece);
                gathered += piece;
            }
            pa_stream_drop(stream);
            readable -= piece;
        }
        if (gathered > 0) self->deliver(self->scratch_.data(), gathered);
    }

    void deliver(const void* bytes, size_t size) {
        if (format_ == SampleFormat::F32) {
            on_data_(InputData(std::span<const float>(aligned<float>(bytes, size), size / sizeof(float))));
        } else {
            on_data_(InputData(std::span<const std::int16_t>(aligned<std::int16_t>(bytes, size), size / sizeof(std::int16_t))));
        }
    }

    // The server's blocks are aligned in practice; a copy keeps it correct if one is not.
    template <class T>
    const T* aligned(const void* bytes, size_t size) {
        if (reinterpret_cast<std::uintptr_t>(bytes) % alignof(T) == 0) return static_cast<const T*>(bytes);
        scratch_.resize((size + sizeof(float) - 1) / sizeof(float));
        std::memcpy(scratch_.data(), bytes, size);
        return reinterpret_cast<const T*>(scratch_.data());
    }

    static void on_event(pa_context* context, pa_subscription_event_type_t type, uint32_t, void* data) {
        auto* self = static_cast<PulseStream*>(data);
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
        auto* op = pa_context_get_server_info(
            context,
            [](pa_context*, const pa_server_info* info, void* data) {
                auto* me = static_cast<PulseStream*>(data);
                if (!info || me->route_reported_) return;
                const char* now = me->follow_ == Follow::DefaultSource ? info->default_source_name : info->default_sink_name;
                std::string current = now ? now : "";
                if (current == me->followed_) return;
                me->route_reported_ = true;
                me->on_error_(StreamError{StreamErrorKind::RouteChanged,
                                          fmt::format("the default device is now {}", current.empty() ? "none" : current)});
            },
            self);
        if (op) pa_operation_unref(op);
    }

    std::unique_ptr<Connection> connection_;
    SampleFormat format_;
    InputCallback on_data_;
    ErrorCallback on_error_;
    Follow follow_ = Follow::Nothing;
    std::string followed_;
    bool route_reported_ = false;
    bool reported_lost_ = false;
    size_t least_delivery_ = 0;
    std::vector<float> scratch_;  // float-aligned bytes
};

// ---- the device layer ----

class PulseAudioDevices final : public AudioDevices {
public:
    explicit PulseAudioDevices(PulseAudioOptions options) : options_(std::move(options)) {}

    Result<std::vector<InputDevice>> input_devices() override {
        return query([](Connection& connection) -> Result<std::vector<InputDevice>> {
            auto sources = TRY(all_sources(connection));
            std::vector<InputDevice> devices;
            for (const auto& source : sources)
                if (!source.monitor) devices.push_back(device_of(source));
            return devices;
        });
    }

    // The device list is asked for each time the Speech page opens: both requests go out at once.
    Result<InputDeviceList> input_devices_with_default() override {
        return query([](Connection& connection) -> Result<InputDeviceList> {
            struct Out {
                Connection* connection;
                std::optional<std::string> default_source;
            } out{&connection, {}};
            auto* info_op = pa_context_get_server_info(
                connection.context(),
                [](pa_context*, const pa_server_info* info, void* data) {
                    auto* o = static_cast<Out*>(data);
                    if (info) o->default_source = info->default_source_name ? info->default_source_name : "";
                    o->connection->signal();
                },
                &out);
            SourceList sources{&connection, {}};
            auto* list_op = pa_context_get_source_info_list(connection.context(), collect_source, &sources);
            if (!connection.finish(info_op)) {
                // A server that did not answer the first question in time gets no more waits.
                if (list_op) {
                    pa_operation_cancel(list_op);
                    pa_operation_unref(list_op);
                }
                return AppError::message("sound server: no answer");
            }
            if (!connection.finish(list_op)) return AppError::message("sound server: no answer");
            InputDeviceList list;
            for (const auto& source : sources.entries) {
                if (source.monitor) continue;
                list.devices.push_back(device_of(source));
                if (out.default_source && source.name == *out.default_source)
                    list.default_device = list.devices.back();
            }
            return list;
        });
    }

    Result<InputDevice> default_input() override {
        return query([](Connection& connection) { return default_source(connection); });
    }

    Result<InputConfig> default_input_config(const InputDevice& device) override {
        return query([&](Connection& connection) -> Result<InputConfig> {
            auto source = TRY(source_named(connection, device.id));
            InputConfig config;
            config.sample_rate = source.spec.rate;
            config.channels = source.spec.channels;
            // Anything but 16-bit integers is asked for as float and converted by the server.
            bool s16 = source.spec.format == PA_SAMPLE_S16LE || source.spec.format == PA_SAMPLE_S16BE;
            config.format = s16 ? SampleFormat::I16 : SampleFormat::F32;
            return config;
        });
    }

    Result<std::unique_ptr<InputStream>> build_input_stream(const InputDevice& device, const InputConfig& config,
                                                            bool follows_default, InputCallback on_data,
                                                            ErrorCallback on_error) override {
        pa_sample_spec spec{config.format == SampleFormat::F32 ? PA_SAMPLE_FLOAT32NE : PA_SAMPLE_S16NE,
                            config.sample_rate, static_cast<std::uint8_t>(config.channels)};
        if (!pa_sample_spec_valid(&spec)) return AppError::message("the device's format is not supported");
        auto stream = std::make_unique<PulseStream>(TRY(connect(options_, TRY(capture_loop()))), config.format, std::move(on_data),
                                                    std::move(on_error));
        auto resolve = [&](Connection& connection) -> Result<PulseStream::Target> {
            PulseStream::Target target{device.id, {}};
            if (follows_default) target.followed = TRY(server_info(connection)).default_source;
            return target;
        };
        TRY(stream->build("Microphone", resolve, spec,
                          follows_default ? PulseStream::Follow::DefaultSource : PulseStream::Follow::Nothing, false));
        return std::unique_ptr<InputStream>(std::move(stream));
    }

    Result<std::unique_ptr<InputStream>> open_default_monitor(std::uint32_t sample_rate, std::uint16_t channels,
                                                              InputCallback on_data, ErrorCallback on_error) override {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, sample_rate, static_cast<std::uint8_t>(channels)};
        if (!pa_sample_spec_valid(&spec)) return AppError::message("the format is not supported");
        auto stream = std::make_unique<PulseStream>(TRY(connect(options_, TRY(capture_loop()))), SampleFormat::F32,
                                                    std::move(on_data),
                                                    std::move(on_error));
        auto resolve = [](Connection& connection) -> Result<PulseStream::Target> {
            std::string sink = TRY(server_info(connection)).default_sink;
            if (sink.empty()) return AppError::message("no default output device");
            return PulseStream::Target{TRY(sink_monitor(connection, sink)), sink};
        };
        // Playing before it is handed out: success means the audio is on its way.
        TRY(stream->build("System audio", resolve, spec, PulseStream::Follow::DefaultSink, true));
        return std::unique_ptr<InputStream>(std::move(stream));
    }

private:
    static Result<InputDevice> default_source(Connection& connection) {
        std::string name = TRY(server_info(connection)).default_source;
        if (name.empty()) return AppError::message("no default input device");
        auto source = source_named(connection, name);
        // With its last microphone gone the server makes a monitor the default: no microphone.
        if (!source.ok() || source->monitor) return AppError::message("no default input device");
        return device_of(*source);
    }

    // Runs `ask` on the query connection, kept between calls: connecting costs many times what
    // the questions do. A connection that dropped, or a failed question, makes the next call
    // connect afresh.
    template <class Ask>
    auto query(Ask&& ask) -> decltype(ask(std::declval<Connection&>())) {
        std::lock_guard guard(query_mutex_);
        if (query_connection_) {
            bool ready;
            {
                Locked locked(*query_connection_);
                ready = pa_context_get_state(query_connection_->context()) == PA_CONTEXT_READY;
            }
            if (!ready) query_connection_.reset();  // outside the lock: tearing down stops the loop
        }
        if (!query_connection_) query_connection_ = TRY(connect(options_));
        auto result = [&] {
            Locked locked(*query_connection_);
            return ask(*query_connection_);
        }();
        if (!result.ok()) query_connection_.reset();
        return result;
    }

    // The streams' connections share one loop thread, paced to the fragment: each of them gets a
    // packet every few milliseconds, and one wake-up a fragment reads them all. It goes with the
    // last stream.
    Result<std::shared_ptr<PulseLoop>> capture_loop() {
        std::lock_guard guard(capture_loop_mutex_);
        if (auto loop = capture_loop_.lock()) return loop;
        auto loop = std::make_shared<PulseLoop>(FRAGMENT_USEC);
        if (!loop->start()) return AppError::message("cannot start the sound server loop");
        capture_loop_ = loop;
        return loop;
    }

    PulseAudioOptions options_;
    std::mutex query_mutex_;
    std::unique_ptr<Connection> query_connection_;
    std::mutex capture_loop_mutex_;
    std::weak_ptr<PulseLoop> capture_loop_;
};

// ---- recording clients ----

std::optional<std::string> property(const pa_proplist* props, const char* key) {
    const char* value = props ? pa_proplist_gets(props, key) : nullptr;
    if (!value) return std::nullopt;
    return std::string(value);
}

struct OutputList {
    Connection* connection;
    std::vector<std::pair<std::uint32_t, RecordingClient>> outputs;
};

void collect_output(pa_context*, const pa_source_output_info* info, int eol, void* data) {
    auto* list = static_cast<OutputList*>(data);
    if (eol == 0 && info) {
        RecordingClient client;
        client.module_owned = info->client == PA_INVALID_INDEX;
        if (auto pid = property(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
            try {
                client.process_id = std::stoll(*pid);
            } catch (...) {
                ignore(std::current_exception(), "a process id that is not a number");
            }
        }
        client.binary = property(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
        client.app_id = property(info->proplist, PA_PROP_APPLICATION_ID);
        list->outputs.emplace_back(info->source, std::move(client));
    }
    list->connection->signal();
}

}  // namespace

namespace {

Result<std::vector<RecordingClient>> default_source_clients(Connection& connection) {
    Locked locked(connection);
    auto info = TRY(server_info(connection));
    if (info.default_source.empty()) return std::vector<RecordingClient>{};
    auto source = TRY(source_named(connection, info.default_source));
    OutputList list{&connection, {}};
    if (!connection.finish(pa_context_get_source_output_info_list(connection.context(), collect_output, &list)))
        return AppError::message("sound server: no answer");
    std::vector<RecordingClient> clients;
    for (auto& [index, client] : list.outputs) {
        if (index == source.index) clients.push_back(std::move(client));
    }
    return clients;
}

}  // namespace

struct PulseRecordingClients::Impl {
    PulseAudioOptions options;
    std::unique_ptr<Connection> connection;
};

PulseRecordingClients::PulseRecordingClients(PulseAudioOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}

PulseRecordingClients::~PulseRecordingClients() = default;

Result<std::vector<RecordingClient>> PulseRecordingClients::default_source_clients() {
    if (impl_->connection) {
        bool ready;
        {
            Locked locked(*impl_->connection);
            ready = pa_context_get_state(impl_->connection->context()) == PA_CONTEXT_READY;
        }
        if (!ready) impl_->connection.reset();  // outside the lock: tearing down stops the loop
    }
    if (!impl_->connection) impl_->connection = TRY(connect(impl_->options));
    auto clients = platform::default_source_clients(*impl_->connection);
    if (!clients.ok()) impl_->connection.reset();  // the next call starts afresh
    return clients;
}

// ---- entry points ----

std::unique_ptr<AudioDevices> pulse_audio_devices(PulseAudioOptions options) {
    return std::make_unique<PulseAudioDevices>(std::move(options));
}

AudioDevices& pulse_audio_devices() {
    static PulseAudioDevices devices{PulseAudioOptions{}};
    return devices;
}

}  // namespace tolvarin::platform
