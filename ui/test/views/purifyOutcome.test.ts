// How the purify card tells a cleanup's end: a refusal, a partial result and a cleanup that changed
// nothing never read as a success, and each says why in the page's language.
import { describe, expect, it } from 'vitest';
import type { PurifyOutcome, PurifyReport } from '../../src/api/purifyRecords';
import { localizeMessage, makeTranslator, type Language } from '../../src/i18n';
import { looseWarnings, outcomeMark, outcomeMessage, purifyResult, purifyToast, showsBackup } from '../../src/views/settings/purifyOutcome';

const outcome = (category: string, fields: Partial<PurifyOutcome>): PurifyOutcome => ({
  id: `${category}:batch`,
  category,
  title: `title of ${category}`,
  success: true,
  changed: [],
  message: '',
  ...fields,
});

const report = (outcomes: PurifyOutcome[], fields: Partial<PurifyReport> = {}): PurifyReport => ({
  backupId: 'purify-20261216040000',
  outcomes,
  warnings: [],
  remaining: 0,
  ...fields,
});

// The program's words, as it sends them.
const held = 'cc-switch（进程 4242）正在使用 ~/.cc-switch/cc-switch.db';
const heldWarning = `${held}，已跳过 CC Switch 数据库清理。请先退出 CC Switch 再重试。`;
const heldBack = '该项未清理：~/.codex/config.toml 无法先备份（~/.codex/config.toml is a folder, not a file）';
const settingsUnreadable =
  'CC Switch 的 settings.json 无法读取，其中的 currentProviderClaudeDesktop 可能仍指向已删除的 provider「Relay One」：~/.cc-switch/settings.json is not valid JSON (line 1, column 2)';
const deleted = 'cc-switch.db: 删除 1 条 claude-desktop provider';

const heldCcSwitch = outcome('cc-switch', { success: false, message: held });
const cleanedLibrary = outcome('claude-desktop', { changed: ['/home/you/.config/Claude-3p/configLibrary/_meta.json'] });

describe('purifyResult', () => {
  it.for([
    ['every category did its work', report([cleanedLibrary]), 'cleaned', true],
    ['a provider gone, its pointer perhaps not', report([outcome('cc-switch', { changed: [deleted], message: settingsUnreadable })]), 'partial', true],
    ['one category done, one refused', report([heldCcSwitch, cleanedLibrary], { warnings: [heldWarning] }), 'partial', true],
    ['CC Switch held, no backup kept', report([heldCcSwitch], { backupId: '', warnings: [heldWarning] }), 'refused', false],
    ['CC Switch held, a backup still named', report([heldCcSwitch], { warnings: [heldWarning] }), 'refused', false],
    ['a finding held back for want of its backup', report([outcome('codex:provider:x', { id: 'codex:provider:x', success: false, message: heldBack })]), 'refused', false],
    ['a failure that may have changed part of its files', report([outcome('codex', { success: false, message: 'disk full' })]), 'failed', true],
    ['the same failure where the answer says nothing changed', report([outcome('codex', { success: false, message: 'disk full' })], { backupId: '' }), 'refused', false],
    ['the chosen items already gone', report([outcome('codex', {})], { backupId: '' }), 'unchanged', false],
    ['nothing left to choose', report([], { backupId: '', warnings: ['没有可净化的项目。'] }), 'unchanged', false],
  ] as const)('%s', ([, given, result, backup]) => {
    expect(purifyResult(given)).toBe(result);
    expect(showsBackup(given)).toBe(backup);
  });

  it('marks a success that says what it could not do as partial, never as done', () => {
    expect(outcomeMark(outcome('cc-switch', { changed: [deleted], message: settingsUnreadable }))).toBe('partial');
    expect(outcomeMark(cleanedLibrary)).toBe('done');
    expect(outcomeMark(heldCcSwitch)).toBe('failed');
  });
});

describe('what the cleanup says', () => {
  const languages: Language[] = ['en', 'zh-CN', 'zh-TW'];
  const words = (language: Language) => ({ t: makeTranslator(language), localize: (text: string) => localizeMessage(text, language) });

  // The holder's words are the message table's; what is checked here is that they follow the
  // headline, once, in the page's language.
  it.each([
    ['en', 'Nothing was cleaned. ', 'cc-switch (process 4242) has ~/.cc-switch/cc-switch.db open'],
    ['zh-CN', '未清理任何项目。', 'cc-switch（进程 4242）正在使用 ~/.cc-switch/cc-switch.db'],
    ['zh-TW', '未清理任何項目。', 'cc-switch（處理程序 4242）正在使用 ~/.cc-switch/cc-switch.db'],
  ] as const)('in %s a refusal says that nothing was cleaned and why, once', (language, headline, holder) => {
    const { t, localize } = words(language);
    const refused = report([heldCcSwitch], { backupId: '', warnings: [heldWarning], remaining: 2 });
    const why = localize(heldWarning);
    expect(why.startsWith(holder)).toBe(true);
    expect(purifyToast(refused, t, localize)).toEqual({ kind: 'warning', message: `${headline}${why}` });
    // The row says the reason with what to do; no line under the rows says it again.
    expect(outcomeMessage(heldCcSwitch, refused, localize)).toBe(why);
    expect(looseWarnings(refused)).toEqual([]);
  });

  it.each(languages)('in %s neither a partial result nor a failure is told as success', (language) => {
    const { t, localize } = words(language);
    const partial = purifyToast(report([outcome('cc-switch', { changed: [deleted], message: settingsUnreadable })]), t, localize);
    expect(partial).toEqual({ kind: 'warning', message: t('purifyPartial') });
    const failed = purifyToast(report([outcome('codex', { success: false, message: 'disk full' })]), t, localize);
    expect(failed).toEqual({ kind: 'error', message: t('purifyFailed') });
    const unchanged = purifyToast(report([], { backupId: '', warnings: ['没有可净化的项目。'] }), t, localize);
    expect(unchanged).toEqual({ kind: 'info', message: t('purifyNothingLeftToClean') });
    expect(purifyToast(report([cleanedLibrary]), t, localize).kind).toBe('success');
    expect(purifyToast(report([cleanedLibrary], { remaining: 1 }), t, localize)).toEqual({
      kind: 'warning',
      message: t('purifyDone', { remaining: 1, count: 1 }),
    });
  });

  it('keeps the warnings no row says, and drops the one the summary restates', () => {
    const other = 'Claude Desktop 的 appliedId 指向不存在的条目：gone';
    expect(looseWarnings(report([heldCcSwitch, cleanedLibrary], { warnings: [heldWarning, other] }))).toEqual([other]);
    expect(looseWarnings(report([], { warnings: ['没有可净化的项目。'] }))).toEqual([]);
  });
});
