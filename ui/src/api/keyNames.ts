// How a key is named in the page when the relay gave it no name.
import type { KeyRecord } from './types';
import type { Translator } from '../i18n';

/** The relay listed the key without a name (or with blanks only). */
export function isUnnamedKey(key: Pick<KeyRecord, 'name'>): boolean {
  return (key.name ?? '').trim() === '';
}

/**
 * What stands for the key in a sentence ("Delete ‘…’?", "API key … copied"): its name, else its
 * masked text, else "Unnamed key" in the page's language; never an empty pair of quotes.
 */
export function keyDisplayName(key: Pick<KeyRecord, 'name' | 'maskedKey'>, t: Translator): string {
  if (!isUnnamedKey(key)) return key.name.trim();
  const masked = (key.maskedKey ?? '').trim();
  return masked !== '' ? masked : t('unnamedKey');
}
