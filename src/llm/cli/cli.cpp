// Local command-line AI tools: message text and Base64 helpers, finding the tools on the login
// shell's PATH, prompts and attachment files, and the one-shot runs.
//
// In this file:
//   message helpers   message text, Base64
//   finding tools     the login shell's PATH (cached), PATH lookup, the help probe
//   prompts           one flattened prompt from a request
//   attachments       images written to private files and removed after the run
//   one-shot runs     each tool's command line, running it, answering a request

#include "llm/cli/cli.hpp"

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "llm/cli/claude_session.hpp"
#include "llm/cli/codex_server.hpp"
#include "llm/cli/text.hpp"
#include "runtime/process.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvarin::llm {

// ---- message helpers ----

namespace {
constexpr std::string_view kTarget = "tolvarin_lib::llm::cli";
}

// Separators follow a flag and not whether out is empty, so an empty first text part still counts:
// the parts "" and "a" give "\na".
std::string message_text(const ModelMessage& message) {
    std::string out;
    bool first = true;
    for (const auto& part : message.parts) {
        if (part.kind != ContentPart::Kind::Text) continue;
        if (!first) out += '\n';
        out += part.text;
        first = false;
    }
    return out;
}

// Decodes groups of four symbols into three bytes and refuses anything but the one canonical
// spelling. "TWE=" has the values 19, 22, 4 and one pad and gives "Ma"; "TWF=" is refused, because
// its third value 5 leaves the bits 01 unused.
Result<std::string> decode_base64(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // The loop below reads four characters at a time without further bounds checks, so it relies
    // on this test. An empty text passes and decodes to an empty string.
    if (text.size() % 4 != 0) return AppError::invalid("Invalid padding");
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        bool last = at + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int i = 0; i < 4; ++i) {
            char c = text[at + i];
            // Padding counts only in the last two places of the last group. An "=" anywhere else
            // falls through to value(), which has no entry for it, and is reported as an invalid
            // symbol.
            if (c == '=' && last && i >= 2) {
                v[i] = 0;
                ++pad;
                continue;
            }
            // Once a pad has been seen, a normal symbol may not follow in the same group, so
            // "QQ=Q" fails at offset 3.
            if (pad > 0 || (v[i] = value(c)) < 0) {
                return AppError::invalid(fmt::format("Invalid symbol {}, offset {}.", static_cast<int>(static_cast<unsigned char>(c)), at + i));
            }
        }
        if (pad == 1 && text[at + 2] == '=') return AppError::invalid("Invalid padding");
        // Four 6-bit values make one 24-bit number, the first symbol in the highest bits. One pad
        // drops its lowest byte, two pads the lower two.
        std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += static_cast<char>((n >> 16) & 0xff);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(n & 0xff);
        // Bits that padding leaves over must be zero, or two texts would decode alike.
        if ((pad == 2 && (v[1] & 0x0f)) || (pad == 1 && (v[2] & 0x03))) {
            return AppError::invalid(fmt::format("Invalid last symbol {}, offset {}.",
                                                 static_cast<int>(text[at + 3 - pad]), at + 3 - pad));
        }
    }
    return out;
}

}  // namespace tolvarin::llm

// ---- finding tools ----

