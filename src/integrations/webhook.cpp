// Signed JSON POSTs of a meeting to the user's webhook, with retries on timers.

#include "integrations/webhook.hpp"

#include "core/redact.hpp"
#include "core/unicode.hpp"
#include "keychain/keychain.hpp"
#include "net/http.hpp"
#include "net/status.hpp"
#include "net/url.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <memory>

namespace tolvarin::integrations {

// Checks, signs and delivers one meeting as a JSON POST. webhook_post validates the address with
// check_webhook_url, builds the body once, then runs attempt_once on the blocking pool and waits
// on a timer between attempts. An Attempt carries the outcome back and tells whether trying again
// makes sense. The address parts travel with the request, since texts that come from the transport
// or the receiver pass through mask_url_parts before they become an error. webhook_test sends the
// sample meeting down the same path.
const Delays WEBHOOK_RETRY_DELAYS = {std::chrono::seconds(2), std::chrono::seconds(8)};

namespace {

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A part that is absent and one that is empty both come back as an empty string. With flags 0
// libcurl leaves percent-encoding as it is, which is why mask_url_parts decodes for itself.
// libcurl allocates the value, so it is copied and then released with curl_free.
std::string url_part(CURLU* u, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
    std::string out(value);
    curl_free(value);
    return out;
}

// What one attempt gave.
struct Attempt {
    bool ok = false;
    bool retryable = false;
    std::string failure;
};

// Blocks until the transfer ends, so webhook_post calls it on the pool. A 2xx is success, a
// transport failure may be retried, and another answer is retried only for 429 and 500 to 599.
Attempt attempt_once(const net::HttpClient& client, const net::Request& request, const WebhookUrl& parts) {
    // A 2xx status is all a delivery needs: the transfer ends at the head, whatever body follows.
    int status = 0;
    bool delivered = false;
    std::string body;
    net::StreamHandler handler;
    handler.on_head = [&](const net::ResponseHead& head) -> Status {
        status = head.status;
        if (!head.is_success()) return {};
        delivered = true;
        return AppError::cancelled();  // ends the transfer; `delivered` tells it from a failure
    };
    handler.on_body = [&](std::string_view bytes) -> Result<bool> {
        // Enough for the failure's text; an error page can be of any size.
        std::size_t room = net::kErrorBodyPrefixBytes - body.size();
        body.append(bytes.substr(0, room));
        return bytes.size() <= room;
    };
    auto sent = client.stream(request, handler);
    // Tested before `sent`, because ending the transfer from on_head makes a delivered POST look
    // like an error.
    if (delivered) return {true, false, {}};
    if (!sent.ok()) {
        if (net::is_past_deadline(sent.error())) return {false, true, std::string(kTooSlowText)};
        return {false, true, "The webhook could not be reached: " + mask_url_parts(sent.error().display(), parts)};
    }
    // Mask first, then cut, so a copy of the address split by the cut cannot survive in part.
    std::string shown = unicode::printable(mask_url_parts(unicode::to_valid_utf8(body), parts), 200);
    bool retryable = status == 429 || (status >= 500 && status <= 599);
    return {false, retryable, fmt::format("The webhook answered {}: {}", net::status_text(status), shown)};
}

// An empty answer leaves the failure text ending in ": ", which would read as if something were
// cut off.
std::string without_trailing_separators(std::string text) {
    while (text.ends_with(": ")) text.resize(text.size() - 2);
    return text;
}

}  // namespace

Result<WebhookUrl> check_webhook_url(std::string_view url) {
    std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
    if (!u) return AppError::invalid(std::string(kInvalidUrlText));
    std::string text(url);
    // Parsed as given: an absolute URL with a scheme and a host, no guessing.
    if (text.empty() || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return AppError::invalid(std::string(kInvalidUrlText));
    }
    // CURLU_NON_SUPPORT_SCHEME lets a scheme unknown to libcurl parse, so it fails here with
    // kSchemeText rather than as an invalid URL.
    std::string scheme = unicode::to_lower(url_part(u.get(), CURLUPART_SCHEME));
    if (scheme != "https" && scheme != "http") return AppError::invalid(std::string(kSchemeText));
    WebhookUrl parts;
    std::string user = url_part(u.get(), CURLUPART_USER);
    std::string password = url_part(u.get(), CURLUPART_PASSWORD);
    // Joined with ":" as in the address, so mask_url_parts can split at the first colon and mask
    // the name and the password apart as well.
    parts.user_info = password.empty() ? user : user + ":" + password;
    parts.path = url_part(u.get(), CURLUPART_PATH);
    parts.query = url_part(u.get(), CURLUPART_QUERY);
    return parts;
}

// An error or an answer may quote the address raw or decoded, so both forms are searched: a path
// "/in/a%20b" is also masked as "/in/a b".
std::string mask_url_parts(std::string_view text, const WebhookUrl& url) {
    std::vector<std::string> secrets;
    auto add = [&](const std::string& part, std::size_t min_size) {
        if (part.size() < min_size) return;
        secrets.push_back(part);
        std::string decoded = net::percent_decode(part);
        if (decoded != part && !decoded.empty()) secrets.push_back(decoded);
    };
    // Parts this short hold no token and would mask ordinary words ("/" is in every page).
    constexpr std::size_t kShortest = 4;
    add(url.path, kShortest);
    add(url.query, kShortest);
    add(url.user_info, kShortest);
    if (auto colon = url.user_info.find(':'); colon != std::string::npos) {
        add(url.user_info.substr(0, colon), kShortest);
        add(url.user_info.substr(colon + 1), kShortest);
    }
    // Longest first, so a part inside a longer one is not masked half-way.
    std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    std::string out(text);
    for (const auto& secret : secrets) {
        std::size_t at = 0;
        while ((at = out.find(secret, at)) != std::string::npos) {
            out.replace(at, secret.size(), kRedacted);
            // Steps past the inserted mask, so a part that also occurs inside kRedacted cannot be
            // found again without end.
            at += kRedacted.size();
        }
    }
    return out;
}

namespace {

// A JSON string as the library writes it (it refuses invalid UTF-8).
void put_string(std::string& out, std::string_view text) {
    out += nlohmann::json(text).dump();
}

}  // namespace

// Written in one pass with the keys in ascending byte order at every level: a 3-hour transcript
// goes through no intermediate tree.
Result<std::string> webhook_body(std::string_view event, std::string_view sent_at, const MeetingPayload& payload) {
    // dump() throws on text that is not valid UTF-8; the catch turns that into an error, and the
    // half-written body is dropped.
    try {
        std::string out;
        std::size_t estimate = payload.notes_markdown.size() + 256;
        // The 48 bytes cover one line's keys, quotes and punctuation, 34 in all, and up to 14
        // digits of atSec. Escapes and tasks may need more, and the string then grows by itself.
        for (const auto& line : payload.transcript) estimate += line.text.size() + line.speaker.size() + 48;
        out.reserve(estimate);
        // The order of these appends is the key order, so a new key must go in at its sorted
        // place, as "shareUrl" stands before "startedAt".
        out += "{\"event\":";
        put_string(out, event);
        out += ",\"meeting\":{\"durationSec\":" + std::to_string(payload.duration_sec) + ",\"id\":";
        put_string(out, payload.id);
        out += ",\"notesMarkdown\":";
        put_string(out, payload.notes_markdown);
        out += ",\"shareUrl\":";
        if (payload.share_url) put_string(out, *payload.share_url);
        else out += "null";
        out += ",\"startedAt\":";
        put_string(out, payload.started_at);
        out += ",\"tasks\":[";
        for (std::size_t i = 0; i < payload.tasks.size(); ++i) {
            out += i ? ",{\"done\":" : "{\"done\":";
            out += payload.tasks[i].done ? "true" : "false";
            out += ",\"text\":";
            put_string(out, payload.tasks[i].text);
            out += '}';
        }
        out += "],\"title\":";
        put_string(out, payload.title);
        out += ",\"transcript\":[";
        for (std::size_t i = 0; i < payload.transcript.size(); ++i) {
            const auto& line = payload.transcript[i];
            out += i ? ",{\"atSec\":" : "{\"atSec\":";
            out += std::to_string(line.at_sec);
            out += ",\"speaker\":";
            put_string(out, line.speaker);
            out += ",\"text\":";
            put_string(out, line.text);
            out += '}';
        }
        out += "]},\"sentAt\":";
        put_string(out, sent_at);
        out += '}';
        return out;
    } catch (const nlohmann::json::exception& e) {
        return AppError::json(e.what());
    }
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), digest, &length);
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

