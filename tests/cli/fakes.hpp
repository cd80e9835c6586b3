/*
 * Builds a throwaway folder of scripted tools, makes it the place where the product looks for its
 * tools, and gives tests the means to send requests and see what came of them. Tests and scripts
 * talk through files: a script reads its mode once as it starts and appends what it received to a
 * log that the test parses later. A mode must therefore be set before the tool is launched. The
 * tool path is one setting for the whole process, so the folder object has to stay alive while
 * tools are looked up or run. Answers come back through a recording sink that may be filled from
 * another thread.
 */
#pragma once
// Fake command-line AI tools on a private tool PATH: small Python scripts that speak each tool's
// real line format, log what they were given, and behave as the per-tool mode file says.

#include "core/json.hpp"
#include "llm/cli/claude_session.hpp"
#include "llm/cli/cli.hpp"
#include "llm/llm.hpp"
#include "runtime/process.hpp"
#include "settings/settings.hpp"
#include "core/unicode.hpp"
#include "tests/support/test_timers.hpp"


#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tolvarin::llm::cli::testing {

// Prefers the fixed system interpreter and searches PATH only when that is absent. An unset PATH
// becomes an empty string, since getenv returns null then. With no result, FakeTools stays
// unavailable and its users skip.
inline std::optional<std::string> python() {
    if (std::filesystem::exists("/usr/bin/python3")) return std::string("/usr/bin/python3");
    const char* path = std::getenv("PATH");
    return runtime::find_executable("python3", path ? path : "");
}

// Shared by every fake: where it logs, which mode it is in.
inline constexpr const char* kPrelude = R"PY(
import sys, os, json, time
TOOL = os.path.basename(sys.argv[0])
def mode():
    try:
        return open(os.path.join(DIR, 'mode', TOOL)).read().strip()
    except FileNotFoundError:
        return 'normal'
def log(obj):
    obj['pid'] = os.getpid()
    with open(os.path.join(DIR, 'log', TOOL + '.jsonl'), 'a') as f:
        f.write(json.dumps(obj) + '\n')
def env():
    return {k: os.environ.get(k) for k in ('TERM', 'NO_COLOR', 'CLAUDECODE', 'MAX_THINKING_TOKENS', 'PATH')}
def files_in(text):
    seen = {}
    for line in (text or '').splitlines():
        if line.startswith('- /'):
            p = line[2:]
            seen[p] = (os.stat(p).st_mode & 0o777) if os.path.exists(p) else None
    return seen
out = sys.stdout.buffer
def write_split(data):
    # Cut inside the first multi-byte character so the reader sees half a letter first.
    cut = next((i + 1 for i, b in enumerate(data) if b >= 0xC0), len(data) // 2)
    out.write(data[:cut]); out.flush(); time.sleep(0.02)
    out.write(data[cut:]); out.flush()
)PY";

// gemini, qwen, ollama and `codex exec`.
inline constexpr const char* kOneShot = R"PY(
def one_shot(args):
    m = mode()
    stdin_text = sys.stdin.read()
    prompt = '\n'.join(args) + '\n' + stdin_text
    log({'argv': args, 'stdin': stdin_text, 'env': env(), 'cwd': os.getcwd(), 'files': files_in(prompt)})
    sys.stderr.write('loading model weights...\n'); sys.stderr.flush()
    if m == 'fail':
        sys.stderr.write('E' * 600 + '\r\n'); sys.stderr.flush()
        sys.exit(2)
    if m == 'answer_then_fail':
        out.write(b'partial answer\n'); out.flush()
        sys.exit(1)
    if m == 'stall':
        out.write(b'thinking'); out.flush()
        time.sleep(3600)
    write_split('Привет, '.encode())
    out.write(b'answer done\n\n'); out.flush()
)PY";

// Kept apart from the definition of one_shot because the codex script needs the function too, but
// calls it only when its first argument is not app-server.
inline constexpr const char* kOneShotMain = R"PY(
one_shot(sys.argv[1:])
)PY";

// Answers one JSON line on standard input with a run of event lines and then waits for the next,
// so a single process can serve several turns. `--help` is handled before the mode is read and
// lists --safe-mode only if the file claude.safe exists. The session id is the one given to
// --resume, or else is made from the pid. The line that is not JSON and the deltas cut inside a
// letter test the reader's tolerance. In die_once the choice is made at start: a process that
// finds no marker file creates it at its first turn and exits, and one started later answers.
inline constexpr const char* kClaude = R"PY(
args = sys.argv[1:]
if args == ['--help']:
    safe = os.path.exists(os.path.join(DIR, 'claude.safe'))
    print('Usage: claude [options]\n  --safe-mode   restricted' if safe else 'Usage: claude [options]')
    log({'event': 'help'})
    sys.exit(0)