namespace tolvarin::llm::cli {

// The result is a position in kTools, the same number that kClaude, kGemini and the other
// constants name, so the order of the table and the constants must change together.
std::optional<std::size_t> tool_index(std::string_view cli_tool) {
    for (std::size_t i = 0; i < kTools.size(); ++i) {
        if (kTools[i].id == cli_tool) return i;
    }
    return std::nullopt;
}

namespace {

// Unset and not valid UTF-8 look the same to the caller: none. A variable that is set but empty
// comes back as an empty string. The value is copied because a later change to the environment may
// invalidate getenv's pointer.
std::optional<std::string> valid_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> login_shell_path(const std::string& shell, const ToolPathOptions& options,
                                            runtime::TimerService& given) {
    // A shell that is not installed is passed over without a log line, and the caller goes on to
    // the next one.
    if (::access(shell.c_str(), F_OK) != 0) return std::nullopt;
    // Interactive and login flags together make the shell read both its profile and its rc files,
    // since PATH may be extended in either. printf adds no newline.
    runtime::Command command({shell, "-ilc", "printf %s \"$PATH\""});
    // A clock given in the options wins over the caller's, so the time-out can be driven
    // separately.
    runtime::TimerService& timers = options.timers ? *options.timers : given;
    auto output = runtime::run(std::move(command), "", runtime::Deadline::after(options.shell_timeout, timers));
    if (!output.ok()) {
        log::info(kTarget, "login shell {} gave no PATH: {}", shell, output.error().display());
        return std::nullopt;
    }
    if (!output.value().status.success()) return std::nullopt;
    std::string path = unicode::trim(lossy_utf8(output.value().out));
    if (path.empty()) return std::nullopt;
    return path;
}

// Two independent locks: mutex guards options and path, probe_mutex guards safe_mode. No function
// here holds both at once, so they have no order to respect.
struct ToolPathCache {
    std::mutex mutex;
    ToolPathOptions options;
    std::optional<std::string> path;
    std::mutex probe_mutex;
    std::optional<bool> safe_mode;
};

// The instance is created on first use and not destroyed, so its locks stay valid for threads that
// still run while the program exits.
ToolPathCache& cache() {
    static ToolPathCache* instance = new ToolPathCache();
    return *instance;
}

std::optional<std::string> home_for_tilde() {
    if (auto home = paths::home_dir()) return home->string();
    return std::nullopt;
}

}  // namespace

// The first shell that answers ends the search. Each shell has its own time-out, so with the
// default options two shells that hang cost about 8 seconds together.
std::string compute_tool_path(const ToolPathOptions& options, runtime::TimerService& timers) {
    std::string home = valid_env("HOME").value_or("");
    std::vector<std::string> parts;
    for (const auto& shell : options.login_shells) {
        if (auto path = login_shell_path(shell, options, timers)) {
            parts.push_back(std::move(*path));
            break;
        }
    }
    // Order is priority, as find_in_path stops at the first match: a copy in a per-user folder is
    // preferred to one in the system folders, and the shell's own PATH beats both. Repeated
    // folders only cost another look.
    for (const char* sub : {"/.local/bin", "/.claude/local", "/.bun/bin", "/.npm-global/bin", "/.volta/bin", "/.cargo/bin"}) {
        parts.push_back(home + sub);
    }
    for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}) parts.emplace_back(dir);
    if (auto own = valid_env("PATH")) parts.push_back(std::move(*own));
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) joined += ':';
        joined += parts[i];
    }
    return joined;
}

// The lock stays held while the shells are asked, so a burst of first callers starts them just
// once. The result is a copy, which a later configure_tool_path cannot change under the caller.
std::string tool_path(runtime::TimerService& timers) {
    ToolPathCache& c = cache();
    std::lock_guard<std::mutex> guard(c.mutex);
    if (!c.path) c.path = compute_tool_path(c.options, timers);
    return *c.path;
}

void configure_tool_path(ToolPathOptions options) {
    ToolPathCache& c = cache();
    {
        // This lock is released before the probe's is taken; nesting them would create a lock
        // order that the other functions would have to follow.
        std::lock_guard<std::mutex> guard(c.mutex);
        c.options = std::move(options);
        c.path.reset();
    }
    std::lock_guard<std::mutex> guard(c.probe_mutex);
    // Another PATH may lead to another executable, so the old --help answer no longer counts.
    c.safe_mode.reset();
}

std::optional<std::string> find_in_path(std::string_view name, std::string_view path_list) {
    char cwd_buffer[PATH_MAX];
    // The working directory is read once, before the loop, as the base for relative folders; if it
    // cannot be read, the search finds nothing.
    if (!::getcwd(cwd_buffer, sizeof cwd_buffer)) return std::nullopt;
    std::filesystem::path cwd(cwd_buffer);
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path_list.find(':', start);
        // Empty entries are kept: "/a::/b" gives "/a", "" and "/b". The empty one is relative and
        // so becomes the working directory, as in a shell's PATH.
        std::string_view folder = path_list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::filesystem::path dir;
        if (folder == "~" || folder.starts_with("~/")) {
            auto home = home_for_tilde();
            // The slash after "~" must go too: "~/bin" leaves "bin", which is appended to the home
            // folder. Appending "/bin" would replace the home folder, because it is an absolute
            // path.
            if (home) dir = std::filesystem::path(*home) / std::string(folder.substr(folder.size() > 1 ? 2 : 1));
        }
        // Also reached for "~" entries when there is no home folder; they are then taken
        // literally, as a folder named "~" in the working directory.
        if (dir.empty()) {
            dir = std::filesystem::path(std::string(folder));
            if (dir.is_relative()) dir = cwd / dir;
        }
        std::filesystem::path candidate = dir / std::string(name);
        struct stat st {};
        // stat follows symbolic links, so a link to a program counts. The regular-file test is
        // needed because folders usually carry the execute bit as well.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate.lexically_normal().string();
        }
        // The test comes after the lookup so that the last folder, which has no ":" behind it, is
        // searched too.
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

