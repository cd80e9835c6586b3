// The settings document's readers and writers.
//
// Each record lists its fields once, in declaration order (the `fields` functions below); that one
// list drives the object form and the sequence form of both readers and the key order of every
// writer. The two readers are one decoder over two value trees: the load path's text tree, which
// knows where each value stands in the file and keeps repeated keys, and the patch path's JSON
// value. The mode decides the few messages in which the two paths differ.
//
// In this file:
//   enumerations             the names of each enumeration's values
//   fields of every record   one `fields` list per record
//   record information       defaults, names in messages, required leading fields
//   writer                   records to JSON in declaration order
//   the two value trees      the load path's positioned tree and the patch path's value
//   decoder                  one decoder over either tree, its refusals and messages
//   public surface           from_text, from_value and the two writers

#include "settings/defaults.hpp"
#include "settings/json_text.hpp"
#include "settings/settings.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <type_traits>

namespace tolvarin::settings {
namespace {

// ---------------------------------------------------------------- enumerations

template <class E>
struct EnumNames;
// The position of a name is the numeric value of its enumerator: enum_text indexes with the value
// and variant_named casts the index back. The names must therefore follow the order of the enum's
// declaration. An enumeration without such a table fails to compile, as the primary template has
// no definition.
template <>
struct EnumNames<Theme> {
    static constexpr std::array<std::string_view, 3> names{"system", "light", "dark"};
};
template <>
struct EnumNames<OverlaySize> {
    static constexpr std::array<std::string_view, 5> names{"s", "m", "l", "xl", "full"};
};
template <>
struct EnumNames<MinimalText> {
    static constexpr std::array<std::string_view, 2> names{"white", "black"};
};
template <>
struct EnumNames<ResponseLength> {
    static constexpr std::array<std::string_view, 3> names{"short", "balanced", "detailed"};
};
template <>
struct EnumNames<ProviderKind> {
    // These spellings are what documents store. Renaming one makes every document that holds the
    // old name fail to load with an unknown variant message.
    static constexpr std::array<std::string_view, 4> names{"openAiCompatible", "anthropic", "cli", "tolvarin"};
};
template <>
struct EnumNames<AutoResponses> {
    static constexpr std::array<std::string_view, 4> names{"onQuestions", "afterPause", "off", "transcriptionOnly"};
};
template <>
struct EnumNames<DictationTrigger> {
    static constexpr std::array<std::string_view, 2> names{"middleMouse", "shortcut"};
};
template <>
struct EnumNames<DictationStyle> {
    static constexpr std::array<std::string_view, 4> names{"asIs", "clean", "email", "code"};
};
template <>
struct EnumNames<DictationOutput> {
    static constexpr std::array<std::string_view, 2> names{"paste", "clipboard"};
};

// Needs an enumerator that has a name in the table: values start at 0 and have no gaps. The view
// points at static storage, so it may be kept.
template <class E>
std::string_view enum_text(E value) {
    return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

// "`a` or `b`" for two values, "one of `a`, `b`, `c`" for more.
template <class E>
std::string expected_variants() {
    const auto& names = EnumNames<E>::names;
    // MinimalText gives "`white` or `black`"; Theme, with three names, falls through to "one of
    // `system`, `light`, `dark`".
    if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "`" + std::string(names[i]) + "`";
    }
    return out;
}

// ---------------------------------------------------------------- fields of every record

template <class F>
void fields(AppearanceSettings& r, F&& f) {
    // f receives the JSON key and the member itself by reference, whatever its type, so a generic
    // lambda can count, name, read or write with the same list. Moving a line changes which
    // position of the sequence form fills which member.
    f("theme", r.theme);
    f("opacity", r.opacity);
    f("overlaySize", r.overlay_size);
    f("language", r.language);
    f("overlayMinimal", r.overlay_minimal);
    f("minimalText", r.minimal_text);
}

template <class F>
void fields(BehaviorSettings& r, F&& f) {
    f("hideAppIcon", r.hide_app_icon);
    f("alwaysOnTop", r.always_on_top);
    f("launchAtLogin", r.launch_at_login);
    f("startHidden", r.start_hidden);
    f("meetingDetection", r.meeting_detection);
    f("showTooltips", r.show_tooltips);
    f("followCursorScreen", r.follow_cursor_screen);
    f("historyDays", r.history_days);
}

// RecordInfo<ProviderConfig>::required counts from the front of this list, so id, name and kind
// must stay its first three lines. A field inserted before them would become mandatory and push
// kind out.
template <class F>
void fields(ProviderConfig& r, F&& f) {
    f("id", r.id);
    f("name", r.name);
    f("kind", r.kind);
    f("baseUrl", r.base_url);
    f("model", r.model);
    f("cliTool", r.cli_tool);
    f("supportsImages", r.supports_images);
    f("headers", r.headers);
    f("reasoningEffort", r.reasoning_effort);
    f("priceInputPerMtok", r.price_input_per_mtok);
    f("priceOutputPerMtok", r.price_output_per_mtok);
}

template <class F>
void fields(AiSettings& r, F&& f) {
    f("providers", r.providers);
    f("chatProviderId", r.chat_provider_id);
    f("fastProviderId", r.fast_provider_id);
    f("selectedPromptId", r.selected_prompt_id);
    f("responseLanguage", r.response_language);
    f("responseLength", r.response_length);
}

template <class F>
void fields(SttSettings& r, F&& f) {
    f("provider", r.provider);
    f("languageCode", r.language_code);
    f("micDevice", r.mic_device);
    f("captureMic", r.capture_mic);
    f("micOptIn", r.mic_opt_in);
    f("mergeSources", r.merge_sources);
    f("captureSystem", r.capture_system);
    f("pricePerHour", r.price_per_hour);
    f("diarize", r.diarize);
    f("keyterms", r.keyterms);
}

// The first three lines are mandatory by position, as for ProviderConfig; labelFromRemark may be
// absent and then keeps its default.
template <class F>
void fields(QuickActionConfig& r, F&& f) {
    f("id", r.id);
    f("label", r.label);
    f("instruction", r.instruction);
    f("labelFromRemark", r.label_from_remark);
}

template <class F>
void fields(ListenSettings& r, F&& f) {
    f("autoResponses", r.auto_responses);
    f("silenceSecs", r.silence_secs);
    f("minIntervalSecs", r.min_interval_secs);
    f("prepareAhead", r.prepare_ahead);
    f("promptId", r.prompt_id);
    f("promptPinned", r.prompt_pinned);
    f("autoSummary", r.auto_summary);
    f("cleanTranscript", r.clean_transcript);
    f("quickActions", r.quick_actions);
    f("quickActionsByPrompt", r.quick_actions_by_prompt);
    f("translateTo", r.translate_to);
    f("screenContext", r.screen_context);
    f("recordAudio", r.record_audio);
    f("offeredActions", r.offered_actions);
}

template <class F>
void fields(DictationSettings& r, F&& f) {
    f("enabled", r.enabled);
    f("trigger", r.trigger);
    f("style", r.style);
    f("output", r.output);
    f("languageCode", r.language_code);
}

template <class F>
void fields(CostSettings& r, F&& f) {
    f("monthlyBudgetUsd", r.monthly_budget_usd);
}

template <class F>
void fields(ServerSettings& r, F&& f) {
    f("url", r.url);
    f("autoUpload", r.auto_upload);
    f("crashReports", r.crash_reports);
    f("timings", r.timings);
}

template <class F>
void fields(ShortcutSettings& r, F&& f) {
    f("toggleOverlay", r.toggle_overlay);
    f("toggleDashboard", r.toggle_dashboard);
    f("focusInput", r.focus_input);
    f("screenshot", r.screenshot);
    f("toggleListen", r.toggle_listen);
    f("pushToTalk", r.push_to_talk);
    f("answerNow", r.answer_now);
    f("moveOverlayModifier", r.move_overlay_modifier);
}

template <class F>
void fields(WebhookConfig& r, F&& f) {
    f("id", r.id);
    f("name", r.name);
    f("url", r.url);
    f("enabled", r.enabled);
    // The key is "auto", but that word is reserved in C++, hence the different member name. The
    // key is what documents contain.
    f("auto", r.auto_send);
    f("includeTranscript", r.include_transcript);
}

template <class F>
void fields(NotionSettings& r, F&& f) {
    f("enabled", r.enabled);
    f("auto", r.auto_send);
    f("databaseId", r.database_id);
    f("databaseTitle", r.database_title);
    f("includeTranscript", r.include_transcript);
}

template <class F>
void fields(IntegrationSettings& r, F&& f) {
    f("webhooks", r.webhooks);
    f("notion", r.notion);
}

// The root record. Its sections are records of their own, so reading or writing one member runs
// that section's list in turn.
template <class F>
void fields(Settings& r, F&& f) {
    f("appearance", r.appearance);
    f("behavior", r.behavior);
    f("ai", r.ai);
    f("stt", r.stt);
    f("listen", r.listen);
    f("dictation", r.dictation);
    f("costs", r.costs);
    f("server", r.server);
    f("shortcuts", r.shortcuts);
    f("overlayPosition", r.overlay_position);
    f("onboardingDone", r.onboarding_done);
    f("integrations", r.integrations);
}

// ---------------------------------------------------------------- record information

// What a reader starts a record from (the values of absent keys), its name in messages, and how
// many leading fields are required (no default).
template <class R>
struct RecordInfo {
    // The default member initializers of R are the values of absent keys, so a default changed
    // there also changes how older documents without that key are read.
    static R base() { return R{}; }
    static constexpr std::size_t required = 0;
};
template <>
struct RecordInfo<ListenSettings> {
    // An absent offeredActions reads as empty, unlike the default document's list.
    static ListenSettings base() {
        // This runs only when a listen section is actually read. The document {} keeps the list
        // from the defaults of Settings, while {"listen": {}} comes here and ends with an empty
        // one.
        ListenSettings r;
        r.offered_actions.clear();
        return r;
    }
    static constexpr std::size_t required = 0;
};
template <>
struct RecordInfo<ProviderConfig> {
    static ProviderConfig base() { return {}; }
    static constexpr std::size_t required = 3;  // id, name, kind
};
template <>
struct RecordInfo<QuickActionConfig> {
    static QuickActionConfig base() { return {}; }
    static constexpr std::size_t required = 3;  // id, label, instruction
};

template <class R>
struct RecordName;  // defined for records only
// The name is quoted in messages such as "expected struct Settings". Having an entry here is also
// what makes a type a Record, so a new record needs this line and a fields list; RecordInfo needs
// an entry only for a special base or for required fields.
template <> struct RecordName<Settings> { static constexpr std::string_view value = "Settings"; };
template <> struct RecordName<AppearanceSettings> { static constexpr std::string_view value = "AppearanceSettings"; };
template <> struct RecordName<BehaviorSettings> { static constexpr std::string_view value = "BehaviorSettings"; };
template <> struct RecordName<AiSettings> { static constexpr std::string_view value = "AiSettings"; };
template <> struct RecordName<ProviderConfig> { static constexpr std::string_view value = "ProviderConfig"; };
template <> struct RecordName<SttSettings> { static constexpr std::string_view value = "SttSettings"; };
template <> struct RecordName<ListenSettings> { static constexpr std::string_view value = "ListenSettings"; };
template <> struct RecordName<QuickActionConfig> { static constexpr std::string_view value = "QuickActionConfig"; };
template <> struct RecordName<DictationSettings> { static constexpr std::string_view value = "DictationSettings"; };
template <> struct RecordName<CostSettings> { static constexpr std::string_view value = "CostSettings"; };
template <> struct RecordName<ServerSettings> { static constexpr std::string_view value = "ServerSettings"; };
template <> struct RecordName<ShortcutSettings> { static constexpr std::string_view value = "ShortcutSettings"; };
template <> struct RecordName<WebhookConfig> { static constexpr std::string_view value = "WebhookConfig"; };
template <> struct RecordName<NotionSettings> { static constexpr std::string_view value = "NotionSettings"; };
template <> struct RecordName<IntegrationSettings> { static constexpr std::string_view value = "IntegrationSettings"; };

// Selects the record overloads of to_json and read. For any type without a RecordName entry the
// expression is ill-formed, and the concept is simply false instead of an error.
template <class R>
concept Record = requires { RecordName<R>::value; };

// Runs the field list over a throwaway record with a callback that only counts: AppearanceSettings
// gives 6, CostSettings 1. The count follows the list by itself when a field is added.
template <class R>
std::size_t field_count() {
    R r{};
    std::size_t n = 0;
    fields(r, [&](std::string_view, auto&) { ++n; });
    return n;
}

// Position to key, for the missing field message: field_name<ProviderConfig>(2) is "kind". An
// index past the end gives an empty view. The view refers to the key literal in the list, not to
// the local record, so it outlives the call.
template <class R>
std::string_view field_name(std::size_t index) {
    R r{};
    std::size_t i = 0;
    std::string_view name;
    fields(r, [&](std::string_view key, auto&) {
        if (i++ == index) name = key;
    });
    return name;
}

// ---------------------------------------------------------------- writer

json::Value to_json(bool v) { return v; }
// JSON has no NaN or infinity, so these are written as null. Such a null does not read back into a
// plain double, which refuses it; an optional one reads it as none.
json::Value to_json(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(nullptr); }
// Widened so that the value is stored as an unsigned integer.
json::Value to_json(std::uint32_t v) { return static_cast<std::uint64_t>(v); }
json::Value to_json(const std::string& v) { return v; }
template <class E>
    requires std::is_enum_v<E>
json::Value to_json(E v) {
    return std::string(enum_text(v));
}
// Pairs and positions are written as arrays of two elements, the only form read_pair accepts.
json::Value to_json(const std::pair<std::string, std::string>& v) { return json::Value::array({v.first, v.second}); }
json::Value to_json(const OverlayPosition& v) { return json::Value::array({to_json(v.x), to_json(v.y)}); }
// Declared ahead because the templates below call one another. For a type such as
// std::vector<std::string>, argument-dependent lookup searches only std, so an overload declared
// after the calling template would not be found.
template <class T>
json::Value to_json(const std::optional<T>& v);
template <class T>
json::Value to_json(const std::vector<T>& v);
json::Value to_json(const QuickActionLists& v);
template <Record R>
json::Value to_json(const R& record);

template <class T>
json::Value to_json(const std::optional<T>& v) {
    // None is written as an explicit null and the key stays in the object. The optional reader
    // turns that null back into none, whereas a missing key would give the default.
    return v ? to_json(*v) : json::Value(nullptr);
}
template <class T>
json::Value to_json(const std::vector<T>& v) {
    // Created as an array up front, so that an empty vector is written as [] and not as null.
    json::Value out = json::Value::array();
    for (const auto& item : v) out.push_back(to_json(item));
    return out;
}
json::Value to_json(const QuickActionLists& v) {
    json::Value out = json::Value::object();
    for (const auto& [key, list] : v) out[key] = to_json(list);  // std::map: ascending byte order
    return out;
}
// The callback takes each member as const auto&, so nothing can be changed through the const_cast.
// The overload of to_json is picked by the member's type; a nested record comes back to this
// function, which builds the tree of objects from the root down.
template <Record R>
json::Value to_json(const R& record) {
    json::Value out = json::Value::object();
    // The field list takes a mutable record; writing only reads it.
    fields(const_cast<R&>(record), [&](std::string_view key, const auto& value) { out[std::string(key)] = to_json(value); });
    return out;
}

// ---------------------------------------------------------------- the two value trees

enum class Kind { Null, Boolean, Integer, Float, String, Array, Object };

// The load path's tree: offsets of every value, keys in file order with repeats.
struct TreeAccess {
    using V = text::Node;
    // The tree separates signed from unsigned integers; the decoder sees one Integer kind and asks
    // negative() for the sign.
    static Kind kind(const V& v) {
        switch (v.type) {
            case V::Type::Null: return Kind::Null;
            case V::Type::Boolean: return Kind::Boolean;
            case V::Type::Integer:
            case V::Type::Unsigned: return Kind::Integer;
            case V::Type::Float: return Kind::Float;
            case V::Type::String: return Kind::String;
            case V::Type::Array: return Kind::Array;
            case V::Type::Object: return Kind::Object;
        }
        return Kind::Null;
    }
    static bool boolean(const V& v) { return v.boolean; }
    static bool negative(const V& v) { return v.type == V::Type::Integer && v.integer < 0; }
    static std::int64_t signed_value(const V& v) { return v.integer; }
    // Only meaningful once negative() has said no: a stored -1 would wrap to 18446744073709551615.
    // Each caller tests the sign first.
    static std::uint64_t unsigned_value(const V& v) {
        return v.type == V::Type::Unsigned ? v.unsigned_integer : static_cast<std::uint64_t>(v.integer);
    }
    // Integers are accepted where a double is wanted, converted by way of their sign so that large
    // unsigned ones keep their value. Beyond 2^53 the conversion rounds to the nearest double.
    static double number(const V& v) {
        if (v.type == V::Type::Float) return v.number;
        return negative(v) ? static_cast<double>(v.integer) : static_cast<double>(unsigned_value(v));
    }
    static const std::string& string(const V& v) { return v.string; }
    // For arrays and objects only. Repeated keys count separately here: {"dark": null, "dark":
    // null} has size 2, while the same text as a JSON value would hold one member.
    static std::size_t size(const V& v) { return v.type == V::Type::Array ? v.items.size() : v.members.size(); }
    static const V& item(const V& v, std::size_t i) { return v.items[i]; }
    template <class F>
    static void each_member(const V& v, F&& f) {
        for (const auto& m : v.members) f(std::string_view(m.key), m.key_offset, m.value);
    }
    // Needs at least one member; the enumeration reader checks for an empty object before calling.
    // The key view points into the node.
    static const V& first_member(const V& v, std::string_view& key) {
        key = v.members.front().key;
        return v.members.front().value;
    }
    static std::size_t offset(const V& v) { return v.offset; }
    // Used for complaints about something that is absent, such as a missing field or a short
    // array, where no value exists to point at.
    static std::size_t end_offset(const V& v) { return v.end_offset; }
};

// The patch path's JSON value: no positions, no repeated keys.
struct ValueAccess {
    using V = json::Value;
    using T = nlohmann::detail::value_t;
    // The default branch takes the remaining nlohmann types, binary and discarded, which have no
    // counterpart in JSON text and count as null.
    static Kind kind(const V& v) {
        switch (v.type()) {
            case T::null: return Kind::Null;
            case T::boolean: return Kind::Boolean;
            case T::number_integer:
            case T::number_unsigned: return Kind::Integer;
            // A JSON value cannot hold a number that is not finite; one built in code counts as null.
            case T::number_float: return std::isfinite(v.get<double>()) ? Kind::Float : Kind::Null;
            case T::string: return Kind::String;
            case T::array: return Kind::Array;
            case T::object: return Kind::Object;
            default: return Kind::Null;
        }
    }
    static bool boolean(const V& v) { return v.get<bool>(); }
    // The type alone does not tell the sign: nlohmann parses 5 as unsigned, but a value built in
    // code from a signed int 5 is number_integer too.
    static bool negative(const V& v) { return v.type() == T::number_integer && v.get<std::int64_t>() < 0; }
    static std::int64_t signed_value(const V& v) { return v.get<std::int64_t>(); }
    static std::uint64_t unsigned_value(const V& v) {
        return v.type() == T::number_unsigned ? v.get<std::uint64_t>()
                                              : static_cast<std::uint64_t>(v.get<std::int64_t>());
    }
    static double number(const V& v) {
        if (v.type() == T::number_float) return v.get<double>();
        return negative(v) ? static_cast<double>(v.get<std::int64_t>()) : static_cast<double>(unsigned_value(v));
    }
    // get_ref throws nlohmann's own exception on a value that is not a string, and from_value does
    // not catch that type. The kind must be checked first, as the readers do.
    static const std::string& string(const V& v) { return v.get_ref<const std::string&>(); }
    static std::size_t size(const V& v) { return v.size(); }
    static const V& item(const V& v, std::size_t i) { return v[i]; }
    template <class F>
    static void each_member(const V& v, F&& f) {
        // The zero fills the place of the key offset, so that the decoder can use one callback
        // signature for both trees.
        for (auto it = v.begin(); it != v.end(); ++it) f(std::string_view(it.key()), std::size_t{0}, it.value());
    }
    static const V& first_member(const V& v, std::string_view& key) {
        auto it = v.begin();
        key = it.key();
        return it.value();
    }
    static std::size_t offset(const V&) { return 0; }
    static std::size_t end_offset(const V&) { return 0; }
};

// ---------------------------------------------------------------- decoder

enum class Mode { Text, Value };

// The first refused value ends the reading; it unwinds to the entry point and no further.
struct Refusal {
    // Complete text for the user, without the position; from_text adds line and column.
    std::string message;
    // Byte offset into the text given to from_text. On the patch path it is 0 and is not used.
    std::size_t offset;
};

// Texts quoted back in messages are cut, so that a huge value cannot make a huge message.
constexpr std::size_t kMaxQuotedBytes = 256;

// A cut that would land inside a UTF-8 character moves back to its first byte. With 300 bytes and
// a two-byte character at 255 and 256, s[256] is a continuation byte, so cut becomes 255 and the
// character is dropped whole. The ellipsis comes on top of the limit.
std::string clip(std::string_view s) {
    if (s.size() <= kMaxQuotedBytes) return std::string(s);
    std::size_t cut = kMaxQuotedBytes;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    return std::string(s.substr(0, cut)) + "…";
}

// A text in double quotes with backslash escapes, as it appears in "invalid type: string …".
std::string debug_quoted(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    // Clipped before escaping, so the limit applies to the source text and the result can be
    // longer. Bytes from 0x80 up are copied unchanged, which keeps multi-byte characters intact.
    for (char ch : clip(s)) {
        // char may be signed; without the cast those bytes would be negative and pass the test for
        // control characters below.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >> 4) out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                    out += "}";
                } else {
                    out.push_back(ch);
                }
        }
    }
    return out + "\"";
}

