import { uiDictionaries, type Dictionary, type DictionaryKey } from './dictionaries';
import type { Language } from './languages';

export type TranslationParams = Record<string, unknown>;
export type Translator = (key: DictionaryKey, params?: TranslationParams) => string;

const placeholder = /\{\{\s*([A-Za-z0-9_.]+)\s*\}\}/g;

// One pass, so that a value which itself reads like a placeholder is shown as given.
function fill(text: string, params: TranslationParams | undefined, missing: (whole: string) => string): string {
  return text.replace(placeholder, (whole, name: string) => {
    const value = params && Object.prototype.hasOwnProperty.call(params, name) ? params[name] : undefined;
    return value === undefined || value === null ? missing(whole) : String(value);
  });
}

const chineseCharacter = /[\u3400-\u9fff]/;
const latinCharacter = /[A-Za-z0-9]/;

// Where a value meets the text beside it, a Chinese text sets a Latin word off with one space and
// puts none between two Chinese characters, whichever script the value is in (a client's name in
// the restore of its official sign-in, say). Spaces inside the value and the text are kept.
function joinChinese(left: string, right: string): string {
  if (left === '' || right === '') return left + right;
  const leftBare = left.endsWith(' ') ? left.slice(0, -1) : left;
  const rightBare = right.startsWith(' ') ? right.slice(1) : right;
  const before = leftBare.slice(-1);
  const after = rightBare.slice(0, 1);
  if (chineseCharacter.test(before) && chineseCharacter.test(after)) return leftBare + rightBare;
  const mixed = (chineseCharacter.test(before) && latinCharacter.test(after)) || (latinCharacter.test(before) && chineseCharacter.test(after));
  return mixed ? `${leftBare} ${rightBare}` : left + right;
}

function fillChinese(text: string, params: TranslationParams | undefined): string {
  const pieces = text.split(placeholder);
  let out = pieces[0];
  for (let index = 1; index < pieces.length; index += 2) {
    const name = pieces[index];
    const value = params && Object.prototype.hasOwnProperty.call(params, name) ? params[name] : undefined;
    out = joinChinese(out, value === undefined || value === null ? '' : String(value));
    out = joinChinese(out, pieces[index + 1]);
  }
  return out;
}

/** Fills every {{name}} whose parameter is present; others stay as written (see `makeTranslator`). */
export function interpolate(text: string, params?: TranslationParams): string {
  return params ? fill(text, params, (whole) => whole) : text;
}

/** The placeholder names a text uses. */
export function placeholdersOf(text: string): string[] {
  return [...text.matchAll(placeholder)].map((match) => match[1]);
}

// A text that is absent or blank counts as missing, so the English text shows instead.
function lookup(dictionary: Dictionary | undefined, key: string): string | undefined {
  if (!dictionary || !Object.prototype.hasOwnProperty.call(dictionary, key)) return undefined;
  const text = dictionary[key];
  return typeof text === 'string' && text.trim() !== '' ? text : undefined;
}

export type DictionarySet = Readonly<Record<Language, Dictionary>>;

function pluralRules(language: string): Intl.PluralRules {
  try {
    return new Intl.PluralRules(language);
  } catch {
    return new Intl.PluralRules('en');
  }
}

/**
 * A text counted by its `count` parameter: the entry "<key>_<category>" of the language's plural
 * category ("one", "few", ...) when the dictionary has it, else the entry "<key>" (the "other" form).
 */
function countedText(dictionary: Dictionary | undefined, rules: Intl.PluralRules, key: string, params?: TranslationParams): string | undefined {
  const count = params?.count;
  if (typeof count === 'number' && Number.isFinite(count)) {
    const category = rules.select(count);
    const form = category === 'other' ? undefined : lookup(dictionary, `${key}_${category}`);
    if (form !== undefined) return form;
  }
  return lookup(dictionary, key);
}

/**
 * The translator of a language: its text, else the English one (the typed dictionaries make the
 * raw key reachable only by a key that no dictionary knows). A placeholder without a parameter
 * becomes empty text, so no "{{name}}" ever reaches the screen.
 */
export function makeTranslator(language: Language | string, dictionaries: DictionarySet = uiDictionaries): Translator {
  const chosen: Dictionary = dictionaries[language as Language] ?? dictionaries.en;
  const chosenRules = pluralRules(dictionaries[language as Language] ? language : 'en');
  const englishRules = pluralRules('en');
  const chinese = chosen !== dictionaries.en && String(language).startsWith('zh');
  return (key, params) => {
    const own = countedText(chosen, chosenRules, key, params);
    if (own !== undefined && chinese) return fillChinese(own, params);
    const text = own ?? countedText(dictionaries.en, englishRules, key, params) ?? String(key);
    return fill(text, params, () => '');
  };
}