// Only the PATH is cached, not the place of the tool, so a program newly installed in one of its
// folders is found on the next call.
std::optional<std::string> find_tool(std::size_t index, runtime::TimerService& timers) {
    if (index >= kTools.size()) return std::nullopt;
    return find_in_path(kTools[index].executable, tool_path(timers));
}

bool probe_help(const std::string& executable, runtime::TimerService& timers) {
    std::string path = tool_path(timers);  // before the probe's lock: the login shell may take a while
    ToolPathCache& c = cache();
    std::lock_guard<std::mutex> guard(c.probe_mutex);
    // Callers that waited for the lock find the answer here and start no second probe.
    if (c.safe_mode) return *c.safe_mode;
    runtime::Command command({executable, "--help"});
    // The probe gets the tool PATH so that a tool which is a script can find its interpreter
    // there.
    command.env("PATH", path);
    auto output = runtime::run(std::move(command), "", runtime::Deadline::after(std::chrono::seconds(10), timers));
    // A failed start or a time-out is stored as false as well and is not tried again until
    // configure_tool_path clears it. The exit code plays no part.
    c.safe_mode = output.ok() && lossy_utf8(output.value().out).find("--safe-mode") != std::string::npos;
    return *c.safe_mode;
}

// ---- prompts ----

std::string flatten_prompt(const ModelRequest& request, bool include_history) {
    std::string out;
    if (request.context) {
        // Trimmed first, so a context of white space alone leaves no empty block in the prompt.
        std::string context = unicode::trim(*request.context);
        if (!context.empty()) out += fmt::format("<context>\n{}\n</context>\n\n", context);
    }
    const auto& messages = request.messages;
    // The headings appear only if something precedes the latest message. User "Hi", assistant
    // "Hello", user "Why?" gives "User: Hi" and "Assistant: Hello" under the first heading and
    // "Why?" under the second.
    if (include_history && messages.size() >= 2) {
        out += "Conversation so far (oldest first):\n";
        for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
            // Any role other than "assistant" is labelled as the user.
            out += messages[i].role == "assistant" ? "Assistant" : "User";
            out += ": ";
            out += message_text(messages[i]);
            out += '\n';
        }
        out += "\nAnswer the latest user message:\n";
    }
    if (!messages.empty()) out += message_text(messages.back());
    return out;
}

std::string one_shot_prompt(const ModelRequest& request, const std::vector<std::string>& image_paths) {
    std::string out;
    if (!unicode::is_blank(request.system_text)) out += "System instructions:\n" + request.system_text + "\n\n";
    // A one-shot process starts without memory of earlier turns, so the history is part of each
    // prompt.
    out += flatten_prompt(request, true);
    // message_text drops images, so these paths are the prompt's only mention of them.
    if (!image_paths.empty()) {
        out += "\n\nAttached images:\n";
        for (const auto& path : image_paths) out += "- " + path + "\n";
    }
    return out;
}

// ---- attachments ----

namespace {

Status write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    // O_EXCL makes an existing name an error, so no file or planted link is written through.
    // O_CLOEXEC keeps the descriptor out of child processes started meanwhile by other threads.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return AppError::io_errno(errno);
    std::size_t done = 0;
    // write may take fewer bytes than offered, so the loop goes on from done until all are stored.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // errno is saved before close can overwrite it. A write of zero bytes sets no errno
            // and is reported as EIO, which also keeps the loop from spinning.
            int error = n < 0 ? errno : EIO;
            ::close(fd);
            return AppError::io_errno(error);
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts.
    if (::close(fd) != 0) return AppError::io_errno(errno);
    return {};
}

}  // namespace

