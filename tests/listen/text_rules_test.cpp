// The pure rules of the live transcript: cleaning, words, the echo test, merged attribution.
#include "listen/transcript.hpp"

#include <gtest/gtest.h>

namespace tolvarin::listen {
namespace {

// Bracketed text is cut whatever the kind of bracket, and the white space left over is folded and
// trimmed. In "a ([crossed) b] c" the depth goes 1, 2, 1, 0, so the text resumes only after the
// last closer.
TEST(CleanRecognisedText, RemovesTagsAndFoldsSpaces) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"[laughs] okay (music) so", "okay so"},
        {"  hello \t  world\n", "hello world"},
        {"[applause]", ""},
        {"keep ] this ) too", "keep ] this ) too"},             // closers without an opener stay
        {"a ([crossed) b] c", "a c"},                            // one depth for both kinds
        {"([x)] gone", "gone"},
        {"nested [a [b] c] end", "nested end"},
        {"unclosed (rest is dropped", "unclosed"},
        {"non\u00a0breaking", "non breaking"},                   // Unicode white space splits
        {"Привет [шум] мир", "Привет мир"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_recognised_text(c.in), c.out) << c.in;
}

TEST(NormalisedWords, LettersDigitsApostrophes) {
    struct Case {
        const char* in;
        std::vector<std::string> out;
    };
    // Punctuation and the dash in "42b—ok" separate words, while an apostrophe inside a word stays
    // part of it. A text of punctuation alone gives an empty list, which the echo test has to
    // accept.
    const Case cases[] = {
        {"Stop, STOP and stop!", {"stop", "stop", "and", "stop"}},
        {"Don't you're O'Neil", {"don't", "you're", "o'neil"}},
        {"ПРИВЕТ, Мир", {"привет", "мир"}},
        {"\u0130stanbul", {"i\u0307stanbul"}},                               // full lower-casing keeps the dot
        {"room 42b—ok", {"room", "42b", "ok"}},
        {"...", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(normalised_words(c.in), c.out) << c.in;
}

TEST(EchoTest, CountsMatchedMicrophoneWords) {
    using W = std::vector<std::string>;
    struct Case {
        W mic;
        W system;
        bool echo;
    };
    // The microphone's words are the ones counted, so a single system "yes" covers both of "yes
    // yes". Either side being empty gives no echo, so there is no 0 of 0 match.
    const Case cases[] = {
        {{"yes"}, {"yes", "we", "can"}, true},
        {{"yes", "sure"}, {"yes"}, false},                            // 1 of 2: not all
        {{"yes", "yes"}, {"yes"}, true},
        {{"a", "b", "c", "d", "e"}, {"a", "b", "c"}, true},           // 3/5 = 0.6
        {{"a", "b", "c", "d", "e"}, {"a", "b"}, false},               // 2/5
        {{"a", "a", "x"}, {"a"}, true},                               // repeats count: 2/3
        {{}, {"a"}, false},
        {{"a"}, {}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_echo(c.mic, c.system), c.echo);
}

TEST(DominantSource, LouderSideInTheWindowElseSystem) {
    // Each entry is a time in ms, the microphone's level, then the system's. Both ends of the
    // window belong to it: the first query needs the entry at 1000 to give Mic, the third needs
    // the one at 3000 to give System.
    LevelHistory history;
    history.append(1000, 5, 1);
    history.append(2000, 1, 1);
    history.append(3000, 0, 9);
    EXPECT_EQ(history.dominant(1000, 2000), AudioSource::Mic);
    EXPECT_EQ(history.dominant(2000, 2000), AudioSource::System);  // a tie
    EXPECT_EQ(history.dominant(1000, 3000), AudioSource::System);
    EXPECT_EQ(history.dominant(4000, 5000), AudioSource::System);  // nothing in the window
    EXPECT_EQ(dominant_source(nullptr, 0, 5000), AudioSource::System);

    // The new entry is one millisecond more than the limit after the newest old one, so all three
    // earlier entries go at once.
    history.append(3000 + kLevelHistoryMs + 1, 1, 0);  // the oldest fall out past two minutes
    EXPECT_EQ(history.size(), 1u);
}

}  // namespace
}  // namespace tolvarin::listen
