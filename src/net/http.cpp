// The HTTP client over libcurl: requests and their checks, the shared client, and one transfer
// driven on a multi handle so that cancelling, the overall deadline and the idle limit end it.
//
// In this file:
//   header texts     token and field-value checks, trimming
//   curl callbacks   what one transfer collects: the head, the body, progress, curl's errors
//   errors           telling a stall, a passed deadline and a too-large body apart; find_header
//   requests         multipart parts, the request builder, validate_request
//   the client       the shared handle, create and send
//   one transfer     setting up the easy handle, driving it, what it amounts to
//   streaming        HttpClient::stream

#include "net/http.hpp"

#include <algorithm>

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>
#include <vector>

namespace tolvarin::net {
namespace {

// ---- header texts ----

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool is_token_char(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (!is_token_char(c)) return false;
    return true;
}

// Horizontal tab is the one control character a field value may hold.
bool has_control_char(std::string_view text) {
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
    return false;
}

std::string trim_ows(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' ||
                           text[end - 1] == '\n'))
        --end;
    return std::string(text.substr(begin, end - begin));
}

// ---- curl callbacks ----

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

// What one transfer collects from curl's callbacks.
struct Transfer {
    CURL* easy = nullptr;
    const StreamHandler* handler = nullptr;
    const CancelToken* cancel = nullptr;
    ResponseHead head;
    bool head_delivered = false;
    bool stopped = false;
    std::optional<AppError> handler_error;
    // The last time a byte went either way, for the idle limit.
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    curl_off_t sent = 0, received = 0;

    void active() { last_activity = std::chrono::steady_clock::now(); }
};

Status deliver_head(Transfer& t) {
    if (t.head_delivered) return {};
    t.head_delivered = true;
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    t.head.status = static_cast<int>(code);
    if (t.handler->on_head) return t.handler->on_head(t.head);
    return {};
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    t.active();
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim (1xx) answer came before, start afresh.
        t.head = ResponseHead{};
        t.head_delivered = false;
        return line.size();
    }
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200 && !t.head_delivered) {
            Status status = deliver_head(t);
            if (!status.ok()) {
                t.handler_error = std::move(status).error();
                return 0;
            }
        }
        return line.size();
    }
    if (t.head_delivered) return line.size();  // trailers after a chunked body
    auto colon = line.find(':');
    if (colon != std::string_view::npos) t.head.headers.emplace_back(trim_ows(line.substr(0, colon)), trim_ows(line.substr(colon + 1)));
    return line.size();
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    size_t n = size * count;
    t.active();
    if (t.cancel && t.cancel->is_cancelled()) return CURL_WRITEFUNC_ERROR;
    if (!t.head_delivered) {
        Status status = deliver_head(t);
        if (!status.ok()) {
            t.handler_error = std::move(status).error();
            return CURL_WRITEFUNC_ERROR;
        }
    }
    if (n == 0) return 0;
    if (!t.handler->on_body) return n;
    Result<bool> more = t.handler->on_body(std::string_view(data, n));
    if (!more.ok()) {
        t.handler_error = std::move(more).error();
        return CURL_WRITEFUNC_ERROR;
    }
    if (!more.value()) {
        t.stopped = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto& t = *static_cast<Transfer*>(user);
    if (sent != t.sent || received != t.received) {
        t.sent = sent;
        t.received = received;
        t.active();
    }
    return (t.cancel && t.cancel->is_cancelled()) ? 1 : 0;
}

AppError curl_failure(CURLcode code, const char* error_buffer) {
    // No allocation of ours goes through curl: its "Out of memory" is a header line over its limit.
    if (code == CURLE_OUT_OF_MEMORY ||
        (code == CURLE_RECV_ERROR && error_buffer && std::string_view(error_buffer).starts_with("Too large response headers")))
        return AppError::http(std::string(kHeadTooLargeText));
    std::string text = (error_buffer && error_buffer[0]) ? std::string(error_buffer) : curl_easy_strerror(code);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return AppError::http(std::move(text));
}

}  // namespace

// ---- errors ----

bool is_stalled(const AppError& error) {
    return error.kind() == AppError::Kind::Http && error.display() == kStalledText;
}