Result<std::vector<std::string>> write_attachments(const std::vector<ModelMessage>& messages) {
    std::vector<std::string> written;
    if (messages.empty()) return written;
    const auto& parts = messages.back().parts;
    bool any_image = false;
    for (const auto& part : parts) any_image = any_image || part.kind == ContentPart::Kind::Image;
    // Without images the folder is not even created.
    if (!any_image) return written;
    // The user's own runtime folder: the shared /tmp would let other accounts read or plant files.
    auto base = paths::runtime_dir();
    if (!base.ok()) return std::move(base).error();
    std::filesystem::path dir = base.value() / "tolvarin-attachments";
    TRY(paths::ensure_private_dir(dir));
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& part = parts[i];
        if (part.kind != ContentPart::Kind::Image) continue;
        // Every other media type is written with the ending "jpg".
        std::string_view extension = part.media_type == "image/webp" ? "webp" : part.media_type == "image/png" ? "png" : "jpg";
        // The number is the position among all parts, so a text followed by a PNG image gives a
        // name ending in "-1.png".
        std::filesystem::path file = dir / fmt::format("{}-{}.{}", new_uuid_v4(), i, extension);
        auto bytes = decode_base64(part.data);
        Status status = bytes.ok() ? write_new_file(file, bytes.value())
                                   : Status(AppError::invalid("bad image data: " + bytes.error().text()));
        // The current file may be half written and is not yet in written, so it is removed
        // separately before the earlier ones. The caller receives either all the images or none.
        if (!status.ok()) {
            std::error_code ignored;
            std::filesystem::remove(file, ignored);
            remove_attachments(written);
            return std::move(status).error();
        }
        written.push_back(file.string());
    }
    return written;
}

// Each path is tried even if an earlier one could not be removed; a file that is already gone is
// no error.
void remove_attachments(const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
}

// ---- one-shot runs ----

Result<OneShotCommand> one_shot_command(std::size_t index, std::string_view model, const std::string& prompt,
                                        const std::vector<std::string>& child_env) {
    OneShotCommand command;
    auto& args = command.args;
    switch (index) {
        case kGemini:
        case kQwen:
            args = {"-p", prompt};
            // Without a model the option is left out, and the tool uses its own default.
            if (!model.empty()) args.insert(args.end(), {"-m", std::string(model)});
            break;
        case kCodex:
            args = {"exec", "--skip-git-repo-check", "--sandbox", "read-only"};
            if (!model.empty()) args.insert(args.end(), {"-m", std::string(model)});
            // The prompt must stay the last argument, here and for Ollama: the fallback below
            // replaces or removes args.back().
            args.push_back(prompt);
            break;
        case kOllama:
            if (model.empty()) return AppError::invalid("pick an Ollama model first");
            args = {"run", std::string(model), prompt};
            break;
        default:
            return AppError::invalid("provider has no CLI tool configured");
    }
    std::vector<std::string> argv{std::string(kTools[index].executable)};
    argv.insert(argv.end(), args.begin(), args.end());
    // Checked before the start, so that an oversized prompt can be rerouted or explained instead
    // of failing in exec. The environment is included because it shares the system's limit with
    // the arguments.
    Status fits = runtime::check_argument_sizes(argv, child_env);
    if (fits.ok()) return command;
    // Too long for the command line: codex exec reads "-" from standard input, ollama run reads
    // its prompt there when none is given.
    if (index == kCodex) {
        args.back() = "-";
        command.stdin_text = prompt;
        return command;
    }
    if (index == kOllama) {
        // Leaves "run" and the model.
        args.pop_back();
        command.stdin_text = prompt;
        return command;
    }
    return AppError::invalid(fmt::format(
        "This conversation is too long for {} to take on its command line. Start a new conversation or shorten the question.",
        kTools[index].name));
}

