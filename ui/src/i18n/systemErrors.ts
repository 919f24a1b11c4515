// The operating system's own error texts (strerror) and SQLite's, which the program passes on
// inside its messages. In a Chinese page the cause is said in the page's language, the system's
// words after it in brackets, so the text can still be searched for.
import { sqliteErrorTexts } from './dictionaries/sqliteErrors';
import { systemErrorTexts } from './dictionaries/systemErrors';
import type { Language } from './languages';

const formats: ReadonlySet<string> = new Set(['systemErrorWithWords', 'systemErrorAtPlace']);

/** The cause of each system or SQLite text in every language, by the system's own (English) words. */
const causesOfWords: ReadonlyMap<string, Readonly<Record<Language, string>>> = new Map(
  [systemErrorTexts, sqliteErrorTexts].flatMap((table) =>
    Object.keys(table.en)
      .filter((key) => !formats.has(key))
      .map((key) => {
        const texts = table as unknown as Record<Language, Record<string, string>>;
        return [texts.en[key], { en: texts.en[key], 'zh-CN': texts['zh-CN'][key], 'zh-TW': texts['zh-TW'][key] }] as const;
      }),
  ),
);

/** The system's words known here, for the tests that check each has a cause in every language. */
export const knownSystemErrors: readonly string[] = [...causesOfWords.keys()];

function fill(format: string, values: Readonly<Record<string, string>>): string {
  return format.replace(/\{\{(\w+)\}\}/g, (whole, name: string) => values[name] ?? whole);
}

function causeOf(raw: string, language: Language): string | null {
  const causes = causesOfWords.get(raw);
  if (language === 'en' || causes === undefined) return null;
  return fill(systemErrorTexts[language].systemErrorWithWords, { cause: causes[language], words: raw });
}

/**
 * A system error text in the page's language: "Permission denied" alone, or at the end of a
 * text after ": " ("/opt/x: Permission denied"). Null when the text holds none, and in English.
 */
export function localizeSystemError(text: string, language: Language): string | null {
  const whole = causeOf(text.trim(), language);
  if (whole !== null) return whole;
  const colon = text.lastIndexOf(': ');
  if (colon <= 0) return null;
  const tail = causeOf(text.slice(colon + 2).trim(), language);
  if (tail === null || language === 'en') return null;
  return fill(systemErrorTexts[language].systemErrorAtPlace, { place: text.slice(0, colon), cause: tail });
}