m = mode()
log({'event': 'start', 'argv': args, 'env': env(), 'cwd': os.getcwd()})
session = args[args.index('--resume') + 1] if '--resume' in args else 'sess-%d' % os.getpid()
def emit(obj, split=False):
    data = (json.dumps(obj, ensure_ascii=False) + '\n').encode()
    if split:
        write_split(data)
    else:
        out.write(data); out.flush()
sys.stderr.write('claude: loading settings\n'); sys.stderr.flush()
if m == 'die_first':
    sys.stderr.write('fatal: not logged in\n'); sys.stderr.flush()
    sys.exit(3)
first = False
if m == 'die_once':
    marker = os.path.join(DIR, 'died-once')
    first = not os.path.exists(marker)
for line in sys.stdin:
    msg = json.loads(line)
    log({'event': 'turn', 'message': msg})
    if first:
        open(marker, 'w').close()
        sys.exit(1)
    text = msg['message']['content'][-1]['text']
    last = text.splitlines()[-1] if text else ''
    emit({'type': 'system', 'subtype': 'init', 'session_id': session})
    out.write(b'not json at all\n'); out.flush()
    emit({'type': 'stream_event', 'session_id': session,
          'event': {'type': 'message_start', 'message': {'model': 'claude-fake-1'}}})
    if m == 'stall':
        time.sleep(3600)
    if m == 'wait_go':
        while not os.path.exists(os.path.join(DIR, 'go')):
            time.sleep(0.01)
    if m == 'error_result':
        emit({'type': 'result', 'is_error': True, 'result': 'Credit balance is too low', 'session_id': session})
        continue
    if m == 'die_mid':
        emit({'type': 'stream_event', 'event': {'type': 'content_block_delta', 'delta': {'type': 'text_delta', 'text': 'Hal'}}})
        sys.stderr.write('x' * 5000 + '\npanic: lost the connection\n'); sys.stderr.flush()
        sys.exit(5)
    if m == 'result_only':
        emit({'type': 'result', 'is_error': False, 'result': 'Только результат', 'session_id': session,
              'usage': {'input_tokens': 3, 'output_tokens': 4}})
        continue
    pieces = ['Ответ', ': ', last]
    for p in pieces:
        emit({'type': 'stream_event', 'session_id': session,
              'event': {'type': 'content_block_delta', 'delta': {'type': 'text_delta', 'text': p}}}, split=True)
    emit({'type': 'result', 'subtype': 'success', 'is_error': False, 'result': ''.join(pieces), 'session_id': session,
          'usage': {'input_tokens': 10, 'cache_creation_input_tokens': 5, 'cache_read_input_tokens': 2,
                    'output_tokens': 7}, 'total_cost_usd': 0.0123})
)PY";

// Runs as a plain one-shot tool unless the first argument is app-server. As a server it writes
// 200000 bytes to standard error before reading anything, so a client that leaves that pipe unread
// would block it there. Each accepted turn also sends the client a request of its own, req-7, and
// waits for one line in return; without a reply the turn gets no further. turns counts within one
// process, so refuse_first turns down the first turn of each new process and accepts the second.
// The model list mixes effort entries of several shapes with a number, to exercise the parser.
inline constexpr const char* kCodex = R"PY(
args = sys.argv[1:]
if not args or args[0] != 'app-server':
    one_shot(args)
    sys.exit(0)
m = mode()
log({'event': 'start', 'argv': args, 'env': env()})
if m == 'no_server':
    sys.stderr.write("error: unrecognized subcommand 'app-server'\n")
    sys.exit(2)
if m == 'silent':
    time.sleep(3600)
def send(obj):
    out.write((json.dumps(obj) + '\n').encode()); out.flush()