namespace {

std::string file_name(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

}  // namespace

// Runs the child in a fixed order: feed and close its input, read its output to the end, wait for
// it, and look at its error output only on failure. Each cancelled step kills the child before
// returning.
Result<ModelOutcome> run_once(std::size_t index, const std::string& executable, const ModelRequest& request,
                              const std::vector<std::string>& image_paths) {
    const std::string model = unicode::trim(request.model);
    const std::string prompt = one_shot_prompt(request, image_paths);
    runtime::TimerService& timers = *request.local.timers;
    runtime::Command command = claude_session::command_env(executable, timers);
    // The environment is taken from the prepared command, so the size check measures what the
    // child will really receive.
    auto shaped = one_shot_command(index, model, prompt, runtime::child_environment(command));
    if (!shaped.ok()) return std::move(shaped).error();
    for (auto& arg : shaped.value().args) command.arg(std::move(arg));
    const std::string_view name = kTools[index].name;
    const CancelHandle& cancel = request.cancel;

    auto spawned = runtime::Process::spawn(command);
    if (!spawned.ok()) {
        return AppError::provider(fmt::format("cannot start {}: {}", file_name(executable), error_text(spawned.error())));
    }
    runtime::Process child = std::move(spawned).value();
    if (auto& input = shaped.value().stdin_text) {
        // Cancelling and the time-out end the run here. Any other failed write goes on, so that a
        // child that quit early is judged by its output and exit status below.
        auto wrote = child.write_stdin(*input, cancel, runtime::Deadline::after(std::chrono::seconds(120), timers));
        if (wrote.cancelled()) {
            child.kill();
            return AppError::cancelled();
        }
        if (wrote.timed_out()) {
            child.kill();
            return AppError::provider(fmt::format("{} did not read its input.", name));
        }
    }
    // Closed even when no prompt was written, so a tool that reads standard input sees its end and
    // does not wait for more.
    child.close_stdin();

    std::string text;
    for (;;) {
        // There is no time limit on the answer; a silent tool runs until it ends or the request is
        // cancelled.
        auto piece = child.read_some(cancel);
        if (piece.cancelled()) {
            child.kill();
            return AppError::cancelled();
        }
        if (!piece.ok()) break;  // end of output
        std::string decoded = lossy_utf8(*piece);
        text += decoded;
        request.sink->on_delta(decoded);
    }
    // Waiting comes after reading: a child blocked on a full output pipe would not exit.
    auto status = child.wait(cancel);
    if (status.cancelled()) {
        child.kill();
        return AppError::cancelled();
    }
    if (!status.ok()) return AppError::io_message(fmt::format("waiting for {}: {}", name, runtime::wait_error_name(status.error())));
    // A failing exit code is an error only when nothing was printed; otherwise the text, already
    // streamed to the sink, stands as the answer.
    if (!status->success() && unicode::is_blank(text)) {
        // A grandchild may keep stderr open: take what arrived when it does not close soon.
        auto err = child.read_stderr_to_end(cancel, runtime::Deadline::after(std::chrono::seconds(2), timers));
        std::string stderr_text = err.ok() ? *err : child.stderr_tail();
        return AppError::provider(fmt::format("{} exited with {}: {}", name, status->describe(),
                                              unicode::prefix(unicode::trim(stderr_lines(stderr_text)), 400)));
    }
    request.sink->on_meta(std::nullopt, model.empty() ? std::nullopt : std::optional<std::string>(model));
    // The sink received the text as it came; only the returned copy loses its trailing white
    // space.
    return ModelOutcome{trim_end(text), std::nullopt, std::nullopt};
}

Result<ModelOutcome> answer(const std::string& executable, const ModelRequest& request,
                            const std::vector<std::string>& image_paths) {
    auto started = codex_server::start(executable, request.cancel, *request.local.timers);
    if (!started.ok()) return std::move(started).error();
    // Unavailable arrives as a successful result and leads to codex exec, while an error from
    // start ends the request. Once the server is up, a failure of its answer is returned without a
    // second try.
    if (auto* unavailable = std::get_if<codex_server::Unavailable>(&started.value())) {
        log::warn(kTarget, "codex app-server unavailable ({}), using codex exec", unavailable->reason);
        return run_once(kCodex, executable, request, image_paths);
    }
    auto& server = std::get<codex_server::Server>(started.value());
    return codex_server::answer(server, request, image_paths);
}

Result<ModelOutcome> send(const ModelRequest& request) {
    const auto& provider = *request.provider;
    std::optional<std::size_t> index = provider.cli_tool ? tool_index(*provider.cli_tool) : std::nullopt;
    if (!index) return AppError::invalid("provider has no CLI tool configured");
    const LocalTools& local = request.local;
    // run_once and answer dereference the timers without a check and rely on this one.
    if (!local.timers || !local.claude_sessions) return AppError::invalid("local AI tools are not set up in this process");
    std::optional<std::string> executable = find_tool(*index, *local.timers);
    if (!executable) return AppError::provider(fmt::format("{} is not installed or not on PATH", kTools[*index].name));
    // Claude Code branches off before any attachment is written, so its turns leave no image files
    // to clean up.
    if (*index == kClaude) return claude_session::turn(*local.claude_sessions, *executable, request);

    auto images = write_attachments(request.messages);
    if (!images.ok()) return std::move(images).error();
    // Removes the files on every way out, after the return value has been computed and so after
    // the tool has finished with them. It holds a reference to the list in images, which is
    // declared earlier and therefore outlives it.
    struct Cleanup {
        const std::vector<std::string>& paths;
        ~Cleanup() { remove_attachments(paths); }
    } cleanup{images.value()};
    if (*index == kCodex) return answer(*executable, request, images.value());
    return run_once(*index, *executable, request, images.value());
}

}  // namespace tolvarin::llm::cli
