#pragma once
// Local command-line AI tools: where they are, the prompt they read, the files they are shown,
// and the one-shot runs of the tools other than Claude Code.
//
// Everything here blocks its thread while a child runs (like llm::send): call it from the
// blocking pool. Every wait observes the request's cancel handle.

#include "core/error.hpp"
#include "llm/llm.hpp"
#include "runtime/cancel.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::llm {

// The text parts of a message joined with "\n"; images are left out.
std::string message_text(const ModelMessage& message);

// Standard Base64 with its padding, no white space.
Result<std::string> decode_base64(std::string_view text);

}  // namespace tolvarin::llm

namespace tolvarin::llm::cli {

struct Tool {
    std::string_view id;          // the provider's cliTool
    std::string_view executable;  // searched along the tool PATH
    std::string_view name;        // shown to the user
};

inline constexpr std::size_t kClaude = 0;
inline constexpr std::size_t kGemini = 1;
inline constexpr std::size_t kCodex = 2;
inline constexpr std::size_t kQwen = 3;
inline constexpr std::size_t kOllama = 4;

inline constexpr std::array<Tool, 5> kTools{{
    {"claude", "claude", "Claude Code"},
    {"gemini", "gemini", "Gemini CLI"},
    {"codex", "codex", "OpenAI Codex"},
    {"qwen", "qwen", "Qwen Code"},
    {"ollama", "ollama", "Ollama"},
}};

// The index of a cliTool value (exact, case-sensitive), or none.
std::optional<std::size_t> tool_index(std::string_view cli_tool);

// Where the tool PATH comes from. The login shells are asked in order for their PATH; each run is
// bounded, so a shell that waits for a terminal costs at most the time-out.
struct ToolPathOptions {
    std::vector<std::string> login_shells{"/bin/zsh", "/bin/bash"};
    runtime::Duration shell_timeout = std::chrono::seconds(4);
    runtime::TimerService* timers = nullptr;  // the time-out's clock; none: the caller's
};

// A tool PATH computed now: the login shell's PATH, the usual per-user install folders, the
// system folders, then the program's own PATH.
std::string compute_tool_path(const ToolPathOptions& options, runtime::TimerService& timers);

// The process-wide tool PATH, computed on first use (the login shell bounded on `timers`); later
// callers wait for the first.
std::string tool_path(runtime::TimerService& timers);
// Sets where the next computation takes its shell PATH from and forgets the current value (and
// the --help probe). For start-up configuration and tests.
void configure_tool_path(ToolPathOptions options);

// The first executable regular file `name` along `path_list` (":"-separated; "~" as the first
// component is the home folder; relative folders are taken from the working directory).
std::optional<std::string> find_in_path(std::string_view name, std::string_view path_list);
// The executable of tool `index` along the tool PATH, or none.
std::optional<std::string> find_tool(std::size_t index, runtime::TimerService& timers);

// Whether `executable --help` mentions "--safe-mode"; asked once per program run (bounded).
bool probe_help(const std::string& executable, runtime::TimerService& timers);

// The conversation as one prompt text: the context block, the earlier messages when asked, the
// latest message. The system text is never part of it.
std::string flatten_prompt(const ModelRequest& request, bool include_history);
// The prompt of a one-shot run: system instructions, the conversation, the attached files.
std::string one_shot_prompt(const ModelRequest& request, const std::vector<std::string>& image_paths);

// Writes the images of the last message to private temporary files (a 0700 folder of this user,
// each file created new with mode 0600). On failure the files already written are removed.
Result<std::vector<std::string>> write_attachments(const std::vector<ModelMessage>& messages);
// Removes attachment files; failures are ignored.
void remove_attachments(const std::vector<std::string>& paths);

// How a one-shot run passes its prompt.
struct OneShotCommand {
    std::vector<std::string> args;          // after the executable
    std::optional<std::string> stdin_text;  // the prompt, when it travels on standard input
};
// The arguments for tool `index` (gemini, codex, qwen or ollama), checked against the system's
// argument-size limits with the child's environment `child_env`. A prompt too long for the command
// line goes on standard input where the tool reads it from there (codex exec, ollama); otherwise
// it is refused with a message the user can act on.
Result<OneShotCommand> one_shot_command(std::size_t index, std::string_view model, const std::string& prompt,
                                        const std::vector<std::string>& child_env);

// One process per answer for Gemini CLI, Qwen Code, Ollama and `codex exec`: streams standard
// output to the sink as it arrives.
Result<ModelOutcome> run_once(std::size_t index, const std::string& executable, const ModelRequest& request,
                              const std::vector<std::string>& image_paths);

// OpenAI Codex: the app server first, `codex exec` when the server cannot be brought up.
Result<ModelOutcome> answer(const std::string& executable, const ModelRequest& request,
                            const std::vector<std::string>& image_paths);

// The back end of llm::send for providers of kind cli.
Result<ModelOutcome> send(const ModelRequest& request);

}  // namespace tolvarin::llm::cli