// One read overload per target type; the type of out picks it, and containers and records call
// read again for their parts. A value that does not fit throws Refusal from any depth, so no
// overload returns a status. The access class A hides which tree is walked.
template <class A>
class Decoder {
public:
    using V = typename A::V;

    explicit Decoder(Mode mode) : mode_(mode) {}

    // Nothing is coerced: 0, 1 and "true" are refused.
    void read(const V& v, bool& out) {
        if (A::kind(v) != Kind::Boolean) invalid_type(v, "a boolean");
        out = A::boolean(v);
    }

    void read(const V& v, double& out) {
        const Kind k = A::kind(v);
        if (k != Kind::Integer && k != Kind::Float) invalid_type(v, "f64");
        out = A::number(v);
    }

    // 5.0 is a Float and fails as a wrong type, even though it is whole. -1 and 4294967296 have
    // the right type but not the range, and give "invalid value: integer `-1`, expected u32".
    // 4294967295 is the largest accepted.
    void read(const V& v, std::uint32_t& out) {
        if (A::kind(v) != Kind::Integer) invalid_type(v, "u32");
        if (A::negative(v) || A::unsigned_value(v) > std::numeric_limits<std::uint32_t>::max()) {
            refuse("invalid value: " + unexpected(v) + ", expected u32", A::offset(v));
        }
        out = static_cast<std::uint32_t>(A::unsigned_value(v));
    }

