// The default quick actions and the former default instructions
// that the load upgrades replace.

#include "settings/defaults.hpp"

namespace tolvarin::settings {

// Each row gives id, label, instruction and the label-from-remark flag, in that order. {remark} is
// plain text at this point: nothing here fills it in. The raw strings use ~ as delimiter, so an
// instruction may hold quotes and parentheses freely but not the sequence that closes it.
std::vector<QuickActionConfig> default_quick_actions() {
    return {
        {"say", "What should I say?",
         R"~(Write what I should say next, in first person, ready to be spoken aloud. Reply to the latest thing the other side said: "{remark}". Keep it short and natural; no preamble.)~",
         true},
        {"questions", "Follow-up questions",
         R"~(Suggest three short, specific questions I could ask next, based on the conversation so far. One line each.)~",
         false},
        {"factcheck", "Fact-check",
         R"~(Fact-check the most recent claims made by the other side. List anything inaccurate, doubtful, or contradicting what was said earlier or in my files, each with a one-line correction. If everything checks out, say so in one sentence.)~",
         false},
        {"recap", "Recap",
         R"~(Recap the conversation so far in a few bullet points: what was discussed, what was decided, what is still open.)~",
         false},
    };
}

// Lists keyed by prompt id. The map sorts its keys, so the order of the three assignments has no
// effect, whereas the order of the actions inside a list is kept. Each list is complete in itself:
// nothing from default_quick_actions is merged in here.
QuickActionLists default_actions_by_prompt() {
    QuickActionLists lists;
    lists["builtin-coding"] = {
        {"say", "How to solve it?",
         R"~(Explain how to solve the current problem: "{remark}". Start with the approach in two or three sentences, then give minimal correct code, then the time and space complexity.)~",
         true},
        {"code", "Write the code",
         R"~(Write clean, correct code for the current problem in the language used in the conversation. Code only, with brief comments where the logic is not obvious.)~",
         false},
        {"complexity", "Complexity",
         R"~(State the time and space complexity of the current solution and explain why in one or two sentences. Mention a faster approach if one exists.)~",
         false},
        {"edge", "Edge cases",
         R"~(List the edge cases and test inputs I should mention for the current problem, with the expected result for each.)~",
         false},
    };
    // The say instruction of this list has two predecessors in superseded_instructions. When its
    // wording changes again, the outgoing text belongs in that table, or documents still holding
    // it cannot be told apart from ones the user edited.
    lists["builtin-interview"] = {
        {"say", "How should I answer?",
         R"~(Give the key points for answering the interviewer's latest question as me: "{remark}". 3 to 5 bullets, each a bold keyword, a colon and 24 to 40 words explaining what it means and how it applies here. No answer text to read out. Use my background from attached files when present.)~",
         true},
        {"detail", "In detail",
         R"~(Now answer the interviewer's latest question in detail, as me: "{remark}". This time not key points but the full answer in first person, as I would explain it: the approach step by step, concrete tools, numbers and trade-offs, and an example from my background in attached files when there is one.)~",
         false},
        {"example", "Example from experience",
         R"~(Give one concrete example from my experience for the current question in the STAR format (situation, task, action, result), short enough to tell in a minute. Use my background from attached files; if there is none, give a realistic template I can adapt.)~",
         false},
        {"points", "Key points",
         R"~(List the three or four key points I should hit when answering the current question, as short bullets I can glance at.)~",
         false},
        {"ask", "Questions for them",
         R"~(Suggest three thoughtful questions I could ask the interviewer at this point, based on the conversation. One line each.)~",
         false},
    };
    // {target} stands beside {remark} in these instructions as a second placeholder, and it too is
    // left as written.
    lists["builtin-translate"] = {
        {"say", "Translate",
         R"~(Translate what the other side just said into {target}: "{remark}". Keep the tone and meaning. Output only the translation.)~",
         true},
        {"reply", "Reply in their language",
         R"~(Suggest a short reply to the latest remark in the language the other side speaks, ready to say aloud. Under it, give its translation into {target}.)~",
         false},
        {"recent", "Translate the last minute",
         R"~(Translate everything the other side said in the last minute into {target} as one readable paragraph. Output only the translation.)~",
         false},
        {"idioms", "Explain idioms",
         R"~(Explain any idioms, slang or cultural references in the latest remarks, in {target}. If there are none, say so in one sentence.)~",
         false},
    };
    return lists;
}

// Both rows name the same prompt and action, so the id pair alone does not identify a row; the
// instruction text has to be compared as well. The texts must stay byte for byte as they once
// were, including punctuation, because a corrected typo would stop a stored copy from matching.
const std::array<SupersededInstruction, 2>& superseded_instructions() {
    // Built once, on the first call. The views point at string literals, which live as long as the
    // program, so the returned reference and its views stay valid. The size 2 is part of the
    // declared return type: a further row means changing it in the header and here, and a size
    // larger than the rows given would leave entries with empty views.
    static const std::array<SupersededInstruction, 2> table{{
        {"builtin-interview", "say",
         R"~(Answer the interviewer's latest question as me, in first person, ready to say out loud: 20 to 60 seconds of natural speech. The question: "{remark}". Use my background from attached files when present.)~"},
        {"builtin-interview", "say",
         R"~(Give the key points for answering the interviewer's latest question as me: "{remark}". 3 to 5 bullets, each a bold keyword, a colon and 12 to 20 words explaining it. No answer text to read out. Use my background from attached files when present.)~"},
    }};
    return table;
}

}  // namespace tolvarin::settings
