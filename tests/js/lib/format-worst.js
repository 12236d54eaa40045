// Hostile message bodies for the chat formatter, each of about `n` characters:
// unclosed markers and runs that a careless pattern scans again and again.

/** @type {Record<string, (n: number) => string>} */
export const WORST_FORMAT_INPUTS = {
  "unclosed fence": (n) => "```" + "a".repeat(n - 3),
  "unclosed fence with a tag": (n) => "```" + "js".repeat((n - 3) >> 1),
  "unclosed italic": (n) => "*" + "a".repeat(n - 1),
  "unclosed bold runs": (n) => "**a".repeat(Math.floor(n / 3)),
  "alternating stars": (n) => "*a".repeat(n >> 1),
  backticks: (n) => "`".repeat(n),
  "pipes and tildes": (n) => "|~".repeat(n >> 1),
  "trailing punctuation": (n) => "http://ab" + ".".repeat(n - 9),
  "trailing quotes": (n) => "http://ab" + "'".repeat(n - 9),
  "many schemes": (n) => "http://".repeat(Math.floor(n / 7)),
  ampersands: (n) => "&".repeat(n),
  "mixed markers": (n) => "**`~~||*http://x".repeat(Math.floor(n / 16)),
};
