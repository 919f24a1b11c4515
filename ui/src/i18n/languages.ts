export const supportedLanguages = ['en', 'zh-CN', 'zh-TW'] as const;

export type Language = (typeof supportedLanguages)[number];

export const languageDisplayNames: Record<Language, string> = {
  en: 'English',
  'zh-CN': '简体中文',
  'zh-TW': '繁體中文',
};

export const languageStorageKey = 'glenvar-language';

export function isLanguage(value: unknown): value is Language {
  return typeof value === 'string' && (supportedLanguages as readonly string[]).includes(value);
}

export function detectLanguage(tag?: string | null): Language {
  const lower = (tag ?? '').toLowerCase();
  if (lower.startsWith('zh-tw') || lower.startsWith('zh-hk') || lower.startsWith('zh-hant')) return 'zh-TW';
  if (lower.startsWith('zh')) return 'zh-CN';
  return 'en';
}

export function storedOrSystemLanguage(): Language {
  try {
    const stored = window.localStorage.getItem(languageStorageKey);
    if (isLanguage(stored)) return stored;
  } catch {
    // Storage unavailable: the system language decides.
  }
  const system = typeof navigator !== 'undefined' ? navigator.language : undefined;
  return detectLanguage(system || 'en');
}