    void read(const V& v, std::string& out) {
        if (A::kind(v) != Kind::String) invalid_type(v, "a string");
        out = A::string(v);
    }

    template <class T>
    void read(const V& v, std::optional<T>& out) {
        // Null sets none even where the default holds a value. A missing key never reaches this
        // overload, so there the default stays.
        if (A::kind(v) == Kind::Null) {
            out.reset();
            return;
        }
        T value{};
        read(v, value);
        out = std::move(value);
    }

    template <class T>
    void read(const V& v, std::vector<T>& out) {
        // The array replaces the whole list; nothing is merged with earlier contents or matched by
        // id.
        if (A::kind(v) != Kind::Array) invalid_type(v, "a sequence");
        std::vector<T> items;
        const std::size_t n = A::size(v);
        items.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            if constexpr (Record<T>) {
                items.push_back(RecordInfo<T>::base());
            } else {
                items.emplace_back();
            }
            read(A::item(v, i), items.back());
        }
        // Assigned only after the last element was read, so a refusal on the way leaves out as it
        // was.
        out = std::move(items);
    }

    // A string that is one of the names, or an object whose one key is a name and whose value is null.
    template <class E>
        requires std::is_enum_v<E>
    void read(const V& v, E& out) {
        // For Theme, both "dark" and {"dark": null} give the value at index 2.
        const Kind k = A::kind(v);
        std::string_view name;
        if (k == Kind::String) {
            name = A::string(v);
            out = variant_named<E>(name, A::offset(v));
            return;
        }
        if (k != Kind::Object) {
            if (mode_ == Mode::Text) refuse("expected value", A::offset(v));
            invalid_type(v, "string or map");
        }
        // On the patch path the size is settled before the name is looked at, and this covers the
        // empty object too. The two size checks further down therefore take effect only in Text
        // mode.
        if (mode_ == Mode::Value && A::size(v) != 1) {
            refuse("invalid value: map, expected map with a single key", 0);
        }
        if (A::size(v) == 0) refuse("expected value", A::end_offset(v));
        const V& unit = A::first_member(v, name);
        out = variant_named<E>(name, A::offset(v));
        if (A::kind(unit) != Kind::Null) invalid_type(unit, "unit");
        // Checked last on the load path, so an unknown name or a non-null value in the first
        // member is reported before surplus members are.
        if (A::size(v) > 1) refuse("expected value", A::offset(v));
    }

    void read(const V& v, std::pair<std::string, std::string>& out) { read_pair(v, out.first, out.second); }
    void read(const V& v, OverlayPosition& out) { read_pair(v, out.x, out.y); }

    // Any key is accepted, since prompt ids are not a fixed set. An earlier list under a repeated
    // key is still decoded in full, so an error in it refuses the document even though the list
    // would be replaced.
    void read(const V& v, QuickActionLists& out) {
        if (A::kind(v) != Kind::Object) invalid_type(v, "a map");
        QuickActionLists lists;
        A::each_member(v, [&](std::string_view key, std::size_t, const V& value) {
            std::vector<QuickActionConfig> list;
            read(value, list);
            lists[std::string(key)] = std::move(list);  // a repeated key: the later list wins
        });
        out = std::move(lists);
    }

    template <Record R>
    void read(const V& v, R& out) {
        // Starts from the base and not from what out holds: a partial object resets the absent
        // fields to their defaults. A caller that wants to change a few fields must merge them
        // into the complete document before reading it.
        R record = RecordInfo<R>::base();
        const std::size_t count = field_count<R>();
        const std::size_t required = RecordInfo<R>::required;
        switch (A::kind(v)) {
            case Kind::Object: {
                std::vector<bool> seen(count, false);
                // Each member is compared with the whole field list. A key that matches no field
                // is skipped and its value is not decoded, so unknown keys never cause a refusal.
                A::each_member(v, [&](std::string_view key, std::size_t key_offset, const V& value) {
                    std::size_t index = 0;
                    fields(record, [&](std::string_view field, auto& member) {
                        if (field == key) {
                            // Refused before the second value is read. Only the text tree can get
                            // here, as a JSON value has already lost its repeats.
                            if (seen[index]) refuse("duplicate field `" + std::string(field) + "`", key_offset);
                            seen[index] = true;
                            read(value, member);
                        }
                        // Counted for every field, matching or not, so that index stays in step
                        // with the list and with seen: for "opacity" in AppearanceSettings it is
                        // 1.
                        ++index;
                    });
                });
                // Reports the first gap in list order: a provider with only an id is told "missing
                // field `name`", not kind. This runs after the members, so a bad value that is
                // present is reported first.
                for (std::size_t i = 0; i < required; ++i) {
                    if (!seen[i]) refuse("missing field `" + std::string(field_name<R>(i)) + "`", A::end_offset(v));
                }
                break;
            }
            case Kind::Array: {
                const std::size_t n = A::size(v);
                std::size_t index = 0;
                // Elements fill fields by position and the rest keep their base values: ["dark",
                // 0.8] as appearance sets theme and opacity only. A null element is read like any
                // other value; it does not skip a field.
                fields(record, [&](std::string_view, auto& member) {
                    if (index < n) read(A::item(v, index), member);
                    ++index;
                });
                // Between required and count any length will do. A provider given as two valid
                // strings fails with "invalid length 2, expected struct ProviderConfig with 11
                // elements"; a wrong type inside them would have been reported first.
                if (n < required) {
                    refuse("invalid length " + std::to_string(n) + ", expected struct " +
                               std::string(RecordName<R>::value) + " with " + std::to_string(count) + " elements",
                           A::end_offset(v));
                }
                if (n > count) too_many(v, count);
                break;
            }
            default: invalid_type(v, "struct " + std::string(RecordName<R>::value));
        }
        // Reached only when the whole record was read, so out never holds a half-read one.
        out = std::move(record);
    }

