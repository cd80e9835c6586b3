// The integration commands: sending, Notion and the webhook's test and secret.

#include "commands/integration_commands.hpp"

#include "core/unicode.hpp"
#include "integrations/delivery.hpp"
#include "integrations/notion.hpp"
#include "integrations/webhook.hpp"
#include "keychain/keychain.hpp"
#include "runtime/asio.hpp"

namespace tolvarin::commands {
namespace {

namespace asio = boost::asio;

// The parameters are taken by value so that they live in the coroutine's frame while it is
// suspended; the command that spawned it has returned by then. Success resolves with the text that
// the send produced, or with null when it produced none.
asio::awaitable<void> answer_send(integrations::Context ctx, std::string conversation_id,
                                  integrations::IntegrationTarget target, shell::Responder responder) {
    auto send = integrations::send(std::move(ctx), std::move(conversation_id), std::move(target));
    auto sent = co_await std::move(send);
    if (!sent.ok()) responder.reject(sent.error());
    else responder.resolve(sent.value() ? json::Value(*sent.value()) : json::Value(nullptr));
}

asio::awaitable<void> answer_test(integrations::Context ctx, std::string id, shell::Responder responder) {
    // The runtime and the options are reached through `ctx`, which stays in this frame until the
    // await below has finished.
    auto test = integrations::webhook_test(*ctx.rt, ctx.options, keychain::Keychain(ctx.keyring), ctx.store->get(),
                                           std::move(id));
    auto tested = co_await std::move(test);
    if (!tested.ok()) responder.reject(tested.error());
    else responder.resolve(nullptr);
}

}  // namespace

// The runtime is held as a raw pointer, so a context does not keep it alive. The checks for the
// settings, the database and the runtime let callers dereference those three without testing them
// again.
Result<integrations::Context> integrations_context(shell::App& app) {
    const auto& services = app.services();
    integrations::Context ctx;
    ctx.rt = services.runtime.get();
    ctx.store = services.settings;
    ctx.db = services.db;
    ctx.keyring = services.keyring;
    if (!ctx.store || !ctx.db) return AppError::message("integrations: the settings or the database are not ready");
    if (!ctx.rt) return AppError::message("integrations: the runtime is not ready");
    if (services.integrations) ctx.options = *services.integrations;
    return ctx;
}

Reply integration_send(Call& call) {
    auto conversation_id = TRY(call.args.required<std::string>("conversationId"));
    auto target = TRY(call.args.required<std::string>("target"));
    auto ctx = TRY(integrations_context(call.app()));
    // Taken out first because `ctx` is moved in the argument list below, where the order of
    // evaluation is unspecified.
    runtime::Runtime& rt = *ctx.rt;
    runtime::co_spawn(rt, answer_send(std::move(ctx), std::move(conversation_id),
                                      integrations::IntegrationTarget::parse(target), call.responder));
    // Tells Reply::send to do nothing, because the coroutine holds the responder and answers
    // through it. Returning a value here would answer the call twice. Failures before the spawn,
    // such as a missing argument, still go out as the returned reply.
    return Reply::answered();
}

Reply webhook_test(Call& call) {
    auto id = TRY(call.args.required<std::string>("id"));
    auto ctx = TRY(integrations_context(call.app()));
    runtime::Runtime& rt = *ctx.rt;
    runtime::co_spawn(rt, answer_test(std::move(ctx), std::move(id), call.responder));
    return Reply::answered();
}

// An omitted token is passed on as an empty optional and not refused here, while the database is
// required. The connection is made in an ordinary blocking call, so it goes to the pool instead of
// being spawned as a coroutine. Success answers with the title as a JSON string.
Reply notion_connect(Call& call) {
    auto token = TRY(call.args.optional<std::string>("token"));
    auto database = TRY(call.args.required<std::string>("database"));
    auto ctx = TRY(integrations_context(call.app()));
    return call.answer_from_pool([ctx, token = std::move(token), database = std::move(database)]() -> Reply {
        auto title =
            integrations::notion_connect(*ctx.store, keychain::Keychain(ctx.keyring), ctx.options, token, database);
        if (!title.ok()) return std::move(title).error();
        return json::Value(std::move(title).value());
    });
}

Reply notion_disconnect(Call& call) {
    auto store = TRY(call.settings());
    auto keys = TRY(call.keychain());
    return to_reply(integrations::notion_disconnect(*store, keys));
}

Reply webhook_set_secret(Call& call) {
    auto id = TRY(call.args.required<std::string>("id"));
    auto secret = TRY(call.args.required<std::string>("secret"));
    auto keys = TRY(call.keychain());
    std::string account = keychain::webhook_account(id);
    std::string trimmed = unicode::trim(secret);
    // The argument is required, so a blank string is how a page clears the secret: "   " removes
    // the entry, while " abc " is stored as "abc".
    if (trimmed.empty()) return to_reply(keys.remove(account));
    return to_reply(keys.set(account, trimmed));
}

}  // namespace tolvarin::commands
