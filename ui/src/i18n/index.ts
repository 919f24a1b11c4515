export { I18nProvider, useI18n, type I18nContextValue } from './I18nProvider';
export { formatBalance, formatBytes, formatDateTime, formatDateTimeToMinute, joinSentences, listOfNames, withFullStop } from './format';
export {
  detectLanguage,
  isLanguage,
  languageDisplayNames,
  languageStorageKey,
  storedOrSystemLanguage,
  supportedLanguages,
  type Language,
} from './languages';
export { interpolate, makeTranslator, type Translator } from './translate';
export type { DictionaryKey } from './dictionaries';
export { localizeMessage, localizeMessageWith, messageKeyOf } from './messages';
export { previewTexts } from './previewTexts';