private:
    // Unlike a record, a pair needs both elements. [1] for a position reads x, then fails with
    // "invalid length 1, expected a tuple of size 2". The targets are written directly, so first
    // may already have changed at that point; the entry points discard the whole result on a
    // refusal.
    template <class First, class Second>
    void read_pair(const V& v, First& first, Second& second) {
        if (A::kind(v) != Kind::Array) invalid_type(v, "a tuple of size 2");
        const std::size_t n = A::size(v);
        if (n > 0) read(A::item(v, 0), first);
        if (n > 1) read(A::item(v, 1), second);
        if (n < 2) refuse("invalid length " + std::to_string(n) + ", expected a tuple of size 2", A::end_offset(v));
        if (n > 2) too_many(v, 2);
    }

    // An array with more elements than its record or pair takes.
    void too_many(const V& v, std::size_t taken) {
        // taken is also the index of the first surplus element, and the callers have checked that
        // it exists. The position reported is that element's.
        if (mode_ == Mode::Text) refuse("trailing characters", A::offset(A::item(v, taken)));
        refuse("invalid length " + std::to_string(A::size(v)) + ", expected fewer elements in array", 0);
    }

    template <class E>
    E variant_named(std::string_view name, std::size_t offset) {
        // The match is exact, including case: "Dark" gives "unknown variant `Dark`, expected one
        // of `system`, `light`, `dark`". The name is clipped in the message, since it comes from
        // the input.
        const auto& names = EnumNames<E>::names;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) return static_cast<E>(i);
        }
        refuse("unknown variant `" + clip(name) + "`, expected " + expected_variants<E>(), offset);
    }

    // Describes the value that was found, for the first half of a message. Scalars are quoted with
    // their content, strings clipped and escaped; arrays and objects are only named, which keeps
    // the message short however large they are.
    std::string unexpected(const V& v) {
        switch (A::kind(v)) {
            case Kind::Null: return "null";
            case Kind::Boolean: return A::boolean(v) ? "boolean `true`" : "boolean `false`";
            case Kind::Integer:
                // The sign decides which accessor is used, so that neither a negative number nor
                // one above the signed 64-bit range is printed wrapped.
                return "integer `" +
                       (A::negative(v) ? std::to_string(A::signed_value(v)) : std::to_string(A::unsigned_value(v))) +
                       "`";
            case Kind::Float: return "floating point `" + text::format_float(A::number(v)) + "`";
            case Kind::String: return "string " + debug_quoted(A::string(v));
            case Kind::Array: return "sequence";
            case Kind::Object: return "map";
        }
        return "null";
    }

    // The offset is that of the offending value itself. The result reads like "invalid type:
    // integer `3`, expected a boolean".
    [[noreturn]] void invalid_type(const V& v, const std::string& expected) {
        refuse("invalid type: " + unexpected(v) + ", expected " + expected, A::offset(v));
    }

    // The single place that throws. As it never returns, the readers can go on after a check as if
    // it had passed, and variant_named needs no return after its loop.
    [[noreturn]] void refuse(std::string message, std::size_t offset) { throw Refusal{std::move(message), offset}; }

    // Selects wording and positions only. What is accepted does not depend on it; the two paths
    // differ there only in repeated keys, which is a matter of the tree.
    Mode mode_;
};

}  // namespace

