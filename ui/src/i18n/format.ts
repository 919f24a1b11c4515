import type { Translator } from './translate';
// Locale-aware formatters; they never throw.

export function formatDateTime(value: unknown, locale: string): string {
  if (value === undefined || value === null || value === '') return '-';
  const date = value instanceof Date ? value : new Date(value as string | number);
  if (Number.isNaN(date.getTime())) return String(value);
  try {
    return date.toLocaleString(locale);
  } catch {
    return date.toLocaleString();
  }
}

/** An instant to the minute, in the locale's short form ("Mar 2, 2027, 7:50 AM"). */
export function formatDateTimeToMinute(value: number, locale: string): string {
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return '-';
  const style = { dateStyle: 'medium', timeStyle: 'short' } as const;
  try {
    return date.toLocaleString(locale, style);
  } catch {
    return date.toLocaleString(undefined, style);
  }
}

/**
 * The account balance, one notation in every language ("$148.50"): the relay keeps it in US
 * dollars, and a locale's own currency form would read differently from page to page.
 */
export function formatBalance(value: unknown): string {
  const number = Number(value ?? 0);
  const amount = Number.isFinite(number) ? number : 0;
  return `${amount < 0 ? '-' : ''}$${Math.abs(amount).toFixed(2)}`;
}

/** Sentences of any of the page's languages as one text: a blank between them, none after a full-width stop. */
export function joinSentences(sentences: readonly string[]): string {
  return sentences
    .filter((sentence) => sentence.trim() !== '')
    .join(' ')
    .replace(/([。！？])\s+/g, '$1');
}

const byteUnits = ['B', 'KB', 'MB', 'GB', 'TB'] as const;

export function formatBytes(value: unknown): string {
  if (value === undefined || value === null) return '-';
  let number = Number(value);
  if (Number.isNaN(number)) return '-';
  let unit = 0;
  while (number >= 1024 && unit < byteUnits.length - 1) {
    number /= 1024;
    unit += 1;
  }
  return `${unit === 0 ? number.toFixed(0) : number.toFixed(1)} ${byteUnits[unit]}`;
}

/**
 * Names as one list, each whole in the language's quotes, joined the language's way: “A”, “B”,
 * and “C” in English; “A”、“B”、“C” in Simplified Chinese, 「A」、「B」 in Traditional Chinese.
 */
export function listOfNames(names: readonly string[], language: string, t: Translator): string {
  const quoted = names.map((name) => t('quotedName', { name }));
  if (language.startsWith('zh')) return quoted.join(t('listSeparator'));
  try {
    return new Intl.ListFormat(language, { style: 'long', type: 'conjunction' }).format(quoted);
  } catch {
    return quoted.join(t('listSeparator'));
  }
}

/** A text as a sentence of the language: with its full stop where it has none of its own. */
export function withFullStop(text: string, language: string): string {
  const trimmed = text.trimEnd();
  if (trimmed === '' || /[.!?。！？]$/.test(trimmed)) return trimmed;
  return trimmed + (language.startsWith('zh') ? '。' : '.');
}
