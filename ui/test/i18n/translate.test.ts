import { describe, expect, it } from 'vitest';
import { formatBytes, formatDateTime } from '../../src/i18n/format';
import { detectLanguage, languageStorageKey, storedOrSystemLanguage } from '../../src/i18n/languages';
import { uiDictionaries } from '../../src/i18n/dictionaries';
import { interpolate, makeTranslator } from '../../src/i18n/translate';

describe('detectLanguage', () => {
  it.each([
    ['zh-HK', 'zh-TW'],
    ['zh-Hant-TW', 'zh-TW'],
    ['zh-tw', 'zh-TW'],
    ['zh', 'zh-CN'],
    ['zh-SG', 'zh-CN'],
    ['zh-Hans-CN', 'zh-CN'],
    ['ja-JP', 'en'],
    ['', 'en'],
    [undefined, 'en'],
  ])('%j → %s', (tag, expected) => {
    expect(detectLanguage(tag)).toBe(expected);
  });

  it('accepts only an exact stored code', () => {
    Object.defineProperty(window.navigator, 'language', { value: 'zh-TW', configurable: true });
    window.localStorage.setItem(languageStorageKey, 'zh-cn');
    expect(storedOrSystemLanguage()).toBe('zh-TW');
    window.localStorage.setItem(languageStorageKey, 'zh-CN');
    expect(storedOrSystemLanguage()).toBe('zh-CN');
    Object.defineProperty(window.navigator, 'language', { value: 'en-US', configurable: true });
  });
});

describe('interpolate', () => {
  it.each([
    ['Loading {{brandTitle}}', undefined, 'Loading {{brandTitle}}'],
    ['Loading {{brandTitle}}', { brandTitle: 'X' }, 'Loading X'],
    ['{{ count }} of {{count}}', { count: 3 }, '3 of 3'],
    ['{{a.b}} {{c}}', { 'a.b': 1, a: { b: 2 } }, '1 {{c}}'],
    ['{{missing}} {{nul}}', { nul: null, other: 1 }, '{{missing}} {{nul}}'],
    ['{{zero}}', { zero: 0 }, '0'],
  ])('%j with %j', (text, params, expected) => {
    expect(interpolate(text, params)).toBe(expected);
  });
});

describe('translator', () => {
  it.each([
    ['en', 'retry', undefined, 'Try again'],
    ['zh-CN', 'retry', undefined, '重试'],
    ['zh-TW', 'retry', undefined, '重試'],
    ['en', 'loading', undefined, 'Loading '],
    ['zh-CN', 'localBridgeSlotTitle', undefined, '本地槽位映射'],
    ['zh-TW', 'usageRecords', undefined, '使用紀錄'],
    ['fr', 'brandTitle', undefined, 'VarnelAI'],
  ])('%s %s', (language, key, params, expected) => {
    expect(makeTranslator(language)(key as never, params)).toBe(expected);
  });

  it('fills placeholders and falls back to the key itself', () => {
    const t = makeTranslator('en');
    expect(t('loading', { brandTitle: t('brandTitle') })).toBe('Loading VarnelAI');
    expect(t('noSuchKey' as never)).toBe('noSuchKey');
  });

  // A translation left blank must not show an empty label or the raw key.
  const gappy = {
    en: { ...uiDictionaries.en, installingUpdate: 'Downloading update · {{percent}}%' },
    'zh-CN': { ...uiDictionaries['zh-CN'], installingUpdate: '', retry: '  ' },
    'zh-TW': uiDictionaries['zh-TW'],
  };

  it.each([
    ['an empty text falls back to English', 'installingUpdate', { percent: 40 }, 'Downloading update · 40%'],
    ['a blank text falls back to English', 'retry', undefined, 'Try again'],
    ['a placeholder without its parameter is left empty', 'installingUpdate', {}, 'Downloading update · %'],
    ['a null parameter is left empty too', 'installingUpdate', { percent: null }, 'Downloading update · %'],
  ])('%s', (_name, key, params, expected) => {
    expect(makeTranslator('zh-CN', gappy)(key as never, params)).toBe(expected);
  });

  // Counted texts pick the plural form of the language by `count`; a language without the form uses the key's own text.
  const counted = {
    en: { ...uiDictionaries.en, backupFiles: '{{count}} files', backupFiles_one: '{{count}} file' },
    'zh-CN': { ...uiDictionaries['zh-CN'], backupFiles: '{{count}} 个文件', backupFiles_one: '{{count}} 个文件' },
    'zh-TW': { ...uiDictionaries['zh-TW'], backupFiles: '' },
  };

  it.each([
    ['en', { count: 1 }, '1 file'],
    ['en', { count: 0 }, '0 files'],
    ['en', { count: 3 }, '3 files'],
    ['en', { count: '1' }, '1 files'],
    ['zh-CN', { count: 1 }, '1 个文件'],
    ['zh-TW', { count: 1 }, '1 file'],
  ])('%s counts %j', (language, params, expected) => {
    expect(makeTranslator(language, counted)('backupFiles', params)).toBe(expected);
  });

  it('every English counted text has its other form, and no text says "(s)"', () => {
    const english = uiDictionaries.en as Record<string, string>;
    for (const key of Object.keys(english).filter((name) => name.endsWith('_one'))) {
      expect(english[key.slice(0, -'_one'.length)], key).toBeDefined();
    }
    expect(Object.entries(english).filter(([, text]) => text.includes('(s)'))).toEqual([]);
  });

  it('names the Codex desktop client one way in every language', () => {
    for (const language of ['en', 'zh-CN', 'zh-TW'] as const) {
      const texts = Object.entries(uiDictionaries[language] as Record<string, string>);
      expect(texts.filter(([, text]) => /Codex Desktop|Codex 桌面|ChatGPT(?! Desktop)/.test(text)), language).toEqual([]);
    }
  });
});

describe('formatters', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [1048576, '1.0 MB'],
    [1024 ** 5 * 3, '3072.0 TB'],
    [null, '-'],
    [undefined, '-'],
    [Number.NaN, '-'],
  ])('formatBytes(%j) = %s', (value, expected) => {
    expect(formatBytes(value)).toBe(expected);
  });

  it.each([
    ['', '-'],
    [null, '-'],
    ['not a date', 'not a date'],
  ])('formatDateTime(%j) = %s', (value, expected) => {
    expect(formatDateTime(value, 'en')).toBe(expected);
  });

  it('formats a date in the locale', () => {
    const date = new Date(2026, 6, 24, 10, 5);
    expect(formatDateTime(date, 'en')).toBe(date.toLocaleString('en'));
    expect(formatDateTime(date.toISOString(), 'zh-CN')).toBe(date.toLocaleString('zh-CN'));
  });
});