// ---------------------------------------------------------------- public surface

std::string_view to_string(Theme value) { return enum_text(value); }
std::string_view to_string(OverlaySize value) { return enum_text(value); }
std::string_view to_string(MinimalText value) { return enum_text(value); }
std::string_view to_string(ResponseLength value) { return enum_text(value); }
std::string_view to_string(ProviderKind value) { return enum_text(value); }
std::string_view to_string(AutoResponses value) { return enum_text(value); }
std::string_view to_string(DictationTrigger value) { return enum_text(value); }
std::string_view to_string(DictationStyle value) { return enum_text(value); }
std::string_view to_string(DictationOutput value) { return enum_text(value); }

// Two stages: the text must parse as a whole before any field is looked at, so a syntax error near
// the end is reported ahead of a wrong type at the start. Both kinds of error carry a byte offset,
// turned into line and column from the same text.
Result<Settings> Settings::from_text(std::string_view text) {
    auto tree = text::parse_tree(text);
    if (auto* error = std::get_if<text::SyntaxError>(&tree)) {
        auto [line, column] = text::line_column(text, error->offset);
        return AppError::json(error->message, line, column);
    }
    try {
        Settings settings;
        // The readers copy strings out of the tree, so the settings do not depend on it once this
        // returns.
        Decoder<TreeAccess>(Mode::Text).read(std::get<text::Node>(tree), settings);
        return settings;
    } catch (const Refusal& refusal) {
        // Only Refusal is caught. Other exceptions, such as a failed allocation, pass through to
        // the caller.
        auto [line, column] = text::line_column(text, refusal.offset);
        return AppError::json(refusal.message, line, column);
    }
}

