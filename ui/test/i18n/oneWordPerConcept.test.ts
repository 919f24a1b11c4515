// Within one language a concept has one name: a user who meets two names takes them for two things.
import { describe, expect, it } from 'vitest';
import { featureTexts, uiDictionaries } from '../../src/i18n/dictionaries';
import { wireTextOf, type BackendMessageKey } from '../../src/i18n/dictionaries/backendMessages';
import { localizeMessage } from '../../src/i18n';

// The other name a concept had, by language, with the one it keeps.
const otherNames: [language: 'en' | 'zh-CN' | 'zh-TW', other: string, kept: string][] = [
  ['zh-TW', '密鑰', '金鑰'], // a key
  ['zh-TW', '客戶端', '用戶端'], // a client
  ['zh-TW', '群組', '分組'], // a key group
  ['zh-TW', '帳號', '帳戶'], // the relay account
  ['zh-TW', '復原', '還原'], // a restore
  ['zh-CN', '账号', '账户'], // the relay account
  ['zh-CN', '还原', '恢复'], // a restore
  ['en', 'API Key', 'API key'], // an API key
];

// The Codex reset's own texts and its messages from the program.
const resetMessages: BackendMessageKey[] = [
  'wireVariablesNotRestored',
  'wireCodexVariablesFailed',
  'wireNotCodexResetBackup',
  'wireResetBackupOutside',
  'wireRouteBackupTooLarge',
  'wireVariablesPartlyRestored',
];

describe('one word per concept', () => {
  it.each(otherNames)('%s says %s nowhere (it says %s)', (language, other) => {
    const dictionary = uiDictionaries[language] as Record<string, string>;
    const found = Object.keys(dictionary).filter((key) => dictionary[key].includes(other));
    expect(found).toEqual([]);
  });

  // "Keyring" is the name of a program, not a key.
  it.each([
    ['zh-CN', 'API 密钥'],
    ['zh-TW', 'API 金鑰'],
  ] as const)('%s calls an API key %s, never "Key"', (language, term) => {
    const dictionary = uiDictionaries[language] as Record<string, string>;
    const found = Object.keys(dictionary).filter((key) => /(?<![A-Za-z])Key(?![A-Za-z])/.test(dictionary[key]));
    expect(found).toEqual([]);
    expect(dictionary.apiKeys).toContain(term);
    expect(dictionary.confirmDeleteApiKey).toContain(term);
  });

  it.each([
    ['zh-CN', '净化', '重置'],
    ['zh-TW', '淨化', '重設'],
    ['en', 'purify', 'reset'],
  ] as const)('%s names the Codex reset the same in its button and its dialog, never by the cleanup\'s name', (language, cleanup, reset) => {
    const texts = featureTexts.codexReset[language];
    expect(texts.codexEnvironmentReset.toLowerCase()).toContain(reset);
    expect(texts.codexEnvironmentReset).toBe(texts.codexResetConfirmTitle);
    const named = Object.entries(texts).filter(([, text]) => text.toLowerCase().includes(cleanup));
    expect(named).toEqual([]);
    const shown = resetMessages.map((key) => localizeMessage(wireTextOf(key).replace(/\{\{\s*\w+\s*\}\}/g, 'x'), language));
    expect(shown.filter((text) => text.toLowerCase().includes(cleanup))).toEqual([]);
  });

  // The program is "VarnelAI" and the relay "Corvane": never "Varnel AI", "Varnel Corvane", a bare
  // "Varnel" or the program's working name, in any text the page shows.
  it.each(['en', 'zh-CN', 'zh-TW'] as const)('%s names the program and the relay one way each', (language) => {
    const dictionary = uiDictionaries[language] as Record<string, string>;
    const found = Object.keys(dictionary).filter((key) => /Varnel(?!AI)|drossmere/i.test(dictionary[key]));
    expect(found).toEqual([]);
  });

  // What the cleanup's backup is for is the backups page's own word for it, never a rollback.
  it.each([
    ['zh-CN', '回滚', '恢复'],
    ['zh-TW', '回滾', '還原'],
  ] as const)('%s tells the cleanup\'s backup is restored with the backups page\'s word', (language, other, kept) => {
    const purify = featureTexts.purify[language] as Record<string, string>;
    expect(Object.keys(purify).filter((key) => purify[key].includes(other))).toEqual([]);
    expect(purify.purifyBackupNote).toContain(kept);
    expect((uiDictionaries[language] as Record<string, string>).restore).toContain(kept);
  });

  it('Traditional Chinese calls a model slot 槽位 wherever the English speaks of slots', () => {
    const english = uiDictionaries.en as Record<string, string>;
    const traditional = uiDictionaries['zh-TW'] as Record<string, string>;
    const slotTexts = Object.keys(english).filter((key) => /\bslots?\b/i.test(english[key]));
    expect(slotTexts.length).toBeGreaterThan(5);
    expect(slotTexts.filter((key) => traditional[key].includes('欄位'))).toEqual([]);
  });

  it('the reset\'s messages are still found by what the program sends', () => {
    expect(localizeMessage('所选备份不是VarnelAI创建的 Codex 净化备份。', 'zh-CN')).toBe('所选备份不是 VarnelAI 创建的 Codex 重置备份。');
    expect(localizeMessage('Codex 路由备份文件过大，已拒绝还原。', 'en')).toBe('The Codex route backup file is too large; the restore was refused.');
  });
});
