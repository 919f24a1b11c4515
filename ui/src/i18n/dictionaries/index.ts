// The interface texts, one file per feature, joined into one dictionary per language.
import type { Language } from '../languages';
import { accountTexts, type AccountTextKey } from './account';
import { agentsTexts, type AgentsTextKey } from './agents';
import { backendMessageTexts, type BackendMessageKey } from './backendMessages';
import { backupsTexts, type BackupsTextKey } from './backups';
import { clientsTexts, type ClientsTextKey } from './clients';
import { codexResetTexts, type CodexResetTextKey } from './codexReset';
import { commonTexts, type CommonTextKey } from './common';
import { embeddedPagesTexts, type EmbeddedPagesTextKey } from './embeddedPages';
import type { FeatureTexts } from './featureTexts';
import { historyTexts, type HistoryTextKey } from './history';
import { keysTexts, type KeysTextKey } from './keys';
import { purifyTexts, type PurifyTextKey } from './purify';
import { rechargeTexts, type RechargeTextKey } from './recharge';
import { settingsTexts, type SettingsTextKey } from './settings';
import { shellTexts, type ShellTextKey } from './shell';
import { sqliteErrorTexts, type SqliteErrorTextKey } from './sqliteErrors';
import { systemErrorTexts, type SystemErrorTextKey } from './systemErrors';
import { updatesTexts, type UpdatesTextKey } from './updates';

/** Every key a view may pass to the translator. */
export type DictionaryKey =
  | AccountTextKey
  | AgentsTextKey
  | BackendMessageKey
  | BackupsTextKey
  | ClientsTextKey
  | CodexResetTextKey
  | CommonTextKey
  | EmbeddedPagesTextKey
  | HistoryTextKey
  | KeysTextKey
  | PurifyTextKey
  | RechargeTextKey
  | SettingsTextKey
  | ShellTextKey
  | SqliteErrorTextKey
  | SystemErrorTextKey
  | UpdatesTextKey;

export type Dictionary = Readonly<Record<string, string>>;

/** The feature tables, by feature name; a key belongs to exactly one of them. */
export const featureTexts: Readonly<Record<string, FeatureTexts<string>>> = {
  account: accountTexts,
  agents: agentsTexts,
  backendMessages: backendMessageTexts,
  backups: backupsTexts,
  clients: clientsTexts,
  codexReset: codexResetTexts,
  common: commonTexts,
  embeddedPages: embeddedPagesTexts,
  history: historyTexts,
  keys: keysTexts,
  purify: purifyTexts,
  recharge: rechargeTexts,
  settings: settingsTexts,
  shell: shellTexts,
  sqliteErrors: sqliteErrorTexts,
  systemErrors: systemErrorTexts,
  updates: updatesTexts,
};

function dictionaryOf(language: Language): Readonly<Record<DictionaryKey, string>> {
  const joined: Record<string, string> = {};
  for (const texts of Object.values(featureTexts)) Object.assign(joined, texts[language]);
  return joined as Record<DictionaryKey, string>;
}

export const uiDictionaries: Readonly<Record<Language, Readonly<Record<DictionaryKey, string>>>> = {
  en: dictionaryOf('en'),
  'zh-CN': dictionaryOf('zh-CN'),
  'zh-TW': dictionaryOf('zh-TW'),
};
