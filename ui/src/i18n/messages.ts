import { backendKeyWordingSent, backendMessageTexts, backendWireTexts, cornerQuoted, type BackendMessageKey } from './dictionaries/backendMessages';
import type { Language } from './languages';
import { localizeSystemError } from './systemErrors';
import { interpolate } from './translate';

interface WirePattern {
  key: BackendMessageKey;
  matcher: RegExp;
  names: string[];
  literalLength: number;
}

const placeholder = /\{\{\s*([A-Za-z0-9_.]+)\s*\}\}/g;
const maxNesting = 3;

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

function patternOf(key: BackendMessageKey, wire: string): WirePattern {
  const pieces = wire.split(placeholder);
  // split keeps the captured names at the odd places
  const names = pieces.filter((_, index) => index % 2 === 1);
  const literals = pieces.filter((_, index) => index % 2 === 0);
  const source = literals.map(escapeRegExp).join('([\\s\\S]+?)');
  return { key, matcher: new RegExp(`^${source}$`), names, literalLength: literals.join('').length };
}

// Every form a message arrives in: its wire text where the back end sends another text, else its
// English and Simplified Chinese entries. Longer literal text first, so that a specific message wins
// over one that only shares a prefix. Made on the first message, not while the page starts.
let patterns: WirePattern[] | null = null;

// "<key>_one", "<key>_few", ...: a plural form of the message "<key>", never sent as a text of its own.
const pluralForm = /_(zero|one|two|few|many)$/;

function wirePatterns(): WirePattern[] {
  patterns ??= (Object.keys(backendMessageTexts.en) as BackendMessageKey[])
    .filter((key) => !pluralForm.test(key))
    .flatMap((key) => {
      const wire = backendWireTexts[key];
      const sent = backendKeyWordingSent[key];
      const simplified = backendMessageTexts['zh-CN'][key];
      const forms =
        wire !== undefined ? [wire] : [backendMessageTexts.en[key], simplified, cornerQuoted(simplified), ...(sent !== undefined ? [sent] : [])];
      return [...new Set(forms)].map((form) => patternOf(key, form));
    })
    .sort((a, b) => b.literalLength - a.literalLength);
  return patterns;
}

/**
 * A back-end message in the chosen language: the dictionary entry of the message it is, with the
 * parts that vary (which may be such messages themselves) carried over. A text that is no known
 * message, one of the relay's for example, is returned as it was sent, but for a system error
 * text in it, which is said in the page's language.
 */
export function localizeMessage(text: string, language: Language, nesting = 0): string {
  return localizeMessageWith(text, language, () => null, nesting);
}

/**
 * `localizeMessage`, with each part `own` has words for said in those (the page's own words for
 * facts the program sent apart from its sentence); `own` is given the part's name and its text as sent.
 */
export function localizeMessageWith(text: string, language: Language, own: (name: string, sent: string) => string | null, nesting = 0): string {
  if (nesting > maxNesting) return text;
  const found = matchMessage(text);
  if (!found) return localizeSystemError(text, language) ?? text;
  const params: Record<string, string> = {};
  found.pattern.names.forEach((name, index) => {
    params[name] =
      (nesting === 0 ? own(name, found.parts[index]) : null) ??
      (listedParts[found.pattern.key] === name ? listedAsLanguageLists(found.parts[index], language) : null) ??
      localizeMessage(found.parts[index], language, nesting + 1);
  });
  return interpolate(countedMessage(found.pattern.key, language, params.count), params);
}

/** Parts the back end sends as a list of names joined with 、 (table and column names, say). */
const listedParts: Partial<Record<BackendMessageKey, string>> = {
  wireCcSwitchUndoSchemaRefused: 'what',
  wireCcSwitchCleanUpSchemaRefused: 'what',
};

/** Such a list joined the way the page's language joins one: "a, b and c" in English. */
function listedAsLanguageLists(sent: string, language: Language): string {
  const items = sent.split('、');
  if (language.startsWith('zh') || items.length < 2) return sent;
  return new Intl.ListFormat(language, { style: 'long', type: 'conjunction' }).format(items);
}

/**
 * The message's text for its count, when it has one: the entry "<key>_<category>" of the language's
 * plural category where the table holds it, else the entry "<key>".
 */
function countedMessage(key: BackendMessageKey, language: Language, count: string | undefined): string {
  const texts = backendMessageTexts[language] as Readonly<Record<string, string>>;
  const number = count !== undefined && /^\d+$/.test(count.trim()) ? Number(count) : NaN;
  if (Number.isFinite(number)) {
    const category = new Intl.PluralRules(language).select(number);
    const form = texts[`${key}_${category}`];
    if (category !== 'other' && form !== undefined) return form;
  }
  return texts[key];
}

/** Which of the back end's fixed messages a text is, if any. */
export function messageKeyOf(text: string): BackendMessageKey | null {
  return matchMessage(text)?.pattern.key ?? null;
}

function matchMessage(text: string): { pattern: WirePattern; parts: string[] } | null {
  if (text === '') return null;
  for (const pattern of wirePatterns()) {
    const match = pattern.matcher.exec(text);
    if (match) return { pattern, parts: match.slice(1) };
  }
  return null;
}

