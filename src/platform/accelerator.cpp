// The accelerator parser: "Modifier+Modifier+Key" texts to X11 modifier masks and a keysym.

#include "platform/global_shortcuts.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace tolvarin::platform {
namespace {

// Turns hotkey text into a modifier mask and a keysym, and turns such a pair back into text for
// display. The parser cuts the text at each plus sign, trims and upper-cases the piece, then tries
// it as a modifier and, failing that, as a main key. Both lookups compare against upper-case
// names, so they depend on that step having run first. The first bad piece ends the parse with an
// error, and nothing is shared between calls.
std::string upper(std::string_view text) {
    std::string out(text);
    // The cast matters: toupper is undefined for negative values, which a plain char holds for
    // non-ASCII bytes where char is signed.
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Returns a view into the caller's text, not a copy, so it lives only as long as that text.
// All-blank input gives an empty view, which the parser rejects.
std::string_view trim(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Aliases share a mask, but CMD means Super while CMDORCTRL means Control.
std::optional<unsigned> modifier_of(const std::string& token) {
    struct Name {
        const char* name;
        unsigned mask;
    };
    // Keep the array size equal to the number of rows: a larger size leaves entries with a null
    // name, which the comparison below must not meet.
    static constexpr std::array<Name, 11> kNames = {{
        {"CMDORCTRL", kModControl},
        {"COMMANDORCONTROL", kModControl},
        {"CTRL", kModControl},
        {"CONTROL", kModControl},
        {"ALT", kModAlt},
        {"OPTION", kModAlt},
        {"SHIFT", kModShift},
        {"SUPER", kModSuper},
        {"META", kModSuper},
        {"CMD", kModSuper},
        {"COMMAND", kModSuper},
    }};
    for (const auto& n : kNames) {
        if (token == n.name) return n.mask;
    }
    return std::nullopt;
}

// The keysym of a main key name (already upper-cased): letters, digits, F1 to F35, the punctuation
// keys by character or by their key-code name, and the named keys.
std::optional<std::uint32_t> keysym_of(const std::string& token) {
    if (token.size() == 1) {
        char c = token[0];
        // Letters map to the lower-case keysyms, the range describe() turns back into capitals:
        // "K" gives XK_a + 10.
        if (c >= 'A' && c <= 'Z') return XK_a + (c - 'A');
        if (c >= '0' && c <= '9') return XK_0 + (c - '0');
    }
    if (token.size() == 4 && token.starts_with("KEY") && token[3] >= 'A' && token[3] <= 'Z') return XK_a + (token[3] - 'A');
    if (token.size() == 6 && token.starts_with("DIGIT") && token[5] >= '0' && token[5] <= '9') return XK_0 + (token[5] - '0');
    // A lone "F" was already taken as a letter above. At most two digits reach stoi, so it cannot
    // overflow; "F12" gives XK_F1 + 11, while "F0" and "F05" fail here and match nothing below.
    if (token.size() >= 2 && token.size() <= 3 && token[0] == 'F' &&
        std::all_of(token.begin() + 1, token.end(), [](char c) { return c >= '0' && c <= '9'; }) && token[1] != '0') {
        int n = std::stoi(token.substr(1));
        if (n >= 1 && n <= 35) return XK_F1 + (n - 1);
        return std::nullopt;
    }
    struct Name {
        const char* name;
        std::uint32_t keysym;
    };
    static constexpr std::array<Name, 49> kNames = {{
        {"\\", XK_backslash},      {"BACKSLASH", XK_backslash},
        {"/", XK_slash},           {"SLASH", XK_slash},
        {".", XK_period},          {"PERIOD", XK_period},
        {",", XK_comma},           {"COMMA", XK_comma},
        {";", XK_semicolon},       {"SEMICOLON", XK_semicolon},
        {"'", XK_apostrophe},      {"QUOTE", XK_apostrophe},
        {"[", XK_bracketleft},     {"BRACKETLEFT", XK_bracketleft},
        {"]", XK_bracketright},    {"BRACKETRIGHT", XK_bracketright},
        {"-", XK_minus},           {"MINUS", XK_minus},
        {"=", XK_equal},           {"EQUAL", XK_equal},
        {"`", XK_grave},           {"BACKQUOTE", XK_grave},
        {"SPACE", XK_space},       {"ENTER", XK_Return},
        {"RETURN", XK_Return},     {"TAB", XK_Tab},
        {"UP", XK_Up},             {"ARROWUP", XK_Up},
        {"DOWN", XK_Down},         {"ARROWDOWN", XK_Down},
        {"LEFT", XK_Left},         {"ARROWLEFT", XK_Left},
        {"RIGHT", XK_Right},       {"ARROWRIGHT", XK_Right},
        {"BACKSPACE", XK_BackSpace}, {"DELETE", XK_Delete},
        {"DEL", XK_Delete},        {"HOME", XK_Home},
        {"END", XK_End},           {"PAGEUP", XK_Page_Up},
        {"PAGEDOWN", XK_Page_Down}, {"ESCAPE", XK_Escape},
        {"ESC", XK_Escape},        {"INSERT", XK_Insert},
        {"PRINTSCREEN", XK_Print}, {"NUMPADENTER", XK_KP_Enter},
        {"CAPSLOCK", XK_Caps_Lock}, {"PAUSE", XK_Pause},
        {"SCROLLLOCK", XK_Scroll_Lock},
    }};
    for (const auto& n : kNames) {
        if (token == n.name) return n.keysym;
    }
    return std::nullopt;
}

std::string invalid_format(std::string_view text) {
    return "Invalid hotkey format: \"" + std::string(text) +
           "\", an hotkey should have the modifiers first and only one main key, for example: \"Shift + Alt + K\"";
}

}  // namespace

// For "Shift + Alt + K" the first two pieces set mask bits and the last sets the keysym. Repeated
// modifiers are harmless, since the bits are only or-ed in.
Result<Accelerator> parse_accelerator(std::string_view text) {
    Accelerator out;
    bool have_key = false;
    std::size_t start = 0;
    for (;;) {
        auto end = text.find('+', start);
        auto raw = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        auto token = trim(raw);
        // Catches empty text, a doubled plus and a trailing one, so the plus key itself can't be
        // written as a character.
        if (token.empty()) return AppError::message("Found empty token while parsing hotkey: " + std::string(text));
        auto name = upper(token);
        const bool last = end == std::string_view::npos;
        // A modifier counts only when another piece follows, so a parse that succeeds has always
        // set a main key.
        if (auto mask = modifier_of(name); mask && !last) {
            // A modifier after the main key: the order is wrong.
            if (have_key) return AppError::message(invalid_format(text));
            out.modifiers |= *mask;
        } else if (mask) {
            // A binding made of modifiers only has no main key.
            return AppError::message(invalid_format(text));
        } else {
            // A second main key, as in "A+B", is refused.
            if (have_key) return AppError::message(invalid_format(text));
            auto keysym = keysym_of(name);
            if (!keysym) {
                return AppError::message("Couldn't recognize \"" + std::string(token) + "\" as a valid key for hotkey");
            }
            out.keysym = *keysym;
            have_key = true;
        }
        if (last) break;
        // After a trailing plus this equals the text's length, which substr accepts, yielding an
        // empty piece.
        start = end + 1;
    }
    return out;
}

// Modifiers come out in a fixed order whatever the input order: "shift+ctrl+k" becomes
// "Ctrl+Shift+K". Other keys use Xlib's names, which the parser need not accept, so treat the
// result as display text.
std::string describe(const Accelerator& accelerator) {
    std::string out;
    auto add = [&out](const char* part) {
        if (!out.empty()) out += '+';
        out += part;
    };
    if (accelerator.modifiers & kModControl) add("Ctrl");
    if (accelerator.modifiers & kModSuper) add("Super");
    if (accelerator.modifiers & kModAlt) add("Alt");
    if (accelerator.modifiers & kModShift) add("Shift");
    const auto k = accelerator.keysym;
    std::string key;
    // XKeysymToString returns null for a keysym it doesn't know, hence the numeric fallback; its
    // string belongs to Xlib and must not be freed.
    if (k >= XK_a && k <= XK_z) key = std::string(1, static_cast<char>('A' + (k - XK_a)));
    else if (const char* name = XKeysymToString(k)) key = name;
    else key = "keysym " + std::to_string(k);
    add(key.c_str());
    return out;
}

}  // namespace tolvarin::platform
