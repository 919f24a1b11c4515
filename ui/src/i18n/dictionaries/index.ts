import type { Language } from '../languages';
import { enMain, enSupplement, type MainKey, type SupplementKey } from './en';
import { zhCNMain, zhCNSupplement } from './zhCN';
import { zhTWMain, zhTWSupplement } from './zhTW';

export type Dictionary = Readonly<Record<string, string>>;

/** Every key a view may pass to the translator. */
export type DictionaryKey = MainKey | SupplementKey;

export const uiDictionaries: Record<Language, Dictionary> = {
  en: enMain,
  'zh-CN': zhCNMain,
  'zh-TW': zhTWMain,
};

export const uiDictionarySupplement: Record<Language, Dictionary> = {
  en: enSupplement,
  'zh-CN': zhCNSupplement,
  'zh-TW': zhTWSupplement,
};
