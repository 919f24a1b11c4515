// How the purify card tells a cleanup's end: a refusal, a partial result and a cleanup that changed
// nothing never read as a success, and each says why in the page's language.
import { describe, expect, it } from 'vitest';
import type { PurifyOutcome, PurifyReport } from '../../src/api/purifyRecords';
import { localizeMessage, makeTranslator, type Language } from '../../src/i18n';
import { changedLines, looseWarnings, outcomeMark, outcomeMessage, purifyResult, purifySummary, showsBackup, unreadAfterCleanup } from '../../src/views/settings/purifyOutcome';
import { nothingFoundWords, purifyWarningWords } from '../../src/views/settings/purifyWarnings';

const outcome = (category: string, fields: Partial<PurifyOutcome>): PurifyOutcome => ({
  id: `${category}:batch`,
  category,
  title: `title of ${category}`,
  success: true,
  changed: [],
  message: '',
  messageNames: [],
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
  const words = (language: Language) => ({ t: makeTranslator(language), language, localize: (text: string) => localizeMessage(text, language) });

  // The holder's words are the message table's; what is checked here is that they follow the
  // headline, once, in the page's language.
  it.each([
    ['en', 'Nothing was cleaned. ', 'cc-switch (process 4242) has ~/.cc-switch/cc-switch.db open'],
    ['zh-CN', '未清理任何项目。', 'cc-switch（进程 4242）正在使用 ~/.cc-switch/cc-switch.db'],
    ['zh-TW', '未清理任何項目。', 'cc-switch（處理程序 4242）正在使用 ~/.cc-switch/cc-switch.db'],
  ] as const)('in %s a refusal says that nothing was cleaned and why, once', (language, headline, holder) => {
    const page = words(language);
    const refused = report([heldCcSwitch], { backupId: '', warnings: [heldWarning], remaining: 2 });
    const why = page.localize(heldWarning);
    expect(why.startsWith(holder)).toBe(true);
    expect(purifySummary(refused, page.t)).toEqual({ result: 'refused', text: headline.trim() });
    // The row says the reason with what to do; no line under the rows says it again.
    expect(outcomeMessage(heldCcSwitch, refused, page)).toBe(why);
    expect(looseWarnings(refused)).toEqual([]);
  });

  it.each(languages)('in %s neither a partial result nor a failure is told as success', (language) => {
    const page = words(language);
    const { t } = page;
    const partial = purifySummary(report([outcome('cc-switch', { changed: [deleted], message: settingsUnreadable })]), t);
    expect(partial).toEqual({ result: 'partial', text: t('purifyPartial') });
    const failed = purifySummary(report([outcome('codex', { success: false, message: 'disk full' })]), t);
    expect(failed).toEqual({ result: 'failed', text: t('purifyFailed') });
    const unchanged = purifySummary(report([], { backupId: '', warnings: ['没有可净化的项目。'] }), t);
    expect(unchanged).toEqual({ result: 'unchanged', text: t('purifyNothingLeftToClean') });
    expect(purifySummary(report([cleanedLibrary]), t).result).toBe('cleaned');
    expect(purifySummary(report([cleanedLibrary], { remaining: 1 }), t)).toEqual({
      result: 'cleaned',
      text: t('purifyDone', { remaining: 1, count: 1 }),
    });
  });

  it('keeps the warnings no row says, and drops the one the summary restates', () => {
    const other = 'Claude Desktop 的 appliedId 指向不存在的条目：gone';
    expect(looseWarnings(report([heldCcSwitch, cleanedLibrary], { warnings: [heldWarning, other] }))).toEqual([other]);
    expect(looseWarnings(report([], { warnings: ['没有可净化的项目。'] }))).toEqual([]);
  });

  // Two findings held back for one folder: each row gives the reason, naming the folder once.
  const folderHeldBack = '该项未清理：~/.cc-switch/settings.json 无法先备份（~/.cc-switch/settings.json is a folder, not a file）';
  it.each([
    ['en', 'Not cleaned: ~/.cc-switch/settings.json could not be backed up first (it is a folder, not a file)'],
    ['zh-CN', '该项未清理：~/.cc-switch/settings.json 无法先备份（它是文件夹，不是文件）'],
    ['zh-TW', '此項未清理：~/.cc-switch/settings.json 無法先備份（它是資料夾，不是檔案）'],
  ] as const)('in %s a refusal for a folder gives its reason on each row, the folder named once', (language, said) => {
    const held = (id: string) => outcome('cc-switch', { id, success: false, message: folderHeldBack });
    const refused = report([held('cc-switch:provider:p1'), held('cc-switch:provider:p2')], { backupId: '' });
    expect(purifySummary(refused, words(language).t).result).toBe('refused');
    for (const row of refused.outcomes) expect(outcomeMessage(row, refused, words(language))).toBe(said);
  });

  // The providers a note names are listed each language's way, each whole in its quotes, the noun
  // agreeing in English; an older answer without the names still reads as one name.
  it.each([
    ['en', ['Relay One'], 'may still name the deleted provider “Relay One”: '],
    ['en', ['TP Desktop', 'Other Desktop'], 'may still name the deleted providers “TP Desktop” and “Other Desktop”: '],
    ['en', ['A', 'B, C', 'D'], 'may still name the deleted providers “A”, “B, C”, and “D”: '],
    ['zh-CN', ['TP Desktop', 'Other Desktop'], '可能仍指向已删除的服务商“TP Desktop”、“Other Desktop”：'],
    ['zh-TW', ['TP Desktop', 'Other Desktop'], '可能仍指向已刪除的服務商「TP Desktop」、「Other Desktop」：'],
    ['en', [], 'may still name the deleted provider “Relay One”: '],
    ['zh-TW', [], '可能仍指向已刪除的服務商「Relay One」：'],
  ] as const)('in %s lists %j as the page says names', (language, names, said) => {
    const note = outcome('cc-switch', { changed: [deleted], message: settingsUnreadable, messageNames: [...names] });
    const shown = outcomeMessage(note, report([note]), words(language));
    expect(shown).toContain(said);
    expect(shown).not.toMatch(language === 'en' ? /[「」、]|provider "/ : /provider|[「」]{2}|""/);
  });
});

describe('what the card says when nothing is found after a cleanup that could not read a file', () => {
  const scanned = { findings: [], warnings: [], warningParts: [], scannedAt: '', gatewayBase: '' };
  const place = (category: string) => ({ 'claude-desktop': 'Claude Desktop', codex: 'Codex', 'cc-switch': 'CC Switch' })[category] ?? category;
  it.each([
    ['en', 'Checked Claude Desktop, Codex and CC Switch\'s database: no third-party takeover configs found. Not checked: CC Switch\'s settings.json, which could not be read; see the cleanup\'s result below.', 'Not all checked'],
    ['zh-CN', '已检查 Claude Desktop、Codex 和 CC Switch 数据库：未发现第三方接管配置。未能检查：CC Switch 的 settings.json，该文件无法读取；请查看下方的净化结果。', '部分未检查'],
    ['zh-TW', '已檢查 Claude Desktop、Codex 和 CC Switch 資料庫：未發現第三方接管設定。未能檢查：CC Switch 的 settings.json，該檔案無法讀取；請查看下方的淨化結果。', '部分未檢查'],
  ] as const)('in %s it says what was checked, what could not be, and what was found, once', (language, note, badge) => {
    const t = makeTranslator(language);
    const partial = report([outcome('cc-switch', { changed: [deleted], message: settingsUnreadable, messageNames: ['Relay One'] })]);
    const words = nothingFoundWords(scanned, t, place, unreadAfterCleanup(partial));
    expect(words).toEqual({ note, badge, badgeClass: 'vp-badge vp-badge-warning', clean: false });
    // Without that cleanup (a new scan cleared it), the same scan is a clean result.
    expect(nothingFoundWords(scanned, t, place, unreadAfterCleanup(null)).clean).toBe(true);
    // A cleanup that read every file leaves the scan's own words.
    expect(unreadAfterCleanup(report([cleanedLibrary]))).toEqual([]);
  });
});

// A scan that could not read CC Switch's settings.json never calls it checked, with or without a
// cleanup before it: the file may still name a provider the cleanup removed.
describe('what the card says when the scan could not read a file of a place it read', () => {
  const place = (category: string) => ({ 'claude-desktop': 'Claude Desktop', codex: 'Codex', 'cc-switch': 'CC Switch' })[category] ?? category;
  const settingsWarning = {
    text: 'CC Switch 的 settings.json 无法读取，未检查：~/.cc-switch/settings.json holds a NUL byte (line 1, column 38)',
    kind: 'cc-switch-settings-unreadable',
    file: '~/.cc-switch/settings.json',
    line: null,
    detail: '~/.cc-switch/settings.json holds a NUL byte (line 1, column 38)',
    detailKind: '',
    detailParts: {},
  };
  const scanned = { findings: [], warnings: [settingsWarning.text], warningParts: [settingsWarning], scannedAt: '', gatewayBase: '' };
  it.each([
    [
      'en',
      "Checked Claude Desktop, Codex and CC Switch's database: no third-party takeover configs found. Not checked: CC Switch's settings.json, which could not be read; see the scan warnings.",
      "CC Switch's settings.json was not checked: ~/.cc-switch/settings.json could not be read.",
    ],
    [
      'zh-CN',
      '已检查 Claude Desktop、Codex 和 CC Switch 数据库：未发现第三方接管配置。未能检查：CC Switch 的 settings.json，该文件无法读取；请查看扫描警告。',
      '未检查 CC Switch 的 settings.json：无法读取 ~/.cc-switch/settings.json。',
    ],
    [
      'zh-TW',
      '已檢查 Claude Desktop、Codex 和 CC Switch 資料庫：未發現第三方接管設定。未能檢查：CC Switch 的 settings.json，該檔案無法讀取；請查看掃描警告。',
      '未檢查 CC Switch 的 settings.json：無法讀取 ~/.cc-switch/settings.json。',
    ],
  ] as const)('in %s says the file was not checked, and no clean result', (language, note, line) => {
    const t = makeTranslator(language);
    expect(nothingFoundWords(scanned, t, place)).toEqual({ note, badge: t('purifyBadgeNotAllChecked'), badgeClass: 'vp-badge vp-badge-warning', clean: false });
    const words = purifyWarningWords(settingsWarning, t, (text) => localizeMessage(text, language));
    expect(words.line).toBe(line);
    // Right after a cleanup that could not read it either, the card points at that cleanup's result.
    const partial = report([outcome('cc-switch', { changed: [deleted], message: settingsUnreadable, messageNames: ['Relay One'] })]);
    const after = nothingFoundWords(scanned, t, place, unreadAfterCleanup(partial));
    expect(after.clean).toBe(false);
    expect(after.note).toBe(t('purifyNothingFoundButUnread', { unread: t('purifyCcSwitchSettingsFile') }));
    // With another warning too, the card says it read only part, never a clean result.
    const more = { ...scanned, warnings: [...scanned.warnings, 'other'], warningParts: [...scanned.warningParts, { ...settingsWarning, kind: 'applied-id-missing' }] };
    expect(nothingFoundWords(more, t, place).clean).toBe(false);
  });
});

// The Codex providers removed come one a line; the row lists them once, the page's way.
describe('what a row says it changed', () => {
  const removed = (names: string[]) => outcome('codex', { changed: ['config.toml model_provider', '~/.codex/config.toml', ...names.map((name) => `已移除 provider：${name}`)] });
  // What became of model_provider is said, never the program's shorthand for it.
  const cleared = {
    en: 'config.toml: model_provider removed, as it named a removed provider',
    'zh-CN': 'config.toml：已移除 model_provider（它指向被移除的服务商）',
    'zh-TW': 'config.toml：已移除 model_provider（它指向被移除的服務商）',
  } as const;
  it.each([
    ['en', ['foreign'], [cleared.en, '~/.codex/config.toml', 'Providers removed: “foreign”']],
    ['en', ['foreign', 'spoof', 'my, proxy'], [cleared.en, '~/.codex/config.toml', 'Providers removed: “foreign”, “spoof”, and “my, proxy”']],
    ['zh-CN', ['foreign', 'spoof'], [cleared['zh-CN'], '~/.codex/config.toml', '已移除服务商：“foreign”、“spoof”']],
    ['zh-TW', ['foreign', 'spoof'], [cleared['zh-TW'], '~/.codex/config.toml', '已移除服務商：「foreign」、「spoof」']],
    ['zh-CN', [], [cleared['zh-CN'], '~/.codex/config.toml']],
  ] as const)('in %s for %j', (language, names, lines) => {
    expect(changedLines(removed([...names]), { t: makeTranslator(language), language })).toEqual(lines);
  });

  it('says the CC Switch lines in the page\'s language, without the program\'s own words', () => {
    const lines = changedLines(outcome('cc-switch', { changed: [deleted] }), { t: makeTranslator('zh-CN'), language: 'zh-CN' });
    expect(lines).toEqual(['cc-switch.db：删除 1 条 Claude Desktop 服务商记录']);
  });
});

// A scan warning's reader's words from SQLite are said in the page's language, SQLite's own words kept.
describe('a scan warning from SQLite', () => {
  const warning = {
    text: '无法读取 CC Switch 数据库：file is not a database',
    kind: 'cc-switch-unreadable',
    file: '~/.cc-switch/cc-switch.db',
    line: null,
    detail: 'file is not a database',
    detailKind: '',
    detailParts: {},
  };
  it.each([
    ['en', 'CC Switch was skipped: ~/.cc-switch/cc-switch.db could not be read.', 'file is not a database'],
    ['zh-CN', '已跳过 CC Switch：无法读取 ~/.cc-switch/cc-switch.db。', '不是数据库文件（file is not a database）'],
    ['zh-TW', '已略過 CC Switch：無法讀取 ~/.cc-switch/cc-switch.db。', '不是資料庫檔案（file is not a database）'],
  ] as const)('in %s', (language, line, detail) => {
    const words = purifyWarningWords(warning, makeTranslator(language), (text) => localizeMessage(text, language));
    expect(words).toEqual({ line, detail, detailIsReaders: true });
  });
});

// CC Switch's database held or busy while the scan read it: the program sends the cleanup's words,
// and the scan's warning says only what is so — it was not checked — never that a cleanup skipped it.
describe('a scan that could not read CC Switch database', () => {
  const busy = 'CC Switch 数据库正忙（~/.cc-switch/cc-switch.db：database is locked），已跳过 CC Switch 数据库清理。请稍后重试。';
  const byOther = 'python3（进程 25351）正在使用 ~/.cc-switch/cc-switch.db，已跳过 CC Switch 数据库清理。请先关闭该程序再重试。';
  const warning = (text: string) => ({ text, kind: 'cc-switch-busy', file: '~/.cc-switch/cc-switch.db', line: null, detail: 'database is locked', detailKind: '', detailParts: {} });
  it.each([
    ['en', heldWarning, 'cc-switch (process 4242) has ~/.cc-switch/cc-switch.db open, so it was not checked. Quit CC Switch and scan again.'],
    ['zh-CN', byOther, 'python3（进程 25351）正在使用 ~/.cc-switch/cc-switch.db，因此未检查它。请先关闭该程序再重新扫描。'],
    ['zh-TW', heldWarning, 'cc-switch（處理程序 4242）正在使用 ~/.cc-switch/cc-switch.db，因此未檢查它。請先結束 CC Switch 再重新掃描。'],
    ['en', busy, "CC Switch's database ~/.cc-switch/cc-switch.db is busy (database is locked), so it was not checked. Scan again later."],
    ['zh-CN', busy, 'CC Switch 数据库 ~/.cc-switch/cc-switch.db 正忙（数据库被其他程序锁定（database is locked）），因此未检查它。请稍后重新扫描。'],
  ] as const)('in %s says it was not checked: %s', (language, sent, line) => {
    const words = purifyWarningWords(warning(sent), makeTranslator(language), (text) => localizeMessage(text, language));
    expect(words).toEqual({ line, detail: null, detailIsReaders: false });
  });
});
