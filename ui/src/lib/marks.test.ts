import { describe, expect, it } from "vitest";
import { markSegments } from "./marks";

const show = (text: string, fixes: { from: string; to: string }[] = [], words: string[] = []) =>
  markSegments(text, fixes, words).map((s) => (s.kind === "plain" ? s.text : s.kind === "fix" ? `[${s.text}<${s.fix.from}]` : `{${s.text}}`));

describe("markSegments", () => {
  it.each([
    ["plain text", "we use Grafana", [], [], ["we use Grafana"]],
    ["empty text", "", [], ["x"], []],
    ["first occurrence only", "Argo and Argo", [{ from: "Algo", to: "Argo" }], [], ["[Argo<Algo]", " and Argo"]],
    ["second fix takes the next occurrence", "Argo and Argo",
      [{ from: "Algo", to: "Argo" }, { from: "Ago", to: "Argo" }], [], ["[Argo<Algo]", " and ", "[Argo<Ago]"]],
    ["a fix not in the text marks nothing", "ship it now",
      [{ from: "x", to: "missing" }, { from: "show", to: "ship" }], [], ["[ship<show]", " it now"]],
    ["empty corrected words are skipped", "abc", [{ from: "x", to: "" }], [], ["abc"]],
    ["overlapping occurrence searched past", "aaaa", [{ from: "1", to: "aaa" }, { from: "2", to: "aa" }], [],
      ["[aaa<1]", "a"]],
    ["spans come out in text order", "one two", [{ from: "2", to: "two" }, { from: "1", to: "one" }], [],
      ["[one<1]", " ", "[two<2]"]],
    ["doubtful regardless of case", "We use Grafana, grafana!", [], ["grafana"],
      ["We use ", "{Grafana}", ", ", "{grafana}", "!"]],
    ["only whole runs are doubtful", "Grafana graf", [], ["graf"], ["Grafana ", "{graf}"]],
    ["digits count as word characters", "port 8080, 80", [], ["80"], ["port 8080, ", "{80}"]],
    ["punctuation alone is never doubtful", "a, b", [], [","], ["a, b"]],
    ["words inside a fix are not doubtful", "Kibana rocks", [{ from: "Kiwana", to: "Kibana" }], ["kibana", "rocks"],
      ["[Kibana<Kiwana]", " ", "{rocks}"]],
    ["Cyrillic words", "Привет, мир", [], ["МИР"], ["Привет, ", "{мир}"]],
  ])("%s", (_, text, fixes, words, expected) => expect(show(text, fixes, words)).toEqual(expected));
});