// Absent keys take their defaults here as well, so the value should be a full document with the
// changes already merged in. Errors have no line or column, since there is no text to point into.
Result<Settings> Settings::from_value(const json::Value& value) {
    try {
        Settings settings;
        Decoder<ValueAccess>(Mode::Value).read(value, settings);
        return settings;
    } catch (const Refusal& refusal) {
        return AppError::json(refusal.message);
    }
}

// Writes every listed field, including those equal to their defaults, so the output does not shift
// when a default changes later.
json::Value Settings::to_value() const { return to_json(*this); }

Result<std::string> Settings::to_pretty_text() const {
    auto text = text::write(to_value(), /*pretty=*/true);
    // JSON text must be valid UTF-8. A string that is not makes the whole write fail, so no
    // partial text is returned.
    if (!text) return AppError::json("settings hold a string that is not valid UTF-8");
    return std::move(*text);
}

Result<std::string> Settings::to_compact_text() const {
    auto text = text::write(to_value(), /*pretty=*/false);
    if (!text) return AppError::json("settings hold a string that is not valid UTF-8");
    return std::move(*text);
}

// Gives the same object as the "shortcuts" member of the full document, as both come from one
// field list; likewise for dictation below.
json::Value ShortcutSettings::to_value() const { return to_json(*this); }
json::Value DictationSettings::to_value() const { return to_json(*this); }

}  // namespace tolvarin::settings