bool is_past_deadline(const AppError& error) {
    return error.kind() == AppError::Kind::Http && error.display() == kDeadlineText;
}

bool is_body_too_large(const AppError& error) {
    return error.kind() == AppError::Kind::Http && error.display() == kBodyTooLargeText;
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (ascii_iequal(key, name)) return value;
    return std::nullopt;
}

// ---- requests ----

MultipartPart MultipartPart::text(std::string name, std::string value) {
    MultipartPart part;
    part.name = std::move(name);
    part.data = std::move(value);
    return part;
}

MultipartPart MultipartPart::bytes(std::string name, std::string data, std::string filename,
                                   std::string content_type) {
    MultipartPart part;
    part.name = std::move(name);
    part.data = std::move(data);
    part.filename = std::move(filename);
    part.content_type = std::move(content_type);
    return part;
}

MultipartPart MultipartPart::from_file(std::string name, std::filesystem::path path, std::string filename,
                                       std::string content_type) {
    MultipartPart part = bytes(std::move(name), {}, std::move(filename), std::move(content_type));
    part.file = std::move(path);
    return part;
}

namespace {
Request with_method(std::string method, std::string url) {
    Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    return r;
}
}  // namespace

Request Request::get(std::string url) { return with_method("GET", std::move(url)); }
Request Request::post(std::string url) { return with_method("POST", std::move(url)); }
Request Request::put(std::string url) { return with_method("PUT", std::move(url)); }
Request Request::patch(std::string url) { return with_method("PATCH", std::move(url)); }
Request Request::del(std::string url) { return with_method("DELETE", std::move(url)); }

Request& Request::header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

Request& Request::bearer(std::string_view token) { return header("Authorization", fmt::format("Bearer {}", token)); }

Request& Request::json_body(const json::Value& value) { return raw_body(json::compact(value), "application/json"); }

Request& Request::raw_body(std::string bytes, std::string content_type) {
    body = std::move(bytes);
    return header("Content-Type", std::move(content_type));
}

Request& Request::part(MultipartPart p) {
    multipart.push_back(std::move(p));
    return *this;
}

Request& Request::time_limit(std::chrono::milliseconds limit) {
    timeout = limit;
    return *this;
}

Status validate_request(const Request& request) {
    if (!is_token(request.method)) return AppError::invalid(fmt::format("HTTP method \"{}\" is not valid", request.method));
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name))
            return AppError::invalid("HTTP header name holds a character that is not allowed in a header name");
        if (has_control_char(value))
            return AppError::invalid(
                fmt::format("HTTP header \"{}\" holds a line break or another control character", name));
    }
    if (request.body && !request.multipart.empty())
        return AppError::invalid("HTTP request has both a body and multipart parts");
    for (const auto& part : request.multipart) {
        bool bad = has_control_char(part.name) || (part.filename && has_control_char(*part.filename)) ||
                   (part.content_type && has_control_char(*part.content_type));
        if (bad) return AppError::invalid("multipart part holds a line break or another control character");
    }
    return {};
}

// ---- the client ----

struct HttpClient::Shared {
    ClientOptions options;
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];
    // Idle multi handles: each keeps its open connections for the next request. A handle is
    // used by one transfer at a time (libcurl's shared connection cache is not thread-safe).
    std::mutex pool_mutex;
    std::vector<CURLM*> idle;

    ~Shared() {
        for (CURLM* multi : idle) curl_multi_cleanup(multi);
        if (share) curl_share_cleanup(share);
    }

    CURLM* take_multi() {
        {
            std::lock_guard lock(pool_mutex);
            if (!idle.empty()) {
                CURLM* multi = idle.back();
                idle.pop_back();
                return multi;
            }
        }
        return curl_multi_init();
    }

    void give_back(CURLM* multi) {
        std::lock_guard lock(pool_mutex);
        if (idle.size() < 4) {
            idle.push_back(multi);
            return;
        }
        curl_multi_cleanup(multi);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }
};

Result<HttpClient> HttpClient::create(ClientOptions options) {
    global_init();
    auto shared = std::make_shared<Shared>();
    shared->options = std::move(options);
    // Requests of one client share name lookups and TLS sessions.
    shared->share = curl_share_init();
    if (!shared->share) return AppError::http("could not set up libcurl");
    curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
    curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return HttpClient(std::move(shared));
}