MeetingPayload sample_meeting() {
    MeetingPayload p;
    p.id = "sample";
    p.title = "Sample meeting";
    p.started_at = local_now_rfc3339();
    p.duration_sec = 600;
    p.notes_markdown =
        "## Decisions\n\n- Ten percent off for paying annually\n\n## Tasks\n\n- [ ] Send the updated proposal";
    // The same item as in the notes above, as checklist_items would read it; change both together.
    p.tasks = {{"Send the updated proposal", false}};
    p.transcript = {{3, "Them", "The price feels high for us."}};
    return p;
}

// The arguments are taken by value because the coroutine frame must own them across its
// suspensions; `rt` is a reference and must outlive the delivery. A bad address or a body that
// cannot be encoded fails before anything is sent.
boost::asio::awaitable<Status> webhook_post(runtime::Runtime& rt, Options options, std::string url,
                                            std::optional<std::string> secret, std::string event,
                                            MeetingPayload payload, std::optional<Delays> delays) {
    auto parts = check_webhook_url(url);
    if (!parts.ok()) co_return std::move(parts).error();
    auto body = webhook_body(event, local_now_rfc3339(), payload);
    if (!body.ok()) co_return std::move(body).error();

    net::ClientOptions client_options;
    client_options.user_agent.clear();  // sent as the second of our headers instead
    client_options.connect_timeout = std::min(options.connect_timeout, options.webhook_timeout);
    client_options.timeout = options.webhook_timeout;
    client_options.ca_file = options.ca_file;
    auto client = net::HttpClient::create(client_options);
    if (!client.ok()) co_return AppError::http(client.error().display());

    // One request, so every attempt sends the same bytes (and the same sentAt).
    auto request = std::make_shared<net::Request>(net::Request::post(url));
    request->header("content-type", "application/json");
    request->header("user-agent", std::string(kWebhookUserAgent));
    request->header("x-tolvarin-event", event);
    if (secret && !secret->empty()) {
        // Signed over the exact bytes that go out, and before the body is moved into the request
        // below.
        request->header("x-tolvarin-signature", "sha256=" + hmac_sha256_hex(*secret, body.value()));
    }
    request->body = std::move(body).value();

    const Delays& waits = delays ? *delays : WEBHOOK_RETRY_DELAYS;
    // Shared with the job on the pool, which thus keeps the client, the request and the address
    // parts alive for as long as it runs.
    auto shared_client = std::make_shared<net::HttpClient>(std::move(client).value());
    auto shared_parts = std::make_shared<WebhookUrl>(std::move(parts).value());
    // The delivery's time is what its attempts took plus the waits between them; the waits run on
    // the runtime's timers and count at their length.
    runtime::Duration spent{0};
    auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(options.webhook_delivery_timeout - spent); };
    std::string failure;
    // With the default limits, a first attempt that uses its full 20 s leaves 10; after the 2 s
    // wait the second gets 8 s instead of 20. If that runs out too, the next 8 s wait no longer
    // fits and the loop ends. Fast failures end it at the third attempt, when the two waits are
    // used up.
    for (std::size_t attempt = 0;; ++attempt) {
        request->timeout = std::min(options.webhook_timeout, left());
        // Only the first pass can get here, when the configured limits leave no time at all: a
        // wait is taken only if some time remains after it.
        if (request->timeout->count() <= 0) {
            if (failure.empty()) failure = std::string(kTooSlowText);
            break;
        }
        // (named: docs/threads.md, "Coroutines and GCC 12")
        auto attempt_call = [shared_client, request, shared_parts]() -> Result<Attempt> {
            return attempt_once(*shared_client, *request, *shared_parts);
        };
        const auto attempt_started = std::chrono::steady_clock::now();
        auto outcome = co_await on_blocking_pool(rt, std::move(attempt_call));
        spent += std::chrono::steady_clock::now() - attempt_started;
        // attempt_once gives no error of its own, so this one means that the runtime shut down.
        if (!outcome.ok()) co_return std::move(outcome).error();
        if (outcome->ok) co_return Status{};
        failure = outcome->failure;
        if (!outcome->retryable || attempt >= waits.size()) break;
        runtime::Duration wait = waits[attempt];
        if (wait >= left()) break;  // no time for another attempt after it
        spent += wait;
        runtime::CancelToken shutdown = rt.shutdown_token();
        auto sleep = runtime::async_sleep_for(rt.timers(), wait, shutdown);
        auto slept = co_await std::move(sleep);
        if (!slept.ok()) co_return AppError::cancelled();
    }
    co_return AppError::provider(without_trailing_separators(std::move(failure)));
}