out.write(b'2026-01-01T00:00:00Z INFO codex app-server starting\n'); out.flush()
sys.stderr.write('debug: ' + 'y' * 200000 + '\n'); sys.stderr.flush()
turns = 0
for line in sys.stdin:
    msg = json.loads(line)
    log({'event': 'received', 'message': msg})
    method = msg.get('method')
    mid = msg.get('id')
    if method is None:
        continue
    if method == 'initialize':
        send({'id': mid, 'result': {'userAgent': 'fake/1'}})
    elif method == 'thread/start':
        send({'id': mid, 'result': {'thread': {'id': 'th-1'}, 'model': 'gpt-fake'}})
    elif method == 'model/list':
        send({'method': 'some/notification', 'params': {}})
        send({'id': mid, 'result': {'data': [
            {'id': 'gpt-5', 'displayName': 'GPT-5', 'isDefault': True,
             'supportedReasoningEfforts': [{'reasoningEffort': 'low'}, {'effort': 'medium'}, 'high', 7]},
            {'id': 'secret', 'hidden': True},
            {'id': 'o4-mini'},
            {'displayName': 'no id'}]}})
    elif method == 'turn/start':
        turns += 1
        if m == 'refuse_first' and turns == 1:
            send({'id': mid, 'error': {'code': -32600, 'message': 'unknown effort'}})
            continue
        if m == 'refuse_twice':
            send({'id': mid, 'error': {'code': -32600, 'message': 'turn refused: quota'}})
            continue
        send({'id': mid, 'result': {'turn': {'id': 't1'}}})
        send({'id': 'req-7', 'method': 'execCommandApproval', 'params': {'command': ['rm', '-rf', '/']}})
        reply = json.loads(sys.stdin.readline())
        log({'event': 'reply', 'message': reply})
        out.write(b'{broken json\n'); out.flush()
        if m == 'stall':
            send({'method': 'item/agentMessage/delta', 'params': {'delta': 'thinking'}})
            time.sleep(3600)
        if m == 'error_then_complete':
            send({'method': 'error', 'params': {'willRetry': False, 'error': {'message': 'stream disconnected'}}})
            send({'method': 'turn/completed', 'params': {'turn': {'status': 'completed'}}})
            continue
        if m == 'failed_plain':
            send({'method': 'turn/completed', 'params': {'turn': {'status': 'failed'}}})
            continue
        send({'method': 'error', 'params': {'willRetry': True, 'error': {'message': 'retrying'}}})
        send({'method': 'item/agentMessage/delta', 'params': {'delta': 'Hello '}})
        send({'method': 'item/agentMessage/delta', 'params': {'delta': 'wörld\n'}})
        send({'method': 'turn/completed', 'params': {'turn': {'status': 'completed'}}})
)PY";