const ClientOptions& HttpClient::options() const { return shared_->options; }

Result<Response> HttpClient::send(const Request& request, const CancelToken* cancel) const {
    Response response;
    StreamHandler handler;
    handler.on_head = [&](const ResponseHead& head) -> Status {
        response.status = head.status;
        response.headers = head.headers;
        return {};
    };
    const std::size_t limit = shared_->options.max_body_bytes;
    handler.on_body = [&](std::string_view bytes) -> Result<bool> {
        if (response.status < 200 || response.status > 299) {
            std::size_t room = kErrorBodyPrefixBytes - response.body.size();
            response.body.append(bytes.substr(0, room));
            if (bytes.size() <= room) return true;
            response.truncated = true;
            return false;  // enough for a message; the rest is never read
        }
        if (bytes.size() > limit - response.body.size()) return AppError::http(std::string(kBodyTooLargeText));
        response.body.append(bytes);
        return true;
    };
    TRY(stream(request, handler, cancel));
    return response;
}

// ---- one transfer ----

namespace {

using Clock = std::chrono::steady_clock;

// The moment the whole request must be over, if it has a limit. Kept here rather than by curl,
// so that running past it has its own error.
std::optional<Clock::time_point> overall_deadline(const Request& request, const ClientOptions& options) {
    const auto total = request.timeout ? request.timeout : options.timeout;
    if (!total) return std::nullopt;
    return Clock::now() + *total;
}

// Where to connect, how to verify the peer, and the callbacks that fill `transfer`.
void set_transfer_options(CURL* e, const Request& request, const ClientOptions& options, CURLSH* share,
                          Transfer& transfer, char* error_buffer) {
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SHARE, share);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file->c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    if (!options.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header_line);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body_bytes);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
}

// The multipart body; `mime` must outlive the transfer.
Status set_multipart_body(CURL* e, const Request& request, std::unique_ptr<curl_mime, MimeDeleter>& mime) {
    mime.reset(curl_mime_init(e));
    for (const auto& p : request.multipart) {
        curl_mimepart* part = curl_mime_addpart(mime.get());
        curl_mime_name(part, p.name.c_str());
        if (p.file) {
            if (curl_mime_filedata(part, p.file->c_str()) != CURLE_OK)
                return AppError::http(fmt::format("could not read {}", p.file->string()));
        } else {
            curl_mime_data(part, p.data.data(), p.data.size());
        }
        if (p.filename) curl_mime_filename(part, p.filename->c_str());
        if (p.content_type) curl_mime_type(part, p.content_type->c_str());
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, mime.get());
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    return {};
}

// The method and the body; the request must outlive the transfer (curl reads its body in place).
Status set_method_and_body(CURL* e, const Request& request, std::unique_ptr<curl_mime, MimeDeleter>& mime) {
    const bool has_body = request.body.has_value();
    if (!request.multipart.empty()) return set_multipart_body(e, request, mime);
    if (request.method == "GET" && !has_body) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST" || has_body) {
        static const char kEmpty[] = "";
        const char* data = has_body ? request.body->data() : kEmpty;
        curl_off_t size = has_body ? static_cast<curl_off_t>(request.body->size()) : 0;
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, data);
        if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    return {};
}

// The request's headers as curl's list. Curl's form content type and "Expect: 100-continue"
// are sent only when the request asks for them.
std::unique_ptr<curl_slist, SlistDeleter> header_list(const Request& request) {
    curl_slist* raw_list = nullptr;
    std::unique_ptr<curl_slist, SlistDeleter> list;
    auto add = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(raw_list, line.c_str());
        if (next) raw_list = next;
        list.release();
        list.reset(raw_list);
    };
    for (const auto& [name, value] : request.headers)
        add(value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value));
    if (!find_header(request.headers, "Expect")) add("Expect:");
    if (request.multipart.empty() && !find_header(request.headers, "Content-Type") &&
        (request.method == "POST" || request.body.has_value()))
        add("Content-Type:");
    return list;
}