// The pointer leads into `settings` and is valid only while that object is alive and its webhook
// list unchanged; null when no id matches.
const settings::WebhookConfig* find_webhook(const settings::Settings& settings, std::string_view id) {
    for (const auto& hook : settings.integrations.webhooks) {
        if (hook.id == id) return &hook;
    }
    return nullptr;
}

// Owns its settings, so `hook` stays valid in the coroutine frame. No delays are passed on, so a
// failing test is retried on the usual schedule before it reports.
boost::asio::awaitable<Status> webhook_test(runtime::Runtime& rt, Options options, keychain::Keychain keys,
                                            settings::Settings settings, std::string id) {
    const auto* hook = find_webhook(settings, id);
    if (hook == nullptr) co_return AppError::not_found("webhook " + id);
    std::string url = hook->url;
    auto read_secret = [keys = std::move(keys), account = keychain::webhook_account(id)] { return keys.get(account); };
    auto secret = co_await on_blocking_pool(rt, std::move(read_secret));
    if (!secret.ok()) co_return std::move(secret).error();
    std::string event = "meeting.test";
    auto post = webhook_post(rt, std::move(options), std::move(url), std::move(secret).value(), std::move(event),
                             sample_meeting());
    auto posted = co_await std::move(post);
    co_return posted;
}

}  // namespace tolvarin::integrations