// A temp folder with bin/ (the fakes), log/, mode/ and a login shell that prints bin/ as PATH.
class FakeTools {
public:
    // Without Python this stops after making the folders: bin/ stays empty, the tool path is left
    // as it was, and the destructor still cleans up.
    FakeTools() {
        // mkdtemp writes the final name over the X characters, so it needs a string it may change.
        std::string pattern = (std::filesystem::temp_directory_path() / "tolvarin-cli-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        for (const char* sub : {"bin", "log", "mode"}) std::filesystem::create_directories(dir / sub);
        auto py = python();
        available = py.has_value();
        if (!available) return;
        // The JSON form of the path is quoted and escaped, which lets it stand as a Python string
        // literal. DIR has to be set before the first call to mode() or log(), and both calls come
        // in the part appended after this head.
        std::string head = "#!" + *py + "\nDIR = " + json::Value(dir.string()).dump() + "\n" + kPrelude + kOneShot;
        write_script("bin/gemini", head + kOneShotMain);
        write_script("bin/qwen", head + kOneShotMain);
        write_script("bin/ollama", head + kOneShotMain);
        write_script("bin/codex", head + kCodex);
        write_script("bin/claude", head + kClaude);
        // Stands in for the user's login shell. It adds one line with its arguments to
        // log/shell.txt, so a test can count the calls, then prints bin/ without a line break as
        // the PATH answer.
        write_script("shell", "#!/bin/sh\necho \"$@\" >> '" + (dir / "log/shell.txt").string() + "'\nprintf %s '" +
                                   (dir / "bin").string() + "'\n");
        ToolPathOptions options;
        // Naming the fake shell alone keeps the developer's real shell, and any real tools its
        // PATH would reveal, out of the front of the search.
        options.login_shells = {(dir / "shell").string()};
        configure_tool_path(options);
    }
    ~FakeTools() {
        // Takes the fake shell out of the settings before its folder disappears, so a later lookup
        // does not try to run a deleted script.
        configure_tool_path(ToolPathOptions{{}, std::chrono::seconds(1)});
        std::error_code ignored;
        // The error_code form reports a failed removal instead of throwing; an exception leaving a
        // destructor would end the test program.
        std::filesystem::remove_all(dir, ignored);
    }

    // Replaces an existing script of that name. The unnamed stream closes at the end of its
    // statement, so the text is written out and the file is no longer open for writing when it
    // becomes executable. The system may refuse to run a file that is still open for writing.
    void write_script(const std::string& name, const std::string& text) {
        std::ofstream(dir / name) << text;
        std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
    }
    // The file name must match the script's name in bin/. A process that is already running keeps
    // the mode it read at its start.
    void set_mode(const std::string& tool, const std::string& mode) { std::ofstream(dir / "mode" / tool) << mode; }
    // Only builds the path; the script may have been removed, as some tests do.
    std::string bin(const std::string& tool) const { return (dir / "bin" / tool).string(); }
    // Makes an empty file, or empties an existing one. Scripts look for such files as signals:
    // claude.safe adds the option to the help text, and go releases a turn held in wait_go.
    void touch(const std::string& name) { std::ofstream(dir / name) << ""; }

    // What a fake logged, one JSON object per line.
    std::vector<json::Value> log(const std::string& tool) const {
        std::vector<json::Value> entries;
        // A tool that never ran has no log file; the stream then yields no lines and the result is
        // empty. The file is read afresh on each call, so a list taken earlier does not grow.
        std::ifstream in(dir / "log" / (tool + ".jsonl"));
        std::string line;
        while (std::getline(in, line)) entries.push_back(json::Value::parse(line));
        return entries;
    }
    std::vector<json::Value> events(const std::string& tool, const std::string& event) const {
        std::vector<json::Value> picked;
        for (auto& entry : log(tool)) {
            // One-shot runs log no event field, so they count as "" and do not match a named
            // event.
            if (entry.value("event", "") == event) picked.push_back(entry);
        }
        return picked;
    }

    // Owned by this object and deleted with it, so paths taken from it are of no use afterwards.
    std::filesystem::path dir;
    // Stays false when no Python was found. Tests must check it and skip, as no tool exists then.
    bool available = false;
};

// Records what llm::send reports; waits are bounded by a generous deadline.
class RecordingSink : public AnswerSink {
public:
    void on_delta(std::string_view text) override {
        std::lock_guard lock(mutex_);
        // Makes its own copy of the text, because a string_view does not keep the sender's bytes
        // alive.
        deltas.emplace_back(text);
        cv_.notify_all();
    }
    void on_meta(std::optional<std::string> session_id, std::optional<std::string> model) override {
        std::lock_guard lock(mutex_);
        // Counted separately because both values may be absent, and a call with two empty values
        // must still be told from no call.
        ++meta_calls;
        meta_session = std::move(session_id);
        meta_model = std::move(model);
        cv_.notify_all();
    }
    // Returns false at the limit, so a tool that says nothing fails the test and does not hang it.
    // The condition is checked before sleeping, so a delta that came earlier is noticed at once.
    bool wait_for_delta(std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return !deltas.empty(); });
    }
    bool wait_for_meta(std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        // Waits on the count and not on the values, since a one-shot tool reports no session.
        return cv_.wait_for(lock, limit, [&] { return meta_calls > 0; });
    }
    // Takes the lock, so it can be called while an answer is still arriving.
    std::string text() {
        std::lock_guard lock(mutex_);
        std::string joined;
        for (auto& d : deltas) joined += d;
        return joined;
    }

    // Tests read these fields directly, without the lock, so they should do so once the sender has
    // finished; text() serves for a look in between.
    std::vector<std::string> deltas;
    int meta_calls = 0;
    std::optional<std::string> meta_session;
    std::optional<std::string> meta_model;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
};

// The tool name goes in unchecked, which lets a test build a provider with a wrong name such as
// "Gemini". An empty model means none was chosen.
inline settings::ProviderConfig cli_provider(const std::string& tool, const std::string& model = "") {
    settings::ProviderConfig provider;
    provider.id = "local-" + tool;
    provider.name = "Local " + tool;
    provider.kind = settings::ProviderKind::Cli;
    provider.cli_tool = tool;
    provider.model = model;
    return provider;
}

// Makes a message with a single text part; messages with images are spelled out in the tests that
// need them.
inline ModelMessage user(std::string text) { return ModelMessage{"user", {ContentPart::text_part(std::move(text))}}; }
inline ModelMessage assistant(std::string text) {
    return ModelMessage{"assistant", {ContentPart::text_part(std::move(text))}};
}

// The local tools of the test process: real-clock timers and one Claude Code pool (its
// processes end with the test program).
inline LocalTools test_local_tools() {
    // Created at the first call and shared by later ones, so warm processes can carry over from
    // one test to the next in the same program.
    static claude_session::Pool pool(test_support::test_timers());
    return LocalTools{&test_support::test_timers(), &pool};
}

// A request to `provider` with its configured model, answered into `sink`.
inline ModelRequest request_to(const settings::ProviderConfig& provider, RecordingSink& sink,
                               std::vector<ModelMessage> messages = {user("q")}) {
    // The request keeps pointers to the provider and the sink, so both must outlive it. System
    // text, context and cancel handle keep their defaults until the caller sets them.
    ModelRequest request;
    request.messages = std::move(messages);
    request.model = provider.model;
    request.provider = &provider;
    request.sink = &sink;
    request.local = test_local_tools();
    return request;
}

}  // namespace tolvarin::llm::cli::testing
