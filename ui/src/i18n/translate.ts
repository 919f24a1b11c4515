import { uiDictionaries, type Dictionary, type DictionaryKey } from './dictionaries';
import type { Language } from './languages';

export type TranslationParams = Record<string, unknown>;
export type Translator = (key: DictionaryKey, params?: TranslationParams) => string;

const placeholder = /\{\{\s*([A-Za-z0-9_.]+)\s*\}\}/g;

/** Fills every {{name}} whose parameter is present; others stay as written. */
export function interpolate(text: string, params?: TranslationParams): string {
  if (!params) return text;
  return text.replace(placeholder, (whole, name: string) => {
    const value = Object.prototype.hasOwnProperty.call(params, name) ? params[name] : undefined;
    return value === undefined || value === null ? whole : String(value);
  });
}

/** The placeholder names a text uses. */
export function placeholdersOf(text: string): string[] {
  return [...text.matchAll(placeholder)].map((match) => match[1]);
}

function lookup(dictionary: Dictionary | undefined, key: string): string | undefined {
  return dictionary && Object.prototype.hasOwnProperty.call(dictionary, key) ? dictionary[key] : undefined;
}

export function makeTranslator(language: Language | string): Translator {
  const chosen: Dictionary = uiDictionaries[language as Language] ?? uiDictionaries.en;
  return (key, params) => {
    const text = lookup(chosen, key) ?? lookup(uiDictionaries.en, key) ?? String(key);
    return interpolate(text, params);
  };
}