// How long one wait for the socket may last: short enough to notice the idle limit and the
// overall deadline in time.
long poll_wait_ms(const ClientOptions& options, std::optional<Clock::time_point> deadline) {
    long wait_ms = 1000;
    if (options.idle_timeout) wait_ms = std::clamp<long>(options.idle_timeout->count() / 4, 1, 1000);
    if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        wait_ms = std::clamp<long>(left.count() + 1, 1, wait_ms);
    }
    return wait_ms;
}

// Drives `e` on `m` until curl reports it done, and yields curl's result for it. Cancelling,
// the overall deadline and the idle limit end it early with their own errors.
Result<CURLcode> run_transfer(CURLM* m, CURL* e, const Transfer& transfer, const CancelToken* cancel,
                              const ClientOptions& options, std::optional<Clock::time_point> deadline) {
    // A transfer left half-way must not hand its connection to the next request.
    auto abandon = [e](AppError error) {
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
        return error;
    };
    for (;;) {
        if (cancel && cancel->is_cancelled()) return abandon(AppError::cancelled());
        int running = 0;
        CURLMcode mc = curl_multi_perform(m, &running);
        if (mc != CURLM_OK) return abandon(AppError::http(curl_multi_strerror(mc)));
        std::optional<CURLcode> result;
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &queued))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
        if (result) return *result;
        if (running == 0) return CURLE_OK;
        mc = curl_multi_poll(m, nullptr, 0, static_cast<int>(poll_wait_ms(options, deadline)), nullptr);
        if (mc != CURLM_OK) return abandon(AppError::http(curl_multi_strerror(mc)));
        const auto now = Clock::now();
        if (deadline && now >= *deadline) return abandon(AppError::http(std::string(kDeadlineText)));
        if (options.idle_timeout && now - transfer.last_activity > *options.idle_timeout)
            return abandon(AppError::http(std::string(kStalledText)));
    }
}

// What a finished transfer amounts to. A handler's own error comes first: it is why curl stopped.
Result<StreamEnd> transfer_outcome(Transfer& transfer, CURLcode result, const char* error_buffer,
                                   const CancelToken* cancel) {
    if (transfer.handler_error) return std::move(*transfer.handler_error);
    if (cancel && cancel->is_cancelled()) return AppError::cancelled();
    if (transfer.stopped) return StreamEnd{std::move(transfer.head), true};
    if (result != CURLE_OK) return curl_failure(result, error_buffer);
    if (!transfer.head_delivered) TRY(deliver_head(transfer));
    if (transfer.handler_error) return std::move(*transfer.handler_error);
    return StreamEnd{std::move(transfer.head), false};
}

}  // namespace

// ---- streaming ----

Result<StreamEnd> HttpClient::stream(const Request& request, const StreamHandler& handler,
                                     const CancelToken* cancel) const {
    TRY(validate_request(request));
    if (cancel && cancel->is_cancelled()) return AppError::cancelled();
    const ClientOptions& options = shared_->options;

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return AppError::http("could not set up libcurl");
    CURL* e = easy.get();
    char error_buffer[CURL_ERROR_SIZE] = {0};

    Transfer transfer;
    transfer.easy = e;
    transfer.handler = &handler;
    transfer.cancel = cancel;
    set_transfer_options(e, request, options, shared_->share, transfer, error_buffer);
    const auto deadline = overall_deadline(request, options);

    std::unique_ptr<curl_mime, MimeDeleter> mime;
    TRY(set_method_and_body(e, request, mime));
    const auto headers = header_list(request);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

    struct PooledMulti {
        Shared* shared;
        CURLM* multi;
        ~PooledMulti() {
            if (multi) shared->give_back(multi);
        }
    } pooled{shared_.get(), shared_->take_multi()};
    if (!pooled.multi) return AppError::http("could not set up libcurl");
    CURLM* m = pooled.multi;
    curl_multi_add_handle(m, e);
    struct Detach {
        CURLM* m;
        CURL* e;
        ~Detach() { curl_multi_remove_handle(m, e); }
    } detach{m, e};

    // Declared after the multi handle, so it is released (and never wakes) before cleanup.
    runtime::CancelRegistration subscription;
    if (cancel) subscription = cancel->on_cancel([m] { curl_multi_wakeup(m); });

    CURLcode result = TRY(run_transfer(m, e, transfer, cancel, options, deadline));
    return transfer_outcome(transfer, result, error_buffer, cancel);
}

}  // namespace tolvarin::net
