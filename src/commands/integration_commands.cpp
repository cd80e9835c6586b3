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

asio::awaitable<void> answer_send(integrations::Context ctx, std::string conversation_id,
                                  integrations::IntegrationTarget target, shell::Responder responder) {
    auto send = integrations::send(std::move(ctx), std::move(conversation_id), std::move(target));
    auto sent = co_await std::move(send);
    if (!sent.ok()) responder.reject(sent.error());
    else responder.resolve(sent.value() ? json::Value(*sent.value()) : json::Value(nullptr));
}

asio::awaitable<void> answer_test(integrations::Context ctx, std::string id, shell::Responder responder) {
    auto test = integrations::webhook_test(*ctx.rt, ctx.options, ctx.store->get(), std::move(id));
    auto tested = co_await std::move(test);
    if (!tested.ok()) responder.reject(tested.error());
    else responder.resolve(nullptr);
}

}  // namespace

Reply integration_send(Call& call) {
    auto conversation_id = TRY(call.args.required<std::string>("conversationId"));
    auto target = TRY(call.args.required<std::string>("target"));
    auto ctx = TRY(integrations::context_of(call.app()));
    runtime::Runtime& rt = *ctx.rt;
    runtime::co_spawn(rt, answer_send(std::move(ctx), std::move(conversation_id),
                                      integrations::IntegrationTarget::parse(target), call.responder));
    return Reply::answered();
}

Reply webhook_test(Call& call) {
    auto id = TRY(call.args.required<std::string>("id"));
    auto ctx = TRY(integrations::context_of(call.app()));
    runtime::Runtime& rt = *ctx.rt;
    runtime::co_spawn(rt, answer_test(std::move(ctx), std::move(id), call.responder));
    return Reply::answered();
}

Reply notion_connect(Call& call) {
    auto token = TRY(call.args.optional<std::string>("token"));
    auto database = TRY(call.args.required<std::string>("database"));
    auto ctx = TRY(integrations::context_of(call.app()));
    runtime::Runtime& rt = *ctx.rt;
    rt.spawn_blocking(
        [ctx, token = std::move(token), database = std::move(database)] {
            return integrations::notion_connect(*ctx.store, ctx.options, token, database);
        },
        [responder = call.responder](Result<std::string> title) mutable {
            if (!title.ok()) responder.reject(title.error());
            else responder.resolve(json::Value(title.value()));
        });
    return Reply::answered();
}

Reply notion_disconnect(Call& call) {
    auto store = TRY(call.settings());
    return to_reply(integrations::notion_disconnect(*store));
}

Reply webhook_set_secret(Call& call) {
    auto id = TRY(call.args.required<std::string>("id"));
    auto secret = TRY(call.args.required<std::string>("secret"));
    std::string account = keychain::webhook_account(id);
    std::string trimmed = unicode::trim(secret);
    if (trimmed.empty()) return to_reply(keychain::remove(account));
    return to_reply(keychain::set(account, trimmed));
}

}  // namespace tolvarin::commands
