// Transport failures as the core reports them (libcurl's text after "request failed: ", the
// provider's key refusal) turned into a short sentence that says what to check. The core's own
// text stays as it is and is shown under the sentence.

import { markText } from "../i18n";
import { useSettings } from "../settings/store";

export interface FailureHint {
  /** A translation key. */
  key: string;
  values: { target: string };
}

interface Rule {
  pattern: RegExp;
  key: string;
  /** Where the failing host sits in the match, when the text names it. */
  hostGroup?: number;
}

const RULES: Rule[] = [
  {
    pattern: /rejected the API key \((?:401|403)\)/,
    key: markText("{target} refused the API key. Check the key in AI providers."),
  },
  {
    pattern: /Could not resolve (?:host|proxy): ([^\s;,]+)/i,
    key: markText("{target} could not be found. Check the address in AI providers and your internet connection."),
    hostGroup: 1,
  },
  {
    pattern: /(?:timed out|Timeout was reached|nothing received within the idle limit)/i,
    key: markText("{target} did not answer in time. Check your internet connection, then try again."),
  },
  {
    pattern: /Failed to connect to (\S+) port \d+|Connection refused|Couldn't connect to server/i,
    key: markText("{target} refused the connection. Check that the server is running and that its address and port are right."),
    hostGroup: 1,
  },
  {
    pattern: /SSL|TLS|[Cc]ertificate/,
    key: markText("The secure connection to {target} failed. Check whether the address starts with https or http, and the server's certificate."),
  },
];

function hostOf(url: string | null | undefined): string | null {
  if (!url) return null;
  try {
    return new URL(url).host || null;
  } catch {
    return null;
  }
}

/** The hint for a failure text, or null when the text is not a transport failure this knows.
 *  The target is the host the text names, else the provider's host, else its name. */
export function transportFailure(text: string, provider?: { name: string; baseUrl?: string | null } | null): FailureHint | null {
  for (const rule of RULES) {
    const match = rule.pattern.exec(text);
    if (!match) continue;
    const named = rule.hostGroup ? match[rule.hostGroup] : undefined;
    const keyRefusal = rule.key.includes("API key");
    const target = (keyRefusal ? provider?.name : undefined) || named || hostOf(provider?.baseUrl) || provider?.name;
    if (!target) return null;
    return { key: rule.key, values: { target } };
  }
  return null;
}

/** The hint for a failed answer or notes run of the chat provider, as the overlay and the meeting
 *  page both show it. */
export function useChatFailureHint(text: string | null | undefined): FailureHint | null {
  const provider = useSettings((s) => s.settings?.ai.providers.find((p) => p.id === s.settings?.ai.chatProviderId) ?? null);
  return text ? transportFailure(text, provider) : null;
}
